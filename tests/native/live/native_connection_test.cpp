// Whole native LIVE sessions against the loopback peers, each ending with
// one of its close codes.
#include "native/live/native_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/task.hpp"
#include "native/live/live_fixture.hpp"
#include "native/live/support/packet_json.hpp"
#include "native/live/wire_format.hpp"
#include "support/eventually.hpp"
#include "support/peak_rss.hpp"
#include "support/webcast_builders.hpp"

namespace velmora::live {
namespace {

using namespace std::chrono_literals;
using velmora::testing::chat_batch;
using velmora::testing::control_batch;
using velmora::testing::PushPeer;
using velmora::testing::PushServerPeer;
using velmora::testing::ScopedEnv;
using velmora::testing::SignedConnect;
using velmora::testing::SigningPeer;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;
using velmora::testing::TikTokWebPeer;
using velmora::testing::unknown_batch;
using Frame = std::optional<PushFrame>;

constexpr std::int64_t kPushRoom = 7300000000000000042;

// Varint fields of a flat protobuf record (enough for the frames we send).
std::map<int, std::string> fields(std::string_view bytes) {
  std::map<int, std::string> out;
  auto varint = [&](std::uint64_t& v) {
    const char* p = bytes.data();
    if (!read_varint(p, bytes.data() + bytes.size(), v)) return false;
    bytes.remove_prefix(static_cast<std::size_t>(p - bytes.data()));
    return true;
  };
  std::uint64_t key = 0;
  while (!bytes.empty() && varint(key)) {
    std::uint64_t v = 0;
    if ((key & 7) == 0) {
      varint(v);
      out[static_cast<int>(key >> 3)] = std::to_string(v);
    } else if ((key & 7) == 2) {
      varint(v);
      out[static_cast<int>(key >> 3)] = std::string(bytes.substr(0, v));
      bytes.remove_prefix(std::min<std::size_t>(v, bytes.size()));
    } else {
      break;
    }
  }
  return out;
}

std::string gift_streak_message(std::int64_t msg_id, int repeat_count, int repeat_end) {
  testing::GiftArgs g;
  g.msg_id = msg_id;
  g.repeat_count = repeat_count;
  g.repeat_end = repeat_end;
  return testing::gift_message(g);
}

struct Session {
  LiveClose close;
  std::vector<Json> packets;
};

class NativeConnectionTest : public testing::LiveFixture {
 protected:
  NativeConnectionTest() {
    options = peers.connection_options();
    // Long limits unless a test is about one of them.
    options.socket_idle = 30s;
    options.events_idle = 30s;
    options.heartbeat_interval = 30s;
    options.ping_after = 60s;
  }

  // Runs one session to its end, taking every packet as it comes.
  Session session(std::string nick = "creator") {
    auto body = [&]() -> boost::asio::awaitable<Session> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [tx, rx] = make_channel<LivePacket>(48);
      auto collect = [](PacketReceiver inbox) -> boost::asio::awaitable<std::vector<Json>> {
        std::vector<Json> got;
        while (auto packet = co_await inbox.receive()) got.push_back(testing::packet_json(*packet));
        co_return got;
      };
      auto connection = run_native_connection(client(), "session-1", nick, std::move(tx), options);
      auto taking = collect(std::move(rx));
      auto both = std::move(connection) && std::move(taking);
      auto [close, packets] = co_await std::move(both);
      co_return Session{std::move(close), std::move(packets)};
    };
    return run(body());
  }

  struct Stopped {
    std::vector<Json> packets;  // those taken before the stop and any left queued after it
    bool returned = false;      // the session ended by itself instead
  };
  // Runs a session as its own task until `count` packets have arrived and
  // `until` (run on the blocking pool) has returned, then stops it the way a
  // user's stop does: by aborting the task.
  Stopped stop_after(std::size_t count, std::function<void()> until = {}) {
    auto body = [&]() -> boost::asio::awaitable<Stopped> {
      auto [tx, rx] = make_channel<LivePacket>(48);
      Stopped out;
      auto task = TaskHandle::spawn(rt.executor(), [&, tx = std::move(tx)](AbortToken) mutable -> boost::asio::awaitable<void> {
        auto op = run_native_connection(client(), "s", "creator", std::move(tx), options);
        co_await std::move(op);
        out.returned = true;
      });
      while (out.packets.size() < count) {
        auto packet = co_await rx.receive();
        if (!packet) break;
        out.packets.push_back(testing::packet_json(*packet));
      }
      if (until) {
        auto wait = on_blocking_pool(until);
        co_await std::move(wait);
      }
      task.abort();
      co_await task.join();
      while (auto packet = co_await rx.receive()) out.packets.push_back(testing::packet_json(*packet));
      co_return out;
    };
    return run(body());
  }

