// A stand-in for the local server as the page scripts see it: the web
// client's pages, the native command endpoint POST "/__nevri/rpc/<name>" and
// the app-event stream GET "/__nevri/events", both behind the session-token
// gate, and any other route (the speech endpoint) scripted through http().
//
// Use:
//   FakeLocalServer server;
//   server.page("/app.html", html);
//   server.reply("getLiveTools", {{"mode", "standard"}});   // every call answers this
//   server.hold("getCreatorAvatar");                         // calls wait for the test
//   server.wait_for_calls("getCreatorAvatar", 1);
//   server.calls("getCreatorAvatar")[0].control.answer(FakeLocalServer::json_reply(...));
//   auto events = server.stream(0);    // the first event stream, once it is open
//   events.write("{\"id\":\"a\",\"kind\":\"open\"}\n");
// Commands nobody scripted answer 404 {"error":"unknown-command"}, as the
// real endpoint does for names it does not know.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/http_test_server.hpp"

namespace velmora::testing {

struct CommandCall {
  std::string name;
  Json args;  // the body's JSON array; null when the body was not one
  TestRequest request;
  ReplyControl control;  // answers the call when its handler held it
};

using CommandHandler = std::function<TestReply(const CommandCall&)>;

class FakeLocalServer {
 public:
  struct Options {
    std::string token = std::string(64, 'a');
    // Sent with every page, as the real server sends its policy.
    std::string content_security_policy = "default-src 'self'";
  };

  FakeLocalServer();
  explicit FakeLocalServer(Options options);
  FakeLocalServer(const FakeLocalServer&) = delete;
  FakeLocalServer& operator=(const FakeLocalServer&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;
  const std::string& token() const;
  HttpTestServer& http();

  void page(const std::string& path, std::string body, std::string content_type = "text/html; charset=utf-8");

  void command(const std::string& name, CommandHandler handler);
  void reply(const std::string& name, Json value);
  void hold(const std::string& name);
  static TestReply json_reply(const Json& value, int status = 200);

  // How "/__nevri/events" answers; nothing (the default) opens a stream whose
  // first byte is a line feed.
  void events(std::function<std::optional<TestReply>()> answer);
  // The n-th stream opened (from 0), once it exists; nothing after a bounded wait.
  std::optional<ReplyControl> stream(std::size_t index,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t stream_count() const;

  // Calls of `name` (every call when empty), in arrival order.
  std::vector<CommandCall> calls(std::string_view name = {}) const;
  bool wait_for_calls(std::string_view name, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Requests to the native paths that the gate refused.
  std::size_t refused() const;

 private:
  TestReply handle(const TestRequest& request);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, CommandHandler> handlers_;
  std::function<std::optional<TestReply>()> events_;
  std::vector<CommandCall> calls_;
  std::vector<ReplyControl> streams_;
  std::size_t refused_ = 0;
  // Last, so it stops serving before the state its handler uses goes away.
  HttpTestServer http_;
};

}  // namespace velmora::testing
