// Local processes without the session token keep connections of the local
// server busy: bodies that never come, answers they never read, a pipeline
// they never read, bodies declared far larger than what they send. The web
// client's own work goes on beside them, in bounded memory, and an open
// event stream loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "native/app/app_events.hpp"
#include "native/app/shutdown.hpp"
#include "native/live/live_packet.hpp"
#include "platform/files.hpp"
#include "platform/open_files.hpp"
#include "support/eventually.hpp"
#include "support/flood_process.hpp"
#include "support/peak_rss.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;
namespace asio = lb::asio;

// The connections of a flooding process: opened one after another, each
// sent its request bytes, then held without reading until the flood goes.
class HeldConnections {
 public:
  HeldConnections(std::uint16_t port, std::size_t count, const std::string& request, int receive_buffer = 0) {
    const lb::tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
    for (std::size_t i = 0; i < count; ++i) {
      lb::tcp::socket s(io_);
      lb::error_code ec;
      s.open(lb::tcp::v4(), ec);
      if (!ec && receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
      if (!ec) s.connect(to, ec);
      if (!ec) asio::write(s, asio::buffer(request), ec);
      if (!ec) s.non_blocking(true, ec);
      if (ec) break;
      sockets_.push_back(std::move(s));
      answered_.push_back(false);
    }
  }
  std::size_t opened() const { return sockets_.size(); }
  // How many got an answer or were closed by the server (looked at without reading).
  std::size_t answered() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (!answered_[i]) {
        char byte = 0;
        lb::error_code ec;
        const std::size_t got = sockets_[i].receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
        answered_[i] = got > 0 || (ec && ec != asio::error::would_block && ec != asio::error::try_again);
      }
      n += answered_[i] ? 1 : 0;
    }
    return n;
  }

 private:
  asio::io_context io_;
  std::vector<lb::tcp::socket> sockets_;
  std::vector<bool> answered_;
};


class BusyFloodTest : public LocalServerTest {
 protected:
  static constexpr std::size_t kPlaces = 512;

  void SetUp() override {
    // The flood's 520 connections and the server's 512 in one process.
    (void)platform::raise_open_file_limit();
    resources = temp.path() / "resources";
    web = resources / "web-client";
    write_text_file(web / "index.html", kIndex);
    // Never answered from memory: larger than what the server keeps there.
    write_text_file(web / "big.bin", std::string(2u << 20, 'b'));
    start_with_places(kPlaces);
  }
  void start_with_places(std::size_t places) {
    LocalServerOptions options;
    options.keep_alive_interval = std::chrono::hours(1);
    options.max_connections = places;
    options.linger_timeout = std::chrono::milliseconds(500);
    options.body_timeout = std::chrono::seconds(3);
    start(options);
  }