  void connect_to(const PushServerPeer& server) {
    SignedConnect reply = peers.signed_connect();
    reply.push_server = server.url();
    peers.signer.connect([reply](const TestRequest&) { return SigningPeer::connect_reply(reply); });
  }

  static std::vector<std::string> events_of(const Session& s) {
    std::vector<std::string> out;
    for (const auto& p : s.packets) {
      if (p["kind"] == "message") out.push_back(p["data"]["event"].get<std::string>());
    }
    return out;
  }

  NativeConnectionOptions options;
};

TEST_F(NativeConnectionTest, FullSessionUntilTheServerCloses) {
  options.heartbeat_interval = 100ms;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    Frame enter = co_await p.read_frame();
    if (!enter || enter->payload_type != "im_enter_room") co_return;
    p.queue_batch(chat_batch(1, 3), {.gzip = true, .log_id = 101, .need_ack = true, .internal_ext = "ack-ext-1"});
    Batch mixed = chat_batch(4, 1);
    for (int i = 1; i <= 3; ++i) {
      mixed.messages.push_back(RawMessage{"WebcastGiftMessage", gift_streak_message(40 + i, i, i == 3 ? 1 : 0), 40 + i, false});
    }
    // Asks for an acknowledgement without a log id: none is sent.
    p.queue_batch(mixed, {.log_id = 0, .need_ack = true, .internal_ext = "not-acked"});
    // Asks with a log id but without internal_ext: none either.
    p.queue_batch(chat_batch(5, 1), {.log_id = 103, .need_ack = true});
    // A gzip payload labelled "pb" is still inflated; a wrong label drops the frame.
    p.queue_batch(chat_batch(6, 1), {.gzip = true, .encoding = "pb"});
    p.queue_batch(chat_batch(99, 1), {.encoding = "PB"});
    p.queue_batch(unknown_batch(7));
    if (!co_await p.flush()) co_return;
    Frame ack = co_await p.read_frame_of("ack");
    Frame first = co_await p.read_frame_of("hb");
    Frame second = co_await p.read_frame_of("hb");
    if (ack && first && second) co_await p.close(4000);
  });
  const Session s = session();
  EXPECT_EQ(s.close, (LiveClose{4500, "websocket-closed"}));
  ASSERT_FALSE(s.packets.empty());
  EXPECT_EQ(dump_json(s.packets[0]),
            R"({"avatar":"https://p16.example/creator~100x100.webp","id":"session-1","kind":"open","roomId":"7300000000000000042"})");
  EXPECT_EQ(events_of(s), (std::vector<std::string>{"chat", "chat", "chat", "chat", "gift", "chat", "chat"}));
  const Json& gift = s.packets[5];
  EXPECT_EQ(gift["id"], "session-1");
  EXPECT_EQ(gift["data"]["data"]["repeatEnd"], 1);
  EXPECT_EQ(gift["data"]["data"]["repeatCount"], 3);  // the streak's final message, once
  for (const auto& p : s.packets) {
    EXPECT_NE(dump_json(p).find("\"kind\""), std::string::npos);
  }

  const auto frames = peers.push.client_frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload_type, "im_enter_room");
  EXPECT_EQ(frames[0].log_id, 0);
  EXPECT_EQ(frames[0].encoding, "pb");
  auto enter = fields(frames[0].payload.view());
  EXPECT_EQ(enter[1], std::to_string(kPushRoom));
  EXPECT_EQ(enter[4], "12");
  EXPECT_EQ(enter[5], "audience");
  EXPECT_GE(std::stoull(enter[8]), 100'000'000'000'000'000ull);
  EXPECT_LT(std::stoull(enter[8]), 9'100'000'000'000'000'000ull);
  EXPECT_EQ(enter[9], "0");
  std::vector<std::string> acks, heartbeats;
  for (const auto& f : frames) {
    if (f.payload_type == "ack") acks.push_back(std::to_string(f.log_id) + ":" + f.payload.to_string());
    if (f.payload_type == "hb") {
      auto hb = fields(f.payload.view());
      EXPECT_EQ(hb[1], std::to_string(kPushRoom));
      heartbeats.push_back(hb[2]);
    }
  }
  EXPECT_EQ(acks, std::vector<std::string>{"101:ack-ext-1"});
  ASSERT_GE(heartbeats.size(), 2u);
  for (std::size_t i = 0; i < heartbeats.size(); ++i) {
    EXPECT_EQ(heartbeats[i], std::to_string(i + 1));
  }
  // The push request as the socket received it.
  const auto handshake = peers.push.server().handshakes().at(0);
  EXPECT_EQ(handshake.header("user-agent"), kLiveUserAgent);
  EXPECT_EQ(handshake.header("cookie"), "ttwid=1%7Csigned; tt_chain_token=chain42");
  EXPECT_NE(handshake.target.find("cursor=cursor-signed-1"), std::string::npos);
  EXPECT_TRUE(handshake.target.ends_with("&version_code=270000"));
}

