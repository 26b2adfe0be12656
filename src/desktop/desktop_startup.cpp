#include "desktop/desktop_startup.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete, and warns about a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/net/endpoints.hpp"
#include "base/net/listener.hpp"
#include "base/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/window_controller.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/maintenance.hpp"
#include "native/app/local_site.hpp"
#include "native/app/native_context.hpp"
#include "native/migration/profile_import.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/relay/live_tools.hpp"
#include "native/server/local_server.hpp"
#include "native/server/site.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "platform/process.hpp"

namespace velmora::desktop {

namespace fs = std::filesystem;

namespace {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The body of the window controller thread.
void run_window_controller(App& app, fs::path profile_base, std::shared_ptr<app::NativeContext> ctx,
                           Receiver<app::DesktopRequest> requests, Sender<app::DesktopRequest> sender, bool smoke) {
  auto result =
      desktop_window_controller(app, profile_base, std::move(ctx), std::move(requests), std::move(sender), smoke);
  if (!result) {
    // Said from the event loop, after what the windows reported before: a
    // window that fails because its user closed the start-up window (its
    // browser ends with it) is no failure, and the loop ends on that close
    // before this is reached.
    app.loop().post([&app, text = result.error()] {
      print_startup_failure(text);
      app.request_exit(1);
    });
  }
}

void fail(App& app, std::string_view text) {
  print_startup_failure(text);
  app.request_exit(1);
}

}  // namespace

std::string port_failure_text(std::uint16_t port, const boost::system::error_code& error) {
  const std::string where = "port " + std::to_string(port) + " na 127.0.0.1";
  if (net::is_port_taken(error)) {
    return where + " jest zajęty. Czy VelmoraTT już działa? Zamknij drugą kopię programu (albo program, "
                   "który zajął ten port) i uruchom ponownie.";
  }
  return "nie można otworzyć: " + where + " (" + error.message() + ").";
}

std::string missing_web_client_line(const fs::path& resources_dir) {
  // The folder to make, written as this system writes paths (backslashes on Windows).
  const fs::path beside = fs::path("resources") / "web-client";
  return "klienta WWW szukano w " + path_to_utf8(resources_dir / "web-client") + " (brak index.html). Umieść go w " +
         path_to_utf8(beside) + " obok programu.";
}

boost::asio::awaitable<void> desktop_startup(App& app, fs::path profile_base, fs::path resources_dir, bool smoke) {
  auto& desktop = app.state<Desktop>();
  auto executor = co_await boost::asio::this_coro::executor;

  // The port is taken first: a second copy of the program fails here, before
  // it touches the profile. Nothing answers on it before the server starts below.
  const std::uint16_t wanted = desktop.tuning.port.value_or(smoke ? 0 : kLocalServerPort);
  auto bound = server::LocalServer::bind(executor, wanted);
  if (!bound) co_return fail(app, port_failure_text(wanted, bound.error()));
  std::shared_ptr<server::LocalServer> server = std::move(*bound);
  const std::uint16_t port = server->port();

  // The channel of the window controller: the context hands its sender to
  // the commands, the controller thread started below drains it.
  auto [sender, requests] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
  const fs::path profile_dir = profile_base / "desktop-data";

  // The older edition's profile, once and before any service opens the
  // folder; start-up goes on whatever happens.
  if (!smoke && !platform::environment_value("VELMORA_LAB_PROFILE_DIR")) {
    std::string failure;
    try {
      auto importing = on_blocking_pool([profile_dir] { return migration::import_legacy_profile(profile_dir); });
      auto imported = co_await std::move(importing);
      if (!imported) failure = imported.error().message;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) std::fprintf(stderr, "%s%s\n", kImportFailurePrefix, printable_line(failure).c_str());
  }

  // The services; the listener is already bound, so the context knows its port.
  auto made = app::create_native_context(executor, resources_dir, profile_dir, port,
                                         net::process_endpoints().account_base, smoke, sender,
                                         desktop.tuning.services);
  if (!made) {
    // What is missing and where it was looked for: two lines, one box.
    if (made.error() == app::kMissingWebClientText) {
      print_startup_failure(std::vector<std::string>{made.error(), missing_web_client_line(resources_dir)});
      co_return app.request_exit(1);
    }
    co_return fail(app, made.error());
  }
  std::shared_ptr<app::NativeContext> ctx = std::move(*made);

  // Damage found while the services were built is said now, one line a file.
  if (ctx->obs && !ctx->obs->duck_state_notice.empty()) {
    lines::report_line(printable_line(ctx->obs->duck_state_notice));
  }
  // A relay that cannot bind is recorded; start-up goes on.
  if (ctx->relay) {
    if (!ctx->relay->settings_notice.empty()) {
      lines::report_line(printable_line(ctx->relay->settings_notice));
    }
    auto relay_start = relay::start_relay_if_enabled(*ctx->relay);
    co_await std::move(relay_start);
  }

  // Stored before anything else runs on it, so the exit's shutdown finds it.
  *desktop.native_context.lock() = ctx;

  // Upkeep holds only a weak reference: it ends with the context.
  boost::asio::co_spawn(boost::asio::make_strand(executor), app::native_upkeep_loop(ctx, desktop.tuning.upkeep_interval),
                        boost::asio::detached);

  // The thread gets its own references; the run joins it at the end.
  {
    auto thread = desktop.controller_thread.lock();
    if (desktop.ended.load()) co_return;
    *thread = std::thread(run_window_controller, std::ref(app), profile_base, ctx, std::move(requests),
                          std::move(sender), smoke);
  }

  // Serving comes last, once every service it reaches stands. It goes on
  // until the run ends (the run stops the server it finds here).
  auto slot = desktop.local_server.lock();
  if (desktop.ended.load()) co_return;
  server->start(app::local_site(ctx));
  *slot = std::move(server);
}

boost::asio::awaitable<void> startup_watchdog(App& app, std::chrono::milliseconds limit) {
  auto pause = sleep_for(limit);
  co_await std::move(pause);
  std::fprintf(stderr, "%s\n", kSmokeWatchdogLine);
  app.request_exit(1);
}

}  // namespace velmora::desktop
