// The request gate and the routes, driven over real connections.

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/account/account_proxy.hpp"
#include "native/app/command_table.hpp"
#include "native/http_handoff/http_rules.hpp"
#include "platform/file_ops.hpp"
#include "support/server_fixture.hpp"
#include "support/eventually.hpp"

namespace velmora::server {
namespace {

using testing::eventually;
using Headers = std::vector<std::pair<std::string, std::string>>;
using lb::http::status;

// Checks every JSON refusal the same way: the status, a body equal to json_error_body(text), a
// JSON content type and Cache-Control "no-store". Because ASSERT_TRUE sits in a void helper, a
// missing answer ends only this helper; the calling test goes on to its next check.
void expect_json_error(const std::optional<lb::http::response<lb::http::string_body>>& res, status code,
                       std::string_view text) {
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), code);
  EXPECT_EQ(res->body(), json_error_body(text));
  EXPECT_EQ(res->at(lb::http::field::content_type), "application/json");
  EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
}

// The answer of getLiveTools: the request passed the gate and reached the command.
void expect_live_tools_status(const std::optional<lb::http::response<lb::http::string_body>>& res) {
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  EXPECT_EQ(res->body(), R"({"endpoint":"","error":"","mode":"standard","relayEnabled":false})");
  EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
}

// Each ask() opens a fresh connection, so no case sees bytes left over from an earlier one. `head`
// is true for HEAD requests: it tells read_response that the answer carries headers but no body.
class RequestGateTest : public LocalServerTest {
 protected:
  std::optional<lb::http::response<lb::http::string_body>> ask(const std::string& request, bool head = false) {
    RawHttpClient client(server->port());
    client.send(request);
    return client.read_response(head);
  }
};

TEST_F(RequestGateTest, HostMustBeExactlyTheBoundAddress) {
  // The port is chosen at bind time, so the Host values are built from it at run time.
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host;
    bool passes;
  };
  // Only the first form passes. The others each differ in one way: another name, letter case, no
  // port, a trailing dot, a leading zero on the port (for port 54321, "054321"), another loopback
  // address, IPv6, no header, or a byte that is not ASCII.
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, false},
      {"LOCALHOST:" + port, false},
      {"127.0.0.1", false},
      {"127.0.0.1:" + port + ".", false},
      {"127.0.0.1:0" + port, false},
      {"127.0.0.2:" + port, false},
      {"[::1]:" + port, false},
      {"", false},  // no Host header at all
      {"127.0.0.1:" + port + "\x80", false},
  };
  // One target per kind of route (static file, command, overlay API, blog API), so the Host check
  // is shown to come before all of them.
  const std::vector<std::string> targets = {"/", "/__nevri/rpc/getLiveTools", "/api/obs", "/api/blog/posts"};
  for (const auto& c : cases) {
    for (const auto& target : targets) {
      SCOPED_TRACE(c.host + " " + target);
      // Commands are reached only by POST with a JSON array body; the other targets get a GET with
      // no body.
      const std::string method = target.starts_with("/__nevri") ? "POST" : "GET";
      auto res = ask(http_request(method, target, c.host, token_header(), method == "POST" ? "[]" : ""));
      ASSERT_TRUE(res.has_value());
      // Only "not refused for its host" is checked here, because the overlay API may refuse for
      // its own reasons.
      if (c.passes) {
        // The route behind the check may refuse on its own terms (the overlay API does).
        EXPECT_NE(res->body(), json_error_body("Invalid host"));
      } else {
        EXPECT_EQ(res->result(), status::forbidden);
        EXPECT_EQ(res->at(lb::http::field::content_type), "application/json");
        // Parsed with exceptions off, so a body that is not JSON fails the expectations below
        // instead of throwing out of the test.
        const Json body = Json::parse(res->body(), nullptr, false);
        EXPECT_EQ(body.value("error", Json()), Json("Invalid host")) << res->body();
        // What to use instead, for the person who typed localhost.
        EXPECT_NE(body.value("hint", std::string()).find("http://127.0.0.1:" + port + "/"), std::string::npos)
            << res->body();
      }
    }
  }
}

