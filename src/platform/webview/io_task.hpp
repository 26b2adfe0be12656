// Sequences on the window layer's I/O thread, written as coroutines. A step
// that waits for the browser suspends; the browser's answer resumes it, on the
// same thread. Nothing here locks: every resumption happens on that thread.
//
// Every callback handed out by an awaited operation must be called once,
// sooner or later (the DevTools session fails what is pending when its
// browser ends); a suspended sequence that is never resumed would leak.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::platform::webview {

// Awaits an operation that reports once through a callback, called at once
// or later on the I/O thread.
template <class T>
class Completion {
 public:
  using Start = std::function<void(std::function<void(T)>)>;
  explicit Completion(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiting) {
    auto state = std::make_shared<State>();
    state_ = state;
    start_([state, waiting](T value) {
      state->value.emplace(std::move(value));
      if (state->suspended) waiting.resume();
    });
    if (state->value) return false;  // answered at once: no suspension
    state->suspended = true;
    return true;
  }
  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    std::optional<T> value;
    bool suspended = false;
  };
  Start start_;
  std::shared_ptr<State> state_;
};

// A coroutine that runs when start() is called and hands its result to the
// given function when it ends; its frame then frees itself.
template <class T>
class IoTask {
 public:
  struct promise_type {
    std::optional<T> result;
    std::function<void(T)> then;

    IoTask get_return_object() { return IoTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Finish {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
        auto then = std::move(self.promise().then);
        T value = std::move(*self.promise().result);
        self.destroy();
        if (then) then(std::move(value));
      }
      void await_resume() noexcept {}
    };
    Finish final_suspend() noexcept { return {}; }
    void return_value(T value) { result.emplace(std::move(value)); }
    void unhandled_exception() { std::terminate(); }
  };

  IoTask(IoTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  IoTask& operator=(IoTask&&) = delete;
  ~IoTask() {
    if (handle_) handle_.destroy();  // never started
  }

  void start(std::function<void(T)> then) && {
    auto handle = std::exchange(handle_, {});
    handle.promise().then = std::move(then);
    handle.resume();
  }

 private:
  explicit IoTask(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

}  // namespace velmora::platform::webview
