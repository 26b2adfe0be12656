#include "platform/webview_linux/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace velmora::platform::webview {

PipeChannel::PipeChannel(UniqueFd to_browser, UniqueFd from_browser, MessageHandler on_message, ClosedHandler on_closed)
    : to_browser_(std::move(to_browser)),
      from_browser_(std::move(from_browser)),
      on_message_(std::move(on_message)),
      on_closed_(std::move(on_closed)) {
  ::fcntl(to_browser_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(from_browser_.get(), F_SETFL, O_NONBLOCK);
}

void PipeChannel::write(std::string_view message) {
  if (closed_ || broken_) return;
  out_.append(message);
  out_.push_back('\0');
  flush();
}

void PipeChannel::flush() {
  while (!out_.empty() && !broken_) {
    const ssize_t n = ::write(to_browser_.get(), out_.data(), out_.size());
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full pipe waits for the next turn; anything else means the browser
      // is gone. That is reported from the loop, never from inside a write.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
      return;
    }
  }
}

void PipeChannel::read_available() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from_browser_.get(), buf, sizeof buf);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    broken_ = true;  // end of file or a read error
    break;
  }
  std::size_t start = 0;
  for (;;) {
    const auto nul = in_.find('\0', start);
    if (nul == std::string::npos) break;
    // Channels are closed only by the loop, so the text stays put meanwhile.
    const std::string_view message = std::string_view(in_).substr(start, nul - start);
    start = nul + 1;
    if (on_message_) on_message_(message);
  }
  in_.erase(0, start);
}

void PipeChannel::close() {
  if (closed_) return;
  closed_ = true;
  out_.clear();
  in_.clear();
  auto report = std::exchange(on_closed_, nullptr);
  on_message_ = nullptr;
  if (report) report();
}

PipeIo::PipeIo() {
  // A browser that dies leaves a broken pipe: that is an error to read, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    run();
  });
  ready.wait();
}

PipeIo::~PipeIo() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void PipeIo::post(Task task) {
  {
    std::lock_guard lk(tasks_mutex_);
    if (ended_) {
      // Dropped outside the lock: what it holds may answer a waiter.
      auto dropped = std::move(task);
      (void)dropped;
      return;
    }
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::shared_ptr<PipeChannel> PipeIo::open(UniqueFd to_browser, UniqueFd from_browser,
                                          PipeChannel::MessageHandler on_message,
                                          PipeChannel::ClosedHandler on_closed) {
  std::shared_ptr<PipeChannel> channel(
      new PipeChannel(std::move(to_browser), std::move(from_browser), std::move(on_message), std::move(on_closed)));
  channels_.push_back(channel);
  return channel;
}

void PipeIo::stop() {
  if (on_thread()) return;  // it cannot wait for itself
  {
    std::lock_guard lk(tasks_mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void PipeIo::close_all() {
  // Closing reports to the channel's owner, which may open or post more.
  while (!channels_.empty()) {
    auto all = std::move(channels_);
    channels_.clear();
    for (auto& c : all) c->close();
  }
}

void PipeIo::run() {
  for (;;) {
    std::vector<Task> batch;
    bool stopping;
    {
      std::lock_guard lk(tasks_mutex_);
      batch.swap(tasks_);
      stopping = stopping_;
    }
    for (auto& t : batch) t();
    batch.clear();
    if (stopping) {
      close_all();
      std::lock_guard lk(tasks_mutex_);
      if (tasks_.empty()) {
        ended_ = true;
        break;
      }
      continue;
    }

    // Channels that failed since the last turn are reported closed now.
    for (std::size_t i = 0; i < channels_.size();) {
      auto c = channels_[i];
      if (c->broken_ || c->closed_) {
        channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
        c->close();
      } else {
        ++i;
      }
    }

    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<PipeChannel>> owners;
    fds.push_back({wake_fd_, POLLIN, 0});
    for (auto& c : channels_) {
      fds.push_back({c->from_browser_.get(), POLLIN, 0});
      owners.push_back(c);
      if (!c->out_.empty()) {
        fds.push_back({c->to_browser_.get(), POLLOUT, 0});
        owners.push_back(c);
      }
    }
    {
      std::lock_guard lk(tasks_mutex_);
      if (!tasks_.empty() || stopping_) continue;
    }
    bool pending_failure = false;
    for (auto& c : channels_) pending_failure = pending_failure || c->broken_;
    if (pending_failure) continue;
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      std::lock_guard lk(tasks_mutex_);
      stopping_ = true;  // cannot watch the pipes any more: end as if stopped
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      auto& c = owners[i - 1];
      if (c->closed_ || c->broken_ || fds[i].revents == 0) continue;
      if (fds[i].fd == c->to_browser_.get()) {
        c->flush();
      } else {
        c->read_available();
      }
    }
  }
}

}  // namespace velmora::platform::webview