// Two Host fields could be read differently by the gate and by whatever
// the request reaches: refused in either order, before the Host check.
TEST_F(RequestGateTest, TwoHostHeadersAreABadRequest) {
  // The first Host is always the bound address. The second is either a different name or the same
  // value again, so even two identical Host fields get 400 "Bad request" and a closed connection.
  for (const std::string& second : {std::string("localhost"), host()}) {
    SCOPED_TRACE(second);
    RawHttpClient client(server->port());
    client.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + second + "\r\n\r\n");
    expect_json_error(client.read_response(), status::bad_request, "Bad request");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(RequestGateTest, TokenGate) {
  const std::string good = ctx->session_token;
  // An upper-case copy. It fails only if the token holds lower-case letters, which the "upper
  // case" case relies on.
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string last_differs = good;
  // Flips the last character between '0' and '1', so the result differs from the token whatever
  // that character was.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool passes;
  };
  // The cases assume a 64-character token: "one short" keeps 63 characters, and "not visible text"
  // keeps 63 plus the byte 0xC3, so its length still matches.
  const std::vector<Case> cases = {
      {"right", good, true},
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"one short", good.substr(0, 63), false},
      {"one more", good + "0", false},
      {"upper case", upper, false},
      {"last character", last_differs, false},
      {"not visible text", good.substr(0, 63) + "\xC3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    // "absent" sends no header at all, while "empty" sends the header with an empty value.
    if (c.token) headers.emplace_back("x-velmora-desktop", *c.token);
    auto res = ask(http_request("POST", "/__nevri/rpc/getLiveTools", host(), headers, "[]"));
    if (c.passes) {
      expect_live_tools_status(res);
    } else {
      expect_json_error(res, status::forbidden, "unauthorized");
    }
  }
}

TEST_F(RequestGateTest, OriginRule) {
  struct Case {
    std::string name;
    std::optional<std::string> origin;
    bool passes;
  };
  // The origin must match the site's origin as an exact string: a trailing slash, "null", or
  // localhost on the same port is refused. A request with no Origin passes, and so does the
  // non-ASCII origin.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true},
      {"own origin", ctx->origin, true},
      {"null", "null", false},
      {"foreign", "https://example.com", false},
      {"localhost", "http://localhost:" + std::to_string(server->port()), false},
      {"trailing slash", ctx->origin + "/", false},
      {"not visible text", "http://\xC3\xA9vil", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = token_header();
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto res = ask(http_request("POST", "/__nevri/rpc/getLiveTools", host(), headers, "[]"));
    if (c.passes) {
      // Passing cases reach the command itself; refusals use the same 403 "unauthorized" body as a
      // bad token.
      expect_live_tools_status(res);
    } else {
      expect_json_error(res, status::forbidden, "unauthorized");
    }
  }
}

TEST_F(RequestGateTest, NativeRoutesWithoutACommandName) {
  struct Case {
    std::string method, target;
  };
  // A wrong method on a command, POST to the events route, a missing or empty command name, and a
  // nested name all get 404 "unknown-command". A valid token is sent, so the refusal comes from
  // routing, not from the gate.
  const std::vector<Case> cases = {
      {"GET", "/__nevri/rpc/getLiveTools"}, {"POST", "/__nevri/events"}, {"GET", "/__nevri/"},
      {"PUT", "/__nevri/rpc/getLiveTools"}, {"POST", "/__nevri/rpc"},    {"POST", "/__nevri/rpc/"},
      {"POST", "/__nevri/rpc/a/b%20c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = ask(http_request(c.method, c.target, host(), token_header(), c.method == "POST" ? "[]" : ""));
    expect_json_error(res, status::not_found, "unknown-command");
  }
}

TEST_F(RequestGateTest, NativePrefixWithoutSlashIsStatic) {
  // Without its final slash the prefix is treated as a static path: an empty 404 carrying the
  // static X-Frame-Options header, not a JSON error.
  auto res = ask(http_request("GET", "/__nevri", host()));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::not_found);
  EXPECT_EQ(res->body(), "");
  EXPECT_EQ(res->at("X-Frame-Options"), "DENY");
}

