// The bounds of every HTTP message the program reads, as a server or as a
// client, and the framing rules a message head must pass before its body
// length is trusted.
//
// A head (start line and header fields) is at most kHttpHeadLimit bytes,
// and so is the read buffer of a connection: Beast keeps an unfinished
// chunk line or trailer section in that buffer, so the bound also caps the
// chunk extensions and the trailer of a chunked body. It keeps every field
// below the 65,534 bytes at which Beast's field container throws out of a
// read (which would end the process, not the connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::net {

inline constexpr std::size_t kHttpHeadLimit = 64 * 1024;

// A length or range bound as HTTP writes it: parse_decimal over at most 19
// digits (a longer one is refused, leading zeros or not).
std::optional<std::uint64_t> parse_http_decimal(std::string_view text);

// Why a message head's framing is not taken.
struct FramingFault {
  enum class Kind {
    // The body's length cannot be trusted: the message is refused (a
    // server answers 400) and the connection closed.
    faulty,
    // Sound chunked framing under another transfer coding, which nothing
    // here decodes (a server answers 501): the body as framed is not the
    // body that was meant.
    unknown_coding,
  };
  Kind kind;
  std::string_view reason;
};

// Gathers the framing fields of one message head.
class FramingScan {
 public:
  void add(std::string_view name, std::string_view value);
  // Why the head's framing is not taken, or nothing. Faulty: a
  // Transfer-Encoding in an HTTP/1.0 message (a hop on the way may not have
  // known chunks, and left bytes of the body to be read as what follows),
  // whose last coding is not "chunked" (or that names "chunked" twice), or
  // together with Content-Length; Content-Length values that are not one
  // number; and (requests only) more than one Host field. Else an unknown
  // coding: any coding besides "chunked".
  std::optional<FramingFault> fault(bool request, unsigned version) const;

 private:
  std::size_t hosts_ = 0;
  bool has_length_ = false;
  bool bad_length_ = false;
  std::optional<std::uint64_t> length_;
  bool has_coding_ = false;
  bool chunked_last_ = false;
  std::size_t chunked_count_ = 0;
  bool other_coding_ = false;
};

// FramingScan over a parsed head: a message whose version() is 10 or 11
// and whose fields range has name_string() and value(), such as Beast's
// http::header.
template <class Head>
std::optional<FramingFault> framing_fault(const Head& head, bool request) {
  FramingScan scan;
  for (const auto& f : head) {
    scan.add(std::string_view(f.name_string().data(), f.name_string().size()),
             std::string_view(f.value().data(), f.value().size()));
  }
  return scan.fault(request, head.version());
}

}  // namespace velmora::net