  std::string rpc(const std::string& name, const Json& args) const {
    return http_request("POST", "/__nevri/rpc/" + name, host(), token_header(), dump_json(args));
  }
  // A save on the client's connection: whether it was answered and stored.
  bool save(RawHttpClient& client, const std::string& step) {
    client.send(rpc("saveUserData", Json::array({Json{{"velq-step", step}}})));
    auto res = client.read_response();
    return res && res->result() == status::ok && res->body() == "true";
  }
  static constexpr int kEvents = 50;
  // While a flood lasts: the kept-alive connection saves, so do three new
  // ones, a new event stream opens and an overlay poll is answered, and the
  // stream opened before the flood gets every one of kEvents events
  // published meanwhile; how many it got.
  int web_client_is_served(RawHttpClient& kept, RawHttpClient& stream, const std::string& step) {
    for (int i = 0; i < kEvents; ++i) app::publish_app_event(*ctx, message_event(i), "nick");
    std::size_t served = 0;
    served += save(kept, "kept" + step) ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      RawHttpClient fresh(server->port());
      served += save(fresh, "new" + step + "-" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_EQ(served, 4u) << "saves refused or unanswered during the flood";
    auto late_stream = open_stream();
    EXPECT_TRUE(late_stream) << "a new event stream was not opened";
    // An overlay poll: answered (no account has signed in: "open the app").
    RawHttpClient poll(server->port());
    poll.send(http_request("GET", "/api/obs/snapshot?token=" + std::string(64, 'a'), host()));
    auto polled = poll.read_response();
    EXPECT_TRUE(polled) << "an overlay poll was not answered";
    if (polled) EXPECT_EQ(polled->result(), status::service_unavailable);
    int received = 0;
    for (int i = 0; i < kEvents; ++i) {
      auto line = next_event(stream);
      if (!line) break;
      auto event = parse_json_strict(*line);
      EXPECT_TRUE(event) << *line;
      if (!event) break;
      EXPECT_EQ((*event)["data"]["data"]["n"], i);
      ++received;
    }
    EXPECT_EQ(received, kEvents) << "the open event stream lost events";
    return received;
  }
  static std::optional<std::string> next_event(RawHttpClient& c) {
    for (;;) {
      auto line = c.next_line();
      if (!line || !line->empty()) return line;
    }
  }
  static live::LivePacket message_event(int i) {
    return live::message_packet("s1", live::LiveEvent{"chat", Json{{"n", i}}});
  }
};

// 520 connections held busy by another local process, past the server's 512
// places: the web client's kept-alive connection still saves, a new one
// saves too, a new event stream opens and an overlay poll is answered,
// while the stream opened before the flood gets every event.
TEST_F(BusyFloodTest, TheWebClientIsServedDuringAFloodOfBusyConnections) {
  struct Kind {
    std::string name;
    std::size_t places, connections;
    std::function<std::string()> request;
    int receive_buffer;
  };
  const std::vector<Kind> kinds = {
      // Any local process can write the local Origin; the body never comes.
      {"bodies that never come", kPlaces, 520,
       [&] {
         return "POST /api/account/profile HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n0123456789";
       },
       0},
      // Answers the client never reads, behind a small receive buffer
      // (fewer of them: the system copies megabytes into each connection's
      // buffers before the server waits).
      {"answers never read", 64, 72,
       [&] { return http_request("GET", "/big.bin", host()) + http_request("GET", "/big.bin", host()); }, 2048},
  };
  int step = 0;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    start_with_places(kind.places);
    // The web client before the flood: a proven connection and a stream.
    RawHttpClient kept(server->port());
    ASSERT_TRUE(save(kept, "before-" + std::to_string(++step)));
    auto stream = open_stream();
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->next_line(), std::optional<std::string>(""));

    const std::size_t rss_before = testing::resident_bytes();
    HeldConnections flood(server->port(), kind.connections, kind.request(), kind.receive_buffer);
    ASSERT_EQ(flood.opened(), kind.connections);
    // The server has taken every connection: it holds all its places, or
    // has answered those it would not keep.
    ASSERT_TRUE(testing::eventually([&] {
      return server->open_connections() >= server->max_connections() ||
             flood.answered() + server->open_connections() >= kind.connections;
    }));

    const int received = web_client_is_served(kept, *stream, "-" + std::to_string(step));
    const std::size_t rss_during = testing::resident_bytes();
    std::printf("%s: %d of %d events received, resident memory %+lld KiB\n", kind.name.c_str(), received, kEvents,
                (static_cast<long long>(rss_during) - static_cast<long long>(rss_before)) / 1024);
  }
  auto stored = read_file_limited(ctx->profile_dir / "canonical-user-data.json", 1 << 20);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("new-2-2"), std::string::npos);
}

// Churn past the places from another local process: connections that ask
// for the page every half second, each closed for a newcomer and opened
// again. Places come back as connections are closed, so the web client is
// served and its open stream loses nothing.
TEST_F(BusyFloodTest, TheWebClientIsServedDuringChurnPastThePlaces) {
  start_with_places(64);
  RawHttpClient kept(server->port());
  ASSERT_TRUE(save(kept, "before"));
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->next_line(), std::optional<std::string>(""));
  testing::FloodPlan plan{.port = server->port(),
                          .connections = 80,
                          .request = http_request("GET", "/", host()),
                          .repeat = std::chrono::milliseconds(500),
                          .reopen = true};
  testing::FloodProcess churn(VELMORA_FLOODER, plan);
  ASSERT_EQ(churn.failed(), "");
  // Until the server has closed a round's worth of the churning connections
  // for others, and they came back (slowly under wine on a loaded machine).
  std::size_t opened = 0;
  ASSERT_TRUE(testing::eventually([&] { return (opened = churn.opened()) > plan.connections + 16; },
                                  std::chrono::seconds(90)))
      << opened << " opened";
  web_client_is_served(kept, *stream, "-churn");
}