TEST_F(RequestGateTest, CommandBodies) {
  struct Case {
    std::string name, body;
    status code;
    std::string error;  // empty: the command answered
  };
  // Only a single JSON array passes, with white space allowed around it. A byte-order mark, text
  // after the array, a second array, any other JSON type, an empty body or invalid UTF-8 gives 400
  // "invalid-arguments".
  const std::vector<Case> cases = {
      {"empty array and a space", "[] ", status::ok, ""},
      {"array with white space around", " \t\r\n[1,\"x\"]\n", status::ok, ""},
      {"object", "{}", status::bad_request, "invalid-arguments"},
      {"empty body", "", status::bad_request, "invalid-arguments"},
      {"number", "1", status::bad_request, "invalid-arguments"},
      {"trailing text", "[] x", status::bad_request, "invalid-arguments"},
      {"two arrays", "[][]", status::bad_request, "invalid-arguments"},
      {"byte-order mark", "\xEF\xBB\xBF[]", status::bad_request, "invalid-arguments"},
      {"broken", "[1,", status::bad_request, "invalid-arguments"},
      {"invalid UTF-8", "[\"\xFF\"]", status::bad_request, "invalid-arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ask(http_request("POST", "/__nevri/rpc/getLiveTools", host(), token_header(), c.body));
    if (c.error.empty()) {
      expect_live_tools_status(res);
    } else {
      expect_json_error(res, c.code, c.error);
    }
  }
}

// Bodies exactly at the limit pass; one byte more is refused, and the
// connection is closed so the unread bytes are never taken as a request.
TEST_F(RequestGateTest, BodyLimits) {
  struct Case {
    std::string command;
    std::size_t size;
    bool passes;
  };
  // saveUserData has a larger limit than other commands, so kCommandBodyLimit + 1 passes for it
  // but not for getLiveTools.
  const std::vector<Case> cases = {
      {"getLiveTools", kCommandBodyLimit, true},
      {"getLiveTools", kCommandBodyLimit + 1, false},
      {"saveUserData", kCommandBodyLimit + 1, true},
      {"saveUserData", app::kSaveUserDataBodyLimit, true},
      {"saveUserData", app::kSaveUserDataBodyLimit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.size));
    // Pads "[]" with spaces up to the exact size, which keeps it a valid array (trailing white
    // space is accepted). For a size of kCommandBodyLimit: "[]" plus kCommandBodyLimit - 2 spaces.
    std::string body = "[]";
    body.resize(c.size, ' ');
    RawHttpClient client(server->port());
    // try_send, because the server may answer and close before it has read the whole oversized
    // body.
    client.try_send(http_request("POST", "/__nevri/rpc/" + c.command, host(), token_header(), body));
    auto res = client.read_response();
    if (c.passes) {
      // Read whole and handed to the command, which answers it.
      ASSERT_TRUE(res.has_value());
      EXPECT_NE(res->result(), status::payload_too_large);
      EXPECT_NE(res->result(), status::bad_request);
      // Only getLiveTools has a known answer; for saveUserData the test checks just that the body
      // was not refused.
      if (c.command == "getLiveTools") expect_live_tools_status(res);
    } else {
      expect_json_error(res, status::payload_too_large, "payload-too-large");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// An answer given before the body was read reaches a client that sends the
// rest of its body before it reads, however long that takes: the server
// drops what still comes instead of closing on it, which would reset the
// connection (and on Windows lose the answer with it).
TEST_F(RequestGateTest, EarlyAnswersReachAClientStillSendingItsBody) {
  struct Case {
    std::string name, head;
    status code;
  };
  // All three heads announce a body one byte over the command limit, and none of the body is sent
  // with the head.
  const std::string length = "Content-Length: " + std::to_string(kCommandBodyLimit + 1) + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"body over the limit",
       "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
           ctx->session_token + "\r\n" + length,
       status::payload_too_large},
      {"token refused", "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\n" + length,
       status::forbidden},
      {"method refused", "PUT / HTTP/1.1\r\nHost: " + host() + "\r\n" + length, status::method_not_allowed},
  };
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawHttpClient>(server->port()));
    // Every refused head is sent before any body bytes, so each answer is written while its client
    // is still sending.
    ASSERT_TRUE(clients.back()->try_send(c.head)) << c.name;
  }
  // The client's pace, not a wait for the server: the body keeps coming for
  // longer than the server waits for the next bytes of it.
  const std::string piece(16 * 1024, ' ');
  // Half as long again as the server's default linger time, so the client is still sending after
  // the server has stopped waiting for the rest of the body.
  const auto sending_until = std::chrono::steady_clock::now() + LocalServerOptions{}.linger_timeout * 3 / 2;
  while (std::chrono::steady_clock::now() < sending_until) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // A failed send here means the server reset the connection instead of dropping the incoming
      // bytes.
      ASSERT_TRUE(clients[i]->try_send(piece)) << cases[i].name << ": the server reset the connection";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The answers are read only after all sending has ended, and each must still arrive, followed
    // by an orderly close.
    auto res = clients[i]->read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), cases[i].code);
    EXPECT_TRUE(clients[i]->closed_by_server());
  }
}

