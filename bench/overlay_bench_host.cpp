// Serves the local server of a full context with one account's overlay
// holding the busy state of overlay_fixture.hpp, for load tests with wrk
// (bench/overlay_wrk.sh). A loopback account service signs the cookie
// "velq_session=bench" in. Rate limits are lifted so that the server's own
// speed is what is measured. Writes the fixture's event posts to
// POSTS_DIR/post-N.json, prints "PORT SESSION_TOKEN LINK_TOKEN" and serves
// until its standard input closes.
//   overlay_bench_host RESOURCES_DIR PROFILE_DIR POSTS_DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include "base/time.hpp"
#include "bench_site.hpp"
#include "native/overlay/overlay_service.hpp"
#include "overlay_fixture.hpp"
#include "support/http_test_server.hpp"

namespace {

constexpr const char* kUser = "bench-user";

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s RESOURCES_DIR PROFILE_DIR POSTS_DIR\n", argv[0]);
    return 2;
  }
  testing::HttpTestServer account;
  account.route("/api/auth/session", [](const testing::TestRequest&) {
    return testing::TestReply::json(200, R"({"user":{"id":"bench-user"}})");
  });

  Runtime rt(2);
  app::ServiceOptions services;
  constexpr auto kUnlimited = std::numeric_limits<std::uint32_t>::max();
  services.overlay.rates.write = services.overlay.rates.read = services.overlay.rates.media = kUnlimited;
  services.overlay.session_ttl_ms = std::numeric_limits<std::uint64_t>::max() / 2;
  auto site = bench::bind_bench_site(rt, argv[1], argv[2], account.base_url(), services);
  if (!site) {
    std::fprintf(stderr, "%s\n", site.error().c_str());
    return 1;
  }
  auto& server = site->server;
  auto& ctx = site->ctx;

  // The account's row with the busy configuration and state, written before
  // serving, so the first request finds the row and imports nothing.
  overlay::bench::Fixture& f = overlay::bench::fixture();
  std::string link_token;
  {
    auto db = overlay::lock_overlay_db(*ctx->overlays);
    if (!db) {
      std::fprintf(stderr, "overlay database: %s\n", db.error().text.c_str());
      return 1;
    }
    const std::uint64_t now = now_ms();
    auto row = overlay::load_or_create_overlay(*db, kUser, now);
    auto stmt = db->connection().prepare("UPDATE obs_overlays SET config_json=?1 WHERE user_id=?2");
    overlay::State state = f.state;
    state.seen = now;
    if (!row || !stmt || !stmt->bind_text(1, dump_json(f.config)) || !stmt->bind_text(2, kUser) || !stmt->run() ||
        !overlay::save_overlay_state(*db, kUser, std::move(state))) {
      std::fprintf(stderr, "could not seed the overlay\n");
      return 1;
    }
    link_token = row->access_token;
  }
  for (std::size_t i = 0; i < f.bodies.size(); ++i) {
    std::ofstream(std::string(argv[3]) + "/post-" + std::to_string(i) + ".json", std::ios::binary)
        << dump_json(f.bodies[i]);
  }

  server->start(app::local_site(ctx));
  std::printf("%u %s %s\n", static_cast<unsigned>(server->port()), ctx->session_token.c_str(), link_token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  return 0;
}