TEST_F(NativeConnectionTest, EndsOfTheSocket) {
  struct Case {
    std::string name;
    velmora::testing::PushScript script;
    std::uint16_t code;
    std::string reason;  // empty: none
    std::vector<std::string> events;
  };
  auto garbage_then_chat = [](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    p.queue_bytes(std::string("\xff\x00garbage", 9));
    p.queue_bytes("");
    p.queue_text("{\"not\":\"binary\"}");
    p.queue_batch(chat_batch(1, 1), {.gzip = true, .encoding = "gzip"});
    p.queue_batch(chat_batch(2, 1), {.encoding = "gzip"});  // plain protobuf under a gzip label
    p.queue_batch(chat_batch(3, 1));
    p.queue_bytes(encode_push_frame("msg", "\x1f\x8b\x08 not really gzip", 5));
    if (co_await p.flush()) co_await p.close_without_code();
  };
  const Case cases[] = {
      {"close_frame",
       [](PushPeer& p) -> boost::asio::awaitable<void> {
         co_await p.read_frame();
         p.queue_batch(chat_batch(1, 1));
         if (co_await p.flush()) co_await p.close(1000);
       },
       4500, "websocket-closed",
       {"chat"}},
      {"dropped_without_close",
       [](PushPeer& p) -> boost::asio::awaitable<void> {
         co_await p.read_frame();
         p.queue_batch(chat_batch(1, 1));
         co_await p.flush();
         p.drop();
       },
       4500, "websocket-closed",
       {"chat"}},
      {"garbage_frames_are_skipped", garbage_then_chat, 4500, "websocket-closed", {"chat", "chat", "chat"}},
      {"broken_framing",
       [](PushPeer& p) -> boost::asio::awaitable<void> {
         co_await p.read_frame();
         // A whole frame head with the reserved bits set and an unknown opcode.
         p.queue_raw(std::string("\xff\x00", 2));
         co_await p.flush();
         co_await p.read_until_closed();
       },
       4500, "websocket-read",
       {}},
      {"room_ended",
       [](PushPeer& p) -> boost::asio::awaitable<void> {
         co_await p.read_frame();
         Batch b = chat_batch(1, 1);
         b.messages.push_back(control_batch(2, 3).messages[0]);
         b.messages.push_back(chat_batch(3, 1).messages[0]);
         p.queue_batch(b, {.gzip = true});
         co_await p.flush();
         co_await p.read_until_closed();
       },
       4005, "",
       {"chat"}},
      {"room_suspended",
       [](PushPeer& p) -> boost::asio::awaitable<void> {
         co_await p.read_frame();
         p.queue_batch(control_batch(2, 4));
         co_await p.flush();
         co_await p.read_until_closed();
       },
       4005, "",
       {}},
  };
  for (const auto& k : cases) {
    velmora::testing::PushServerPeer server;
    server.set_script(k.script);
    connect_to(server);
    const Session s = session();
    EXPECT_EQ(s.close, (LiveClose{k.code, k.reason.empty() ? std::nullopt : std::optional<std::string>(k.reason)})) << k.name;
    EXPECT_EQ(events_of(s), k.events) << k.name;
  }
}

