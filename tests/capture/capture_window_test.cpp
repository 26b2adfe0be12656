// The capture window in real headless Chromium: a LIVE page on a loopback
// https peer whose push socket (wss) feeds the capture pump, the fixture
// road, and the window's limits (no page API, filtered navigation, muting).
#include "capture/capture_window.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "native/live/capture_pump.hpp"
#include "native/live/support/packet_json.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/live/push_frame.hpp"
#include "platform/event_loop.hpp"
#include "support/http_test_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/webview_stage.hpp"
#include "support/ws_test_server.hpp"
#include "support/loopback_server.hpp"
#include "support/mailbox.hpp"
#include "support/eventually.hpp"

namespace velmora::capture {
namespace {

using platform::webview::Window;
using testing::Mailbox;

// One window layer for the whole binary; each test uses folders of its own.
struct Shared : testing::WebviewStage {
  // Executor shared by the fixture servers, the pumps and the closing-notice tasks.
  Runtime runtime{2};
};
// Set by CaptureEnv before the first test and deleted after the last; tests dereference it without
// checking.
Shared* shared = nullptr;

class CaptureEnv : public ::testing::Environment {
 public:
  void SetUp() override { shared = new Shared(); }
  void TearDown() override { delete shared; }
};
// Registering at static initialization makes GoogleTest call SetUp before the first test and
// TearDown after the last; env exists only to force that registration.
const auto* env = ::testing::AddGlobalTestEnvironment(new CaptureEnv);

// One push frame carrying a single chat message in a batch. history marks a message from entering
// the room, and id serves as both the message id and the frame id.
std::string chat_frame(std::string_view text, bool history = false, std::int64_t id = 1) {
  live::Batch batch;
  batch.messages.push_back(live::RawMessage{"WebcastChatMessage", lab::encode_fixture_chat(text), id, history});
  return live::encode_push_frame("msg", live::encode_batch(batch), id);
}

// The owner of a capture window, as the lab and the desktop are: frames go
// into the 32-slot channel without waiting, the closing notice waits in a
// task of its own; status lines and lost frames are recorded.
struct Owner {
  live::CaptureSender frames;
  live::CaptureReceiver frames_rx;
  Mailbox<std::string> lines;
  std::atomic<int> lost{0};