TEST_F(RequestGateTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawHttpClient client(server->port());
  // The head announces a 2-byte body and asks for 100-continue, so no body bytes go out until the
  // server answers.
  client.send("POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
              ctx->session_token + "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The interim 100 comes back as its own response before the body is sent; the final answer is
  // read after "[]" goes out.
  auto interim = client.read_response();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->result(), status::continue_);
  client.send("[]");
  expect_live_tools_status(client.read_response());
}

TEST_F(RequestGateTest, ChunkedBodyOverTheLimit) {
  RawHttpClient client(server->port());
  std::string head = "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() +
                     "\r\nx-velmora-desktop: " + ctx->session_token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  client.send(head);
  const std::string chunk(1 << 20, ' ');
  char size_line[32];
  // Chunk sizes are hexadecimal: 1 << 20 = 1048576 gives "100000\r\n".
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Up to 13 chunks of one MiB each; sending stops once the server has closed, and the answer
  // already written is still read.
  for (int i = 0; i < 13; ++i) {
    if (!client.try_send(std::string(size_line) + chunk + "\r\n")) break;
  }
  auto res = client.read_response();
  expect_json_error(res, status::payload_too_large, "payload-too-large");
}

// A chunk whose size line alone passes what is left of its route's limit is
// refused at once with the route's own answer: the server waits neither for
// the chunk's bytes nor for its body time-outs, here far longer than the
// client waits. Chunks that stay within the limit are read whole.
TEST_F(RequestGateTest, ChunkOverTheLimitIsRefusedOnItsSizeLine) {
  start(patient_body_options());
  // Formats a chunk size line in hexadecimal; for example, 255 gives "ff\r\n".
  auto size_line = [](std::uint64_t size) {
    std::ostringstream line;
    line << std::hex << size << "\r\n";
    return line.str();
  };
  auto command = [&](std::string_view name) {
    return "POST /__nevri/rpc/" + std::string(name) + " HTTP/1.1\r\nHost: " + host() +
           "\r\nx-velmora-desktop: " + ctx->session_token + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  // An upload to the proxied account API: it passes the gate with origin and token but has its own
  // body limit and refusal text.
  const std::string proxied = "PUT /api/upload HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ctx->origin +
                              "\r\nx-velmora-desktop: " + ctx->session_token +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string some(70, ' ');  // the first bytes of the chunk, and nothing more
  const std::string refused(account::kBodyTooLargeText);
  struct Case {
    std::string name, request, error;
  };
  // "ffffffffffffffff" is the largest 64-bit size. In "one byte over what is left", a first chunk
  // of 2 bytes ("[]") plus a chunk of kCommandBodyLimit - 1 bytes adds up to the limit plus one,
  // even though neither chunk is over the limit alone.
  const std::vector<Case> cases = {
      {"largest chunk size", command("getLiveTools") + "ffffffffffffffff\r\n" + some, "payload-too-large"},
      {"one byte over a command's limit", command("getLiveTools") + size_line(kCommandBodyLimit + 1) + some,
       "payload-too-large"},
      {"one byte over what is left", command("getLiveTools") + "2\r\n[]\r\n" + size_line(kCommandBodyLimit - 1) + some,
       "payload-too-large"},
      {"one byte over saveUserData's limit", command("saveUserData") + size_line(app::kSaveUserDataBodyLimit + 1) + some,
       "payload-too-large"},
      {"largest chunk size for the account service", proxied + "ffffffffffffffff\r\n" + some, refused},
      {"one byte over the account service's limit", proxied + size_line(account::kProxyBodyLimit + 1) + some, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(server->port());
    client.send(c.request);
    // Each case sends only 70 bytes after the size line, so an answer can only come from the size
    // line itself.
    expect_json_error(client.read_response(), status::payload_too_large, c.error);
    EXPECT_TRUE(client.closed_by_server());
  }
  RawHttpClient client(server->port());
  // The same split as "one byte over what is left", one byte smaller: 2 + (kCommandBodyLimit - 2)
  // is exactly the limit, so the body is read whole and the final zero-size chunk ends it.
  client.send(command("getLiveTools") + "2\r\n[]\r\n" + size_line(kCommandBodyLimit - 2));
  client.send(std::string(kCommandBodyLimit - 2, ' ') + "\r\n0\r\n\r\n");
  expect_live_tools_status(client.read_response());
}

TEST_F(RequestGateTest, LeftoverBodyIsNeverReadAsTheNextRequest) {
  // A complete GET request carried as body bytes. If the server ever read it as a request of its
  // own, a second answer would show up as extra bytes.
  const std::string smuggled = http_request("GET", "/app.js", host());
  struct Case {
    std::string name, request;
    status code;
  };
  // Here the Content-Length is over the limit, and the smuggled request is all that follows the
  // head.
  std::string over = "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
                     ctx->session_token + "\r\nContent-Length: " + std::to_string(kCommandBodyLimit + 1) +
                     "\r\n\r\n" + smuggled;
  std::string bad_token = "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  std::string bad_origin = "POST /__nevri/rpc/getLiveTools HTTP/1.1\r\nHost: " + host() + "\r\nx-velmora-desktop: " +
                           ctx->session_token + "\r\nOrigin: null\r\nContent-Length: " +
                           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  std::string put = "PUT / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(smuggled.size()) +
                    "\r\n\r\n" + smuggled;
  // A POST to the blog API, which accepts only other methods, so it is refused for its method with
  // a body still unread.
  std::string blog = "POST /api/blog/posts HTTP/1.1\r\nHost: " + host() +
                     "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  const std::vector<Case> cases = {
      {"body over the limit", over, status::payload_too_large},
      {"token refused", bad_token, status::forbidden},
      {"origin refused", bad_origin, status::forbidden},
      {"method refused", put, status::method_not_allowed},
      {"blog method refused", blog, status::method_not_allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(server->port());
    client.send(c.request);
    auto res = client.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    std::string extra;
    // Nothing may follow the refusal before the close; an answer to the smuggled GET would appear
    // in `extra`.
    EXPECT_TRUE(client.closed_by_server(&extra));
    EXPECT_EQ(extra, "");
  }
}

TEST_F(RequestGateTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawHttpClient client(server->port());
  // Two requests sent in one write: the answers must come back in order on the same connection.
  client.send(http_request("GET", "/", host()) + http_request("GET", "/app.js", host()));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), kIndex);
  EXPECT_EQ(second->body(), "console.log(1);");
  // Commands read their whole body, so the connection stays usable after them.
  client.send(http_request("POST", "/__nevri/rpc/x", host(), token_header(), "[]"));
  expect_json_error(client.read_response(), status::not_found, "unknown-command");
  client.send(http_request("POST", "/__nevri/rpc/x", host(), token_header(), "{}"));
  expect_json_error(client.read_response(), status::bad_request, "invalid-arguments");
  client.send(http_request("GET", "/style.css", host()));
  auto last = client.read_response();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body(), "body{}");
}

