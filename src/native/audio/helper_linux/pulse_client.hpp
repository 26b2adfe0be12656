// A small blocking client of the PulseAudio protocol (PipeWire's PulseAudio
// server speaks it too): the playback streams and their volumes. Every call
// has a deadline; a lost connection is made again on the next connect().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_io_event;

namespace velmora::audio {

struct SinkInput {
  std::uint32_t index = 0;
  std::optional<std::int64_t> pid;     // "application.process.id", when given
  std::vector<std::uint32_t> volume;   // per channel
  bool volume_writable = false;
};

// Per-channel volume scaled by a linear amplitude factor.
std::vector<std::uint32_t> scaled_volume(const std::vector<std::uint32_t>& volume, double linear_factor);

class PulseClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds operation_timeout{3000};
  };

  PulseClient() : PulseClient(Options{}) {}
  explicit PulseClient(Options options);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  // Ready to talk to the server (the server named by PULSE_SERVER, else the
  // user's), connecting first when needed.
  bool connect();

  // Every playback stream; nothing when the server could not be asked.
  std::optional<std::vector<SinkInput>> sink_inputs();

  // Sets each stream's volume, all at once; for each, whether the server
  // accepted it. Nothing when the connection failed or the deadline passed.
  using VolumeChange = std::pair<std::uint32_t, std::vector<std::uint32_t>>;
  std::optional<std::vector<bool>> set_volumes(const std::vector<VolumeChange>& changes);

  // Calls `on_ready` from run_until() whenever `fd` is readable or closed.
  void watch_descriptor(int fd, std::function<void()> on_ready);
  // Runs the event loop until `done()` holds.
  void run_until(const std::function<bool()>& done);

 private:
  // Runs the event loop until `done()` or `deadline`; false at the deadline.
  bool iterate_until(const std::function<bool()>& done,
                     std::optional<std::chrono::steady_clock::time_point> deadline);
  bool context_failed() const;
  void drop_context();

  Options options_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_io_event* watch_ = nullptr;
  std::function<void()> on_ready_;
};

}  // namespace velmora::audio