  Owner() {
    // The channel holds kCaptureChannelSlots frames; frames_rx stays here until a test moves it
    // into a pump.
    auto [tx, rx] = make_channel<live::CaptureMessage>(live::kCaptureChannelSlots);
    frames = std::move(tx);
    frames_rx = std::move(rx);
  }
  CaptureCallback callback() {
    // The lambda copies the sender, so the callback given to the window holds its own sender. Once
    // the Owner's copy is reset, only the window keeps the channel open.
    return [this, frames = frames](CaptureEvent e) mutable {
      if (auto* f = std::get_if<CaptureFrame>(&e)) {
        live::CaptureMessage m = live::CapturedFrame{std::move(f->base64)};
        // try_send never waits: when the channel is full the frame is dropped and counted in lost,
        // which the burst test measures.
        if (frames.try_send(std::move(m)) == TrySend::full) ++lost;
      } else if (std::holds_alternative<SocketsClosed>(e)) {
        lines.push("<sockets closed>");
        // The closed notice is forwarded in a task on the runtime, so the callback never waits on
        // a full channel.
        live::forward_one_task(shared->runtime.executor(), frames, live::CaptureClosed{false});
      } else if (auto* l = std::get_if<CaptureLog>(&e)) {
        lines.push(l->text);
      } else if (auto* x = std::get_if<CaptureFailure>(&e)) {
        lines.push("failure: " + x->text);
      }
    };
  }
  // The first `count` lines, in order.
  std::vector<std::string> take(std::size_t count) {
    std::vector<std::string> out;
    // Stops early when pop yields no line, so the result can be shorter than count and callers
    // check its size.
    while (out.size() < count) {
      auto l = lines.pop();
      if (!l) break;
      out.push_back(*l);
    }
    return out;
  }
};

std::future<live::LiveClose> start_pump(live::CaptureReceiver rx, live::PacketSender packets,
                                        live::CapturePumpOptions options = {}) {
  // Runs the pump on the shared runtime and returns its LiveClose as a future the test thread can
  // wait on.
  return asio::co_spawn(
      shared->runtime.executor(),
      [rx = std::move(rx), packets = std::move(packets), options]() mutable -> asio::awaitable<live::LiveClose> {
        auto pump = live::run_capture_pump("s1", std::move(rx), std::move(packets), options);
        co_return co_await std::move(pump);
      },
      asio::use_future);
}

// Results are discarded; eventually waits until exists() reports the window gone, so its browser
// can be closed afterwards.
void destroy_and_wait(Window& w) {
  (void)w.destroy();
  (void)velmora::testing::eventually([&] { return !w.exists(); });
}

TEST(CaptureWindow, LivePageOnLoopbackFeedsThePump) {
  // The peer sends a history chat, a non-frame, two live chats, a text frame and a normal close;
  // only the open packet and the two live chats should reach the inbox.
  testing::WsTestServer push(
      [](testing::WsTestPeer& peer) -> asio::awaitable<void> {
        co_await peer.send_binary(chat_frame("from history", true, 1));  // entering the room: opens nothing
        co_await peer.send_binary("not a push frame");                    // dropped by the pump
        co_await peer.send_binary(chat_frame("hello one", false, 2));
        co_await peer.send_text("a text frame");                          // not passed on
        co_await peer.send_binary(chat_frame("hello two", false, 3));
        co_await peer.close(1000, "bye");
      },
      {.tls = true});
  testing::HttpTestServer web({.tls = true});
  // The page's script opens this URL, and the live socket rule accepts it because localhost is the
  // main domain.
  const std::string socket_url = "wss://localhost:" + std::to_string(push.port()) + "/webcast/im/push/v2/?room_id=7";
  web.route("/@creator.one/live", [socket_url](const testing::TestRequest&) {
    return testing::TestReply::text(
        200, "<!doctype html><title>live</title><script>new WebSocket(" + dump_json(Json(socket_url)) + ");</script>",
        "text/html; charset=utf-8");
  });
  net::Endpoints endpoints;
  // Points the live target's page at the loopback https server, whose host is also the main
  // domain.
  endpoints.tiktok_web_base = web.base_url("localhost");
  endpoints.tiktok_main_domain = "localhost";
  endpoints.tiktok_second_domain = "velmora.test";

  Owner owner;
  auto [packets, inbox] = make_channel<live::LivePacket>(48);
  auto pump = start_pump(std::move(owner.frames_rx), std::move(packets));
  CaptureWindowOptions o;
  o.label = "live-1";
  o.target = LiveTarget{"creator.one"};
  o.data_dir = shared->dir / "tiktok-live-webview";
  o.visible = false;
  o.on_capture = owner.callback();
  o.endpoints = endpoints;
  o.extra_browser_args = {testing::chromium_trust_flag()};
  owner.frames.reset();  // the window's callbacks hold the only senders now
  auto window = open_capture_window(*shared->host, std::move(o));
  ASSERT_TRUE(window.has_value()) << window.error();

  std::vector<std::string> packets_seen;
  // Three packets are expected: the open packet, then each live chat.
  for (int i = 0; i < 3; ++i) {
    auto p = inbox.receive_blocking_for(std::chrono::seconds(60));
    ASSERT_TRUE(p) << "packet " << i;
    packets_seen.push_back(live::testing::packet_text(*p));
  }
  EXPECT_EQ(packets_seen[0], R"({"avatar":"","id":"s1","kind":"open"})");
  EXPECT_NE(packets_seen[1].find(R"("content":"hello one")"), std::string::npos) << packets_seen[1];
  EXPECT_NE(packets_seen[1].find(R"("event":"chat")"), std::string::npos) << packets_seen[1];
  EXPECT_NE(packets_seen[2].find(R"("content":"hello two")"), std::string::npos) << packets_seen[2];
  // The peer closed the page's only LIVE socket: the pump ends.
  ASSERT_EQ(pump.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(pump.get(), (live::LiveClose{4500, std::nullopt}));
  EXPECT_EQ(owner.lost.load(), 0);

  // kListenerActive always comes first; the other three lines arrive in no fixed order, so they
  // are sorted before comparing.
  auto lines = owner.take(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kListenerActive);
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"<sockets closed>", "WebView2 nawigacja: HTTP 200, wynik true.",
                                      "Wykryto WebSocket LIVE."}));
  // The first request carried the server name localhost, showing TLS was reached by host name.
  EXPECT_EQ(web.requests().front().server_name, "localhost");

  // Its browser is driven over the pipe only, muted, never through a port.
  auto pid = window->browser_pid();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  // Arguments in /proc/<pid>/cmdline end in NUL, so each flag is matched with its NUL to rule out
  // a longer flag sharing the prefix.
  const std::string cmdline = testing::read_proc_file("/proc/" + std::to_string(*pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--remote-debugging-pipe") + '\0'), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--mute-audio") + '\0'), std::string::npos);
  EXPECT_EQ(cmdline.find("--remote-debugging-port"), std::string::npos);
  EXPECT_TRUE(window->muted());

  // A page from TikTok gets nothing of ours, and cannot leave the domain.
  EXPECT_EQ(window->evaluate("typeof window.__velmoraIpc + typeof window.__velmoraIpcPost"),
            Json("undefinedundefined"));
  ASSERT_TRUE(window->eval("location.href = " + dump_json(Json(web.url("/elsewhere", "127.0.0.1")))));
  EXPECT_EQ(owner.lines.pop(), "WebView2 nawigacja: HTTP 0, wynik false.");
  for (const auto& r : web.requests()) EXPECT_NE(r.path(), "/elsewhere");
  destroy_and_wait(*window);
  // Each test closes the browser of its own data folder at the end.
  shared->host->close_browser(shared->dir / "tiktok-live-webview");
}

