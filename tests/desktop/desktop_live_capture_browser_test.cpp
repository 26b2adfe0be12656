// Browser-mode LIVE sessions of the desktop run in headless Chromium: the
// capture window opens the creator's page on a loopback https peer, its push
// socket feeds the session, and the events reach the NDJSON stream and a
// relay client; the window and its browser go with the session.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.hpp"
#include "desktop/desktop.hpp"
#include "desktop/live_session.hpp"
#include "desktop/tray_menu.hpp"
#include "desktop/window_controller.hpp"
#include "native/app/native_context.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/server/local_server.hpp"
#include "desktop_run_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"
#include "support/loopback_client.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using platform::webview::Window;
using testing::eventually;

const std::string kRelayToken(64, 'a');

// The app events of the local server's NDJSON stream, read as the web client reads them.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& session_token) : client_(port) {
    client_.send(testing::http_request("GET", "/__nevri/events", "127.0.0.1:" + std::to_string(port),
                                       {{"x-velmora-desktop", session_token}}));
    auto head = client_.read_stream_head();
    open_ = head && head->result() == testing::lb::http::status::ok;
  }
  bool open() const { return open_; }
  // The next event for `id` of `kind`, skipping the others; nothing when the stream ended.
  std::optional<Json> next(const std::string& id, const std::string& kind) {
    while (auto line = client_.next_line()) {
      if (line->empty()) continue;
      Json event = Json::parse(*line);
      if (event.value("id", "") == id && event.value("kind", "") == kind) return event;
    }
    return std::nullopt;
  }

 private:
  testing::RawHttpClient client_;
  bool open_ = false;
};

// A relay client; the next message whose "event" is `event` and that passes `match`.
std::optional<Json> next_relay(testing::WsClient& relay, const std::string& event,
                               const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
  while (auto text = relay.read_text()) {
    Json message = Json::parse(*text);
    if (message.value("event", "") == event && match(message)) return message;
  }
  return std::nullopt;
}

// "ws://127.0.0.1:{port}/?token=..." -> port
std::uint16_t endpoint_port(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
}

// The creator's LIVE page on loopback https, whose script opens the push
// socket; the socket sends the fixture's push frame (one chat message).
struct LivePage {
  testing::WsTestServer push;
  testing::HttpTestServer web{{.tls = true}};

  LivePage(bool close_after_frame, const std::string& nick)
      : push(
            [close_after_frame](testing::WsTestPeer& peer) -> boost::asio::awaitable<void> {
              auto sending = peer.send_binary(lab::fixture_push_frame());
              co_await std::move(sending);
              if (close_after_frame) {
                auto closing = peer.close(1000, "bye");
                co_await std::move(closing);
                co_return;
              }
              // Open until the page goes.
              for (;;) {
                auto reading = peer.read();
                auto message = co_await std::move(reading);
                if (!message) co_return;
              }
            },
            {.tls = true}) {
    const std::string socket_url = "wss://localhost:" + std::to_string(push.port()) + "/webcast/im/push/v2/?room_id=7";
    web.route("/@" + nick + "/live", [socket_url](const testing::TestRequest&) {
      return testing::TestReply::text(
          200, "<!doctype html><title>live</title><script>new WebSocket(" + dump_json(Json(socket_url)) + ");</script>",
          "text/html; charset=utf-8");
    });
  }
  net::Endpoints endpoints() const {
    net::Endpoints e;
    e.tiktok_web_base = web.base_url("localhost");
    e.tiktok_main_domain = "localhost";
    e.tiktok_second_domain = "velmora.test";
    return e;
  }
};

class DesktopLiveCapture : public test::DesktopApp {
 protected:
  void SetUp() override {
    DesktopApp::SetUp();
    // The relay on, and "browser" as the LIVE mode connectLive asks for.
    write_live_tools(Json{{"mode", "browser"}, {"relayEnabled", true}, {"token", kRelayToken}});
  }

  DesktopRunOptions options(const LivePage& page) {
    DesktopRunOptions o = DesktopApp::options();
    o.tuning.services.relay.port = 0;
    o.tuning.capture_endpoints = page.endpoints();
    o.tuning.capture_browser_args = {testing::chromium_trust_flag()};
    return o;
  }

  // The native context, the main window and the local server's port, once there.
  struct Running {
    std::shared_ptr<app::NativeContext> ctx;
    std::optional<Window> main;
    std::uint16_t port = 0;
  };
  static std::optional<Running> running(App& app) {
    Running r;
    auto& desktop = app.state<Desktop>();
    const bool up = eventually([&] {
      r.ctx = *desktop.native_context.lock();
      auto server = *desktop.local_server.lock();
      r.main = app.window(kMainLabel);
      if (server) r.port = server->port();
      return r.ctx && server && r.main;
    });
    if (!up) return std::nullopt;
    return r;
  }
  std::string capture_dir() const { return (profile_.path() / kLiveCaptureFolder).string(); }
  // No process (zombies aside) names the capture folder.
  bool capture_browser_gone() const {
    return eventually([&] { return testing::live_processes_naming(capture_dir()).empty(); });
  }
};

