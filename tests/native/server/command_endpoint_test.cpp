// The command endpoint's reply rules, with a command table of the test's own.
#include <atomic>

#include <gtest/gtest.h>

#include "native/relay/live_tools.hpp"
#include "native/http_handoff/http_rules.hpp"
#include "support/server_fixture.hpp"
#include "support/eventually.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

// Fixture whose command table keeps the app's traits for each name but runs every command through
// `dispatch`, so the tests control each reply while the server decides status, limits and headers.
class CommandEndpointTest : public LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    // The table's traits (body limits, error status) stay those of the app.
    dispatch = [this](std::string name, std::vector<Json> args) -> asio::awaitable<std::optional<Json>> {
      {
        // Commands run on the server's side while the test thread reads `seen_names` under the
        // same mutex, so each push must hold it.
        std::lock_guard lk(names_mutex);
        seen_names.push_back(name);
      }
      // Echo returns the parsed arguments, so the reply is the body re-serialized: keys sorted,
      // whitespace dropped, e.g. "[] " comes back as "[]".
      if (name == "echo") co_return Json(args);
      // Both names return the same object, yet the table expects 400 for saveCustomSound and 200
      // for "other": the status comes from the app's traits for the name, not from the reply.
      if (name == "saveCustomSound" || name == "other") co_return Json{{"error", "sound-too-large"}, {"ok", false}};
      if (name == "getLiveTools") {
        // Reads the relay state that the app itself would report.
        Json status = co_await relay::get_live_tools(*ctx->relay);
        co_return status;
      }
      if (name == "slow") {
        // Runs on after its client went away.
        auto watch = release.watch();
        // Set before waiting, so the test knows the command is in flight before it closes the
        // client.
        slow_started = true;
        // Blocks until the test calls `release.notify()`.
        co_await watch.changed_wait();
        // Set only if the coroutine went on after its client had left.
        finished = true;
        co_return Json(nullptr);
      }
      // No reply: the Replies table shows this as 404 with "unknown-command".
      co_return std::nullopt;
    };
    start(LocalServerOptions{}, [this](Site& site) {
      // The app's own `find` is captured by value so that the wrapper can still ask it for traits.
      site.commands.find = [this, app = site.commands.find](std::string_view name) {
        // Traits come from the app even for names the test handles itself; `run` starts out empty
        // and is set on the next line.
        FoundCommand found{app(name).traits, {}};
        // The name is copied into a string because the `string_view` need not outlive this call,
        // while `run` may be called later.
        found.run = [this, name = std::string(name)](std::vector<Json> args) { return dispatch(name, std::move(args)); };
        return found;
      };
    });
  }
  // Sends one authenticated POST on a fresh connection and returns whatever `read_response`
  // yields.
  std::optional<lb::http::response<lb::http::string_body>> call(const std::string& name, const std::string& body) {
    RawHttpClient client(server->port());
    client.send(http_request("POST", "/__nevri/rpc/" + name, host(), token_header(), body));
    return client.read_response();
  }

  std::function<asio::awaitable<std::optional<Json>>(std::string name, std::vector<Json> args)> dispatch;
  std::mutex names_mutex;
  std::vector<std::string> seen_names;
  ChangeSignal release;
  std::atomic<bool> slow_started{false};
  std::atomic<bool> finished{false};
};