TEST_F(RequestGateTest, StaticAnswersCarryTheSecurityHeadersInOrder) {
  auto res = ask(http_request("GET", "/", host()));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  EXPECT_EQ(res->body(), kIndex);
  EXPECT_EQ(res->at(lb::http::field::content_type), "text/html; charset=utf-8");
  std::vector<std::string> names;
  // Collects the header names in the order they were sent.
  for (const auto& f : *res) names.emplace_back(f.name_string());
  const std::vector<std::string> wanted = {"Content-Security-Policy", "Referrer-Policy", "X-Content-Type-Options",
                                           "X-Frame-Options", "Cache-Control"};
  std::vector<std::string> seen;
  // Filters to the wanted names while keeping their order. A missing header, an extra copy or a
  // change of order makes `seen` differ from `wanted`.
  for (const auto& n : names) {
    if (std::find(wanted.begin(), wanted.end(), n) != wanted.end()) seen.push_back(n);
  }
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(res->at("Content-Security-Policy"), kContentSecurityPolicy);
  // Pins the length of the policy constant, so any change to the policy must also update this
  // number.
  EXPECT_EQ(kContentSecurityPolicy.size(), 348u);
  EXPECT_EQ(res->at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res->at("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->at("Cache-Control"), "no-cache");
  EXPECT_EQ(res->count("Cache-Control"), 1u);
}

TEST_F(RequestGateTest, StaticFiles) {
  struct Case {
    std::string method, target;
    status code;
    std::string body, type;
  };
  // The query string is ignored when finding the file, and "%75" decodes to 'u', so
  // "/s%75b/index.html" reaches the same file as "/sub/". The sound migration page is answered
  // from a constant, not from the web folder.
  const std::vector<Case> cases = {
      {"GET", "/app.js", status::ok, "console.log(1);", "text/javascript; charset=utf-8"},
      {"GET", "/mod.mjs", status::ok, "export {};", "text/javascript; charset=utf-8"},
      {"GET", "/style.css?v=3", status::ok, "body{}", "text/css; charset=utf-8"},
      {"GET", "/sub/", status::ok, "sub index", "text/html; charset=utf-8"},
      {"GET", "/s%75b/index.html", status::ok, "sub index", "text/html; charset=utf-8"},
      {"GET", "/missing.js", status::not_found, "", ""},
      {"GET", "/__velq-sound-migration", status::ok, std::string(app::kSoundMigrationPage), "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = ask(http_request(c.method, c.target, host()));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    EXPECT_EQ(res->body(), c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(res->at(lb::http::field::content_type), c.type);
    }
  }
  // Pins the length of that page's constant.
  EXPECT_EQ(app::kSoundMigrationPage.size(), 62u);
}

TEST_F(RequestGateTest, UnchangedFileAnswersNotModified) {
  auto first = ask(http_request("GET", "/app.js", host()));
  ASSERT_TRUE(first.has_value());
  const std::string etag(first->at(lb::http::field::etag));
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string name, if_none_match;
    status code;
  };
  // A strong tag, its weak "W/" form, the tag inside a list, or "*" all give 304; any other tag
  // gets the full file.
  const std::vector<Case> cases = {
      {"same tag", etag, status::not_modified},
      {"weak form", "W/" + etag, status::not_modified},
      {"in a list", "\"x\", " + etag, status::not_modified},
      {"any", "*", status::not_modified},
      {"other tag", "\"other\"", status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ask(http_request("GET", "/app.js", host(), {{"If-None-Match", c.if_none_match}}));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    EXPECT_EQ(res->at("X-Frame-Options"), "DENY");
    if (c.code == status::not_modified) {
      EXPECT_EQ(res->body(), "");
    }
  }
  // A changed file gets a new tag.
  write_text_file(web / "app.js", "console.log(2);;");
  auto changed = ask(http_request("GET", "/app.js", host(), {{"If-None-Match", etag}}));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->result(), status::ok);
  EXPECT_EQ(changed->body(), "console.log(2);;");
}

// Small files are answered from memory once settled: the same bytes as
// from the disk, and a changed file is served fresh even when its size and
// modification time are the old ones.
TEST_F(RequestGateTest, FilesAnsweredFromMemoryStayTheFilesOnDisk) {
  // Serializes the whole response, head and body, so a copy served from memory must match the one
  // read from disk byte for byte, headers included.
  auto raw = [](const lb::http::response<lb::http::string_body>& res) {
    std::ostringstream out;
    out << res;
    return out.str();
  };
  const std::vector<std::pair<std::string, Headers>> asks = {
      {"/app.js", {}}, {"/sub/", {}}, {"/style.css?v=1", {{"Connection", "close"}}}};
  std::vector<std::string> from_disk;
  for (const auto& [target, headers] : asks) {
    auto res = ask(http_request("GET", target, host(), headers));
    ASSERT_TRUE(res.has_value());
    from_disk.push_back(raw(*res));
  }
  LocalServerOptions options;
  options.keep_alive_interval = std::chrono::hours(1);
  // A settle time of zero makes files eligible for the memory copy at once. Three rounds mean the
  // later rounds can be served from memory.
  options.static_cache_settle = std::chrono::seconds(0);
  start(options);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < asks.size(); ++i) {
      SCOPED_TRACE(asks[i].first + " round " + std::to_string(round));
      auto res = ask(http_request("GET", asks[i].first, host(), asks[i].second));
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(raw(*res), from_disk[i]);
    }
  }

  // Same size, and the modification time put back: only the status change
  // time tells the new bytes apart.
  const auto file = web / "app.js";
  const auto before = platform::entry_status(file, true);
  ASSERT_TRUE(before.has_value());
  const auto old_time = std::filesystem::last_write_time(file);
  // Writes 15 bytes, the same length as before, and puts the old modification time back. It
  // retries until the status change time differs, since a write within the clock's resolution may
  // leave it unchanged.
  ASSERT_TRUE(eventually([&] {
    write_text_file(file, "console.log(7);");
    std::filesystem::last_write_time(file, old_time);
    auto now = platform::entry_status(file, true);
    return now && now->ctime_ns != before->ctime_ns;
  }));
  auto changed = ask(http_request("GET", "/app.js", host()));
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->result(), status::ok);
  EXPECT_EQ(changed->body(), "console.log(7);");
}