TEST(CaptureWindow, FixtureRoadEndToEnd) {
  // The fixture server supplies both the page and the push socket, so no trust flag or endpoints
  // are set, as the fixture target is plain http on 127.0.0.1.
  auto fixture = lab::FixtureServer::start(shared->runtime.executor());
  ASSERT_TRUE(fixture.has_value()) << fixture.error();
  Owner owner;
  auto [packets, inbox] = make_channel<live::LivePacket>(48);
  auto pump = start_pump(std::move(owner.frames_rx), std::move(packets));
  CaptureWindowOptions o;
  o.label = "fixture-1";
  o.target = FixtureTarget{(*fixture)->port()};
  o.data_dir = shared->dir / "fixture";
  o.visible = false;
  o.on_capture = owner.callback();
  owner.frames.reset();
  auto window = open_capture_window(*shared->host, std::move(o));
  ASSERT_TRUE(window.has_value()) << window.error();
  auto open = inbox.receive_blocking_for(std::chrono::seconds(60));
  auto chat = inbox.receive_blocking_for(std::chrono::seconds(60));
  ASSERT_TRUE(open && chat);
  EXPECT_TRUE(std::holds_alternative<live::LiveOpen>(open->body));
  const auto* event = std::get_if<live::LiveEvent>(&chat->body);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, "chat");
  EXPECT_EQ(event->data["content"], "velmora-nevri-fixture");
  EXPECT_EQ(owner.take(1), std::vector<std::string>{kListenerActive});
  // Destroying the window ends its callbacks, and with them the frame channel.
  destroy_and_wait(*window);
  // Replacing the result drops the Window and with it the callbacks holding the last sender; only
  // then does the pump see the channel close and finish.
  window = std::unexpected(std::string("released"));
  ASSERT_EQ(pump.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(pump.get(), (live::LiveClose{4500, std::nullopt}));
  shared->host->close_browser(shared->dir / "fixture");
}

// A burst beyond the 32 slots: the surplus is lost and counted, the window
// layer goes on (its I/O thread never waits for the channel).
TEST(CaptureWindow, BurstBeyondTheFrameChannelLosesFramesWithoutStalling) {
  testing::LoopbackServer server;
  server.page("/", {200, "text/html; charset=utf-8", std::string(lab::fixture_page())});
  std::vector<std::string> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(chat_frame("burst " + std::to_string(i), false, i + 1));
  server.websocket("/webcast/im/push", burst);
  Owner owner;  // its pump never runs: nothing drains the channel
  CaptureWindowOptions o;
  o.label = "burst-1";
  o.target = FixtureTarget{server.port()};
  o.data_dir = shared->dir / "burst";
  o.visible = false;
  o.on_capture = owner.callback();
  auto window = open_capture_window(*shared->host, std::move(o));
  ASSERT_TRUE(window.has_value()) << window.error();
  // Waits until every frame is either queued or counted lost, so the two together equal the 100
  // sent.
  ASSERT_TRUE(velmora::testing::eventually(
      [&] { return owner.frames_rx.size() + static_cast<std::size_t>(owner.lost.load()) == burst.size(); },
      std::chrono::seconds(60)));
  // The channel fills to its 32 slots and the other 68 frames are lost.
  EXPECT_EQ(owner.frames_rx.size(), live::kCaptureChannelSlots);
  EXPECT_EQ(owner.lost.load(), static_cast<int>(burst.size() - live::kCaptureChannelSlots));
  EXPECT_EQ(window->evaluate("1 + 1"), Json(2));  // the window still answers
  destroy_and_wait(*window);
  shared->host->close_browser(shared->dir / "burst");
}

TEST(CaptureWindow, BrowserStartedWithSoundCannotCapture) {
  auto fixture = lab::FixtureServer::start(shared->runtime.executor());
  ASSERT_TRUE(fixture.has_value());
  platform::webview::WindowOptions plain;
  plain.label = "loud";
  plain.data_dir = shared->dir / "loud";
  plain.visible = false;
  // A plain window on the same data folder starts the browser first, without muting.
  auto loud = shared->host->create_window(plain);
  ASSERT_TRUE(loud.has_value()) << loud.error();
  Owner owner;
  CaptureWindowOptions o;
  o.label = "capture-loud";
  o.target = FixtureTarget{(*fixture)->port()};
  o.data_dir = shared->dir / "loud";
  o.visible = false;
  o.on_capture = owner.callback();
  auto window = open_capture_window(*shared->host, std::move(o));
  ASSERT_TRUE(window.has_value()) << window.error();
  // The capture window shares that browser, so it reports a failure instead of capturing and stays
  // on about:blank.
  EXPECT_EQ(owner.lines.pop(), "failure: WebView2: this window's browser was started with sound");
  EXPECT_EQ(window->evaluate("location.href"), Json("about:blank"));
  destroy_and_wait(*window);
  destroy_and_wait(*loud);
  shared->host->close_browser(shared->dir / "loud");
}

}  // namespace
}  // namespace velmora::capture
