// Events per second and latency, from a push frame leaving a loopback peer to
// its LIVE event leaving the pump, through two roads on the same frames:
//   capture: headless Chromium page → DevTools pipe → capture window →
//            32-slot frame channel → capture pump;
//   native:  our WebSocket client → push-frame and Webcast decoding.
// Each frame's chats carry the time they were sent. Arguments: events per
// second asked of the peer (0: as fast as it can), events per frame, frames.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/net/websocket_client.hpp"
#include "capture/capture_window.hpp"
#include "native/live/capture_pump.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/live_event.hpp"
#include "native/live/packet_forwarding.hpp"
#include "native/live/push_frame.hpp"
#include "platform/event_loop.hpp"
#include "support/webview_stage.hpp"

namespace velmora {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Both the peer's stamp and the consumer's reading come from this one steady clock in one process,
// so their difference is a latency even though the clock's epoch is arbitrary.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A frame whose `events` chats carry the time of sending.
std::string timed_frame(int events, std::int64_t& msg_id) {
  // Every chat in the frame carries the same stamp, taken before encoding, so a frame's events all
  // measure from the same moment.
  live::Batch batch;
  const std::string stamp = "t=" + std::to_string(now_ns());
  for (int i = 0; i < events; ++i) {
    // Each message takes the next id; with events=10 and msg_id starting at 0 the messages get ids
    // 1 to 10, and the frame is stamped with the last one, 10.
    batch.messages.push_back(live::RawMessage{"WebcastChatMessage", lab::encode_fixture_chat(stamp), ++msg_id, false});
  }
  return live::encode_push_frame("msg", live::encode_batch(batch), msg_id);
}

// The peer: "/" is a page that opens the push socket of the same host, and
// every push socket gets the paced frames.
class PacedPeer {
 public:
  // The acceptor binds loopback port 0 so the system picks a free port; io_ is declared before
  // acceptor_, so it already exists when acceptor_ is built, and the accept thread starts only
  // after every member is ready.
  PacedPeer(double events_per_second, int events_per_frame, int frames)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        rate_(events_per_second),
        per_frame_(events_per_frame),
        frames_(frames) {
    thread_ = std::thread([this] { accept(); });
  }
  ~PacedPeer() {
    // stopping_ is set first so that the accept loop, woken by the connection below, returns
    // instead of serving it.
    stopping_ = true;
    {
      // Sessions still reading from a client that stays end now.
      std::lock_guard lk(mutex_);
      // Shutting down the registered sockets makes a session blocked in ws.read fail, so its
      // thread can be joined.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    boost::system::error_code ec;
    tcp::socket wake(io_);
    // A blocking accept only returns on a connection; this throwaway connect wakes it.
    wake.connect(acceptor_.local_endpoint(), ec);
    // The accept thread is joined before the sessions because it is the only thread that appends
    // to sessions_, which is not locked.
    thread_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_) return;
      // Each accepted connection gets its own thread, so a page request and its push socket are
      // served at the same time.
      if (!ec) sessions_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // A plain request (the window loading "/") gets the fixture page and the connection ends; only
    // an upgrade request goes on to the paced frames.
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(lab::fixture_page());
      res.prepare_payload();
      http::write(socket, res, ec);
      return;
    }
    {
      std::lock_guard lk(mutex_);
      // The raw descriptor is recorded before the socket moves into the WebSocket stream, so the
      // destructor can still shut it down.
      open_.push_back(socket.native_handle());
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(req, ec);
    if (ec) return;
    ws.binary(true);
    std::int64_t msg_id = 0;
    const auto start = Clock::now();
    for (int i = 0; i < frames_ && !ec; ++i) {
      if (rate_ > 0) {
        // Frame i is due at start + i*per_frame/rate seconds: at 2000 events/s in frames of 10,
        // frame 3 goes at 15 ms. Sleeping until an absolute time keeps slow writes from adding up
        // as drift; with rate 0 frames go back to back.
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(i * per_frame_ / rate_)));
      }
      const std::string frame = timed_frame(per_frame_, msg_id);
      ws.write(asio::buffer(frame), ec);
    }
    // After the last frame the connection stays open and is drained until the client closes it, a
    // read fails, or the peer is stopping.
    beast::flat_buffer in;
    while (!ec && !stopping_) ws.read(in, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  const double rate_;
  const int per_frame_;
  const int frames_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

struct Figures {
  // Events that arrived as LIVE events, out of the expected count.
  std::size_t events = 0;
  // Seconds from the first event's send stamp to the last event's arrival.
  double seconds = 0;
  std::vector<double> latencies_ms;
  // Frames the capture callback dropped because the frame channel was full.
  int lost_frames = 0;
};

// Takes message packets until `expected` came or the road fell silent.
Figures consume(live::PacketReceiver& packets, std::size_t expected) {
  Figures f;
  std::int64_t first_sent = 0;
  std::int64_t last_received = 0;
  while (f.events < expected) {
    // Five silent seconds end the count, so a road that loses events still finishes with what it
    // got.
    auto p = packets.receive_blocking_for(std::chrono::seconds(5));
    if (!p) break;
    const auto* event = std::get_if<live::LiveEvent>(&p->body);
    // Packets other than LIVE events are skipped and not counted.
    if (event == nullptr) continue;
    const std::string content = event->data.value("content", "t=0");
    // The content has the form "t=<nanoseconds>", so the number starts at index 2.
    const std::int64_t sent = std::stoll(content.substr(2));
    const std::int64_t received = now_ns();
    if (first_sent == 0) first_sent = sent;
    last_received = received;
    f.latencies_ms.push_back(static_cast<double>(received - sent) / 1e6);
    ++f.events;
  }
  // With no events both ends stay 0 and the span is 0.
  f.seconds = static_cast<double>(last_received - first_sent) / 1e9;
  return f;
}

void report(benchmark::State& state, Figures& f, std::size_t expected) {
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  auto pct = [&](double q) {
    if (f.latencies_ms.empty()) return 0.0;
    // The index is q times the count, capped at the last sample: with 1000 latencies, p99 reads
    // index 990.
    return f.latencies_ms[std::min(f.latencies_ms.size() - 1, static_cast<std::size_t>(q * f.latencies_ms.size()))];
  };
  // Manual time: the iteration lasts the measured span, floored at 1 ns so a run with no events
  // still reports a positive time.
  state.SetIterationTime(std::max(f.seconds, 1e-9));
  state.counters["events_per_s"] = f.seconds > 0 ? static_cast<double>(f.events) / f.seconds : 0;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = f.latencies_ms.empty() ? 0 : f.latencies_ms.back();
  // Events the road never delivered, as expected minus events.
  state.counters["events_lost"] = static_cast<double>(expected - f.events);
  state.counters["frames_lost_full_channel"] = f.lost_frames;
}

// One browser and one runtime for every run; windows come and go.
struct Stage : testing::WebviewStage {
  Runtime runtime{2};
  int windows = 0;
};
Stage& stage() {
  static Stage s;
  return s;
}

void BM_Capture(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int per_frame = static_cast<int>(state.range(1));
  const int frames = static_cast<int>(state.range(2));
  // Events the peer will send: 10 per frame over 1000 frames is 10,000.
  const std::size_t expected = static_cast<std::size_t>(per_frame) * frames;
  Stage& s = stage();
  for (auto _ : state) {
    PacedPeer peer(rate, per_frame, frames);
    auto [tx, rx] = make_channel<live::CaptureMessage>(live::kCaptureChannelSlots);
    auto [packets, inbox] = make_channel<live::LivePacket>(48);
    auto lost = std::make_shared<std::atomic<int>>(0);
    capture::CaptureWindowOptions o;
    o.label = "bench-" + std::to_string(++s.windows);
    o.target = capture::FixtureTarget{peer.port()};
    o.data_dir = s.dir / "capture";
    o.visible = false;
    // The callback copies the frame sender and uses try_send, so a full 32-slot channel drops the
    // frame and counts it rather than blocking the callback.
    o.on_capture = [frames_tx = tx, lost](capture::CaptureEvent e) mutable {
      if (auto* f = std::get_if<capture::CaptureFrame>(&e)) {
        if (frames_tx.try_send(live::CapturedFrame{std::move(f->base64)}) == TrySend::full) ++*lost;
      }
    };
    // The local sender is dropped here, leaving the callback's copy as the only sender.
    tx.reset();
    // The pump is spawned before the window opens, so it is already receiving when the first frame
    // is captured.
    asio::co_spawn(
        s.runtime.executor(),
        [rx = std::move(rx), packets = std::move(packets)]() mutable -> asio::awaitable<void> {
          auto pump = live::run_capture_pump("bench", std::move(rx), std::move(packets));
          (void)co_await std::move(pump);
        },
        asio::detached);
    auto window = capture::open_capture_window(*s.host, std::move(o));
    if (!window) {
      state.SkipWithError(window.error().c_str());
      return;
    }
    Figures f = consume(inbox, expected);
    f.lost_frames = lost->load();
    (void)window->destroy();
    report(state, f, expected);
  }
}

void BM_Native(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const int per_frame = static_cast<int>(state.range(1));
  const int frames = static_cast<int>(state.range(2));
  const std::size_t expected = static_cast<std::size_t>(per_frame) * frames;
  Runtime runtime(2);
  for (auto _ : state) {
    PacedPeer peer(rate, per_frame, frames);
    auto [packets, inbox] = make_channel<live::LivePacket>(48);
    // The native client connects straight to the peer's push socket, skipping the page and
    // browser.
    const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/webcast/im/push";
    asio::co_spawn(
        runtime.executor(),
        [url, packets = std::move(packets)]() mutable -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          std::vector<net::HttpHeader> headers;
          // No extra headers are sent to the loopback peer.
          auto connect = net::WebSocketClient::connect(ex, url, std::move(headers));
          auto ws = co_await std::move(connect);
          if (!ws) co_return;
          live::StreakTracker tracker;
          for (;;) {
            auto next = (*ws)->next();
            net::WebSocketEvent event = co_await std::move(next);
            // Text, ping and pong are passed over; any other non-binary event ends the connection
            // coroutine.
            if (event.kind != net::WebSocketEvent::Kind::binary) {
              if (event.kind == net::WebSocketEvent::Kind::text || event.kind == net::WebSocketEvent::Kind::ping ||
                  event.kind == net::WebSocketEvent::Kind::pong) {
                continue;
              }
              co_return;
            }
            auto frame = live::decode_push_frame(std::make_shared<const std::string>(std::move(event.data)));
            // Frames or payloads that fail to decode are dropped and the loop reads on.
            if (!frame) continue;
            auto batch = live::decode_push_payload(*frame);
            if (!batch) continue;
            auto items = live::decode_live_events(tracker, std::move(*batch));
            auto forward = live::forward_live_events(std::move(items), "bench", packets);
            auto forwarded = co_await std::move(forward);
            // A failed forward ends the coroutine.
            if (!forwarded) co_return;
          }
        },
        asio::detached);
    Figures f = consume(inbox, expected);
    report(state, f, expected);
  }
}

// {events per second (0: as fast as the peer can), events per frame, frames}
void Roads(benchmark::internal::Benchmark* b) {
  b->Args({200, 1, 1000});     // a busy room: p99 at 200 events/s
  b->Args({2000, 10, 600});    // 2,000 events/s in frames of 10
  b->Args({0, 10, 1000});      // 10,000 events as fast as they come
  b->Args({0, 1, 3000});       // single-event frames as fast as they come
  // One iteration per argument set, timed by the span report sets instead of the wall clock.
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_Capture)->Apply(Roads);
BENCHMARK(BM_Native)->Apply(Roads);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