TEST_F(NativeConnectionTest, OversizedMessageIsAReadError) {
  options.max_message_size = 64 * 1024;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    Batch b = chat_batch(1, 1);
    b.cursor = std::string(70 * 1024, 'c');
    p.queue_batch(b);
    co_await p.flush();
    co_await p.read_until_closed();
  });
  EXPECT_EQ(session().close, (LiveClose{4500, "websocket-read"}));
}

TEST_F(NativeConnectionTest, SilentSocketEndsAfterTheIdleLimitDespiteHeartbeats) {
  options.socket_idle = 400ms;
  options.heartbeat_interval = 50ms;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> { co_await p.go_silent(); });
  const Session s = session();
  EXPECT_EQ(s.close, (LiveClose{4500, "websocket-idle"}));
  ASSERT_EQ(s.packets.size(), 1u);
  EXPECT_EQ(s.packets[0]["kind"], "open");
}

// Holds every worker of a runtime, as a stopped process (SIGSTOP, a
// suspended machine) holds all its threads, until released.
class RuntimeFreeze {
 public:
  RuntimeFreeze(Runtime& rt, int workers) : workers_(workers) {
    for (int i = 0; i < workers; ++i) {
      boost::asio::post(rt.executor(), [this] {
        std::unique_lock lk(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
        --held_;
        cv_.notify_all();
      });
    }
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [this] { return held_ == workers_; });
  }
  ~RuntimeFreeze() { release(); }
  void release() {
    std::unique_lock lk(mutex_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return held_ == 0; });
  }

 private:
  const int workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// The program could not run for longer than the socket's idle limit while
// the server's frame arrived: once it runs again, what the socket already
// holds is read before the idle limit is believed, and the session goes on.
// Each round stops the session's runtime, lets the limit pass and a frame of
// several TLS records arrive, and lets it run again.
TEST_F(NativeConnectionTest, DataThatArrivedWhileTheProgramWasStoppedIsReadBeforeTheIdleLimit) {
  constexpr int kRounds = 6;
  options.socket_idle = 300ms;
  struct Rounds {
    std::atomic<int> stopped{0};  // the round whose stop has begun
    std::atomic<int> sent{0};     // the round whose frame was sent
  };
  auto rounds = std::make_shared<Rounds>();
  peers.push.set_script([rounds](PushPeer& p) -> boost::asio::awaitable<void> {
    Frame enter = co_await p.read_frame();
    if (!enter) co_return;
    for (int round = 1; round <= kRounds; ++round) {
      // Pings keep the socket alive while the program runs.
      while (rounds->stopped.load() < round) {
        if (!co_await p.ping()) co_return;
        co_await p.pause(20ms);
      }
      Batch b = chat_batch(round, 1);
      b.cursor = std::string(96 * 1024, 'c');
      p.queue_batch(b);
      if (!co_await p.flush()) co_return;
      rounds->sent.store(round);
    }
    while (co_await p.ping()) co_await p.pause(20ms);
  });

  std::mutex mu;
  std::vector<Json> packets;
  auto chats = [&] {
    std::lock_guard lk(mu);
    return std::count_if(packets.begin(), packets.end(), [](const Json& j) { return j["kind"] == "message"; });
  };
  auto seen = [&] {
    std::lock_guard lk(mu);
    return dump_json(Json(packets));
  };
  auto [tx, rx] = make_channel<LivePacket>(48);
  auto task = TaskHandle::spawn(rt.executor(), [&, tx = std::move(tx)](AbortToken) mutable -> boost::asio::awaitable<void> {
    auto op = run_native_connection(client(), "s", "creator", std::move(tx), options);
    LiveClose close = co_await std::move(op);
    std::lock_guard lk(mu);
    packets.push_back(Json{{"kind", "close"}, {"reason", close.reason.value_or("")}});
  });
  auto collecting = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return rt.block_on([&]() -> boost::asio::awaitable<void> {
      while (auto packet = co_await rx.receive()) {
        std::lock_guard lk(mu);
        packets.push_back(testing::packet_json(*packet));
      }
    }());
  });
  ASSERT_TRUE(peers.push.wait_for_frames("im_enter_room", 1));

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      RuntimeFreeze stop(rt, 2);
      const auto stopped_at = std::chrono::steady_clock::now();
      rounds->stopped.store(round);
      // The frame is in the socket and the idle limit has passed.
      ASSERT_TRUE(velmora::testing::eventually([&] {
        return rounds->sent.load() >= round && std::chrono::steady_clock::now() >= stopped_at + 2 * options.socket_idle;
      }));
    }
    ASSERT_TRUE(velmora::testing::eventually([&] { return chats() >= round; })) << seen();
  }
  task.abort();
  run(task.join());
  collecting.get();
  const std::string all = seen();
  EXPECT_EQ(all.find("websocket-idle"), std::string::npos) << all;
}

