// What the helper does: Duck, Restore, the Serve loop and the Watch process.
//
// - Duck lowers every playback stream except those of the owner process and
//   of the webview's process tree (so the web client's own sounds stay
//   audible). The state file (owner token, pid and start ticks, each
//   stream's original volume) is written durably before anything is lowered.
//   A state file left from earlier is merged: its originals are kept.
// - Restore puts every recorded stream back, whoever recorded it, then
//   deletes the file.
// - Watch waits for the owner to end (its id and start ticks, so a reused id
//   is not mistaken for it) and then restores, but only a file that still
//   carries its own owner token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/json.hpp"
#include "native/audio/helper_linux/duck_state.hpp"
#include "native/audio/helper_linux/helper_args.hpp"
#include "native/audio/helper_linux/proc_info.hpp"
#include "native/audio/helper_linux/pulse_client.hpp"

namespace velmora::audio {

// Amplitude left to a ducked stream (about -14 dB).
inline constexpr double kDuckLinearFactor = 0.2;
// The longest command line Serve accepts.
inline constexpr std::size_t kMaxCommandLine = 1024;

// Whether a stream is left alone: it belongs to the owner itself or to the
// webview's process tree.
bool stream_exempt(const SinkInput& stream, pid_t owner_pid, std::uint32_t webview_pid, const ParentLookup& parent_of);

Json duck_streams(PulseClient& client, const HelperArgs& args);
Json restore_streams(PulseClient& client, const std::filesystem::path& state_path);

struct WatchOptions {
  int attempts = 30;  // restores tried once the owner has ended
  std::chrono::milliseconds retry_delay{1000};
};

// The modes; each returns the process exit code.
int run_serve(const HelperArgs& args);
int run_watch(const HelperArgs& args, WatchOptions options = {});

}  // namespace velmora::audio
