/*
 * Runs the desktop requests on the controller's own thread. Controller builds the main window from
 * a config made of the NativeContext's origin and session token and the profile's webview folder;
 * desktop_window_controller then starts a timer that sends ShowMain later (outside smoke mode) and
 * feeds every received DesktopRequest to Controller::handle. handle dispatches through std::visit
 * to one on overload per request kind; each returns nothing to keep the loop going or an expected
 * that ends it with that result. In smoke mode the run passes only when the main window was shown
 * and both the main and OBS pages reported themselves verified.
 */
#include "desktop/window_controller.hpp"

// GCC 12 sees Asio's coroutine frame allocated with aligned_alloc and freed
// through the frame's own operator delete, and warns about a mismatch that is
// not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/ids.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "desktop/app_windows.hpp"
#include "desktop/desktop.hpp"
#include "desktop/injected_scripts.hpp"
#include "desktop/live_session.hpp"
#include "desktop/startup_window.hpp"
#include "desktop/tray_menu.hpp"
#include "native/app/app_events.hpp"
#include "native/app/native_context.hpp"

namespace velmora::desktop {

namespace dr = app::desktop_request;
using platform::webview::Window;

namespace {

// How often the blocked controller looks whether the event loop has ended.
constexpr std::chrono::milliseconds kEndCheck{200};

// Errors from app_url are passed on unchanged; a base that does not parse as an absolute URL is
// reported with its text, and `pairs` are then added to the parsed URL.
std::expected<std::string, std::string> app_url_with(const DesktopWindowConfig& config, std::string_view path,
                                                     const net::FormPairs& pairs) {
  auto base = app_url(config, path);
  if (!base) return base;
  auto url = net::parse_absolute_url(*base);
  if (!url) return std::unexpected("invalid URL: " + *base);
  net::append_form_pairs(*url, pairs);
  return std::string(url->buffer());
}

// Sends one ShowMain after `after`, so the main window is revealed even if the page never reports
// StartupReady; the outcome of the send is discarded.
boost::asio::awaitable<void> show_main_fallback(Sender<app::DesktopRequest> tx, std::chrono::milliseconds after) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto sending = tx.send(app::DesktopRequest(dr::ShowMain{}));
  (void)co_await std::move(sending);
}

class Controller {
 public:
  Controller(App& app, const std::filesystem::path& profile_base, std::shared_ptr<app::NativeContext> ctx, bool smoke)
      : app_(app), desktop_(app.state<Desktop>()), profile_base_(profile_base), ctx_(std::move(ctx)), smoke_(smoke) {
    // The webview's data folder is profile_base/desktop-webview.
    config_ = {ctx_->origin, ctx_->session_token, profile_base / "desktop-webview", smoke};
  }

  // A failure here returns before the request loop starts, so the controller ends with that error
  // text.
  std::expected<void, std::string> open_main() {
    set_startup_status(app_, kLoadingStatus);
    auto url = app_url_with(config_, "/?platform=desktop", {{"appVersion", kVersion}});
    if (!url) return std::unexpected(url.error());
    auto main = build_app_window(app_, config_, kMainLabel, *url);
    if (!main) return std::unexpected(main.error());
    main_ = *main;
    return {};
  }

  // Nothing: go on; a value: return it.
  std::optional<std::expected<void, std::string>> handle(app::DesktopRequest& request) {
    // Every alternative of DesktopRequest needs an on overload, otherwise this visit does not
    // compile.
    return std::visit([this](auto& r) { return on(r); }, request);
  }

 private:
  using ControllerExit = std::optional<std::expected<void, std::string>>;
  static ControllerExit fail(std::string text) {
    return std::expected<void, std::string>(std::unexpected(std::move(text)));
  }
  static ControllerExit done() { return std::expected<void, std::string>(); }

  ControllerExit on(dr::StartupAccount&) {
    set_startup_status(app_, kCheckingSessionStatus);
    return std::nullopt;
  }
  ControllerExit on(dr::StartupReady&) {
    // The user may have closed the start-up window during the handover; that is taken as a request
    // to quit.
    auto handed = reveal_main_window(app_, main_, smoke_);
    if (!handed) return fail(handed.error());
    if (*handed == Handover::startup_closed) return quit();
    // The page is told it is visible only on StartupReady, not on the fallback ShowMain, and only
    // that path sets main_shown_.
    if (auto r = main_.eval(kDesktopShownScript); !r) return fail(r.error());
    main_shown_ = true;
    return smoke_check();
  }
  ControllerExit on(dr::ShowMain&) {
    auto handed = reveal_main_window(app_, main_, smoke_);
    if (!handed) return fail(handed.error());
    if (*handed == Handover::startup_closed) return quit();
    return std::nullopt;
  }
  ControllerExit on(dr::Quit&) {
    // A smoke run ignores Quit, so it ends only through smoke_check or a failure.
    if (smoke_) return std::nullopt;
    return quit();
  }

