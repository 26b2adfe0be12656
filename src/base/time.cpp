/*
 * Converts wall-clock instants to epoch milliseconds and supplies the one process-wide real clock
 * behind SteadyClock::system().
 */
#include "base/time.hpp"

namespace velmora {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A time before the epoch gives 0, not a negative count cast to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

namespace {
class SystemSteadyClock final : public SteadyClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const SteadyClock& SteadyClock::system() {
  static const SystemSteadyClock clock;
  return clock;
}

}  // namespace velmora
