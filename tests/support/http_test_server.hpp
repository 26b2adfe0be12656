// A scripted HTTP/HTTPS server on 127.0.0.1 for loopback tests (a fake
// upstream). It runs on its own thread, so tests drive clients freely.
//
// Use:
//   HttpTestServer server;                       // or HttpTestServer({.tls = true})
//   server.route("/feed", [](const TestRequest& r) {
//     return TestReply::text(200, "hello");
//   });
//   client->fetch({.url = server.url("/feed")});
//   server.requests()  // every request seen, in order, with its headers and body
// A TestReply scripts the answer: status and headers; a body sent with
// Content-Length, chunked or until the connection closes; a generated large
// body; a stall after N body bytes or before the head (the server then holds
// the connection open without writing); a dropped connection; redirects via
// TestReply::redirect. Unrouted paths answer 404. An answer can also be
// driven by the test through a ReplyControl: held until the test gives it, or
// a body streamed piece by piece while the connection stays open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http_client.hpp"
#include "support/test_tls.hpp"

namespace velmora::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<net::HttpHeader> headers;
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string server_name;     // the TLS SNI name the client sent (https only)

  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct TestReply;

// The test's hold on one answer; thread-safe, copies share the answer.
//   held:   the request waits until answer() (or drop()).
//   stream: the head goes out at once with chunked framing; then write() sends
//           a chunk, end() the end of the body (the connection then closes),
//           drop() closes the connection mid-body.
class ReplyControl {
 public:
  ReplyControl();
  void answer(TestReply reply);
  void write(std::string chunk);
  void end();
  void drop();
  // Whether the stream is over: ended, dropped, or the client went away
  // (bounded wait).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool closed() const;

  struct State;
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct TestReply {
  enum class Framing { length, chunked, until_close };

  int status = 200;
  std::string reason;  // empty: the standard reason phrase
  std::vector<net::HttpHeader> headers;
  std::string body;
  Framing framing = Framing::length;
  std::vector<std::string> chunks;                 // chunked: written one by one (body is used when empty)
  std::optional<std::string> content_length;       // length framing: the declared value, when not body size
  std::size_t generated_size = 0;                  // > 0: a body of this many generated_byte()s
  std::shared_ptr<const std::string> shared_body;  // used instead of body when set: a large body served without copies
  std::optional<std::size_t> stall_after;          // write only this many body bytes, then hold
  std::chrono::milliseconds head_delay{0};
  std::vector<int> interim;  // interim answers (e.g. 100, 103) sent before the head
  bool no_answer = false;  // read the request, then hold without answering
  bool drop = false;       // close the connection without answering
  bool close = false;      // close the connection after the answer
  bool close_silently = false;  // close after the answer without saying so (a stale kept-alive socket)
  std::optional<ReplyControl> held;    // wait for the answer given through this
  std::optional<ReplyControl> stream;  // send the head now, the body through this

  static TestReply text(int status, std::string body, std::string content_type = "text/plain");
  static TestReply json(int status, std::string body);
  static TestReply redirect(int status, std::string location);
};

// Byte i of a generated body.
inline char generated_byte(std::size_t i) { return static_cast<char>('a' + (i * 7) % 26); }

using TestHandler = std::function<TestReply(const TestRequest&)>;

class HttpTestServer {
 public:
  struct Options {
    bool tls = false;
    std::optional<TestCertificate> certificate;  // default: TestPki::shared().server()
    std::size_t max_request_body = 128 * 1024 * 1024;
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Exact path match (query ignored); later routes replace earlier ones.
  void route(std::string path, TestHandler handler);
  void fallback(TestHandler handler);

  std::uint16_t port() const;
  std::string base_url(std::string_view host = "127.0.0.1") const;  // "http(s)://host:port"
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  std::vector<TestRequest> requests() const;
  // Waits (bounded) until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (bounded) until `done` holds for the requests seen so far.
  bool wait_for(const std::function<bool(const std::vector<TestRequest>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t connections() const;  // accepted TCP connections
  std::size_t tls_failures() const; // handshakes that failed

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testing
