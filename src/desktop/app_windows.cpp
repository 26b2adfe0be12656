/*
 * Builds the app's webview windows (main and OBS settings) from one shared config and keeps each
 * window on its own origin, sending any other link to the user's programs. build_app_window reuses
 * a window that already has the label; otherwise it takes its settings from app_window_options,
 * binds both navigation guards to the window's starting URL and, for the main window only, adds
 * the close handler and passes the browser's process id to the native context. reveal_main_window
 * hands over from the start-up window to the main window. on_main_window_event turns a close into
 * a hide or minimise when minimise-to-tray is on, and turns the window's destruction into the
 * process exit code.
 */
#include "desktop/app_windows.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/net/url.hpp"
#include "base/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/injected_scripts.hpp"
#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "native/app/maintenance.hpp"
#include "native/lines/lines.hpp"
#include "platform/open_external.hpp"

namespace velmora::desktop {

namespace {

// The origin of a target: nothing for opaque ones (about:, data:, mailto:).
std::optional<net::UrlOrigin> origin_of(const std::string& url) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return std::nullopt;
  return net::url_origin(*parsed);
}

bool same_origin_text(const std::string& window_origin, const std::string& target) {
  const auto a = origin_of(window_origin);
  const auto b = origin_of(target);
  // Both sides must yield an origin and the two must match; a target that does not parse counts as
  // foreign.
  return a && b && *a == *b;
}

// The browser process id goes to the audio ducking service.
void hand_over_browser_pid(App& app, platform::webview::Window& window, std::shared_ptr<app::NativeContext> ctx) {
  if (!ctx) return;
  auto pid = window.browser_pid();
  // A missing or non-positive pid records nothing.
  if (!pid || *pid <= 0) return;
  auto& desktop = app.state<Desktop>();
  if (!desktop.executor) return;
  // Detached on a fresh strand and never awaited, so window creation does not wait on the ducking
  // service.
  boost::asio::co_spawn(boost::asio::make_strand(desktop.executor), app::record_webview_pid(std::move(ctx), static_cast<std::uint32_t>(*pid)),
                        boost::asio::detached);
}

}  // namespace

std::expected<std::string, std::string> app_url(const DesktopWindowConfig& config, std::string_view path) {
  const std::string text = config.origin + std::string(path);
  auto parsed = net::parse_absolute_url(text);
  if (!parsed) return std::unexpected("invalid URL: " + text);
  // Returns the parser's normalised text, not the joined input.
  return std::string(parsed->buffer());
}

std::expected<platform::webview::WindowOptions, std::string> app_window_options(const DesktopWindowConfig& config,
                                                                               const std::string& label,
                                                                               const std::string& url) {
  const bool main = label == kMainLabel;
  const bool obs = label == kObsSettingsLabel;
  auto script = app_window_script({.label = label,
                                   .origin = config.origin,
                                   .session_token = config.token,
                                   .smoke = config.smoke,
                                   .smoke_creator = main && config.smoke ? smoke_creator_variable() : std::nullopt});
  if (!script) return std::unexpected(script.error());
  platform::webview::WindowOptions o;
  o.label = label;
  o.url = url;
  o.title = obs ? std::string(kObsWindowTitle) : main_window_title();
  o.width = obs ? 1320 : 1500;
  o.height = 900;
  o.min_width = 760;
  o.min_height = 600;
  // The main window always starts hidden; any other window starts hidden only in smoke mode.
  o.visible = main ? false : !config.smoke;
  // The main window waits hidden for its reveal, except in smoke mode.
  o.shown_later = main && !config.smoke;
  // Its close button follows the minimise-to-tray setting (on_main_window_event).
  o.confirm_user_close = main;
  o.data_dir = config.data_dir;
  o.browser_args = {"--autoplay-policy=no-user-gesture-required"};
  o.init_scripts = {std::move(*script)};
  return o;
}

std::expected<platform::webview::Window, std::string> build_app_window(App& app, const DesktopWindowConfig& config,
                                                                       const std::string& label,
                                                                       const std::string& url) {
  // The config and url are not applied to a reused window, and its show and focus failures are
  // ignored.
  if (auto existing = app.window(label)) {
    (void)existing->show();
    (void)existing->focus();
    return *existing;
  }
  auto options = app_window_options(config, label, url);
  if (!options) return std::unexpected(options.error());
  // Each guard keeps its own copy of the origin the window was built with.
  const std::string origin = url;
  options->on_navigation = [&app, origin](const std::string& target) {
    return on_navigation_request(app, origin, target);
  };
  options->on_new_window = [&app, origin](const std::string& target) { on_new_window_request(app, origin, target); };
  const bool main = label == kMainLabel;
  if (main) {
    options->on_event = [&app](platform::webview::Window& w, platform::webview::WindowEvent& e) {
      on_main_window_event(app, w, e);
    };
  }
  auto window = app.webview().create_window(std::move(*options));
  if (!window) return std::unexpected(window.error());
  if (main) {
    // The lock guard is a temporary that is released at the end of this statement, so the pid
    // hand-over runs without holding "desktop state".
    std::shared_ptr<app::NativeContext> ctx = *app.state<Desktop>().native_context.lock();
    hand_over_browser_pid(app, *window, std::move(ctx));
  }
  return *window;
}

