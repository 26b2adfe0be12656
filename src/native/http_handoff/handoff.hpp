// What the local server hands to the components that answer some of its
// routes themselves (the overlay API, the account proxy, the blog feed):
// the request with its body still on the wire, and the answer to send,
// whole or streamed. Beast stays inside the server; these types are all a
// handler sees of HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/http_header.hpp"

namespace velmora::server {

using HeaderField = net::HttpHeader;

enum class BodyError {
  too_large,  // the body would pass the limit the handler asked for
  failed,     // the client went away, sent malformed framing, or took too long
};

// The request body, read by the handler at most once, chunk by chunk in
// arrival order. The server enforces the limit while reading: nothing past
// it is ever buffered.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The declared Content-Length, when the request had one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The next piece of the body, or nothing at its end. `limit` is the most
  // the handler accepts in all: a chunk that would pass it fails with
  // too_large (a declared length over it fails at once).
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(
      std::size_t limit) = 0;
  // The next piece appended to `out`; false at the body's end. The same
  // limits as next_chunk.
  virtual boost::asio::awaitable<std::expected<bool, BodyError>> append_next_chunk(std::string& out,
                                                                                   std::size_t limit);
};

struct Request;
// `op` through request.service when the server lends one; else simply run.
boost::asio::awaitable<bool> wait_on_service(Request& request, boost::asio::awaitable<void> op);

// Reads the whole body within `limit` bytes.
boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole_body(BodyReader& body,
                                                                              std::size_t limit);

// What the server lends a handler that asks another service on its
// client's behalf (the account proxy).
class ServiceWait {
 public:
  virtual ~ServiceWait() = default;
  // Runs `op`, the wait on the other service. Meanwhile the connection
  // counts as waiting for its peer (it may be closed for a newcomer) and a
  // link it proved keeps no place. When the client goes (or its connection
  // is closed) first, `op` is cancelled at once and false comes back.
  virtual boost::asio::awaitable<bool> wait_on_service(boost::asio::awaitable<void> op) = 0;
};

struct Request {
  std::string method;  // the method token as sent
  std::string target;  // path and query exactly as received
  unsigned version = 11;  // 10 or 11
  std::vector<HeaderField> headers;  // arrival order, duplicates kept
  BodyReader* body = nullptr;        // never null while a handler runs
  ServiceWait* service = nullptr;    // null: a wait on a service simply runs

  // The first value of a header, name compared case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
  std::string_view path() const;   // target up to "?"
  std::string_view query() const;  // after the first "?", or empty
};

// A streamed answer body: pieces in order, then nothing. An error ends the
// connection without completing the body (the client sees a cut answer).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() = 0;
  // The whole body when it is already at hand (asked once, before any
  // next_chunk()): the server then sends it with the head in one write.
  virtual std::optional<std::string> take_whole() { return std::nullopt; }
};

struct Answer {
  unsigned status = 200;
  std::vector<HeaderField> headers;  // sent as given; the server adds framing only
  std::string body;                  // the whole body, unless `stream` is set
  std::shared_ptr<BodySource> stream;  // streamed body; chunked unless Content-Length is among headers
  bool close = false;                // close the connection after this answer
  // The request proved a token the program issued (an overlay link): its
  // connection keeps a place that connections without one cannot take,
  // except while it waits on another service.
  bool proven = false;
};

// A handler of one or more routes. It runs on the connection's task and
// may read the body; what it leaves unread is drained or the connection is
// closed by the server.
using RouteHandler = std::function<boost::asio::awaitable<Answer>(Request& request)>;

// An error answer: the status, {"error": text} as its body, Content-Type
// application/json and Cache-Control "no-store".
Answer json_error_answer(unsigned status, std::string_view text);

}  // namespace velmora::server