// Frames made so that their decoded form is huge: two-byte records that
// each become a tree node (empty messages of the batch; empty repeated
// emotes in one chat message), 8 MiB of them in a few kilobytes of gzip.
// Each ends where its decoding budget ends, saying why; the session goes on
// and its memory stays bounded.
TEST_F(NativeConnectionTest, HostileFramesEndWithinTheirDecodingBudget) {
  const std::size_t room = kMaxPayloadBytes - 64;
  auto repeated = [](std::string_view record, std::size_t size) {
    std::string out;
    out.reserve(size);
    while (out.size() + record.size() <= size) out.append(record);
    return out;
  };
  // Field 1 (messages) of the batch, empty.
  const std::string empty_messages = repeated(std::string_view("\x0A\x00", 2), room);
  // Field 13 (emotes, repeated) of WebcastChatMessage, empty.
  const std::string empty_emotes = repeated(std::string_view("\x6A\x00", 2), room - 32);
  const std::string emote_batch =
      testing::Wire().message(1, testing::Wire().bytes(1, "WebcastChatMessage").bytes(2, empty_emotes)).str();
  ASSERT_LE(emote_batch.size(), kMaxPayloadBytes);
  const std::string frames[] = {
      velmora::testing::push_frame_of_payload(empty_messages, {.gzip = true}),
      velmora::testing::push_frame_of_payload(emote_batch, {.gzip = true}),
  };
  peers.push.set_script([&frames](PushPeer& p) -> boost::asio::awaitable<void> {
    Frame enter = co_await p.read_frame();
    if (!enter) co_return;
    for (const auto& frame : frames) p.queue_bytes(frame);
    p.queue_batch(chat_batch(1, 1, "after the hostile frames"));
    if (!co_await p.flush()) co_return;
    co_await p.pause(50ms);  // the chat is taken before the close
    co_await p.close(4000);
  });

  ScopedEnv trace_on("VELMORA_NATIVE_LIVE_TRACE", "1");
  velmora::testing::reset_peak_rss();
  const std::size_t before = velmora::testing::peak_rss_bytes();
  ::testing::internal::CaptureStderr();
  const Session s = session();
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::size_t grown = velmora::testing::peak_rss_bytes() - before;

  EXPECT_EQ(s.close, (LiveClose{4500, "websocket-closed"}));
  EXPECT_EQ(events_of(s), std::vector<std::string>{"chat"});
  ASSERT_FALSE(s.packets.empty());
  EXPECT_EQ(s.packets.back()["data"]["data"]["content"], "after the hostile frames");
  // Both frames, each with its reason (every one is said while tracing).
  const std::string reason =
      " bytes was dropped: its decoded form would pass the memory allowed for it (16 bytes per byte of its payload)";
  std::size_t dropped = 0;
  for (auto at = said.find(reason); at != std::string::npos; at = said.find(reason, at + 1)) ++dropped;
  EXPECT_EQ(dropped, 2u) << said;
  // Unbounded, the first frame alone made about 640 MB of records.
  EXPECT_LT(grown, velmora::testing::memory_bound(250u << 20)) << grown;
  RecordProperty("peak_rss_growth_bytes", std::to_string(grown));
  std::printf("Peak resident growth while decoding the hostile frames: %zu MiB\n", grown >> 20);
}