std::expected<Handover, std::string> reveal_main_window(App& app, platform::webview::Window& main, bool smoke) {
  auto startup = app.window(kStartupLabel);
  // With no start-up window left, the hand-over has already happened.
  if (!startup) return Handover::shown;
  if (!smoke) {
    if (auto shown = main.show(); !shown) return std::unexpected(shown.error());
    (void)main.unminimize();
    (void)main.focus();
  }
  // Runs after the main window is shown and before the start-up window is destroyed.
  if (const auto& before = app.state<Desktop>().tuning.before_startup_close) before(app);
  auto closed = startup->destroy();
  if (closed) return Handover::shown;
  // It went under us: closed by its user at this very moment (its own close
  // event may not come, ours being on its way), which quits as at any other
  // moment. Unless the browser itself went: the main window says so.
  if (!smoke && main.browser_pid()) return Handover::startup_closed;
  return std::unexpected(closed.error());
}

std::string open_failure_line(const std::string& url, const platform::OpenFailure& failure) {
  using Kind = platform::OpenFailure::Kind;
  const std::string what = "Velmora TT Nevri: nie otwarto adresu " + printable_line(url) + " w przeglądarce";
  switch (failure.kind) {
    case Kind::not_an_address:
      return what + ": to nie jest adres.";
    case Kind::not_started:
#ifdef _WIN32
      return what + ": " + failure.program + " nie uruchamia się (" + failure.system_error + "). Otwórz adres ręcznie.";
#else
      return what + ": " + failure.program + " nie uruchamia się (" + failure.system_error +
             "). Zainstaluj pakiet xdg-utils albo otwórz adres ręcznie.";
#endif
    case Kind::failed:
      return what + ": xdg-open zakończył się kodem " + std::to_string(failure.exit_code) +
             ". Ustaw domyślną przeglądarkę (xdg-settings set default-web-browser …) albo otwórz adres ręcznie.";
  }
  // Reached only when the kind holds a value outside the enumerators.
  return what + ".";
}

void open_external(App& app, const std::string& url) {
  // Only these two prefixes pass; http and any other scheme are dropped without a message.
  if (!url.starts_with("https:") && !url.starts_with("mailto:")) return;
  const auto& opener = app.state<Desktop>().tuning.open_external;
  if (opener) {
    opener(url);
  } else {
    platform::open_external(url, {}, [url](const platform::OpenFailure& failure) {
      // A failure arrives through this callback and is reported as one line.
      lines::report_line(open_failure_line(url, failure));
    });
  }
}

bool on_navigation_request(App& app, const std::string& window_origin, const std::string& target) {
  // Returning true lets the webview load the page; a foreign target is handed out and refused
  // here.
  if (same_origin_text(window_origin, target)) return true;
  open_external(app, target);
  return false;
}

void on_new_window_request(App& app, const std::string& window_origin, const std::string& target) {
  if (!same_origin_text(window_origin, target)) open_external(app, target);
}

void on_main_window_event(App& app, platform::webview::Window& window, platform::webview::WindowEvent& event) {
  using Kind = platform::webview::WindowEvent::Kind;
  auto& desktop = app.state<Desktop>();
  if (event.kind == Kind::close_requested) {
    // With the setting off, the close goes ahead; the destroyed event that follows ends the
    // application.
    if (!desktop.minimize_to_tray.load()) return;
    // Hidden, the window comes back through the tray's icon; where no icon is
    // drawn (Linux) that would leave no way back: minimised instead.
    const auto icon = app.trays().find(kTrayId);
    const bool drawn = icon && icon->native_window() != nullptr;
    // The close is prevented only when hiding or minimising succeeded; if it failed, the window
    // closes.
    if (drawn ? window.hide() : window.minimize()) event.prevent();
    return;
  }
  if (event.kind != Kind::destroyed) return;
  if (event.browser_ended) {
    // The browser crashed or its pipe closed: nobody closed the window.
    print_startup_failure("okno główne zniknęło razem z przeglądarką.");
    app.request_exit(1);
    return;
  }
  // In smoke mode, a window closed before the success line was printed counts as a failed start.
  if (desktop.smoke && !desktop.smoke_passed.load()) {
    print_startup_failure("okno główne zamknięto przed końcem próby uruchomienia.");
    app.request_exit(1);
    return;
  }
  app.request_exit(0);
}

}  // namespace velmora::desktop
