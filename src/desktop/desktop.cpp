#include "desktop/desktop.hpp"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/runtime.hpp"
#include "base/net/http_client.hpp"
#include "base/text.hpp"
#include "desktop/desktop_startup.hpp"
#include "desktop/live_session.hpp"
#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "native/app/native_context.hpp"
#include "native/app/shutdown.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "native/lines/lines.hpp"
#include "native/server/local_server.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace velmora::desktop {

std::expected<std::filesystem::path, std::string> profile_base() {
  // Present with any value, even an empty or relative one: used unchanged.
  if (auto dir = platform::environment_value("VELMORA_LAB_PROFILE_DIR")) return path_from_utf8(*dir);
  auto local = platform::local_data_dir();
  if (!local) return std::unexpected(std::string("Nie można ustalić folderu danych aplikacji."));
  return *local / kAppIdentifier;
}

std::filesystem::path development_root_dir() { return VELMORA_DEV_ROOT; }

std::filesystem::path app_root_dir_for(const std::filesystem::path& executable, const std::filesystem::path& development) {
  const auto holds_web_client = [](const std::filesystem::path& root) {
    std::error_code ec;
    return !root.empty() && std::filesystem::is_regular_file(root / "resources" / "web-client" / "index.html", ec);
  };
  const auto folder = executable.parent_path();
  // The checkout only when it has what the program's own folder lacks: a
  // user is told about the folder beside the program, never about ours.
  if (!holds_web_client(folder) && holds_web_client(development)) return development;
  return folder;
}

std::expected<std::filesystem::path, std::error_code> app_root_dir() {
  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  return app_root_dir_for(*exe, development_root_dir());
}

std::optional<AppContext> create_context_on_large_stack(const std::function<AppContext()>& make) {
  std::optional<AppContext> result;
  const bool ran = platform::run_on_thread_with_stack(
      [&] {
        try {
          result = make();
        } catch (...) {
          result.reset();
        }
      },
      8u << 20);
  if (!ran) return std::nullopt;
  return result;
}

std::string browser_folder_in_use_line(const platform::webview::FolderInUse& used) {
  const std::string pid = used.pid ? " (pid " + std::to_string(*used.pid) + ")" : std::string();
  return "folder przeglądarki " + path_to_utf8(used.dir) + " jest w użyciu przez inny proces" + pid +
         ". Czy VelmoraTT już działa? Zamknij drugą kopię programu i spróbuj ponownie.";
}

std::string no_browser_line() {
  return "nie znaleziono przeglądarki, w której VelmoraTT pokazuje swoje okna: szukano Microsoft Edge, Google Chrome, "
         "Brave i Chromium. Zainstaluj jedną z nich (najprościej Microsoft Edge ze strony microsoft.com/edge) i uruchom "
         "VelmoraTT ponownie.";
}

std::string browser_start_failure_line(const platform::webview::StartFailure& failure) {
  using Step = platform::webview::StartFailure::Step;
  switch (failure.step) {
    case Step::data_folder:
      return "nie można utworzyć folderu danych przeglądarki: " + lines::file_failure_text(failure.path, failure.code) +
             ".";
    case Step::start_page:
      return "nie można zapisać strony startowej okna: " + lines::file_failure_text(failure.path, failure.code) + ".";
    case Step::temp_folder:
      return "nie można przygotować folderu tymczasowego przeglądarki: " +
             lines::file_failure_text(failure.path, failure.code) + ".";
    case Step::pipe:
      return "nie można połączyć się z przeglądarką: " + lines::write_failure_text(failure.code) + ".";
    case Step::start:
      break;
  }
  return "nie można uruchomić przeglądarki: " + lines::file_failure_text(failure.path, failure.code) + ".";
}

std::string browser_ended_line() {
  return "przeglądarka zakończyła działanie, zanim okno było gotowe. Uruchom VelmoraTT ponownie.";
}

void print_startup_failure(std::string_view text) { print_startup_failure(std::vector<std::string>{std::string(text)}); }

void print_startup_failure(const std::vector<std::string>& texts) {
  std::string box;
  for (const auto& text : texts) {
    lines::report_line(printable_line(text));
    // A line may begin lower-case after the prefix; a box's text is a sentence.
    box += (box.empty() ? "" : "\n") + capitalize_first(printable_line(text));
  }
  // Started from Explorer the lines reach nobody: the user reads them here.
  platform::show_failure_if_unseen(kProductName, box);
}

void on_startup_window_event(App& app, platform::webview::Window&, platform::webview::WindowEvent& event) {
  // The close itself goes ahead; the window controller's own destroy never
  // comes through here as a request.
  if (event.kind == platform::webview::WindowEvent::Kind::close_requested) app.request_exit(0);
  // The browser went away under it: nobody closed the window.
  if (event.kind == platform::webview::WindowEvent::Kind::destroyed && event.browser_ended) {
    print_startup_failure("okno startowe zniknęło razem z przeglądarką.");
    app.request_exit(1);
  }
}

void on_desktop_run_event(App& app, platform::RunEvent& event) {
  if (event.kind == platform::RunEvent::Kind::exit_requested && !event.code && app.state<Desktop>().smoke) {
    event.prevent();
  }
  if (event.kind == platform::RunEvent::Kind::exit) shutdown_native(app);
}

