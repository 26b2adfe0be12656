// Serves a web-client folder on 127.0.0.1 (system-chosen port) until its
// standard input closes, for load tests with wrk. Prints "PORT TOKEN".
//   server_bench_host RESOURCES_DIR PROFILE_DIR [ACCOUNT_BASE]
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_site.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s RESOURCES_DIR PROFILE_DIR [ACCOUNT_BASE]\n", argv[0]);
    return 2;
  }
  Runtime rt(2);
  auto site = bench::bind_bench_site(rt, argv[1], argv[2], argc == 4 ? argv[3] : "https://account.invalid");
  if (!site) {
    std::fprintf(stderr, "%s\n", site.error().c_str());
    return 1;
  }
  auto& server = site->server;
  auto& ctx = site->ctx;
  server->start(app::local_site(ctx));
  std::printf("%u %s\n", static_cast<unsigned>(server->port()), ctx->session_token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  return 0;
}
