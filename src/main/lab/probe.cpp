/*
 * Runs one lab probe at a time through the slot in the Lab state. start_probe claims the slot and
 * spawns probe_task, which drives probe_loop under an optional deadline and ends through
 * finish_probe. probe_loop runs run_lab_live as the connection work and judges the packets it
 * decodes. run_lab_live picks the road: the native connection, or a capture window feeding the
 * capture pump, with a local fixture server in fixture mode. Callbacks and steps check
 * is_current_probe, so work left from a stopped or finished probe drops out once finish_probe has
 * emptied the slot.
 */
#include "main/lab/probe.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_fields.hpp"
#include "base/async/inbox_loop.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/ids.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/live/live_http.hpp"
#include "native/live/native_connection.hpp"
#include "capture/capture_window.hpp"
#include "main/lab/lab.hpp"

namespace velmora::cli {

namespace {

using platform::webview::Window;
using platform::webview::WindowEvent;

Lab& lab_of(desktop::App& app) { return app.state<Lab>(); }

std::filesystem::path probe_data_dir(const std::filesystem::path& base, Mode mode) {
  // Browser and standard probes share the "tiktok" folder; only the fixture has its own.
  return base / (mode == Mode::fixture ? "fixture" : "tiktok");
}

// Status lines come from several threads: each goes out whole.
void print_update_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lk(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The browser of the folder goes with its last probe window; it may take a
// moment to end, so it goes from the blocking pool.
void close_probe_browser(desktop::App& app, Mode mode) {
  auto base = desktop::profile_base();
  // Without a profile base there is no folder, and so no browser to close.
  if (!base) return;
  auto dir = probe_data_dir(*base, mode);
  auto* host = &app.webview();
  (void)TaskHandle::spawn(lab_of(app).executor, [host, dir](AbortToken) -> asio::awaitable<void> {
    auto close = on_blocking_pool([host, dir] { host->close_browser(dir); });
    co_await std::move(close);
  });
}

void on_probe_window_event(desktop::App& app, const live::CaptureSender& frames, WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::close_requested) {
    // A user's close request reaches the pump as a closed capture marked true; socket closes and
    // capture failures send false (see on_probe_frame).
    live::forward_one_task(lab_of(app).executor, frames, live::CaptureClosed{true});
  }
}

// How a probe ended: confirmed or not, and the line that says so.
struct ProbeVerdict {
  bool ok = false;
  std::string message;
};

// The LIVE event a packet carries; nothing for the open and close packets.
const live::LiveEvent* packet_event(const live::LivePacket& packet) {
  return std::get_if<live::LiveEvent>(&packet.body);
}

bool is_fixture_chat(const live::LiveEvent& event) {
  if (event.kind != "chat") return false;
  const std::string* content = json_string(json_member(event.data, "content"));
  return content != nullptr && *content == lab::kFixtureChatText;
}

// Waits for whichever comes first, in random order: the end of the
// connection work, or its next packet.
asio::awaitable<ProbeVerdict> probe_loop(desktop::App& app, std::uint64_t id, Mode mode, std::string nick,
                                         AbortToken abort) {
  Lab& lab = lab_of(app);
  // Up to 48 packets can wait between the connection work, which takes the sender, and this loop.
  auto [packets, inbox] = make_channel<live::LivePacket>(48);
  auto work = [&app, mode, nick, id, packets = std::move(packets)]() mutable {
    return run_lab_live(app, mode, nick, std::to_string(id), id, std::move(packets));
  };
  std::optional<ProbeVerdict> verdict;
  InboxHooks<live::LivePacket> hooks;
  // The answer is true once a verdict is set. Open and close packets never decide, and an event
  // after a stop or abort makes the verdict "stopped". In fixture mode only the fixture's own chat
  // confirms. In a preset run of the other modes the first event confirms, while a dashboard run
  // of them never confirms from events and lasts until stopped or until its road ends.
  hooks.on_item = [&](live::LivePacket& packet) {
    const live::LiveEvent* event = packet_event(packet);
    if (event == nullptr) return false;  // "open" and "close"
    if (abort.aborted() || !is_current_probe(app, id)) {
      verdict = ProbeVerdict{false, kProbeStopped};
    } else {
      // Each decoded event is reported with a count of 1, whether or not it decides the verdict.
      emit_probe_update(app, "decoded", "Odebrano zdarzenie " + event->kind + ".", 1);
      if (mode == Mode::fixture) {
        if (is_fixture_chat(*event)) verdict = ProbeVerdict{true, kFixtureConfirmed};
      } else if (lab.exit_after_probe) {
        verdict = ProbeVerdict{true, kLiveConfirmed};
      }
    }
    return verdict.has_value();
  };
  auto loop = run_inbox_loop<std::string>(lab.executor, std::move(work), inbox, std::move(hooks));
  InboxExit<std::string> exit = co_await std::move(loop);
  // A verdict wins over however the loop ended. With no verdict and no end text from the work, the
  // probe fails as an internal error. Otherwise the road's own end text, such as the LIVE close
  // line, becomes the failure message.
  if (verdict) co_return std::move(*verdict);
  if (!exit.end) co_return ProbeVerdict{false, "Próba zakończyła się błędem wewnętrznym."};
  co_return ProbeVerdict{false, std::move(*exit.end)};
}

asio::awaitable<void> probe_task(desktop::App& app, std::uint64_t id, Mode mode, std::string nick,
                                 AbortToken abort) {
  // A task may start inside its spawn, and start_probe still holds the slot
  // then: step out first, so the check below waits for the slot's release.
  auto step_out = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(step_out);
  if (!is_current_probe(app, id)) co_return;
  Lab& lab = lab_of(app);
  emit_probe_update(app, "status", "Uruchomiono próbę " + std::string(mode_text(mode)) + ".", 0);
  // The fixture always has a deadline (22 s by default) and preset browser or standard runs have
  // one (55 s). Dashboard runs of those modes wait without limit.
  std::optional<std::chrono::milliseconds> deadline;
  if (mode == Mode::fixture) {
    deadline = lab.options.fixture_deadline;
  } else if (lab.exit_after_probe) {
    deadline = lab.options.preset_deadline;
  }
  ProbeVerdict verdict;
  auto loop = probe_loop(app, id, mode, std::move(nick), abort);
  if (deadline) {
    auto limited = with_timeout(std::move(loop), *deadline);
    auto ended = co_await std::move(limited);
    // An empty result from with_timeout means the deadline passed first, so the probe fails as
    // timed out.
    verdict = ended ? std::move(*ended) : ProbeVerdict{false, kProbeTimedOut};
  } else {
    verdict = co_await std::move(loop);
  }
  // finish_probe does nothing if the slot already holds another id or none, for example after
  // stop_probe.
  finish_probe(app, id, verdict.ok, verdict.message);
}

// Hands the window over from the blocking pool; a window that nobody waits
// for any more (the probe was stopped meanwhile) is destroyed.
asio::awaitable<std::expected<Window, std::string>> open_probe_window_async(desktop::App& app, std::uint64_t id,
                                                                            Mode mode, capture::CaptureTarget target,
                                                                            live::CaptureSender frames) {
  using Result = std::expected<Window, std::string>;
  // A single slot carries the opener task's one result to the receive below.
  auto [tx, rx] = make_channel<Result>(1);
  (void)TaskHandle::spawn(lab_of(app).executor, [&app, id, mode, target, frames = std::move(frames),
                                                  tx = std::move(tx)](AbortToken) mutable -> asio::awaitable<void> {
    auto open = on_blocking_pool([&app, id, mode, target, frames = std::move(frames)]() mutable {
      return open_probe_window(app, id, mode, std::move(target), std::move(frames));
    });
    Result window = co_await std::move(open);
    // The task is done once the result was delivered or the opening failed. Otherwise nobody takes
    // the window, so it is destroyed on the pool and the folder's browser is closed.
    if (tx.try_send(std::move(window)) == TrySend::sent || !window) co_return;
    auto discard = on_blocking_pool([w = *window]() mutable { (void)w.destroy(); });
    co_await std::move(discard);
    close_probe_browser(app, mode);
  });
  auto received = rx.receive();
  auto window = co_await std::move(received);
  // A receive without a result becomes this error; a failed opening passes on its own text inside
  // the result.
  if (!window) co_return std::unexpected(std::string("Okno próby nie powstało."));
  co_return std::move(*window);
}

}  // namespace

std::string probe_label(std::uint64_t id) { return "probe-" + std::to_string(id); }

void on_probe_frame(desktop::App& app, live::CaptureSender& frames, std::uint64_t id,
                    capture::CaptureEvent event) {
  // Capture events are dropped once the probe is no longer current. A frame that finds the channel
  // full is lost and only reported. Socket closes and failures reach the pump as a closed capture
  // marked false, sent by a separate task instead of try_send.
  if (!is_current_probe(app, id)) return;
  const auto ex = lab_of(app).executor;
  if (auto* frame = std::get_if<capture::CaptureFrame>(&event)) {
    live::CaptureMessage message = live::CapturedFrame{std::move(frame->base64)};
    if (frames.try_send(std::move(message)) == TrySend::full) emit_probe_update(app, "status", kFrameQueueFull, 0);
  } else if (std::holds_alternative<capture::SocketsClosed>(event)) {
    live::forward_one_task(ex, frames, live::CaptureClosed{false});
  } else if (auto* log = std::get_if<capture::CaptureLog>(&event)) {
    emit_probe_update(app, "status", log->text, 0);
  } else if (auto* failure = std::get_if<capture::CaptureFailure>(&event)) {
    emit_probe_update(app, "status", failure->text, 0);
    live::forward_one_task(ex, frames, live::CaptureClosed{false});
  }
}

std::string live_close_text(const live::LiveClose& close) {
  // For example, reason "ended" with code 3 gives "LIVE: ended (3)."; without a reason, the code
  // alone is named.
  if (close.reason) return "LIVE: " + *close.reason + " (" + std::to_string(close.code) + ").";
  return "Zamknięto połączenie LIVE (" + std::to_string(close.code) + ").";
}

void emit_probe_update(desktop::App& app, const std::string& kind, const std::string& message, std::uint64_t count) {
  // Only preset runs print, as "kind message" lines on stdout; the dashboard gets the event
  // whenever its window exists.
  if (lab_of(app).exit_after_probe) print_update_line(kind + " " + message + "\n");
  OrderedJson update = OrderedJson::object();
  update["kind"] = kind;
  update["message"] = message;
  update["count"] = count;
  if (auto dashboard = app.window(kDashboardLabel)) dashboard->post_emit("probe-update", update);
}

bool is_current_probe(desktop::App& app, std::uint64_t id) {
  auto running = lab_of(app).running.lock();
  return running->has_value() && (*running)->id == id;
}

std::expected<void, std::string> start_probe(desktop::App& app, Mode mode, const std::string& typed) {
  std::string nick;
  // The fixture ignores the typed nick. Other modes normalize it before taking the lock, so a bad
  // nick fails without touching the slot.
  if (mode != Mode::fixture) {
    auto normalized = normalize_tiktok_nick(typed);
    if (!normalized) return std::unexpected(normalized.error());
    nick = std::move(*normalized);
  }
  Lab& lab = lab_of(app);
  auto running = lab.running.lock();
  if (running->has_value()) return std::unexpected(std::string(kProbeBusy));
  // The id is drawn only after the busy check, so refused starts use none; ids count up from 1.
  const std::uint64_t id = lab.next_id.fetch_add(1);
  // Spawned under the lock: the task's first look at the slot finds itself.
  auto task = TaskHandle::spawn(lab.executor, [&app, id, mode, nick](AbortToken abort) -> asio::awaitable<void> {
    return probe_task(app, id, mode, nick, abort);
  });
  *running = RunningProbe{std::move(task), id, mode};
  return {};
}

void finish_probe(desktop::App& app, std::uint64_t id, bool ok, const std::string& message) {
  Lab& lab = lab_of(app);
  std::optional<RunningProbe> probe;
  {
    auto running = lab.running.lock();
    // Only the first finish for an id acts, because it empties the slot. Later calls for the same
    // id, such as the probe's own end after a stop, return here.
    if (!running->has_value() || (*running)->id != id) return;
    probe = std::move(*running);
    running->reset();
  }
  // The task, its window and its browser are ended only after the slot is empty, so their
  // callbacks already see the probe as not current.
  probe->task.abort();
  if (auto window = app.window(probe_label(id))) (void)window->destroy();
  close_probe_browser(app, probe->mode);
  emit_probe_update(app, ok ? "done" : "failed", message, 0);
  // A preset run ends the process with 0 for a confirmed probe and 1 otherwise.
  if (lab.exit_after_probe) app.request_exit(ok ? 0 : 1);
}

std::expected<Window, std::string> open_probe_window(desktop::App& app, std::uint64_t id, Mode mode,
                                                     capture::CaptureTarget target, live::CaptureSender frames) {
  auto base = desktop::profile_base();
  if (!base) return std::unexpected(base.error());
  Lab& lab = lab_of(app);
  capture::CaptureWindowOptions o;
  o.label = probe_label(id);
  o.target = std::move(target);
  o.data_dir = probe_data_dir(*base, mode);
  // Only a browser probe started from the dashboard shows its window; fixture and preset runs stay
  // hidden.
  o.visible = mode == Mode::browser && !lab.exit_after_probe;
  o.endpoints = lab.options.endpoints;
  o.extra_browser_args = lab.options.capture_browser_args;
  o.on_capture = [&app, frames, id](capture::CaptureEvent event) mutable {
    on_probe_frame(app, frames, id, std::move(event));
  };
  o.on_event = [&app, frames](Window&, WindowEvent& event) { on_probe_window_event(app, frames, event); };
  auto window = capture::open_capture_window(app.webview(), std::move(o));
  if (!window) return std::unexpected(window.error());
  // Opening runs on the blocking pool and can take a while. If the probe was stopped meanwhile,
  // the new window is destroyed and its folder's browser closed.
  if (!is_current_probe(app, id)) {
    (void)window->destroy();
    app.webview().close_browser(probe_data_dir(*base, mode));
  }
  return window;
}

namespace {

// The standard road: the native push connection.
asio::awaitable<std::string> run_native_road(Lab& lab, std::string nick, std::string id_text,
                                             live::PacketSender packets) {
  auto client = live::build_live_http_client(lab.executor, lab.options.http);
  // A client that cannot be built ends the road at once, with its error message as the end text.
  if (!client) co_return client.error().message;
  live::NativeConnectionOptions options = lab.options.native;
  options.endpoints = lab.options.endpoints;
  auto connection = live::run_native_connection(std::move(*client), std::move(id_text), std::move(nick),
                                                std::move(packets), std::move(options));
  live::LiveClose close = co_await std::move(connection);
  co_return live_close_text(close) + network_hint(close.reason.value_or(""));
}

// The browser road: a capture window on the target and the capture pump.
asio::awaitable<std::string> run_capture_road(desktop::App& app, Mode mode, capture::CaptureTarget target,
                                              std::string id_text, std::uint64_t id, live::PacketSender packets) {
  Lab& lab = lab_of(app);
  auto [frames, frames_rx] = make_channel<live::CaptureMessage>(live::kCaptureChannelSlots);
  // The window's callbacks get the only senders: once the window is gone, so is the channel.
  auto open = open_probe_window_async(app, id, mode, std::move(target), std::move(frames));
  auto window = co_await std::move(open);
  // A window that did not open ends the road with its error text, and the pump never starts.
  if (!window) co_return window.error();
  auto pump = live::run_capture_pump(std::move(id_text), std::move(frames_rx), std::move(packets), lab.options.pump);
  live::LiveClose close = co_await std::move(pump);
  co_return live_close_text(close);
}

}  // namespace

asio::awaitable<std::string> run_lab_live(desktop::App& app, Mode mode, std::string nick, std::string id_text,
                                          std::uint64_t id, live::PacketSender packets) {
  Lab& lab = lab_of(app);
  if (mode == Mode::standard) {
    auto road = run_native_road(lab, std::move(nick), std::move(id_text), std::move(packets));
    co_return co_await std::move(road);
  }
  if (mode == Mode::browser) {
    auto road = run_capture_road(app, mode, capture::LiveTarget{std::move(nick)}, std::move(id_text), id,
                                 std::move(packets));
    co_return co_await std::move(road);
  }
  // The fixture serves until this ends or is dropped.
  auto started = lab::FixtureServer::start(lab.executor);
  if (!started) co_return started.error();
  std::unique_ptr<lab::FixtureServer> fixture = std::move(*started);
  // The capture window is pointed at the port the system chose for the fixture server on
  // 127.0.0.1.
  auto road = run_capture_road(app, mode, capture::FixtureTarget{fixture->port()}, std::move(id_text), id,
                               std::move(packets));
  co_return co_await std::move(road);
}

}  // namespace velmora::cli
