// Shared pieces of the overlay tests: a hand-driven wall clock, a request
// body held in memory that enforces its reader's limit the way the server
// does, a loopback account service, and a harness that runs
// handle_obs_request on a runtime.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/net/http_client.hpp"
#include "base/sqlite/sqlite.hpp"
#include "native/overlay/overlay_api.hpp"
#include "native/overlay/overlay_service.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace velmora::overlay::testing {

using velmora::testing::HttpTestServer;
using velmora::testing::TempDir;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;

inline constexpr std::uint64_t kStartMs = 1'700'000'000'000;

class WallClock {
 public:
  std::uint64_t now() const { return now_.load(); }
  void advance(std::uint64_t ms) { now_ += ms; }
  void set(std::uint64_t ms) { now_ = ms; }
  std::function<std::uint64_t()> function() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<std::uint64_t> now_{kStartMs};
};

// A body delivered in chunks, held to the reader's limit as the server holds it.
class MemoryBody final : public server::BodyReader {
 public:
  explicit MemoryBody(std::string data, bool fail = false, std::optional<std::uint64_t> declared = std::nullopt)
      : data_(std::move(data)), fail_(fail), declared_(declared) {}

  std::optional<std::uint64_t> declared_length() const override { return declared_; }

  boost::asio::awaitable<std::expected<std::optional<std::string>, server::BodyError>> next_chunk(
      std::size_t limit) override {
    ++calls_;
    if (declared_ && *declared_ > limit) co_return std::unexpected(server::BodyError::too_large);
    if (offset_ == data_.size()) {
      if (fail_) co_return std::unexpected(server::BodyError::failed);
      co_return std::optional<std::string>{};
    }
    const std::size_t n = std::min<std::size_t>(64 * 1024, data_.size() - offset_);
    if (offset_ + n > limit) co_return std::unexpected(server::BodyError::too_large);
    std::string chunk = data_.substr(offset_, n);
    offset_ += n;
    co_return std::optional<std::string>(std::move(chunk));
  }

  std::size_t calls() const { return calls_; }
  std::size_t delivered() const { return offset_; }

 private:
  std::string data_;
  bool fail_;
  std::optional<std::uint64_t> declared_;
  std::size_t offset_ = 0;
  std::size_t calls_ = 0;
};

struct Call {
  std::string method = "GET";
  std::string target;
  std::vector<server::HeaderField> headers;
  std::string body;
  bool body_fails = false;
};

struct Result {
  unsigned status = 0;
  std::vector<server::HeaderField> headers;
  std::string body;
  std::size_t body_read = 0;  // bytes the handler took from the body

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& h : headers) {
      if (h.name == name) return h.value;
    }
    return std::nullopt;
  }
  Json json() const { return Json::parse(body, nullptr, false); }
  std::string error() const {
    Json j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

inline constexpr std::string_view kOrigin = "http://127.0.0.1:47931";
inline constexpr std::string_view kCookie = "velq_session=abc123";

// An account service on loopback whose answers the test scripts.
class AccountPeer {
 public:
  AccountPeer() {
    server_.route("/api/auth/session", [this](const TestRequest& r) { return session_reply(r); });
    server_.route("/api/obs", [this](const TestRequest&) {
      std::lock_guard lock(mutex_);
      return settings_;
    });
    server_.route("/api/obs/media", [this](const TestRequest&) {
      std::lock_guard lock(mutex_);
      return media_;
    });
    server_.fallback([this](const TestRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(sounds_.begin(), sounds_.end(), [&](const auto& s) { return r.path() == s.first; });
      if (it == sounds_.end()) return TestReply::text(404, "no");
      return it->second;
    });
  }

  std::string base() const { return server_.base_url(); }
  HttpTestServer& server() { return server_; }

  // Cookie text -> the session reply.
  void set_user(Json id) {
    std::lock_guard lock(mutex_);
    user_ = std::move(id);
  }
  void set_session_reply(TestReply reply) {
    std::lock_guard lock(mutex_);
    session_override_ = std::move(reply);
  }
  void set_settings(TestReply reply) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(reply);
  }
  void set_media(TestReply reply) {
    std::lock_guard lock(mutex_);
    media_ = std::move(reply);
  }
  void add_sound(std::string id, TestReply reply) {
    std::lock_guard lock(mutex_);
    sounds_.emplace_back("/api/obs/media/" + id, std::move(reply));
  }

  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path() == path;
    return n;
  }
  std::vector<TestRequest> requests() const { return server_.requests(); }

 private:
  TestReply session_reply(const TestRequest&) {
    std::lock_guard lock(mutex_);
    if (session_override_) return *session_override_;
    return TestReply::json(200, dump_json(Json{{"user", {{"id", user_}}}}));
  }

  mutable std::mutex mutex_;
  Json user_ = "user-1";
  std::optional<TestReply> session_override_;
  TestReply settings_ = TestReply::json(200, R"({"config":null})");
  TestReply media_ = TestReply::json(200, R"({"media":[]})");
  std::vector<std::pair<std::string, TestReply>> sounds_;
  // Last, so it stops before the answers its handlers read are destroyed.
  HttpTestServer server_;
};