TEST_F(RequestGateTest, ByteRanges) {
  // app.js holds "console.log(1);" (15 bytes).
  const std::string etag(ask(http_request("GET", "/app.js", host()))->at(lb::http::field::etag));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    status code;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {"first bytes", {{"Range", "bytes=0-6"}}, status::partial_content, "console", "bytes 0-6/15"},
      {"open end", {{"Range", "bytes=8-"}}, status::partial_content, "log(1);", "bytes 8-14/15"},
      {"suffix", {{"Range", "bytes=-2"}}, status::partial_content, ");", "bytes 13-14/15"},
      {"past the end", {{"Range", "bytes=15-"}}, status::range_not_satisfiable, "", "bytes */15"},
      {"several ranges", {{"Range", "bytes=0-1,3-4"}}, status::ok, "console.log(1);", ""},
      {"matching If-Range", {{"Range", "bytes=0-6"}, {"If-Range", etag}}, status::partial_content, "console",
       "bytes 0-6/15"},
      {"stale If-Range", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}}, status::ok, "console.log(1);", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ask(http_request("GET", "/app.js", host(), c.headers));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    EXPECT_EQ(res->body(), c.body);
    if (!c.content_range.empty()) {
      EXPECT_EQ(res->at(lb::http::field::content_range), c.content_range);
    }
    EXPECT_EQ(res->at("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(RequestGateTest, FolderWithoutFinalSlashIsRedirected) {
  auto res = ask(http_request("GET", "/sub?x=1", host()));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::moved_permanently);
  // The redirect adds the slash before the query string and keeps the query.
  EXPECT_EQ(res->at(lb::http::field::location), "/sub/?x=1");
}