TEST_F(DesktopLiveCapture, SessionEventsReachTheStreamAndTheRelayAndTheBrowserGoesWithTheStop) {
  LivePage page(false, "creator.one");
  std::optional<Json> open, message, close, relay_connected, relay_chat, relay_closed;
  Json connect_reply;
  bool stream_open = false, relay_open = false, window_while_running = false, browser_while_running = false;
  bool window_gone = false, browser_gone = false;
  const int code = run(options(page), [&](App& app) {
    auto r = running(app);
    if (!r) return app.request_exit(9);
    EventStream stream(r->port, r->ctx->session_token);
    stream_open = stream.open();
    const Json tools = rpc(*r->main, *r->ctx, "getLiveTools", Json::array());
    testing::WsClient relay(endpoint_port(tools.value("endpoint", ":0")));
    relay_open = !relay.handshake("/?token=" + kRelayToken) && relay.read_text().has_value();

    connect_reply = rpc(*r->main, *r->ctx, "connectLive", Json::array({"cap-1", "creator.one"}));
    open = stream.next("cap-1", "open");
    message = stream.next("cap-1", "message");
    relay_connected = next_relay(relay, "connection", [](const Json& m) { return m["data"].value("connected", false); });
    relay_chat = next_relay(relay, "chat");
    window_while_running = app.window("live-cap-1").has_value();
    browser_while_running = !testing::live_processes_naming(capture_dir()).empty();

    (void)rpc(*r->main, *r->ctx, "disconnectLive", Json::array({"cap-1"}));
    close = stream.next("cap-1", "close");
    relay_closed = next_relay(relay, "connection", [](const Json& m) { return !m["data"].value("connected", true); });
    window_gone = eventually([&] { return !app.window("live-cap-1").has_value(); });
    browser_gone = capture_browser_gone();
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(stream_open);
  EXPECT_TRUE(relay_open);
  EXPECT_EQ(connect_reply, Json(true));
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (Json{{"avatar", ""}, {"id", "cap-1"}, {"kind", "open"}}));
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["data"].value("event", ""), "chat");
  EXPECT_EQ((*message)["data"]["data"].value("content", ""), lab::kFixtureChatText);
  ASSERT_TRUE(relay_connected);
  EXPECT_EQ((*relay_connected)["data"].value("creator", ""), "creator.one");
  ASSERT_TRUE(relay_chat);
  EXPECT_EQ(relay_chat->value("creator", ""), "creator.one");
  EXPECT_EQ((*relay_chat)["data"].value("content", ""), lab::kFixtureChatText);
  EXPECT_TRUE(window_while_running);
  EXPECT_TRUE(browser_while_running);
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, (Json{{"code", 1000}, {"id", "cap-1"}, {"kind", "close"}}));
  EXPECT_TRUE(relay_closed);
  EXPECT_TRUE(window_gone);
  EXPECT_TRUE(browser_gone);
}

// The capture ends under a running session (its page's socket closes, or
// the user closes its window): the pump ends the session by itself, its close
// goes out with the pump's code, and the window and its browser go.
TEST_F(DesktopLiveCapture, CaptureThatEndsEndsTheSession) {
  struct Case {
    std::string name;
    bool socket_closes;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {{"page socket closes", true, 4500}, {"window closed by hand", false, 4410}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivePage page(c.socket_closes, "creator.two");
    std::optional<Json> open, close;
    bool window_gone = false, browser_gone = false;
    const int code = run(options(page), [&](App& app) {
      auto r = running(app);
      if (!r) return app.request_exit(9);
      EventStream stream(r->port, r->ctx->session_token);
      (void)rpc(*r->main, *r->ctx, "connectLive", Json::array({"cap-2", "creator.two"}));
      open = stream.next("cap-2", "open");
      if (!c.socket_closes) {
        if (auto window = app.window("live-cap-2")) window->request_close();
      }
      close = stream.next("cap-2", "close");
      window_gone = eventually([&] { return !app.window("live-cap-2").has_value(); });
      browser_gone = capture_browser_gone();
      app.request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(open);
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, (Json{{"code", c.code}, {"id", "cap-2"}, {"kind", "close"}, {"reason", nullptr}}));
    EXPECT_TRUE(window_gone);
    EXPECT_TRUE(browser_gone);
  }
}

}  // namespace
}  // namespace velmora::desktop