TEST_F(NativeConnectionTest, BusySocketWithoutLiveMessagesEndsAfterTheEventsLimit) {
  options.events_idle = 400ms;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    for (std::int64_t id = 1;; ++id) {
      p.queue_batch(unknown_batch(id));
      if (!co_await p.flush() || !co_await p.ping()) co_return;
      co_await p.pause(20ms);
    }
  });
  EXPECT_EQ(session().close, (LiveClose{4500, "websocket-events-idle"}));
}

// A server that pings and stops reading: the answers fill the socket's
// buffers until one cannot be written within the send deadline.
TEST_F(NativeConnectionTest, APongThatCannotBeWrittenEndsTheSession) {
  options.send_timeout = 500ms;
  options.socket_idle = 5s;
  // No heartbeat of our own: filling the buffers can outlast its interval
  // on a slow build, and its send would then be the one that times out.
  options.heartbeat_interval = std::chrono::hours(1);
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    // Bounded: far more than the buffers of both ends can hold.
    for (int i = 0; i < 200'000; ++i) {
      auto ping = p.ws().ping(std::string(125, 'p'));
      if (!co_await std::move(ping)) co_return;
    }
  });
  const Session s = session();
  EXPECT_EQ(s.close, (LiveClose{4500, "websocket-pong"}));
}

// A server that reads gets every ping answered and the session goes on.
TEST_F(NativeConnectionTest, PingsFromAReadingServerAreAnswered) {
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    for (int i = 0; i < 20; ++i) {
      if (!co_await p.ping()) co_return;
    }
    p.queue_batch(chat_batch(1, 1));
    co_await p.flush();
    co_await p.pause(100ms);
    co_await p.close(4000);
  });
  const Session s = session();
  EXPECT_EQ(s.close, (LiveClose{4500, "websocket-closed"}));
  EXPECT_EQ(events_of(s).size(), 1u);
}

TEST_F(NativeConnectionTest, QuietServerGetsAPingAfterAHeartbeat) {
  options.heartbeat_interval = 50ms;
  options.ping_after = 150ms;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> { co_await p.read_until_closed(); });
  const Stopped s = stop_after(1, [&] { EXPECT_TRUE(peers.push.server().wait_for_pings(1)); });
  EXPECT_FALSE(s.returned);
  EXPECT_EQ(peers.push.server().pings().at(0), "");
  EXPECT_TRUE(peers.push.wait_for_frames("hb", 1));
}

// A stop asked for by the user cancels the session's task: it ends at once,
// drops the socket and sends nothing more.
TEST_F(NativeConnectionTest, UserStopEndsTheSessionAtOnce) {
  auto gone = std::make_shared<std::promise<void>>();
  peers.push.set_script([gone](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    p.queue_batch(chat_batch(1, 1));
    co_await p.flush();
    co_await p.read_until_closed();
    gone->set_value();
  });
  const Stopped s = stop_after(2);
  EXPECT_FALSE(s.returned);
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[1]["data"]["event"], "chat");
  EXPECT_EQ(gone->get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(NativeConnectionTest, OwnerThatGoneAwayEndsTheSession) {
  auto body = [&]() -> boost::asio::awaitable<LiveClose> {
    auto [tx, rx] = make_channel<LivePacket>(48);
    rx.close();
    auto op = run_native_connection(client(), "s", "creator", std::move(tx), options);
    co_return co_await std::move(op);
  };
  EXPECT_EQ(run(body()), (LiveClose{1011, "renderer-closed"}));
}

TEST_F(NativeConnectionTest, HeldGiftStreakIsReleasedByTheTick) {
  options.streaks.hold = 100ms;
  options.streak_interval = 20ms;
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    Batch b;
    b.messages.push_back(RawMessage{"WebcastGiftMessage", gift_streak_message(41, 1, 0), 41, false});
    b.messages.push_back(RawMessage{"WebcastGiftMessage", gift_streak_message(42, 2, 0), 42, false});
    p.queue_batch(b);
    co_await p.flush();
    co_await p.read_until_closed();
  });
  const auto packets = stop_after(2).packets;
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1]["data"]["event"], "gift");
  EXPECT_EQ(packets[1]["data"]["data"]["repeatCount"], 2);
  EXPECT_EQ(packets[1]["data"]["data"]["repeatEnd"], 1);
}