TEST_F(RequestGateTest, TraversalAttemptsAreNotFound) {
  // Encoded dots, slashes and backslashes, a double slash, NUL bytes, a drive letter, "/./" and
  // broken or out-of-range percent escapes all get an empty 404, even "/./app.js", which names an
  // existing file.
  const std::vector<std::string> targets = {
      "/../secret.txt",      "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/sub/../../secret.txt",
      "/sub/..%2f..%2fsecret.txt", "/..%5csecret.txt", "/sub%2f..%2f..%2fsecret.txt", "//secret.txt",
      "/%00",                "/app.js%00.html",     "/C:%5csecret.txt",   "/./app.js",
      "/%zz",                "/%2",                 "/%ff",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    auto res = ask(http_request("GET", t, host()));
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::not_found);
    EXPECT_EQ(res->body(), "");
    EXPECT_EQ(res->at("X-Content-Type-Options"), "nosniff");
  }
}

// Only regular files inside the web client's folder are served: a link that
// leads out of it (to a file or a folder) and dot files are not found, while
// a link that stays inside still serves its file.
TEST_F(RequestGateTest, LinksOutOfTheWebClientAndDotFilesAreNotFound) {
  namespace fs = std::filesystem;
  // The first two links lead out of the web folder, one to a file and one to a folder; same.js
  // points to a file inside it.
  fs::create_symlink(resources / "secret.txt", web / "passwd.txt");
  fs::create_directory_symlink(resources, web / "linked");
  fs::create_symlink(web / "app.js", web / "same.js");
  write_text_file(web / ".env", "TOKEN=x");
  write_text_file(web / ".git" / "config", "[core]");
  write_text_file(web / "sub" / ".hidden.js", "hidden");
  const struct {
    std::string target;
    status code;
    std::string body;
  } cases[] = {
      {"/passwd.txt", status::not_found, ""},
      {"/linked/secret.txt", status::not_found, ""},
      {"/linked/web-client/app.js", status::ok, "console.log(1);"},  // out and back in
      {"/.env", status::not_found, ""},
      {"/.git/config", status::not_found, ""},
      {"/sub/.hidden.js", status::not_found, ""},
      {"/sub/%2Ehidden.js", status::not_found, ""},
      {"/same.js", status::ok, "console.log(1);"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      // Each path is asked for by GET and by HEAD; the body is compared only for GET, since a HEAD
      // answer has none.
      auto res = ask(http_request(method, c.target, host()), std::string_view(method) == "HEAD");
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->result(), c.code);
      if (std::string_view(method) == "GET") EXPECT_EQ(res->body(), c.body);
      EXPECT_EQ(res->at("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RequestGateTest, HeadServesHeadersWithoutBody) {
  RawHttpClient client(server->port());
  client.send(http_request("HEAD", "/app.js", host()));
  auto res = client.read_response(true);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::ok);
  // The length of app.js is announced, but no body bytes follow.
  EXPECT_EQ(res->at(lb::http::field::content_length), "15");
  EXPECT_EQ(res->at("X-Frame-Options"), "DENY");
  // The connection stays usable: no body bytes were sent.
  client.send(http_request("GET", "/style.css", host()));
  // This is read correctly only if the HEAD answer sent no body; stray bytes would be taken as the
  // start of this answer.
  auto next = client.read_response();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body(), "body{}");
}

TEST_F(RequestGateTest, MethodRules) {
  struct Case {
    std::string method, target;
    status code;
    bool security_headers;
  };
  // Refused methods get a JSON 405 without the static security headers. HEAD on the sound
  // migration page is not refused for its method; it falls through to a static 404 that carries
  // those headers.
  const std::vector<Case> cases = {
      {"PUT", "/", status::method_not_allowed, false},
      {"DELETE", "/app.js", status::method_not_allowed, false},
      {"OPTIONS", "/", status::method_not_allowed, false},
      {"DELETE", "/__velq-sound-migration", status::method_not_allowed, false},
      {"POST", "/__velq-sound-migration", status::method_not_allowed, false},
      {"HEAD", "/__velq-sound-migration", status::not_found, true},
      {"POST", "/api/blog/posts", status::method_not_allowed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawHttpClient client(server->port());
    client.send(http_request(c.method, c.target, host()));
    auto res = client.read_response(c.method == "HEAD");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    // Compares "the policy header is present exactly once" with the case's flag, so both a missing
    // header and an unexpected one fail.
    EXPECT_EQ(res->count("Content-Security-Policy") == 1, c.security_headers);
    if (c.code == status::method_not_allowed) {
      EXPECT_EQ(res->body(), json_error_body("Method not allowed"));
      EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
    }
  }
}

TEST_F(RequestGateTest, MalformedRequestIsAnsweredAndClosed) {
  RawHttpClient client(server->port());
  // Not a valid start line at all: the server answers 400 and closes instead of waiting for more
  // bytes.
  client.send("NOT A REQUEST\r\n\r\n");
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::bad_request);
  EXPECT_TRUE(client.closed_by_server());
}

}  // namespace
}  // namespace velmora::server
