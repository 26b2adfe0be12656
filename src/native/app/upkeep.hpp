// The periodic maintenance pass over OBS and the system-audio ducker, and the
// shutdown of the services at exit.
//
// - A maintenance pass runs the OBS part and the audio part concurrently on
//   one task; each only tries its service's lock and skips the pass when a
//   command holds it. The pass ends when both parts have ended; it never
//   fails and reports nothing.
// - The shutdown runs the OBS, audio and relay parts concurrently, each
//   waiting for its own lock, under one time limit (7 s). At the limit the
//   parts still running are aborted where they stand (one still waiting for
//   its lock then does nothing) and the shutdown returns without waiting for
//   them; the services stay alive for as long as those parts need them.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace velmora::obs {
struct ObsControl;
}
namespace velmora::audio {
struct AudioDucker;
}
namespace velmora::relay {
struct RelayState;
}

namespace velmora::commands {

inline constexpr std::chrono::milliseconds kShutdownLimit{7000};

// The services the two passes touch; an absent one is skipped.
struct UpkeepServices {
  std::shared_ptr<obs::ObsControl> obs;
  std::shared_ptr<audio::AudioDucker> audio;
  std::shared_ptr<relay::RelayState> relay;
};

boost::asio::awaitable<void> maintenance_tick(UpkeepServices services);

boost::asio::awaitable<void> shutdown_services(UpkeepServices services,
                                               std::chrono::milliseconds limit = kShutdownLimit);

}  // namespace velmora::commands