// A client that pipelines HTTP/1.0 requests and never reads the answers
// holds one connection, and nothing else: a file answer waits for that
// client without holding a thread of the server.
TEST_F(BusyFloodTest, APipelineNeverReadHoldsOnlyItsOwnConnection) {
  RawHttpClient reader_that_never_reads(server->port(), 2048);
  auto& s = reader_that_never_reads.socket();
  s.non_blocking(true);
  std::string pipeline;
  for (int i = 0; i < 1000; ++i) {
    pipeline += "GET /index.html HTTP/1.0\r\nHost: " + host() + "\r\nConnection: keep-alive\r\n\r\n";
  }
  // Sends until the server stops taking requests: it waits for this client
  // to take its answers, and the buffers between them are full.
  std::size_t sent = 0;
  bool server_waits = false;
  for (int round = 0; round < 400 && !server_waits; ++round) {
    std::size_t at = 0;
    while (at < pipeline.size()) {
      lb::error_code ec;
      const std::size_t n = s.write_some(asio::buffer(pipeline.data() + at, pipeline.size() - at), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        server_waits = true;
        break;
      }
      ASSERT_FALSE(ec) << ec.message();
      at += n;
      sent += n;
    }
  }
  ASSERT_TRUE(server_waits) << sent << " bytes of requests sent";

  // Other clients get whole answers, from memory and from the disk, over
  // HTTP/1.1 and HTTP/1.0.
  struct Probe {
    std::string target;
    bool http10;
    std::string body;
  };
  const std::vector<Probe> probes = {{"/", false, std::string(kIndex)},
                                     {"/index.html", true, std::string(kIndex)},
                                     {"/big.bin", false, std::string(2u << 20, 'b')},
                                     {"/big.bin", true, std::string(2u << 20, 'b')}};
  for (const auto& p : probes) {
    SCOPED_TRACE(p.target + (p.http10 ? " over HTTP/1.0" : ""));
    RawHttpClient other(server->port());
    std::string request = http_request("GET", p.target, host());
    if (p.http10) request.replace(request.find("HTTP/1.1"), 8, "HTTP/1.0");
    other.send(request);
    auto res = other.read_response();
    ASSERT_TRUE(res) << "another client was not answered";
    EXPECT_EQ(res->result(), status::ok);
    EXPECT_EQ(res->body().size(), p.body.size());
    EXPECT_TRUE(res->body() == p.body);
  }
  RawHttpClient saver(server->port());
  EXPECT_TRUE(save(saver, "beside the pipeline"));
}

// Connections that declare the largest body the server takes and send ten
// bytes of it: memory follows what arrived, not what was declared.
TEST_F(BusyFloodTest, DeclaredBodiesThatNeverComeTakeNoMemory) {
  constexpr std::size_t kDeclared = 73'400'320;  // 70 MiB, the largest body a command may have
  const std::string head = "POST /__nevri/rpc/saveUserData HTTP/1.1\r\nHost: " + host() +
                           "\r\nx-velmora-desktop: " + ctx->session_token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kDeclared) +
                           "\r\n\r\n[{\"velq-a\":";
  const std::size_t before = testing::resident_bytes();
  std::size_t most = before;
  HeldConnections flood(server->port(), 16, head);
  ASSERT_EQ(flood.opened(), 16u);
  // Until the server gives up on each body, its memory is looked at.
  ASSERT_TRUE(testing::eventually(
      [&] {
        most = std::max(most, testing::resident_bytes());
        return flood.answered() == 16;
      },
      std::chrono::seconds(60)));
  const std::size_t grown = most > before ? most - before : 0;
  RecordProperty("resident_growth_bytes", std::to_string(grown));
  std::printf("16 declared bodies of 70 MiB: resident memory grew by %zu KiB at most\n", grown / 1024);
  EXPECT_LT(grown, testing::memory_bound(64u << 20));
}

// A client that stops reading a download or its event stream is dropped at
// the write timeout: the write it does not take is ended, not left waiting.
TEST_F(BusyFloodTest, ReadersThatStopReadingAreDroppedAtTheWriteTimeout) {
  LocalServerOptions options;
  options.keep_alive_interval = std::chrono::hours(1);
  options.write_timeout = std::chrono::milliseconds(300);
  start(options);
  const std::size_t before = server->open_connections();
  {
    RawHttpClient download(server->port(), 2048);
    // More than the system's buffers between the two ends take.
    std::string requests;
    for (int i = 0; i < 6; ++i) requests += http_request("GET", "/big.bin", host());
    download.send(requests);
    EXPECT_TRUE(testing::eventually([&] { return server->open_connections() == before; }))
        << "the download that is never read keeps its connection";
  }
  {
    RawHttpClient stream(server->port(), 2048);
    stream.send(http_request("GET", "/__nevri/events", host(), token_header()));
    ASSERT_TRUE(testing::eventually([&] { return ctx->app_events.receiver_count() == 1; }));
    const std::string text(64 * 1024, 'x');
    const auto event = live::message_packet("s1", live::LiveEvent{"chat", Json{{"text", text}}});
    // Lines until the server has given up on the stream (a few fill the buffers).
    ASSERT_TRUE(testing::eventually([&] {
      app::publish_app_event(*ctx, event, "nick");
      return ctx->app_events.receiver_count() == 0;
    })) << "the event stream that is never read stays open";
    EXPECT_TRUE(testing::eventually([&] { return server->open_connections() == before; }));
  }
}

