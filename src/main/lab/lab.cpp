/*
 * Wires the lab into the desktop shell. lab_run_with fills the shell's hooks, so the Lab state is
 * built on the runtime's executor, and set-up either opens the dashboard or starts the preset
 * probe on its own thread. The dashboard's page sends run_probe and stop_probe through the invoke
 * handler. Each command runs as a task on that executor and answers the page with null or the
 * failure text. Run events hold a preset run open, and any other run event aborts the probe.
 */
#include "main/lab/lab.hpp"

#include <cstdio>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/net/url.hpp"
#include "main/modes.hpp"
#include "main/lab/probe.hpp"
#include "platform/folders.hpp"

namespace velmora::cli {

namespace {

using platform::webview::Invoke;
using platform::webview::Window;

// Every argument failure of run_probe carries this prefix; for example, a call without a mode
// gives "invalid arguments for command run_probe: missing required key mode".
std::string argument_error(const std::string& detail) { return "invalid arguments for command run_probe: " + detail; }

// Runs on the detached thread started by lab_setup. A probe that cannot start, because of a bad
// nick or a busy slot, prints its text and ends the process with 1.
void start_preset_probe(desktop::App& app, LabPreset preset) {
  auto started = start_probe(app, preset.mode, preset.nick);
  if (started) return;  // the probe's end decides the exit code
  std::fprintf(stderr, "%s\n", started.error().c_str());
  std::fflush(stderr);
  app.request_exit(1);
}

// A command of the dashboard, run on the async runtime; its answer (null or
// the failure text) goes back to the page.
template <class Body>
void run_command(desktop::App& app, platform::webview::InvokeReply reply, Body body) {
  (void)TaskHandle::spawn(app.state<Lab>().executor,
                          [reply, body = std::move(body)](AbortToken) mutable -> asio::awaitable<void> {
                            // The body runs whole without awaiting, so the reply follows as soon
                            // as it returns.
                            std::expected<void, std::string> done = body();
                            if (done) {
                              reply.resolve(Json(nullptr));
                            } else {
                              reply.reject(done.error());
                            }
                            co_return;
                          });
}

}  // namespace

// A URL that does not parse is refused. So is https, another host, or the shell's host with an
// explicit port of its own.
bool dashboard_navigation_allowed(std::string_view url) {
  auto parsed = net::parse_absolute_url(url);
  return parsed && parsed->scheme() == "http" && parsed->encoded_host() == desktop::kAppHost && !parsed->has_port();
}

std::string_view mode_text(Mode mode) {
  switch (mode) {
    case Mode::fixture:
      return "fixture";
    case Mode::browser:
      return "browser";
    case Mode::standard:
      return "standard";
  }
  return "fixture";
}

std::optional<Mode> parse_mode(std::string_view text) {
  for (Mode m : {Mode::fixture, Mode::browser, Mode::standard}) {
    if (text == mode_text(m)) return m;
  }
  return std::nullopt;
}

std::expected<void, std::string> run_probe(desktop::App& app, const std::string& window_label, const Json& args) {
  // The checks run in a fixed order: shape, both keys, the mode's value, the username's type, and
  // only then the window. A malformed call from any window therefore gets the argument error. For
  // {"mode": "Live", "username": "a"} the answer names mode "Live", since parse_mode is
  // case-sensitive.
  if (!args.is_object()) return std::unexpected(argument_error("expected an object {mode, username}"));
  auto mode_it = args.find("mode");
  if (mode_it == args.end()) return std::unexpected(argument_error("missing required key mode"));
  auto username_it = args.find("username");
  if (username_it == args.end()) return std::unexpected(argument_error("missing required key username"));
  std::optional<Mode> mode;
  if (mode_it->is_string()) mode = parse_mode(mode_it->get_ref<const std::string&>());
  if (!mode) {
    return std::unexpected(argument_error("mode " + dump_json(*mode_it) +
                                          " is not one of \"fixture\", \"browser\", \"standard\""));
  }
  if (!username_it->is_string()) {
    return std::unexpected(argument_error("username " + dump_json(*username_it) + " is not a text"));
  }
  if (window_label != kDashboardLabel) return std::unexpected(std::string(kDashboardOnly));
  return start_probe(app, *mode, username_it->get<std::string>());
}

std::expected<void, std::string> stop_probe(desktop::App& app, const std::string& window_label) {
  if (window_label != kDashboardLabel) return std::unexpected(std::string(kDashboardOnly));
  // The id is copied out and the lock released before finish_probe, which locks the slot itself.
  // If the probe ended in between, finish_probe finds another id or none and does nothing.
  std::optional<std::uint64_t> id;
  {
    auto running = app.state<Lab>().running.lock();
    if (running->has_value()) id = (*running)->id;
  }
  if (id) finish_probe(app, *id, true, kProbeStopped);
  return {};
}

void lab_invoke_handler(desktop::App& app, Window& window, Invoke& call) {
  std::string label = window.label();
  // Only the dashboard's own page, served by the shell, may command the lab.
  if (call.origin != app.webview().app_origin()) label.clear();
  if (call.command == "run_probe") {
    run_command(app, call.reply, [&app, label, args = call.args] { return run_probe(app, label, args); });
  } else if (call.command == "stop_probe") {
    run_command(app, call.reply, [&app, label] { return stop_probe(app, label); });
  } else {
    call.reply.reject("unknown command " + dump_json(Json(call.command)));
  }
}

void on_lab_run_event(desktop::App& app, platform::RunEvent& event) {
  Lab& lab = app.state<Lab>();
  if (event.kind == platform::RunEvent::Kind::exit_requested) {
    // In a preset run, an exit request without a code is held off, so the last window closing does
    // not end the process before the probe decides the code.
    if (!event.code && lab.exit_after_probe) event.prevent();
    return;
  }
  // Any other run event empties the slot before aborting the task, so a later finish_probe for
  // that id finds nothing to do.
  std::optional<RunningProbe> probe;
  {
    auto running = lab.running.lock();
    probe = std::move(*running);
    running->reset();
  }
  if (probe) probe->task.abort();
}

std::expected<void, std::string> lab_setup(desktop::App& app, const std::optional<LabPreset>& preset) {
  if (preset) {
    // The probe starts off the event loop and set-up returns at once; the detached thread holds
    // the app by reference.
    std::thread(start_preset_probe, std::ref(app), *preset).detach();
    return {};
  }
  platform::webview::WindowOptions o;
  o.label = kDashboardLabel;
  o.app_page = "index.html";
  o.title = kLabTitle;
  o.width = 710;
  o.height = 535;
  o.min_width = 550;
  o.min_height = 470;
  // The page's own background from the first paint (style.css).
  o.background = platform::webview::Color{0x10, 0x17, 0x19, 255};
  o.on_navigation = [](const std::string& url) { return dashboard_navigation_allowed(url); };
  o.on_new_window = [](const std::string&) {};
  o.on_invoke = [&app](Window& window, Invoke& call) { lab_invoke_handler(app, window, call); };
  auto window = app.webview().create_window(std::move(o));
  if (!window) return std::unexpected(window.error());
  return {};
}

int lab_run_with(LabRunOptions run) {
  desktop::ShellRunOptions shell;
  shell.make_context = run.make_context;
  shell.headless = run.headless;
  shell.runtime_workers = Runtime::default_workers();
  shell.manage = [&run](desktop::App& app, Runtime& runtime) {
    // run is captured by reference and its lab options are moved out here, while run_shell below
    // is still running.
    app.manage(std::make_shared<Lab>(run.preset.has_value(), runtime.executor(), std::move(run.lab)));
  };
  shell.on_run_event = on_lab_run_event;
  shell.setup = [&run](desktop::App& app) { return lab_setup(app, run.preset); };
  shell.print_failure = [](std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  };
  shell.after_setup = std::move(run.after_setup);
  // A preset probe stopped from outside did not confirm its road.
  shell.end_request_code = run.preset ? 1 : 0;
  shell.before_teardown = std::move(run.before_teardown);
  return desktop::run_shell(shell);
}

int lab_run(std::optional<LabPreset> preset) {
  LabRunOptions options;
  options.preset = std::move(preset);
  return lab_run_with(std::move(options));
}

}  // namespace velmora::cli
