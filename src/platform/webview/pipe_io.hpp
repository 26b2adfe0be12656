// The window layer's I/O thread: it runs tasks posted from other threads and
// moves messages between us and each browser's --remote-debugging-pipe pair.
// A message is a JSON text followed by a NUL byte; the browser reads its
// descriptor 3 and writes its descriptor 4. Nothing on this thread blocks:
// the pipes are the event loop's asynchronous streams (overlapped on Windows).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace velmora::platform::webview {

// One browser's pipe pair, watched by the I/O thread. Written and read on
// that thread only.
class PipeChannel : public std::enable_shared_from_this<PipeChannel> {
 public:
  using MessageHandler = std::function<void(std::string_view message)>;
  using ClosedHandler = std::function<void()>;

  ~PipeChannel();
  PipeChannel(const PipeChannel&) = delete;
  PipeChannel& operator=(const PipeChannel&) = delete;

  // Queues one message; the NUL is added here. What the pipe does not take at
  // once goes out when it can. Nothing is written once the channel closed, or
  // once the browser stopped reading (it ended: what it wrote before is still
  // read, up to its end).
  void write(std::string_view message);
  bool closed() const { return closed_; }

 private:
  friend class PipeIo;
  struct Ends;  // the two pipe ends as the I/O thread's streams
  PipeChannel(std::unique_ptr<Ends> ends, MessageHandler on_message, ClosedHandler on_closed);
  void start_reading();
  void start_writing();
  void deliver();
  // A transfer failed or the browser closed its end: reported from the loop,
  // never from inside write().
  void fail();
  void close();

  std::unique_ptr<Ends> ends_;
  MessageHandler on_message_;
  ClosedHandler on_closed_;
  std::string out_;      // queued
  std::string sending_;  // being written
  std::string in_;
  std::vector<char> buffer_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool closed_ = false;
};

// A value handed from the I/O thread to a thread that waits for it. The waiter
// gives up when its limit has passed; the I/O side may raise the limit while
// the wait is on (a browser that is still starting gets longer).
template <class T>
class Handoff {
 public:
  explicit Handoff(std::chrono::milliseconds limit) : start_(std::chrono::steady_clock::now()), limit_(limit) {}

  void raise_limit(std::chrono::milliseconds limit) {
    {
      std::lock_guard lk(mutex_);
      if (limit > limit_) limit_ = limit;
    }
    cv_.notify_all();
  }
  // Takes the value unless the waiter has given up; then it stays with the caller.
  bool deliver(T&& value) {
    {
      std::lock_guard lk(mutex_);
      if (abandoned_ || value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }
  // The value, or nothing once the limit passed first.
  std::optional<T> wait() {
    std::unique_lock lk(mutex_);
    while (!value_) {
      const auto deadline = start_ + limit_;
      if (std::chrono::steady_clock::now() >= deadline) {
        abandoned_ = true;
        return std::nullopt;
      }
      cv_.wait_until(lk, deadline);
    }
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds limit_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

inline constexpr const char* kLayerShutDown = "the window layer has shut down";
inline constexpr const char* kTooSlow = "the browser did not answer in time";

class PipeIo {
 public:
  using Task = std::function<void()>;

  PipeIo();
  ~PipeIo();
  PipeIo(const PipeIo&) = delete;
  PipeIo& operator=(const PipeIo&) = delete;

  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Any thread. A task posted once the thread has ended is dropped unrun.
  void post(Task task);

  // I/O thread: watches a browser's pipe pair. `on_message` gets every whole
  // message; `on_closed` runs once, when the browser closed its end, a
  // transfer failed, or the thread is ending.
  std::shared_ptr<PipeChannel> open(UniqueFd to_browser, UniqueFd from_browser, PipeChannel::MessageHandler on_message,
                                    PipeChannel::ClosedHandler on_closed);

  // From another thread: runs `start` on the I/O thread and waits for the
  // value it hands to its callback. A callback dropped uncalled (the thread
  // ended first) answers kLayerShutDown; a limit that passes answers kTooSlow.
  // `start` may raise the limit through the handoff it is given. A value that
  // comes after the waiter gave up goes to `unclaimed`, on the I/O thread.
  template <class T>
  using Answer = std::expected<T, std::string>;
  template <class T>
  using CallStart = std::function<void(const std::shared_ptr<Handoff<Answer<T>>>&, std::function<void(Answer<T>)>)>;
  template <class T>
  Answer<T> call(CallStart<T> start, std::chrono::milliseconds limit, std::function<void(Answer<T>)> unclaimed = {}) {
    if (on_thread()) return std::unexpected(std::string("window call made on the window-layer thread"));
    auto handoff = std::make_shared<Handoff<Answer<T>>>(limit);
    // Answers once; its last copy answers for a callback that was never called.
    struct Once {
      std::shared_ptr<Handoff<Answer<T>>> to;
      std::function<void(Answer<T>)> unclaimed;
      ~Once() {
        if (to) to->deliver(std::unexpected(std::string(kLayerShutDown)));
      }
    };
    auto once = std::make_shared<Once>();
    once->to = handoff;
    once->unclaimed = std::move(unclaimed);
    post([start = std::move(start), handoff, once]() mutable {
      start(handoff, [once](Answer<T> r) {
        auto to = std::exchange(once->to, nullptr);
        if (!to || to->deliver(std::move(r))) return;
        if (once->unclaimed) once->unclaimed(std::move(r));
      });
    });
    once.reset();
    auto r = handoff->wait();
    if (!r) return std::unexpected(std::string(kTooSlow));
    return std::move(*r);
  }

  // Any thread but this one: runs what is queued, closes every channel
  // (reporting each as closed) and ends the thread. Later calls do nothing.
  void stop();

 private:
  struct Loop;  // the thread's event queue and what it waits on
  void drain();
  void close_all();

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;
  bool stopping_ = false;  // under tasks_mutex_
  bool ended_ = false;     // under tasks_mutex_
  std::vector<std::shared_ptr<PipeChannel>> channels_;  // I/O thread
};

}  // namespace velmora::platform::webview