void shutdown_native(App& app) {
  stop_live_session(app, std::nullopt);
  auto& desktop = app.state<Desktop>();
  std::shared_ptr<app::NativeContext> ctx;
  {
    auto slot = desktop.native_context.lock();
    ctx = std::move(*slot);
    slot->reset();
  }
  if (!ctx || !desktop.executor) return;
  // The outcome is not looked at: services that hang are left to the ending process.
  auto stopping = boost::asio::co_spawn(boost::asio::make_strand(desktop.executor), app::shutdown_services(ctx, desktop.tuning.shutdown_limit),
                                        boost::asio::use_future);
  (void)stopping.wait_for(desktop.tuning.shutdown_limit);
}

std::expected<void, std::string> desktop_setup(App& app, bool smoke) {
  auto base = profile_base();
  if (!base) return std::unexpected(base.error());

  auto options = startup_window_options(*base, smoke);
  options.on_event = [&app](platform::webview::Window& w, platform::webview::WindowEvent& e) {
    on_startup_window_event(app, w, e);
  };
  auto window = app.webview().create_window(std::move(options));
  if (!window) return std::unexpected(window.error());

  if (!smoke) {
    if (auto tray = build_tray(app); !tray) return std::unexpected(tray.error());
  }

  auto root = app_root_dir();
  if (!root) return std::unexpected(error_text(root.error()));
  auto& desktop = app.state<Desktop>();
  const std::filesystem::path resources = desktop.tuning.resources_dir.value_or(*root / "resources");

  boost::asio::co_spawn(boost::asio::make_strand(desktop.executor), desktop_startup(app, *base, resources, smoke), boost::asio::detached);
  if (smoke) {
    boost::asio::co_spawn(boost::asio::make_strand(desktop.executor), startup_watchdog(app, desktop.tuning.smoke_watchdog),
                          boost::asio::detached);
  }
  return {};
}

int run_shell(const ShellRunOptions& run) {
  auto context = create_context_on_large_stack(run.make_context);
  if (!context) {
    std::fprintf(stderr, "%s\n", kContextFailedLine);
    return 101;
  }
  // A request to end from outside (kill, log-out, Ctrl+C) ends the run as the
  // tray's "quit" does, so the services stop in order. The watch outlives the
  // whole teardown below: a second request, or a teardown still running at
  // the limit, ends the process at once; the limit holds from the loop's end
  // on every other way of ending too (the tray's quit, a window closed).
  auto loop = platform::EventLoop::create();
  platform::EndRequests end_requests([loop, code = run.end_request_code] { loop->request_exit(code); },
                                      run.end_limit);
  // The runtime is declared before the application, so it goes after it: the
  // application, its state and its windows all post to it, and a post into a
  // runtime already gone would be a use after free. Its workers are joined
  // below, before the application goes, so no task still runs on an
  // application that is gone.
  Runtime runtime(run.runtime_workers);
  platform::webview::Options options;
  options.headless = run.headless;
  options.folder_in_use_text = browser_folder_in_use_line;
  options.no_browser_text = no_browser_line;
  options.start_failure_text = browser_start_failure_line;
  options.browser_ended_text = browser_ended_line;
  options.on_creation_step = run.on_window_creation_step;
  if (auto local = platform::local_data_dir()) options.default_data_dir = *local / kAppIdentifier / "webview";
  App app(loop, *context, std::move(options));
  run.manage(app, runtime);
  loop->set_run_event_handler([&app, &run, &end_requests](platform::RunEvent& e) {
    if (e.kind == platform::RunEvent::Kind::exit) end_requests.ending(e.code.value_or(0));
    run.on_run_event(app, e);
  });
  const int code = loop->run([&] {
    auto setup = run.setup(app);
    if (!setup) {
      run.print_failure(setup.error());
      app.request_exit(1);
      return;
    }
    if (run.after_setup) run.after_setup(app);
  });
  if (run.before_teardown) run.before_teardown(app);
  if (run.teardown) run.teardown(app);
  app.webview().shutdown();
  loop->set_run_event_handler({});  // it refers to the application, which ends here
  runtime.shutdown();
  return code;
}

int desktop_run_with(const DesktopRunOptions& run) {
  // The CA bundle loads while the browser starts, off the native start-up's path.
  auto trust = std::async(std::launch::async, net::preload_default_tls_trust);
  ShellRunOptions shell;
  shell.make_context = run.make_context;
  shell.headless = run.headless;
  shell.runtime_workers = run.tuning.runtime_workers;
  // The services get their limit; closing windows and browsers some more.
  shell.end_limit = run.tuning.shutdown_limit + std::chrono::seconds(8);
  shell.manage = [&run](App& app, Runtime& runtime) {
    auto desktop = std::make_shared<Desktop>(run.smoke, run.tuning);
    desktop->executor = runtime.executor();
    desktop->live_executor = runtime.single_thread_executor();
    app.manage(desktop);
  };
  shell.on_run_event = on_desktop_run_event;
  shell.setup = [&run](App& app) { return desktop_setup(app, run.smoke); };
  shell.print_failure = [](std::string_view text) { print_startup_failure(text); };
  shell.after_setup = run.after_setup;
  shell.before_teardown = run.before_teardown;
  shell.on_window_creation_step = run.tuning.on_window_creation_step;
  // Ctrl+C ends a normal run in order, like the tray's quit item; a smoke run
  // that did not get to its end has failed.
  shell.end_request_code = run.smoke ? 1 : 0;
  // The controller thread and the server go before the application does.
  shell.teardown = [](App& app) {
    auto& desktop = app.state<Desktop>();
    desktop.ended.store(true);
    {
      auto thread = desktop.controller_thread.lock();
      if (thread->joinable()) thread->join();
    }
    std::shared_ptr<server::LocalServer> server = std::move(*desktop.local_server.lock());
    if (server) server->stop();
  };
  return run_shell(shell);
}

}  // namespace velmora::desktop
