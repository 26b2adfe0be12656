// One browser's DevTools protocol over its pipe: numbered calls and their
// pending answers, browser-level events, and flat sessions (one per attached
// target; each message of a session carries its sessionId). I/O thread only.
// DevTools traffic is never logged: init scripts carry secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_fields.hpp"
#include "platform/webview/io_task.hpp"
#include "platform/webview/pipe_io.hpp"

namespace velmora::platform::webview {

inline constexpr const char* kBrowserEnded = "the browser process has ended";
// A call on a window's session that the window's end left unanswered: the
// browser drops what a closed page had not answered yet.
inline constexpr const char* kWindowClosed = "the window has closed";

class DevTools {
 public:
  using Reply = std::expected<Json, std::string>;
  using Done = std::function<void(Reply)>;
  using EventHandler = std::function<void(const std::string& method, const Json& params)>;
  // A session's event, with the whole message text as the browser sent it.
  using SessionEventHandler =
      std::function<void(const std::string& method, const Json& params, std::string_view message)>;
  // One method of a batch.
  struct Method {
    std::string name;
    Json params;
  };
  // What a flat session hears: its events, and once, its end (the target was
  // detached or destroyed, or the browser ended); the calls it still had
  // fail after that.
  struct SessionHandlers {
    SessionEventHandler on_event;
    std::function<void()> on_detached;
  };

  DevTools() = default;
  DevTools(const DevTools&) = delete;
  DevTools& operator=(const DevTools&) = delete;

  // The pipe the calls go out on.
  void connect(std::shared_ptr<PipeChannel> pipe) { pipe_ = std::move(pipe); }

  // Sends a method, on a session when `session` is set. `done` gets the
  // answer, or an error once the browser has ended or the session has; it
  // may be called before send returns.
  void send(std::string_view method, Json params, const std::string& session = {}, Done done = {});
  // co_await: the answer of one method.
  Completion<Reply> call(std::string method, Json params, std::string session = {});
  // co_await: methods sent together (the browser answers a session's calls in
  // order); the first error, named by its method.
  Completion<std::expected<void, std::string>> call_all(std::vector<Method> methods, std::string session = {});

  // Routes the session's events to `handlers` until it ends.
  void add_session(const std::string& session, const std::string& target, SessionHandlers handlers);
  // Stops routing without reporting the end.
  void remove_session(const std::string& session);
  // Events that belong to no session (attachments, target changes).
  void set_browser_event_handler(EventHandler handler) { on_browser_event_ = std::move(handler); }

  // One message from the browser.
  void receive(std::string_view text);
  // The browser has gone: every pending call fails, every session ends.
  void end();
  bool ended() const { return ended_; }

 private:
  struct Session {
    std::string target;
    SessionHandlers handlers;
  };
  struct Pending {
    std::string session;
    Done done;
  };
  void detach(const std::string& session);

  std::shared_ptr<PipeChannel> pipe_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::unordered_map<std::string, Session> sessions_;
  EventHandler on_browser_event_;
  bool ended_ = false;
};

}  // namespace velmora::platform::webview
