#include "platform/process.hpp"

#include <utility>

namespace velmora::platform {

// What a running child needs when its owner lets go is the platform's own
// (release()); moving and dropping are the same everywhere.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    handle_ = std::exchange(o.handle_, nullptr);
    group_ = std::exchange(o.group_, nullptr);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::expected<void, std::error_code> spawn_detached(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

}  // namespace velmora::platform