// A service in a temporary folder, an account peer and a client, with the
// request harness.
class ApiHarness {
 public:
  explicit ApiHarness(OverlayOptions options = {}) : rt_(2) {
    options.clock = clock.function();
    auto opened = open_overlay_store(dir.path() / "obs", peer.base(), std::move(options));
    if (!opened) throw std::runtime_error(opened.error());
    service = std::move(*opened);
    auto made = net::HttpClient::create(rt_.executor());
    if (!made) throw std::runtime_error(made.error().message);
    client = std::move(*made);
  }
  ~ApiHarness() {
    client.reset();
    rt_.shutdown();
  }

  Result call(Call c) {
    server::Request request;
    request.method = c.method;
    request.target = c.target;
    request.headers = c.headers;
    MemoryBody body(c.body, c.body_fails);
    request.body = &body;
    auto run = [&]() -> boost::asio::awaitable<Result> {
      auto handling = handle_obs_request(request, service, std::string(kOrigin), client);
      auto reply = co_await std::move(handling);
      server::Answer answer = reply ? std::move(*reply) : overlay_error_response(reply.error());
      co_return Result{answer.status, std::move(answer.headers), std::move(answer.body), 0};
    };
    Result result = rt_.block_on(run());
    result.body_read = body.delivered();
    return result;
  }

  // An app request of the web client with the session cookie: the local
  // origin for methods other than GET, and for GET the browser's
  // "sec-fetch-site: same-origin" (a same-origin GET carries no origin).
  Result app(std::string method, std::string target, std::string body = {},
             std::vector<server::HeaderField> extra = {}) {
    Call c{std::move(method), std::move(target), {{"cookie", std::string(kCookie)}}, std::move(body)};
    if (c.method != "GET") c.headers.push_back({"origin", std::string(kOrigin)});
    if (c.method == "GET") c.headers.push_back({"sec-fetch-site", "same-origin"});
    for (auto& h : extra) c.headers.push_back(std::move(h));
    return call(std::move(c));
  }

  Result get_public(std::string target) { return call(Call{"GET", std::move(target), {}, {}}); }

  // The link token of the signed-in account (creates the row on first use).
  std::string token() {
    Result doc = app("GET", "/api/obs");
    EXPECT_EQ(doc.status, 200u) << doc.body;
    const std::string link = doc.json()["links"]["chat"].get<std::string>();
    return link.substr(link.find("&token=") + 7);
  }

  // A second connection for raw SQL.
  SqliteDb raw() {
    auto db = SqliteDb::open(dir.path() / "obs" / std::string(kDatabaseFileName));
    if (!db) throw std::runtime_error(db.error().message);
    return std::move(*db);
  }

  TempDir dir;
  WallClock clock;
  AccountPeer peer;
  std::shared_ptr<OverlayService> service;
  std::shared_ptr<net::HttpClient> client;

 private:
  velmora::Runtime rt_;
};

}  // namespace velmora::overlay::testing
