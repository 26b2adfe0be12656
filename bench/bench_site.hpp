// The local server of a full context on a system-chosen port, for the
// benchmark hosts that wrk drives.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/local_site.hpp"
#include "native/server/local_server.hpp"
#include "platform/files.hpp"

namespace velmora::bench {

struct BenchSite {
  std::unique_ptr<server::LocalServer> server;
  std::shared_ptr<app::NativeContext> ctx;
  Receiver<app::DesktopRequest> desktop_requests;  // kept open, never read
};

// Binds the server and builds the context; the relay takes a system-chosen
// port. The server serves nothing until start_bench_site.
inline std::expected<BenchSite, std::string> bind_bench_site(Runtime& rt, const std::filesystem::path& resources,
                                                             const std::filesystem::path& profile,
                                                             std::string account_base,
                                                             app::ServiceOptions services = {}) {
  auto [tx, rx] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
  auto bound = server::LocalServer::bind(rt.executor(), 0);
  if (!bound) return std::unexpected(error_text(bound.error()));
  services.relay.port = 0;
  auto ctx = app::create_native_context(rt.executor(), resources, profile, (*bound)->port(), std::move(account_base),
                                        false, std::move(tx), std::move(services));
  if (!ctx) return std::unexpected(ctx.error());
  return BenchSite{std::move(*bound), std::move(*ctx), std::move(rx)};
}

}  // namespace velmora::bench
