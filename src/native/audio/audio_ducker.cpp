#include "native/audio/audio_ducker.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/task.hpp"
#include "platform/random.hpp"
#include "base/time.hpp"
#include "platform/folders.hpp"

namespace velmora::audio {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct DuckHelper {
  DuckHelper(platform::ChildProcess p, asio::writable_pipe in, asio::readable_pipe out)
      : process(std::move(p)), input(std::move(in)), output(std::move(out)) {}
  // The process goes first, so it never sees its pipes close while alive;
  // the ChildProcess then reaps it in the background.
  ~DuckHelper() { process.kill(); }

  platform::ChildProcess process;
  asio::writable_pipe input;  // our end of its standard input
  asio::readable_pipe output;  // our end of its standard output
  std::string pending;                    // bytes read past the last answer
};

AudioDuckState::AudioDuckState() = default;
AudioDuckState::~AudioDuckState() = default;
AudioDuckState::AudioDuckState(AudioDuckState&&) noexcept = default;
AudioDuckState& AudioDuckState::operator=(AudioDuckState&&) noexcept = default;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string mode_text(HelperMode mode) { return std::string(mode == HelperMode::serve ? kModeServe : kModeWatch); }

bool answer_ok(const Json& answer) {
  auto it = answer.find("ok");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

Json failure(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }

Json depth_reply(std::uint32_t depth) { return Json{{"depth", depth}, {"ok", true}}; }

bool only_digits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Piped standard input and output, standard error discarded; nothing when
// any step fails (a half-started process is killed by the DuckHelper).
std::unique_ptr<DuckHelper> spawn_duck_helper(const AudioDucker& ducker, const std::vector<std::string>& command,
                                              const asio::any_io_executor& ex) {
  auto to_child = platform::make_pipe_to_child(ex);
  if (!to_child) return nullptr;
  auto from_child = platform::make_pipe_from_child(ex);
  if (!from_child) return nullptr;
  platform::SpawnOptions spawn;
  spawn.argv = helper_launch_argv(command, ducker.helper_program());
  spawn.descriptors = {{0, to_child->child_end.get()}, {1, from_child->child_end.get()}};
  spawn.null_stdio = true;
  // A terminal's Ctrl+C (or its hang-up) reaches only us: the orderly end it
  // starts still restores the system audio through this helper.
  spawn.new_process_group = true;
  auto child = platform::spawn_process(spawn);
  to_child->child_end.reset();
  from_child->child_end.reset();
  if (!child) return nullptr;
  try {
    return std::make_unique<DuckHelper>(std::move(*child), std::move(to_child->ours), std::move(from_child->ours));
  } catch (...) {
    return nullptr;
  }
}

// One command line out, one answer line in. Nothing on a write or read
// failure, an end of output before any byte, an over-long line, or a line
// that is not one JSON value.
asio::awaitable<std::optional<Json>> duck_helper_exchange(DuckHelper& helper, std::string line,
                                                          std::size_t read_chunk, std::size_t max_answer) {
  auto write = asio::async_write(helper.input, asio::buffer(line), kAsTuple);
  auto [write_error, written] = co_await std::move(write);
  (void)written;
  if (write_error) co_return std::nullopt;

  std::string chunk(std::max<std::size_t>(read_chunk, 1), '\0');
  std::string answer;
  for (;;) {
    if (auto nl = helper.pending.find('\n'); nl != std::string::npos) {
      answer = helper.pending.substr(0, nl);
      helper.pending.erase(0, nl + 1);
      break;
    }
    if (helper.pending.size() > max_answer) co_return std::nullopt;
    auto read = helper.output.async_read_some(asio::buffer(chunk), kAsTuple);
    auto [read_error, n] = co_await std::move(read);
    if (read_error == asio::error::eof && !helper.pending.empty()) {
      answer = std::exchange(helper.pending, {});  // a last line without a line feed
      break;
    }
    if (read_error) co_return std::nullopt;
    helper.pending.append(chunk.data(), n);
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  auto parsed = parse_json_strict(answer);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// Forgets the Serve helper unless the exchange completed, whichever way the
// caller leaves (failure, time-out, or a cancelled shutdown).
class DropHelperUnlessKept {
 public:
  explicit DropHelperUnlessKept(AudioDuckState& state) : state_(state) {}
  ~DropHelperUnlessKept() {
    if (!keep_) state_.helper.reset();
  }
  DropHelperUnlessKept(const DropHelperUnlessKept&) = delete;
  DropHelperUnlessKept& operator=(const DropHelperUnlessKept&) = delete;
  void keep() { keep_ = true; }

 private:
  AudioDuckState& state_;
  bool keep_ = false;
};

// Lock held. The helper's answer unchanged, or {"ok":false,"reason":"unavailable"}.
asio::awaitable<Json> call_duck_helper(AudioDucker& ducker, std::string line) {
  AudioDuckState& state = ducker.state;
  if (!state.helper) {
    const auto ex = co_await asio::this_coro::executor;
    state.helper = spawn_duck_helper(ducker, duck_helper_command(ducker.identity, HelperMode::serve, state.webview_pid), ex);
  }
  if (!state.helper) co_return failure(kReasonUnavailable);
  DropHelperUnlessKept dropper(state);
  auto exchange = duck_helper_exchange(*state.helper, std::move(line), ducker.options.read_chunk,
                                       ducker.options.max_answer_bytes);
  auto bounded = with_timeout(std::move(exchange), ducker.options.exchange_timeout);
  auto answered = co_await std::move(bounded);
  if (!answered || !*answered) co_return failure(kReasonUnavailable);
  dropper.keep();
  co_return std::move(**answered);
}

// Lock held.
asio::awaitable<Json> restore_system_audio(AudioDucker& ducker) {
  AudioDuckState& state = ducker.state;
  state.depth = 0;
  if (!state.ducked) co_return depth_reply(0);
  auto call = call_duck_helper(ducker, std::string(kCommandRestore) + "\n");
  Json answer = co_await std::move(call);
  state.ducked = !answer_ok(answer);
  state.lease = ducker.now_ms() + ducker.options.restore_retry_ms;
  if (answer.is_null()) co_return Json{{"depth", 0}};
  if (!answer.is_object()) {
    // Nothing to add "depth" to: report it as a failed restore.
    Json reply = failure(kReasonInvalidAnswer);
    reply["depth"] = 0;
    co_return reply;
  }
  answer["depth"] = 0;
  co_return answer;
}

// After a successful Duck: at most one Watch process at a time.
void apply_watch_rule(AudioDucker& ducker, const Json& answer) {
  AudioDuckState& state = ducker.state;
  if (state.watcher && !state.watcher->try_wait()) return;  // still running, or unknown
  auto it = answer.find("ownerStartTicks");
  if (it == answer.end() || !it->is_string()) return;
  const std::string& ticks = it->get_ref<const std::string&>();
  if (!only_digits(ticks)) return;

  std::vector<std::string> command = duck_helper_command(ducker.identity, HelperMode::watch, state.webview_pid);
  command.emplace_back(kSwitchOwnerStartTicks);
  command.push_back(ticks);
  platform::SpawnOptions spawn;
  spawn.argv = helper_launch_argv(command, ducker.helper_program());
  spawn.null_stdio = true;
  // It outlives us: no terminal signal of ours, none of our descriptors.
  spawn.new_session = true;
  auto child = platform::spawn_process(spawn);
  if (state.watcher) state.watcher->detach();
  state.watcher.reset();
  if (child) state.watcher = std::move(*child);
}

asio::awaitable<Json> start_ducking(AudioDucker& ducker) {
  AudioDuckState& state = ducker.state;
  if (state.webview_pid == 0) co_return failure(kReasonWebviewNotReady);
  if (state.ducked && state.depth == 0) {
    auto restore = restore_system_audio(ducker);
    Json restored = co_await std::move(restore);
    if (!answer_ok(restored)) co_return restored;
  }
  if (!state.ducked) {
    auto call = call_duck_helper(ducker, std::string(kCommandDuck) + "\n");
    Json answer = co_await std::move(call);
    if (!answer_ok(answer)) {
      std::error_code ec;
      if (fs::exists(ducker.identity.state_path, ec) && !ec) {
        // Something may have been lowered: the next upkeep pass restores.
        state.ducked = true;
        state.lease = ducker.now_ms();
      }
      co_return answer;
    }
    state.ducked = true;
    apply_watch_rule(ducker, answer);
  }
  if (state.depth < std::numeric_limits<std::uint32_t>::max()) ++state.depth;
  state.lease = ducker.now_ms() + ducker.options.lease_ms;
  co_return depth_reply(state.depth);
}

asio::awaitable<Json> stop_ducking(AudioDucker& ducker) {
  AudioDuckState& state = ducker.state;
  if (state.depth > 0) --state.depth;
  if (state.depth == 0 && state.ducked) {
    auto restore = restore_system_audio(ducker);
    co_return co_await std::move(restore);
  }
  co_return depth_reply(state.depth);
}

}  // namespace

std::vector<std::string> duck_helper_command(const HelperIdentity& identity, HelperMode mode,
                                             std::uint32_t webview_pid) {
  return {"powershell.exe",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-File",
          path_to_utf8(identity.script_path),
          std::string(kSwitchMode),
          mode_text(mode),
          std::string(kSwitchStatePath),
          path_to_utf8(identity.state_path),
          std::string(kSwitchOwnerPid),
          std::to_string(identity.owner_pid),
          std::string(kSwitchOwnerToken),
          identity.owner_token,
          std::string(kSwitchWebviewPid),
          std::to_string(webview_pid)};
}

std::vector<std::string> helper_launch_argv(const std::vector<std::string>& command, const fs::path& helper_program) {
  std::vector<std::string> argv{path_to_utf8(helper_program)};
  if (command.size() > kHelperArgumentsStart) {
    argv.insert(argv.end(), command.begin() + kHelperArgumentsStart, command.end());
  }
  return argv;
}

fs::path default_helper_program() {
  auto exe = platform::executable_path();
  if (!exe) return fs::path(kHelperProgramName);
  return exe->parent_path() / kHelperProgramName;
}

std::uint64_t AudioDucker::now_ms() const { return options.clock ? options.clock() : velmora::now_ms(); }

std::expected<std::shared_ptr<AudioDucker>, std::error_code> new_audio_ducker(const fs::path& resources_dir,
                                                                              const fs::path& profile_dir, bool enabled,
                                                                              AudioDuckerOptions options) {
  auto token = velmora::random_hex(16);
  if (!token) return std::unexpected(token.error());
  auto ducker = std::make_shared<AudioDucker>();
  ducker->identity.script_path = resources_dir / kHelperScriptName;
  ducker->identity.state_path = profile_dir / kStateFileName;
  ducker->identity.owner_pid = platform::current_process_id();
  ducker->identity.owner_token = std::move(*token);
  ducker->enabled = enabled;
  if (options.helper_program.empty()) options.helper_program = default_helper_program();
  ducker->options = std::move(options);
  // A helper that dies must not take the program with it on the next write.
  platform::ignore_sigpipe();
  if (enabled) {
    // An earlier run left other applications lowered (its Watch process
    // never ran): restore at the first upkeep pass.
    std::error_code ec;
    if (fs::exists(ducker->identity.state_path, ec) && !ec) {
      ducker->state.ducked = true;
      ducker->state.lease = ducker->now_ms();
    }
  }
  return ducker;
}

asio::awaitable<void> set_webview_pid(AudioDucker& ducker, std::uint32_t pid) {
  auto wait = ducker.lock.lock();
  auto guard = co_await std::move(wait);
  if (ducker.state.webview_pid == pid) co_return;
  ducker.state.helper.reset();
  ducker.state.webview_pid = pid;
}

asio::awaitable<Json> request_audio_ducking(AudioDucker& ducker, bool start) {
  if (!ducker.enabled) co_return failure(kReasonUnsupported);
  auto wait = ducker.lock.lock();
  auto guard = co_await std::move(wait);
  if (start) {
    auto work = start_ducking(ducker);
    co_return co_await std::move(work);
  }
  auto work = stop_ducking(ducker);
  co_return co_await std::move(work);
}

asio::awaitable<void> audio_upkeep(AudioDucker& ducker) {
  auto guard = ducker.lock.try_lock();
  if (!guard) co_return;  // a command is talking to the helper: next pass
  if (!ducker.state.ducked || ducker.now_ms() < ducker.state.lease) co_return;
  auto restore = restore_system_audio(ducker);
  auto discarded = co_await std::move(restore);
  (void)discarded;
}

asio::awaitable<void> shutdown_audio(AudioDucker& ducker, AbortToken abort) {
  auto wait = ducker.lock.lock();
  auto guard = co_await std::move(wait);
  if (abort.aborted()) co_return;
  auto restore = restore_system_audio(ducker);
  auto discarded = co_await std::move(restore);
  (void)discarded;
  ducker.state.helper.reset();
}

std::optional<platform::ProcessId> serve_helper_pid(const AudioDucker& ducker) {
  if (!ducker.state.helper) return std::nullopt;
  return ducker.state.helper->process.pid();
}

}  // namespace velmora::audio
