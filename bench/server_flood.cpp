// Floods the local server (and the relay) as another local process without
// the session token can, while the web client works beside it, and says
// what the web client got: saves served on new and on kept-alive
// connections, overlay polls and new event streams answered, events lost
// by an open event stream and by a relay subscriber, and resident memory.
// The server runs in this process on a system-chosen port, with its
// default limits.
//   server_flood [--seconds S] [--connections N] [--flood-process] [KIND...]
// --connections N floods with N connections instead of each kind's own
// count (to see at what count the web client stops being answered).
// --flood-process sends the flood from a process of its own
// (velmora_flooder, or the program $VELMORA_FLOODER names: under wine, the
// Linux build's, as a native program floods), as a hostile program does.
// KIND (all when none is given):
//   idle             600 connections that never send a byte
//   relay-idle       80 connections to the relay that never send a byte
//   bodies           520 POSTs to the account proxy with the local Origin,
//                    1,000,000 bytes declared and 10 sent, 20 a second
//   unread-answers   520 connections pipelining two 2 MiB file GETs behind a
//                    2 KiB receive buffer, never reading, 20 a second
//   http10-pipeline  one connection with a 2 KiB receive buffer sending
//                    40,000 pipelined HTTP/1.0 keep-alive GETs, never reading
//   declared-bodies  16 saves (with the token) declaring 70 MiB, 10 bytes sent
//   churn            600 connections each sending GET / every 0.5 s, each
//                    one the server closes opened again
//   churn-slow       the same every 3 s
//   unread-downloads 600 connections each asking for a 2 MiB file, never
//                    reading, 100 a second
//   refused-streams  600 event stream opens without the token, 1,500 a second
//   proxy-never      600 GETs through the account proxy without the token,
//                    to an account service that never answers, 100 a second
//   proxy-never-link the same, each connection first proving a link of the
//                    sender's own account (signed in) with an overlay poll
// The account service is a loopback one that answers only the session
// look-up of the account "velq_session=bench" signs in.
// Under wine a flood of many small requests (churn) sent from the server's
// own process starves the server's sockets far more than the same flood
// from another process through the same wineserver: read wine's figures
// without --flood-process as this process's, not the server's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/time.hpp"
#include "bench_site.hpp"
#include "native/app/app_events.hpp"
#include "native/app/native_context.hpp"
#include "native/live/live_packet.hpp"
#include "native/overlay/overlay_service.hpp"
#include "platform/open_files.hpp"
#include "support/loopback_client.hpp"
#include "support/http_test_server.hpp"
#include "support/flood_process.hpp"
#include "support/peak_rss.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;
using Clock = std::chrono::steady_clock;
namespace asio = lb::asio;

constexpr auto kProbeWait = std::chrono::seconds(5);

// One request on a new connection, or on `client` when given; the answer
// within kProbeWait.
struct Asked {
  bool answered = false;
  unsigned status = 0;
  std::string body;
};

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    lb::error_code ec;
    socket_.connect(lb::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    ok_ = !ec;
  }
  Asked ask(const std::string& bytes) {
    Asked out;
    if (!ok_) return out;
    lb::http::response_parser<lb::http::string_body> parser;
    parser.body_limit(boost::none);
    lb::error_code result = asio::error::timed_out;
    asio::async_write(socket_, asio::buffer(bytes), [&](lb::error_code ec, std::size_t) {
      if (ec) {
        result = ec;
        return;
      }
      lb::http::async_read(socket_, buffer_, parser, [&](lb::error_code rec, std::size_t) { result = rec; });
    });
    io_.restart();
    io_.run_for(kProbeWait);
    if (!io_.stopped()) {
      lb::error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run_for(std::chrono::seconds(1));
      ok_ = false;
      return out;
    }
    if (result) {
      ok_ = false;
      return out;
    }
    out.answered = true;
    out.status = parser.get().result_int();
    out.body = parser.get().body();
    return out;
  }

 private:
  asio::io_context io_;
  lb::tcp::socket socket_;
  lb::beast::flat_buffer buffer_;
  bool ok_ = false;
};

// The flood from this process, or from velmora_flooder (--flood-process).
struct FloodRun {
  FloodRun(const FloodPlan& plan, bool own_process) {
    if (!own_process) {
      here = std::make_unique<Flood>(plan);
      return;
    }
    const char* other = std::getenv("VELMORA_FLOODER");
    process = std::make_unique<FloodProcess>(other && *other ? other : VELMORA_FLOODER, plan);
    if (!process->failed().empty()) {
      std::fprintf(stderr, "%s\n", process->failed().c_str());
      std::exit(1);
    }
  }
  std::unique_ptr<Flood> here;
  std::unique_ptr<FloodProcess> process;
};