TEST_F(NativeConnectionTest, EndsBeforeTheSocket) {
  velmora::testing::TestCa stranger("Untrusted CA");
  velmora::testing::PushServerPeer refusing({.tls = true, .refuse_status = 403});
  velmora::testing::PushServerPeer stalling({.tls = true, .stall_upgrade = true});
  velmora::testing::PushServerPeer untrusted({.tls = true, .certificate = stranger.issue({"localhost"}, {"127.0.0.1"})});
  struct Case {
    std::string name;
    std::function<void()> setup;
    LiveClose close;
  };
  // Each case sets what it needs; "offline" changes the page and goes last.
  const Case cases[] = {
      {"handshake_refused", [&] { connect_to(refusing); }, {1011, "websocket-handshake"}},
      {"handshake_never_answered",
       [&] {
         options.connect_timeout = 300ms;
         connect_to(stalling);
       },
       {4408, "websocket-timeout"}},
      {"push_certificate_untrusted", [&] { connect_to(untrusted); }, {1011, "websocket-handshake"}},
      {"signing_without_push_address",
       [&] {
         SignedConnect reply = peers.signed_connect();
         reply.push_server.clear();
         peers.signer.connect([reply](const TestRequest&) { return SigningPeer::connect_reply(reply); });
       },
       {1011, "sign-cursor"}},
      {"signing_never_answers",
       [&] {
         options.prepare_timeout = 300ms;
         peers.signer.connect([](const TestRequest&) {
           TestReply r;
           r.no_answer = true;
           return r;
         });
       },
       {4408, "prepare-timeout"}},
      {"rate_limited",
       [&] { peers.signer.connect([](const TestRequest&) { return TestReply::text(429, ""); }); },
       {4429, "sign-rate-limit"}},
      {"offline", [&] { peers.web.live_page("creator", TikTokWebPeer::page_state(kPushRoom, 4)); }, {4404, "offline"}},
  };
  const NativeConnectionOptions defaults = options;
  for (const auto& k : cases) {
    // A short limit belongs to its own case only: on a busy machine a
    // later case's real handshake could outlast it.
    options.connect_timeout = defaults.connect_timeout;
    options.prepare_timeout = defaults.prepare_timeout;
    k.setup();
    const Session s = session();
    EXPECT_EQ(s.close, k.close) << k.name;
    EXPECT_TRUE(s.packets.empty()) << k.name;
  }
  EXPECT_EQ(refusing.server().handshakes().size(), 1u);
  EXPECT_EQ(untrusted.server().handshakes().size(), 0u);
}

TEST_F(NativeConnectionTest, TraceNamesFramesButNoSecret) {
  ScopedEnv key("SIGN_API_KEY", "sign-key-secret");
  peers.push.set_script([](PushPeer& p) -> boost::asio::awaitable<void> {
    co_await p.read_frame();
    for (int i = 0; i < 10; ++i) p.queue_batch(chat_batch(i * 10 + 1, 9), {.gzip = i % 2 == 0});
    p.queue_bytes("not a frame");
    if (co_await p.flush()) co_await p.close(1000);
  });
  std::string traced;
  {
    ScopedEnv trace_on("VELMORA_NATIVE_LIVE_TRACE", "");
    ::testing::internal::CaptureStderr();
    const Session s = session();
    traced = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.close, (LiveClose{4500, "websocket-closed"}));
    EXPECT_EQ(events_of(s).size(), 90u);
  }
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = traced.find(needle); at != std::string::npos; at = traced.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("LIVE wire frame: type=msg encoding="), 8u) << traced;
  EXPECT_EQ(count("LIVE decoded messages: WebcastChatMessage, WebcastChatMessage, WebcastChatMessage, "
                  "WebcastChatMessage, WebcastChatMessage, WebcastChatMessage, WebcastChatMessage, "
                  "WebcastChatMessage\n"),
            7u)
      << traced;
  for (std::string_view secret : {"sign-key-secret", "chain42", "ttwid", "cursor-signed-1", "internal-signed-1"}) {
    EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
  }
  ::testing::internal::CaptureStderr();
  (void)session();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmora::live