  ControllerExit quit() {
    // Any live session is stopped before the exit is requested; done() then ends the loop with
    // success.
    stop_live_session(app_, std::nullopt);
    app_.request_exit(0);
    return done();
  }
  ControllerExit on(dr::OpenObsSettings& r) {
    auto url = app_url_with(config_, "/obs-settings.html", {{"lang", r.lang}});
    if (!url) return fail(url.error());
    // A failed OBS window is only logged; the controller goes on.
    if (auto w = build_app_window(app_, config_, std::string(kObsSettingsLabel), *url); !w) {
      std::fprintf(stderr, "Okno OBS: %s\n", printable_line(w.error()).c_str());
    }
    return std::nullopt;
  }
  ControllerExit on(dr::SetMinimizeToTray& r) {
    // Minimising to the tray is never enabled in smoke mode.
    desktop_.minimize_to_tray.store(r.enabled && !smoke_);
    return std::nullopt;
  }
  ControllerExit on(dr::ConnectLive& r) {
    const bool browser = r.mode == live::LiveMode::browser;
    // A refused request leaves any running session untouched; only an accepted one stops the
    // current session first.
    if (auto refusal = connect_live_refusal(r.id, r.nick)) {
      refuse_live(r.id, *refusal);
      return std::nullopt;
    }
    stop_live_session(app_, std::nullopt);
    std::optional<LiveCapture> capture;
    LiveSession session{r.id, std::nullopt, TaskHandle()};
    if (browser) {
      // This thread may wait for the browser: it is not the event loop.
      auto opened = open_live_capture(app_, r.id, r.nick, profile_base_ / kLiveCaptureFolder);
      if (!opened) {
        refuse_live(r.id, opened.error());
        return std::nullopt;
      }
      session.label = opened->label;
      session.capture_dir = opened->data_dir;
      capture = std::move(*opened);
    }
    session.task = spawn_live_session(app_, r.id, r.nick, std::move(capture), smoke_, ctx_, session.gate);
    *desktop_.live_session.lock() = std::move(session);
    return std::nullopt;
  }
  ControllerExit on(dr::DisconnectLive& r) {
    stop_live_session(app_, r.id);
    return std::nullopt;
  }
  ControllerExit on(dr::EventStreamClosed&) {
    // The session is stopped only when no event stream receiver is left.
    if (ctx_->app_events.receiver_count() == 0) stop_live_session(app_, std::nullopt);
    return std::nullopt;
  }
  ControllerExit on(dr::SmokeReady& r) {
    if (!smoke_) return std::nullopt;
    // One unverified report from either window fails the whole smoke run.
    if (!r.verified) return fail("Most desktopowy nie jest gotowy w oknie " + r.role + ".");
    if (r.role == "main") main_verified_ = true;
    if (r.role == "obs") obs_verified_ = true;
    return smoke_check();
  }
  ControllerExit on(dr::SmokeStep& r) {
    if (smoke_) {
      // A page must not write terminal escapes into the log.
      std::fprintf(stdout, "%s\n", printable_line(r.text).c_str());
      std::fflush(stdout);
    }
    return std::nullopt;
  }

  ControllerExit smoke_check() {
    // The three flags may arrive in any order; e.g. main verified, then StartupReady, then obs
    // verified passes on the last of the three.
    if (!smoke_ || !main_shown_ || !main_verified_ || !obs_verified_) return std::nullopt;
    std::fprintf(stdout, "%s\n", kSmokePassedLine);
    std::fflush(stdout);
    desktop_.smoke_passed.store(true);
    app_.request_exit(0);
    return done();
  }

  void refuse_live(const std::string& id, const std::string& text) {
    // The refusal text reaches stderr only in smoke mode, but the live end is always published
    // with the internal close code.
    if (smoke_) std::fprintf(stderr, "%s\n", printable_line(text).c_str());
    app::publish_live_end(*ctx_, id, live::close_code::kInternal);
  }

  App& app_;
  Desktop& desktop_;
  std::filesystem::path profile_base_;
  std::shared_ptr<app::NativeContext> ctx_;
  bool smoke_;
  DesktopWindowConfig config_;
  Window main_;
  bool main_shown_ = false;
  bool main_verified_ = false;
  bool obs_verified_ = false;
};

}  // namespace

std::optional<std::string> connect_live_refusal(const std::string& id, const std::string& nick) {
  if (!is_live_session_id(id)) return std::string(kInvalidLiveSessionText);
  auto normalized = normalize_tiktok_nick(nick);
  if (!normalized) return normalized.error();
  // The nick must already be in normalised form: one that normalises to a different string is
  // refused, while a normalisation error returns its own text.
  if (*normalized != nick) return std::string(kInvalidLiveSessionText);
  return std::nullopt;
}

std::expected<void, std::string> desktop_window_controller(App& app, const std::filesystem::path& profile_base,
                                                           std::shared_ptr<app::NativeContext> ctx,
                                                           Receiver<app::DesktopRequest> requests,
                                                           Sender<app::DesktopRequest> sender, bool smoke) {
  auto& desktop = app.state<Desktop>();
  Controller controller(app, profile_base, ctx, smoke);
  if (auto opened = controller.open_main(); !opened) return opened;
  if (!smoke) {
    // The fallback owns the controller's sender from here on.
    boost::asio::co_spawn(boost::asio::make_strand(desktop.executor), show_main_fallback(std::move(sender), desktop.tuning.show_main_fallback),
                          boost::asio::detached);
  }
  for (;;) {
    // Checked before every wait; since each wait lasts at most kEndCheck (200 ms), an ended event
    // loop is noticed within about that time.
    if (desktop.ended.load()) return {};
    auto request = requests.receive_blocking_for(kEndCheck);
    if (!request) {
      // A closed, empty channel ends the controller with success; a mere timeout goes round again.
      if (requests.is_finished()) return {};
      continue;
    }
    if (auto outcome = controller.handle(*request)) return *outcome;
  }
}

}  // namespace velmora::desktop
