/*
 * Serves the pages registered through page() and sends every other request to handle(), which
 * applies the session-token and origin gate, opens NDJSON event streams and dispatches RPC posts
 * to handlers registered by name. Handlers, recorded calls, open streams and the refused count all
 * sit under mu_, and changed_ is notified whenever a call or stream is recorded, so stream() and
 * wait_for_calls() can block with a timeout. Handlers and the events answer are copied out under
 * the lock and run after it is released.
 */
#include "fake_local_server.hpp"

namespace velmora::testing {

namespace {

constexpr std::string_view kRpcPrefix = "/__nevri/rpc/";
constexpr std::string_view kEventsPath = "/__nevri/events";

}  // namespace

FakeLocalServer::FakeLocalServer() : FakeLocalServer(Options{}) {}

FakeLocalServer::FakeLocalServer(Options options) : options_(std::move(options)) {
  // Requests that match no route() reach handle(), so pages registered with page() are served
  // without the gate.
  http_.fallback([this](const TestRequest& r) { return handle(r); });
}

std::string FakeLocalServer::origin() const { return http_.base_url(); }
std::string FakeLocalServer::url(std::string_view path) const { return http_.url(path); }
const std::string& FakeLocalServer::token() const { return options_.token; }
HttpTestServer& FakeLocalServer::http() { return http_; }

void FakeLocalServer::page(const std::string& path, std::string body, std::string content_type) {
  // The reply is built once and copied into the route, so each request to the path gets the same
  // body and headers.
  TestReply r = TestReply::text(200, std::move(body), std::move(content_type));
  r.headers.push_back({"Content-Security-Policy", options_.content_security_policy});
  r.headers.push_back({"Cache-Control", "no-cache"});
  http_.route(path, [r](const TestRequest&) { return r; });
}

void FakeLocalServer::command(const std::string& name, CommandHandler handler) {
  std::lock_guard lk(mu_);
  // A later registration for the same name replaces the earlier one.
  handlers_[name] = std::move(handler);
}

void FakeLocalServer::reply(const std::string& name, Json value) {
  command(name, [value](const CommandCall&) { return json_reply(value); });
}

void FakeLocalServer::hold(const std::string& name) {
  command(name, [](const CommandCall& call) {
    TestReply r;
    // The reply carries the call's control as held, so the request stays open until the test
    // answers through calls(name)[i].control.
    r.held = call.control;
    return r;
  });
}

TestReply FakeLocalServer::json_reply(const Json& value, int status) {
  TestReply r = TestReply::json(status, dump_json(value));
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

void FakeLocalServer::events(std::function<std::optional<TestReply>()> answer) {
  std::lock_guard lk(mu_);
  events_ = std::move(answer);
}

std::optional<ReplyControl> FakeLocalServer::stream(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate form of wait_for copes with spurious wake-ups; a stream opened before the call
  // returns at once.
  if (!changed_.wait_for(lk, timeout, [&] { return streams_.size() > index; })) return std::nullopt;
  return streams_[index];
}

std::size_t FakeLocalServer::stream_count() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

std::vector<CommandCall> FakeLocalServer::calls(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<CommandCall> out;
  for (const auto& c : calls_) {
    if (name.empty() || c.name == name) out.push_back(c);
  }
  return out;
}

bool FakeLocalServer::wait_for_calls(std::string_view name, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    // An empty name counts every call.
    for (const auto& c : calls_) n += (name.empty() || c.name == name) ? 1 : 0;
    return n >= count;
  });
}

std::size_t FakeLocalServer::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

TestReply FakeLocalServer::handle(const TestRequest& request) {
  const std::string path = request.path();
  if (!path.starts_with("/__nevri/")) return TestReply::text(404, "not found");
  // The gate of the real endpoint: the session token, and the page's own origin when one is sent.
  const auto token = request.header("x-velmora-desktop");
  const auto origin = request.header("origin");
  // The origin is checked only when sent: a page on another port sends a different origin and is
  // refused with 403 even with the right token.
  if (!token || *token != options_.token || (origin && *origin != http_.base_url())) {
    std::lock_guard lk(mu_);
    ++refused_;
    return json_reply({{"error", "unauthorized"}}, 403);
  }
  if (path == kEventsPath && request.method == "GET") {
    std::function<std::optional<TestReply>()> answer;
    {
      std::lock_guard lk(mu_);
      // The answer is copied and called outside the lock, since mu_ is not recursive and an answer
      // may call back into the server.
      answer = events_;
    }
    if (answer) {
      if (auto r = answer()) return *r;
    }
    ReplyControl control;
    control.write("\n");
    TestReply r;
    r.headers = {{"Content-Type", "application/x-ndjson"}, {"Cache-Control", "no-store"}};
    r.stream = control;
    {
      std::lock_guard lk(mu_);
      // Recorded so that stream(index) can hand this control to the test for writing further
      // lines.
      streams_.push_back(control);
    }
    changed_.notify_all();
    return r;
  }
  // A GET to an rpc path, or any other path under the native prefix, lands here.
  if (request.method != "POST" || !path.starts_with(kRpcPrefix)) {
    return json_reply({{"error", "unknown-command"}}, 404);
  }
  CommandCall call;
  call.name = path.substr(kRpcPrefix.size());
  auto args = parse_json_strict(request.body);
  call.args = args && args->is_array() ? *args : Json();
  call.request = request;
  CommandHandler handler;
  {
    std::lock_guard lk(mu_);
    // The call is recorded before its arguments are checked, so a malformed body still shows in
    // calls() and wait_for_calls.
    calls_.push_back(call);
    if (auto it = handlers_.find(call.name); it != handlers_.end()) handler = it->second;
  }
  changed_.notify_all();
  // Bad arguments are answered 400 before the handler lookup, so an unknown name with a bad body
  // gets 400, not 404.
  if (call.args.is_null()) return json_reply({{"error", "invalid-arguments"}}, 400);
  if (!handler) return json_reply({{"error", "unknown-command"}}, 404);
  return handler(call);
}

}  // namespace velmora::testing
