// The lab: a small application that checks whether LIVE events arrive
// through each capture road (the local fixture, the browser capture window,
// the native connection). "--lab" opens its dashboard; "--smoke-test",
// "--live" and "--standard" run one probe and end the process with 0 (the
// probe was confirmed) or 1.
//
// Threads: the event loop (the main thread) runs window callbacks and run
// events; the async runtime runs the commands, the probe task and its
// connection; window calls that wait for the browser run off the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async/task.hpp"
#include "base/net/endpoints.hpp"
#include "desktop/app.hpp"
#include "desktop/desktop.hpp"
#include "main/cli.hpp"
#include "native/live/capture_pump.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"

namespace velmora::cli {

inline constexpr const char* kDashboardLabel = "dashboard";
inline constexpr const char* kLabTitle = "Velmora TT Nevri Lab";
inline constexpr const char* kDashboardOnly = "Polecenie dostępne z panelu testowego.";

// "fixture", "browser", "standard".
std::string_view mode_text(Mode mode);
// Exactly one of the three texts, case-sensitive.
std::optional<Mode> parse_mode(std::string_view text);

struct LabOptions {
  std::chrono::milliseconds fixture_deadline{std::chrono::seconds(22)};
  // Browser and standard probes of a preset run; the dashboard's have none.
  std::chrono::milliseconds preset_deadline{std::chrono::seconds(55)};
  live::CapturePumpOptions pump;
  // Every road's TikTok hosts (the native options' own endpoints are replaced by these).
  net::Endpoints endpoints = net::process_endpoints();
  // The standard probe's HTTP client and connection (tests add a CA and shorten limits).
  live::LiveHttpOptions http;
  live::NativeConnectionOptions native;
  // Added to the command line of the probes' browsers (tests trust a test certificate).
  std::vector<std::string> capture_browser_args;
};

struct RunningProbe {
  TaskHandle task;
  std::uint64_t id = 0;
  Mode mode = Mode::fixture;
};

// The lab's managed state.
struct Lab {
  Lab(bool exit_after, boost::asio::any_io_executor ex, LabOptions o)
      : exit_after_probe(exit_after), executor(std::move(ex)), options(std::move(o)) {}
  std::atomic<std::uint64_t> next_id{1};
  desktop::LabeledMutex<std::optional<RunningProbe>> running{"lab state"};
  // Set when a preset was given: the process ends with its probe.
  const bool exit_after_probe;
  // Where the commands and probe tasks run.
  const boost::asio::any_io_executor executor;
  const LabOptions options;
};

struct LabRunOptions {
  std::optional<LabPreset> preset;
  // Unset: headless when there is no display.
  std::optional<bool> headless;
  std::function<desktop::AppContext()> make_context = desktop::builtin_app_context;
  LabOptions lab;
  // Runs on the event loop right after a successful set-up (tests look in here).
  std::function<void(desktop::App&)> after_setup;
  // Runs on the loop's thread once the loop has ended, while the application
  // and everything it holds still stand.
  std::function<void(desktop::App&)> before_teardown;
};

// Builds and runs the lab; returns the process exit code.
int lab_run_with(LabRunOptions options);

// The dashboard's navigation filter: only the application pages (http, the
// shell's host, no port of its own).
bool dashboard_navigation_allowed(std::string_view url);

// The set-up hook: the dashboard window, or the preset probe's thread.
std::expected<void, std::string> lab_setup(desktop::App& app, const std::optional<LabPreset>& preset);

// The dashboard's commands "run_probe" {mode, username} and "stop_probe".
void lab_invoke_handler(desktop::App& app, platform::webview::Window& window, platform::webview::Invoke& call);
std::expected<void, std::string> run_probe(desktop::App& app, const std::string& window_label, const Json& args);
std::expected<void, std::string> stop_probe(desktop::App& app, const std::string& window_label);

// Holds a preset run open when its last window goes; aborts the probe at exit.
void on_lab_run_event(desktop::App& app, platform::RunEvent& event);

}  // namespace velmora::cli