// The program's end while a command's file work is still under way (a
// large document being read back for a client): the services are stopped,
// then the server, and the runtime is shut down and destroyed as the
// desktop does it. None of it waits for good for the command.
TEST_F(BusyFloodTest, TheEndDuringACommandsFileWorkWaitsForNothing) {
  auto runtime = std::make_unique<Runtime>(2);
  auto bound = LocalServer::bind(runtime->executor(), 0);
  ASSERT_TRUE(bound.has_value());
  std::unique_ptr<LocalServer> own = std::move(*bound);
  auto [tx, rx] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
  app::ServiceOptions services = service_options;
  services.relay.port = 0;
  auto built = app::create_native_context(runtime->executor(), resources, temp.path() / "own-profile", own->port(),
                                          account_base, false, std::move(tx), services);
  ASSERT_TRUE(built.has_value()) << built.error();
  auto own_ctx = *built;
  own->start(app::local_site(own_ctx));
  const std::string own_host = "127.0.0.1:" + std::to_string(own->port());
  auto own_rpc = [&](const std::string& name, const std::string& body) {
    return http_request("POST", "/__nevri/rpc/" + name, own_host, {{"x-velmora-desktop", own_ctx->session_token}}, body);
  };
  RawHttpClient saver(own->port());
  saver.send(own_rpc("saveUserData", "[{\"velq-large\":\"" + std::string(40u << 20, 'v') + "\"}]"));
  auto saved = saver.read_response();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->body(), "true");
  // The document is read back for a client, and the program ends meanwhile.
  RawHttpClient reader(own->port(), 4096);
  reader.send(own_rpc("loadUserData", "[]"));
  {
    auto stopping = asio::co_spawn(asio::make_strand(runtime->executor()),
                                   app::shutdown_services(own_ctx, std::chrono::milliseconds(500)), asio::use_future);
    (void)stopping.wait_for(std::chrono::seconds(1));
  }
  own_ctx.reset();
  own->stop();
  own.reset();
  runtime->shutdown();
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  // Left to itself when it hangs: the test fails instead of waiting with it.
  std::thread([runtime = std::move(runtime), ended]() mutable {
    runtime.reset();
    ended->set_value();
  }).detach();
  // A hang fails here. The bound is room for a loaded machine under wine,
  // where this end has taken up to 11 s.
  EXPECT_EQ(done.wait_for(testing::scaled(std::chrono::seconds(90))), std::future_status::ready)
      << "the runtime's end waits for the command for good";
}

// A body that stops coming, or creeps in below the minimum pace, ends its
// connection long before the time a whole body may take (ten minutes here),
// as a body past that time does.
TEST_F(BusyFloodTest, BodiesThatStallOrCreepEndLongBeforeTheirWholeTime) {
  LocalServerOptions options;
  options.keep_alive_interval = std::chrono::hours(1);
  options.body_timeout = std::chrono::minutes(10);
  options.body_stall_timeout = std::chrono::seconds(1);
  options.body_min_rate = 4096;
  options.linger_timeout = std::chrono::milliseconds(200);
  start(options);
  const std::string head = "POST /__nevri/rpc/saveUserData HTTP/1.1\r\nHost: " + host() +
                           "\r\nx-velmora-desktop: " + ctx->session_token +
                           "\r\nContent-Length: 100000\r\n\r\n[{\"velq-a\":\"";
  for (const bool creeping : {false, true}) {
    SCOPED_TRACE(creeping ? "a byte every 50 ms" : "ten bytes, then nothing");
    RawHttpClient client(server->port());
    client.send(head);
    // The creeping client sends until the server has closed the connection.
    asio::steady_timer tick(client.io());
    std::function<void()> creep = [&] {
      tick.expires_after(std::chrono::milliseconds(50));
      tick.async_wait([&](lb::error_code ec) {
        if (ec) return;
        asio::async_write(client.socket(), asio::buffer("a", 1), [&](lb::error_code wec, std::size_t) {
          if (!wec) creep();
        });
      });
    };
    if (creeping) creep();
    std::string answered;
    EXPECT_TRUE(client.closed_by_server(&answered)) << "the body was waited for";
    EXPECT_EQ(answered, "");
  }
}

}  // namespace
}  // namespace velmora::server
