// Wall-clock stamps and a steady clock that tests can replace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora {

// Milliseconds since the Unix epoch; 0 for a clock set before 1970.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Monotonic time for durations and deadlines. Code that measures time takes a
// `const SteadyClock&` so tests can drive it by hand.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SteadyClock() = default;
  virtual time_point now() const = 0;

  // The real monotonic clock.
  static const SteadyClock& system();
};

// A clock that only moves when told to.
class ManualClock final : public SteadyClock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(time_point::duration(now_.load())); }
  void advance(std::chrono::steady_clock::duration d) { now_ += d.count(); }
  void set(time_point t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<time_point::rep> now_;
};

}  // namespace velmora
