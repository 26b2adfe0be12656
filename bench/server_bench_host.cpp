// Serves a web-client folder on 127.0.0.1 (system-chosen port) until its
// standard input closes, for load tests with wrk. Prints "PORT TOKEN".
//   server_bench_host RESOURCES_DIR PROFILE_DIR [ACCOUNT_BASE]
#include <cstdio>
#include <iostream>
#include <string>

#include "base/async/runtime.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/local_site.hpp"
#include "native/server/local_server.hpp"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s RESOURCES_DIR PROFILE_DIR [ACCOUNT_BASE]\n", argv[0]);
    return 2;
  }
  Runtime rt(2);
  auto [tx, rx] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
  auto bound = server::LocalServer::bind(rt.executor(), 0);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  auto& server = *bound;
  app::ServiceOptions services;
  services.relay.port = 0;
  auto ctx = app::create_native_context(rt.executor(), argv[1], argv[2], server->port(),
                                        argc == 4 ? argv[3] : "https://account.invalid", false,
                                        std::move(tx), services);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().c_str());
    return 1;
  }
  server->start(app::local_site(*ctx));
  std::printf("%u %s\n", static_cast<unsigned>(server->port()), (*ctx)->session_token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->stop();
  return 0;
}
