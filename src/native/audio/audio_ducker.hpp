// System audio ducking: lowers every other application's audio while the web
// client asks for it, and brings it back.
//
// Contract:
// - The ducker keeps only the bookkeeping (nesting depth, whether the system
//   is ducked, a lease, the two helper processes). The audio work is done by
//   a helper program spoken to in lines: "Duck" or "Restore" plus a line feed
//   in, one JSON value per line out, "ok": true on success.
// - Every change happens under `lock`. Commands and the shutdown wait for it;
//   the upkeep pass only tries it. An exchange with the Serve helper happens
//   with the lock held, so at most one command line is outstanding.
// - Any end of an exchange other than a completed read (failure, time-out,
//   cancellation) kills and forgets the Serve helper, so a late answer can
//   never be read as the answer to a later command.
// - After a successful duck a Watch process is started (at most one at a
//   time). It outlives the program and restores the audio when the program
//   ends without doing so; the program never stops it.
// - The helper's state file exists whenever other applications may still be
//   lowered; the program only tests whether it exists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/task.hpp"
#include "base/json.hpp"
#include "native/audio/helper_protocol.hpp"
#include "platform/process.hpp"

namespace velmora::audio {

// Names inside the resources and profile folders.
inline constexpr std::string_view kHelperScriptName = "audio-duck.ps1";
inline constexpr std::string_view kStateFileName = "audio-duck-state.json";
// Our own helper (PulseAudio on Linux, audio sessions on Windows), installed
// beside the executable.
#ifdef _WIN32
inline constexpr std::string_view kHelperProgramName = "velmora-audio-duck.exe";
#else
inline constexpr std::string_view kHelperProgramName = "velmora-audio-duck";
#endif

// Reply reasons of the ducker itself.
inline constexpr std::string_view kReasonUnsupported = "unsupported";
inline constexpr std::string_view kReasonWebviewNotReady = "webview-not-ready";
inline constexpr std::string_view kReasonUnavailable = "unavailable";
inline constexpr std::string_view kReasonInvalidAnswer = "invalid-answer";

// What every helper process is told about the run that started it.
struct HelperIdentity {
  std::filesystem::path script_path;
  std::filesystem::path state_path;
  platform::ProcessId owner_pid = 0;
  std::string owner_token;
};

// The helper's full command line as the installed product starts it:
// "powershell.exe", the five PowerShell switches, "-File" and the script,
// then "-Mode", "-StatePath", "-OwnerPid", "-OwnerToken" and "-WebviewPid"
// with their values. The Watch process appends "-OwnerStartTicks" and the
// ticks itself.
std::vector<std::string> duck_helper_command(const HelperIdentity& identity, HelperMode mode,
                                             std::uint32_t webview_pid);
// Index of the first argument after the script path.
inline constexpr std::size_t kHelperArgumentsStart = 7;

// The argument vector that runs `command` here: our helper program followed
// by the arguments that come after the script path.
std::vector<std::string> helper_launch_argv(const std::vector<std::string>& command,
                                            const std::filesystem::path& helper_program);

// The helper beside the running executable (the build puts it there too).
std::filesystem::path default_helper_program();

// Time-outs and the other fixed values; tests shorten them.
struct AudioDuckerOptions {
  // Covers writing one command line and reading its answer.
  std::chrono::milliseconds exchange_timeout{12000};
  std::uint64_t lease_ms = 90000;
  // A failed restore is retried by the upkeep pass after this long.
  std::uint64_t restore_retry_ms = 5000;
  // Read size of the answer reader, and the longest answer line accepted.
  std::size_t read_chunk = 8192;
  std::size_t max_answer_bytes = 1 << 20;
  // Empty: default_helper_program().
  std::filesystem::path helper_program;
  // Wall clock in ms since the Unix epoch; empty: now_ms().
  std::function<std::uint64_t()> clock;
};

struct DuckHelper;  // the running Serve helper (process and pipes)

struct AudioDuckState {
  AudioDuckState();
  ~AudioDuckState();
  AudioDuckState(AudioDuckState&&) noexcept;
  AudioDuckState& operator=(AudioDuckState&&) noexcept;

  std::unique_ptr<DuckHelper> helper;      // dropping it terminates the process
  std::optional<platform::ChildProcess> watcher;  // released without terminating
  std::uint64_t lease = 0;                 // ms since the Unix epoch
  std::uint32_t webview_pid = 0;           // 0 until the main window reports it
  std::uint32_t depth = 0;
  bool ducked = false;
};

struct AudioDucker {
  HelperIdentity identity;  // script and state paths, owner pid and token
  bool enabled = true;      // false in the renderer smoke mode
  AudioDuckerOptions options;

  AsyncMutex lock;
  AudioDuckState state;  // only touched with `lock` held

  std::uint64_t now_ms() const;
  const std::filesystem::path& helper_program() const { return options.helper_program; }
};

// Draws the owner token (16 random bytes). When ducking is enabled and a state
// file of an earlier run is there, the ducker starts with a restore owed and
// already due, so the first upkeep pass restores it.
std::expected<std::shared_ptr<AudioDucker>, std::error_code> new_audio_ducker(
    const std::filesystem::path& resources_dir, const std::filesystem::path& profile_dir, bool enabled,
    AudioDuckerOptions options = {});

// Stores the webview's browser process id; a new id stops the Serve helper so
// the next one carries it.
boost::asio::awaitable<void> set_webview_pid(AudioDucker& ducker, std::uint32_t pid);

// startAudioDucking (start = true) and stopAudioDucking (start = false).
boost::asio::awaitable<Json> request_audio_ducking(AudioDucker& ducker, bool start);

// One upkeep pass: tries the lock (busy: does nothing); restores when ducked
// and the lease has been reached.
boost::asio::awaitable<void> audio_upkeep(AudioDucker& ducker);

// Shutdown: waits for the lock, restores when ducked, stops the Serve helper.
// The Watch process is left running. Bound it from outside; aborted before it
// got the lock, it does nothing.
boost::asio::awaitable<void> shutdown_audio(AudioDucker& ducker, AbortToken abort = {});

// The Serve helper's process id, if one runs (for diagnostics and tests).
// Takes no lock: read it only while nothing else uses the ducker.
std::optional<platform::ProcessId> serve_helper_pid(const AudioDucker& ducker);

}  // namespace velmora::audio
