#include "base/async/runtime.hpp"

#include <algorithm>

namespace velmora {

std::size_t Runtime::default_workers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Runtime::Runtime(std::size_t workers) : io_(static_cast<int>(workers)), guard_(io_.get_executor()) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace velmora