TEST_F(CommandEndpointTest, Replies) {
  struct Case {
    std::string name, body;
    status code;
    std::string reply;
  };
  // Long strings, plain or not, at the front, inside and at the end.
  const std::string long_a(70000, 'a'), long_b(70000, 'b');
  // Three 70000-byte strings: one first, one inside an object right after an escaped quote, and
  // one last.
  const std::string longs = "[\"" + long_a + "\",{\"q\":\"\\\"" + long_b + "\",\"p\":\"" + long_b + "\"},\"" + long_a + "\"]";
  const std::vector<Case> cases = {
      {"echo", R"([1,"zażółć",{"b":1,"a":[]}])", status::ok, R"([1,"zażółć",{"a":[],"b":1}])"},
      {"echo", longs, status::ok, dump_json(parse_json_strict(longs).value())},
      {"echo", "[] ", status::ok, "[]"},
      {"saveCustomSound", "[]", status::bad_request, R"({"error":"sound-too-large","ok":false})"},
      {"other", "[]", status::ok, R"({"error":"sound-too-large","ok":false})"},
      {"unknown", "[]", status::not_found, R"({"error":"unknown-command"})"},
      {"getLiveTools", "[]", status::ok, R"({"endpoint":"","error":"","mode":"standard","relayEnabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(c.name, c.body);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), c.code);
    EXPECT_EQ(res->body(), c.reply);
    // Every reply, including errors, must carry both of these headers.
    EXPECT_EQ(res->at(lb::http::field::content_type), "application/json");
    EXPECT_EQ(res->at(lb::http::field::cache_control), "no-store");
  }
}

// A body of declared length arrives however the client's writes split it:
// with its head, in pieces after it, or large; a request sent right behind
// it on the same connection is answered as the next one, and nothing of it
// is taken as body.
TEST_F(CommandEndpointTest, DeclaredBodiesInAnyPiecesAndTheRequestBehindThem) {
  // 3 << 20 is 3 MiB of 'x', far larger than one read.
  const std::string large = "[\"" + std::string(3 << 20, 'x') + "\"]";
  // A second request written right behind the first on the same connection.
  const std::string next = http_request("POST", "/__nevri/rpc/echo", host(), token_header(), "[2]");
  for (const std::string& body : {std::string("[1,\"one\"]"), large}) {
    const std::string whole = http_request("POST", "/__nevri/rpc/echo", host(), token_header(), body);
    // Head length is the request minus its body; for "[1,\"one\"]" the body is 9 bytes.
    const std::size_t head = whole.size() - body.size();
    struct Case {
      std::string name;
      std::vector<std::string> sends;
    };
    const std::vector<Case> cases = {
        {"with the head", {whole + next}},
        {"after the head", {whole.substr(0, head), whole.substr(head) + next}},
        {"in three pieces", {whole.substr(0, head + 1), whole.substr(head + 1, 2), whole.substr(head + 3) + next}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + std::to_string(body.size()) + " bytes");
      RawHttpClient client(server->port());
      for (const auto& piece : c.sends) client.send(piece);
      auto first = client.read_response();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->result(), status::ok);
      EXPECT_EQ(first->body(), dump_json(parse_json_strict(body).value()));
      // Gets "[2]" only if none of `next`'s bytes were read as the first body.
      auto second = client.read_response();
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->result(), status::ok);
      EXPECT_EQ(second->body(), "[2]");
    }
  }
}

TEST_F(CommandEndpointTest, NameIsTakenAsItArrives) {
  // The slash and the "%20" reach dispatch as sent, not split or decoded.
  call("a/b%20c", "[]");
  call("", "[]");
  std::lock_guard lk(names_mutex);
  // Exactly two names: the empty name was dispatched too, not refused before dispatch.
  ASSERT_EQ(seen_names.size(), 2u);
  EXPECT_EQ(seen_names[0], "a/b%20c");
  EXPECT_EQ(seen_names[1], "");
}

TEST_F(CommandEndpointTest, CommandRunsToCompletionWhenTheClientLeaves) {
  {
    RawHttpClient client(server->port());
    client.send(http_request("POST", "/__nevri/rpc/slow", host(), token_header(), "[]"));
    (void)testing::eventually([&] { return slow_started.load(); }, std::chrono::seconds(10));
    // Asserts the flag itself, because the result of `eventually` is ignored.
    ASSERT_TRUE(slow_started.load());
    // Closes while the command is still blocked on `release`.
    client.close();
  }
  // Releases the command only after its connection is gone.
  release.notify();
  (void)testing::eventually([&] { return finished.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace velmora::server
