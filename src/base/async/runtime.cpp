#include "base/async/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {

namespace {
// How long shutdown() goes on running what blocking jobs hand back.
constexpr auto kFinishBound = std::chrono::seconds(10);
}  // namespace

std::size_t Runtime::default_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), guard_(io_.get_executor()) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(false); }

asio::any_io_executor Runtime::single_thread_executor() {
  std::lock_guard lk(solo_mutex_);
  if (!solo_thread_.joinable() && !solo_.stopped()) {
    solo_guard_.emplace(solo_.get_executor());
    solo_thread_ = std::thread([this] { solo_.run(); });
  }
  return solo_.get_executor();
}

void Runtime::shutdown() { stop(true); }

void Runtime::stop(bool finish_handed_back) {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::thread solo;
  {
    std::lock_guard lk(solo_mutex_);
    solo_guard_.reset();
    solo_.stop();
    solo = std::move(solo_thread_);
  }
  if (solo.joinable()) solo.join();
  detail::wait_for_blocking_jobs();
  if (finish_handed_back) {
    // What those jobs handed back runs, so their coroutines end: one left
    // suspended is destroyed with the context instead, and on Windows the
    // context's end can then wait for good for work that destruction leaves
    // counted. A coroutine resumed here may start another job (a command that
    // only now took its lock and began its file work): that one is waited for
    // and run too, round after round until a round runs nothing. The rounds
    // end at a bound, for a chain fed by the network that would go on.
    const auto bound = std::chrono::steady_clock::now() + kFinishBound;
    for (;;) {
      io_.restart();
      const std::size_t ran = io_.poll();
      if (ran == 0 || std::chrono::steady_clock::now() >= bound) break;
      detail::wait_for_blocking_jobs();
    }
  }
}

namespace detail {
namespace {
std::mutex jobs_mutex;
std::condition_variable jobs_idle;
std::size_t jobs_in_flight = 0;
}  // namespace

void blocking_job_started() {
  std::lock_guard lk(jobs_mutex);
  ++jobs_in_flight;
}

void blocking_job_finished() {
  std::lock_guard lk(jobs_mutex);
  if (--jobs_in_flight == 0) jobs_idle.notify_all();
}

void wait_for_blocking_jobs() {
  std::unique_lock lk(jobs_mutex);
  jobs_idle.wait(lk, [] { return jobs_in_flight == 0; });
}
}  // namespace detail

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace velmora