struct Tally {
  int ok = 0;
  int tried = 0;
  std::string text() const { return std::to_string(ok) + "/" + std::to_string(tried); }
};

struct Result {
  Tally new_saves, kept_saves, polls, new_streams;
  int events = 0, stream_lost = 0, relay_lost = 0;
  long long rss_growth_kib = 0;
};

std::string rpc(const std::string& host, const std::string& token, const std::string& name, const std::string& body) {
  return http_request("POST", "/__nevri/rpc/" + name, host, {{"x-velmora-desktop", token}}, body);
}

Result run_kind(const std::string& kind, std::chrono::seconds seconds, std::size_t connections, bool flood_process) {
  TempDir temp;
  const auto web = temp.path() / "resources" / "web-client";
  std::filesystem::create_directories(web);
  std::ofstream(web / "index.html") << "<!doctype html><title>web client</title>";
  std::ofstream(web / "big.bin", std::ios::binary) << std::string(2u << 20, 'b');
  // An account service that takes every request and never answers, but
  // for the session look-up.
  HttpTestServer account;
  account.fallback([](const TestRequest&) {
    TestReply r;
    r.no_answer = true;
    return r;
  });
  account.route("/api/auth/session",
                [](const TestRequest&) { return TestReply::json(200, R"({"user":{"id":"bench-user"}})"); });
  Runtime rt(2);
  auto site = bench::bind_bench_site(rt, temp.path() / "resources", temp.path() / "profile", account.base_url());
  if (!site) {
    std::fprintf(stderr, "%s\n", site.error().c_str());
    std::exit(1);
  }
  auto& ctx = site->ctx;
  site->server->start(app::local_site(ctx));
  const std::uint16_t port = site->server->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string& token = ctx->session_token;
  Result r;

  // The relay on, and its subscriber; the web client's stream and its kept-alive connection.
  Client kept(port);
  auto tools = kept.ask(rpc(host, token, "setLiveTools", R"([{"mode":"standard","relayEnabled":true}])"));
  const auto tools_json = parse_json_strict(tools.body);
  const std::string endpoint = tools_json ? tools_json->value("endpoint", "") : "";
  const auto relay_port = static_cast<std::uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
  WsClient relay(relay_port);
  relay.handshake(endpoint.substr(endpoint.find('/', 5)));
  (void)relay.read_text();  // the config message
  RawHttpClient stream(port);
  stream.send(http_request("GET", "/__nevri/events", host, {{"x-velmora-desktop", token}}));
  (void)stream.read_stream_head();
  (void)stream.next_line();

  const std::size_t rss_before = resident_bytes();
  std::size_t rss_most = rss_before;
  FloodPlan plan{.port = port};
  if (kind == "idle") {
    plan.connections = 600;
  } else if (kind == "relay-idle") {
    plan.port = relay_port;
    plan.connections = 80;
  } else if (kind == "bodies") {
    plan.connections = 520;
    plan.per_second = 20;
    plan.request = "POST /api/account/profile HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n0123456789";
  } else if (kind == "unread-answers") {
    plan.connections = 520;
    plan.per_second = 20;
    plan.receive_buffer = 2048;
    plan.request = http_request("GET", "/big.bin", host) + http_request("GET", "/big.bin", host);
  } else if (kind == "declared-bodies") {
    plan.connections = 16;
    plan.request = "POST /__nevri/rpc/saveUserData HTTP/1.1\r\nHost: " + host + "\r\nx-velmora-desktop: " + token +
                   "\r\nContent-Type: application/json\r\nContent-Length: 73400320\r\n\r\n[{\"velq-a\":";
  } else if (kind == "churn" || kind == "churn-slow") {
    plan.connections = 600;
    plan.request = http_request("GET", "/", host);
    plan.repeat = std::chrono::milliseconds(kind == "churn" ? 500 : 3000);
    plan.reopen = true;
  } else if (kind == "unread-downloads") {
    plan.connections = 600;
    plan.per_second = 100;
    plan.request = http_request("GET", "/big.bin", host);
  } else if (kind == "refused-streams") {
    plan.connections = 600;
    plan.per_second = 1500;
    plan.request = http_request("GET", "/__nevri/events", host);
  } else if (kind == "proxy-never" || kind == "proxy-never-link") {
    plan.connections = 600;
    plan.per_second = 100;
    plan.request = http_request("GET", "/api/account/me", host);
    if (kind == "proxy-never-link") {
      // The sender's account signs in, and its link proves each connection first.
      std::string link;
      {
        auto db = overlay::lock_overlay_db(*ctx->overlays);
        if (db) {
          auto row = overlay::load_or_create_overlay(*db, "bench-user", now_ms());
          if (row) link = row->access_token;
        }
      }
      Client signing_in(port);
      const auto signed_in = signing_in.ask(http_request("GET", "/api/obs", host, {{"Cookie", "velq_session=bench"}}));
      Client proving(port);
      const auto proved = proving.ask(http_request("GET", "/api/obs/snapshot?token=" + link, host));
      if (link.empty() || signed_in.status != 200 || proved.status != 200) {
        std::fprintf(stderr, "the link did not work: sign-in %u, poll %u\n", signed_in.status, proved.status);
        std::exit(1);
      }
      plan.request = http_request("GET", "/api/obs/snapshot?token=" + link, host) + plan.request;
    }
  }
  if (connections != 0) plan.connections = connections;
  plan.lasts = seconds + std::chrono::seconds(2);
  if (kind == "http10-pipeline") {
    plan.connections = 1;
    plan.receive_buffer = 2048;
    plan.request = "GET /index.html HTTP/1.0\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
    plan.times = 40000;
  }
  auto flood = std::make_unique<FloodRun>(plan, flood_process);

  // The web client's work while the flood lasts.
  const auto end = Clock::now() + seconds;
  int n = 0;
  bool stream_tried = false;
  while (Clock::now() < end) {
    ++n;
    {
      Client fresh(port);
      ++r.new_saves.tried;
      const auto a = fresh.ask(rpc(host, token, "saveUserData", "[{\"velq-n\":" + std::to_string(n) + "}]"));
      r.new_saves.ok += a.answered && a.status == 200 && a.body == "true";
    }
    if (n % 2 == 0) {
      ++r.kept_saves.tried;
      const auto a = kept.ask(rpc(host, token, "saveUserData", "[{\"velq-k\":" + std::to_string(n) + "}]"));
      r.kept_saves.ok += a.answered && a.status == 200 && a.body == "true";
      Client poll(port);
      ++r.polls.tried;
      r.polls.ok += poll.ask(http_request("GET", "/api/obs/snapshot?token=" + std::string(64, 'a'), host)).answered;
    }
    for (int i = 0; i < 5; ++i) {
      app::publish_app_event(*ctx, live::message_packet("s", live::LiveEvent{"chat", Json{{"n", r.events}}}), "nick");
      ++r.events;
    }
    if (!stream_tried && Clock::now() > end - seconds / 2) {
      stream_tried = true;
      RawHttpClient late(port);
      late.send(http_request("GET", "/__nevri/events", host, {{"x-velmora-desktop", token}}));
      ++r.new_streams.tried;
      auto head = late.read_stream_head();
      r.new_streams.ok += head && head->result() == lb::http::status::ok;
    }
    rss_most = std::max(rss_most, resident_bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The events each subscriber still got, in order.
  app::publish_app_event(*ctx, live::message_packet("s", live::LiveEvent{"end", Json()}), "nick");
  int streamed = 0, relayed = 0;
  for (;;) {
    auto line = stream.next_line();
    if (!line) break;
    if (line->empty()) continue;
    if (line->find("\"end\"") != std::string::npos) break;
    ++streamed;
  }
  for (;;) {
    auto text = relay.read_text(std::chrono::seconds(20));
    if (!text) break;
    if (text->find("\"end\"") != std::string::npos) break;
    if (text->find("\"chat\"") != std::string::npos) ++relayed;
  }
  r.stream_lost = r.events - streamed;
  r.relay_lost = r.events - relayed;
  r.rss_growth_kib = (static_cast<long long>(rss_most) - static_cast<long long>(rss_before)) / 1024;
  flood.reset();
  site->server->stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  (void)velmora::platform::raise_open_file_limit();
  std::chrono::seconds seconds(10);
  std::size_t connections = 0;
  bool flood_process = false;
  std::vector<std::string> kinds;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (a == "--flood-process") {
      flood_process = true;
    } else if (a == "--connections" && i + 1 < argc) {
      connections = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      kinds.push_back(a);
    }
  }
  if (kinds.empty()) {
    kinds = {"idle",  "relay-idle", "bodies",           "unread-answers",  "http10-pipeline", "declared-bodies",
             "churn", "churn-slow", "unread-downloads", "refused-streams", "proxy-never",
             "proxy-never-link"};
  }
  std::printf("%-16s %10s %10s %8s %8s %14s %12s %12s\n", "flood", "new saves", "kept saves", "polls", "streams",
              "stream lost", "relay lost", "RSS KiB");
  for (const auto& kind : kinds) {
    const Result r = run_kind(kind, seconds, connections, flood_process);
    std::printf("%-16s %10s %10s %8s %8s %8d/%-5d %6d/%-5d %12lld\n", kind.c_str(), r.new_saves.text().c_str(),
                r.kept_saves.text().c_str(), r.polls.text().c_str(), r.new_streams.text().c_str(), r.stream_lost,
                r.events, r.relay_lost, r.events, r.rss_growth_kib);
    std::fflush(stdout);
  }
  return 0;
}
