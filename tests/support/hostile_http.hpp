// Message heads and bodies a hostile peer sends, shared by the tests that
// hold our servers and clients to them: each case is extra header lines
// (each ending in CRLF) and the bytes after the head.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::testing {

struct HostileMessage {
  std::string name;
  std::string fields;
  std::string body;
  // The start line's version.
  std::string version = "HTTP/1.1";
  // Sound chunked framing under a transfer coding nobody here decodes: a
  // server answers 501 instead of 400.
  bool unknown_coding = false;
};

// 65,534 bytes: the first field size Beast's container refuses by throwing.
inline constexpr std::size_t kOversizedField = 65'534;

// Chunked bodies with an oversized trailer field, chunk lines and trailers
// that never end (`endless` bytes of them), a malformed chunk size; a head
// with an oversized field; bodies framed two ways or not ending in chunked;
// chunked under a coding before it, and in an HTTP/1.0 message (whose
// framing may have passed a hop that knew no chunks). `two_hosts` adds a
// second Host line (for requests).
inline std::vector<HostileMessage> hostile_messages(std::size_t endless, bool two_hosts) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string chunk = "2\r\n[]\r\n";
  std::string endless_trailer = "0\r\n";
  while (endless_trailer.size() < endless) endless_trailer += "X-A: b\r\n";
  std::vector<HostileMessage> cases = {
      // An empty body: nothing comes before the trailer.
      {"oversized trailer value", chunked, "0\r\nX-Big: " + std::string(kOversizedField, 'a') + "\r\n\r\n"},
      {"oversized trailer name", chunked, "0\r\n" + std::string(kOversizedField, 'X') + ": v\r\n\r\n"},
      {"endless chunk extension", chunked, "2;" + std::string(endless, 'e')},
      {"endless last-chunk extension", chunked, chunk + "0;" + std::string(endless, 'e')},
      {"endless trailer", chunked, endless_trailer},
      {"malformed chunk size", chunked, "zz\r\n[]\r\n0\r\n\r\n"},
      {"oversized head field", "X-Big: " + std::string(kOversizedField, 'a') + "\r\n", ""},
      {"coding not ending in chunked", "Transfer-Encoding: chunked, gzip\r\n", chunk + "0\r\n\r\n"},
      {"only a gzip coding", "Transfer-Encoding: gzip\r\n", "[]"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunk + "0\r\n\r\n"},
      {"coding and length", "Content-Length: 12\r\n" + chunked, chunk + "0\r\n\r\n"},
      {"gzip coding and length", "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n", "[]"},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "[] "},
      {"two lengths in one field", "Content-Length: 2, 3\r\n", "[] "},
      {"gzip before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk + "0\r\n\r\n", "HTTP/1.1", true},
      {"chunked in HTTP/1.0", "Connection: keep-alive\r\n" + chunked, chunk + "0\r\n\r\n", "HTTP/1.0"},
  };
  if (two_hosts) cases.push_back({"two Host fields", "Host: 127.0.0.1\r\n", ""});
  return cases;
}

}  // namespace velmora::testing
