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

namespace {

// A pipe whose one end goes to the runtime (`ours_writes`: the write end)
// and whose other end is left for a child.
template <class Result>
std::expected<Result, std::error_code> runtime_pipe(const boost::asio::any_io_executor& ex, bool ours_writes) {
  auto ends = detail::make_runtime_pipe_ends(ours_writes);
  if (!ends) return std::unexpected(ends.error());
  Result out{decltype(Result::ours)(ex), std::move(ends->child_end)};
  boost::system::error_code ec;
  out.ours.assign(ends->ours, ec);
  if (ec) {
    detail::close_runtime_end(ends->ours);
    return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
  return out;
}

}  // namespace

std::expected<PipeToChild, std::error_code> make_pipe_to_child(const boost::asio::any_io_executor& ex) {
  return runtime_pipe<PipeToChild>(ex, true);
}

std::expected<PipeFromChild, std::error_code> make_pipe_from_child(const boost::asio::any_io_executor& ex) {
  return runtime_pipe<PipeFromChild>(ex, false);
}

std::expected<void, std::error_code> spawn_detached(const SpawnOptions& options) {
  auto child = spawn_process(options);
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

}  // namespace velmora::platform
