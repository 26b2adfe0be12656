// The Linux helper's audio system: PulseAudio's playback streams as the
// Mixer of duck_plan.hpp, and the two modes on it.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "native/audio/helper/duck_plan.hpp"
#include "native/audio/helper_linux/pulse_client.hpp"
#include "native/audio/helper_linux/stream_entry.hpp"

namespace velmora::audio {

// The Mixer for the generic plans: sink inputs are the items and StreamEntry is the state record.
// It holds only a reference to the client, so the client must outlive it.
class PulseMixer {
 public:
  using Item = SinkInput;
  using Entry = StreamEntry;
  using Change = PulseClient::VolumeChange;

  explicit PulseMixer(PulseClient& client) : client_(client) {}

  std::expected<std::vector<Item>, std::string> list();
  std::expected<std::vector<bool>, std::string> apply(const std::vector<Change>& changes);

  // Matching on both index and pid keeps a reused index that belongs to another process from being
  // taken for a recorded stream.
  static bool same(const Entry& entry, const Item& stream) {
    return entry.index == stream.index && entry.pid == stream.pid;
  }
  // A stream that is read-only or has no channels is neither recorded nor lowered.
  static bool adjustable(const Item& stream) { return stream.volume_writable && !stream.volume.empty(); }
  // Only the channel count is checked. Example: a recorded stereo original fits a stream that now
  // has 2 channels, but not one with 6.
  static bool restorable(const Entry& entry, const Item& stream) {
    return stream.volume.size() == entry.original.size();
  }
  // The ducked volume starts empty, and lower fills it from the original.
  static Entry record(const Item& stream) { return {stream.index, stream.pid, stream.volume, {}}; }
  static void lower(Entry& entry) { entry.ducked = scaled_volume(entry.original, kDuckLinearFactor); }
  static Change change(const Entry& entry, bool original) {
    return {entry.index, original ? entry.original : entry.ducked};
  }

 private:
  PulseClient& client_;
};

Json duck_streams(PulseClient& client, const HelperArgs& args);
Json restore_streams(PulseClient& client, const std::filesystem::path& state_path);

// The modes; each returns the process exit code.
int run_serve(const HelperArgs& args);
int run_watch(const HelperArgs& args, WatchOptions options = {});

}  // namespace velmora::audio
