/*
 * Carries the DevTools protocol traffic for one browser. send numbers each outgoing message,
 * writes it as JSON to the pipe and, when it is given a callback, keeps that callback in pending_
 * under the message's id. receive matches an answer's id back to its callback, routes session
 * events to the handlers that add_session registered, and passes everything else to the browser
 * event handler. call and call_all wrap send as awaitable Completions. detach and end fail the
 * calls still pending, with kWindowClosed for one session or kBrowserEnded for all of them.
 */
#include "platform/webview/devtools.hpp"

namespace velmora::platform::webview {

void DevTools::send(std::string_view method, Json params, const std::string& session, Done done) {
  // Once ended, or with no pipe or a closed one, the call fails through done before send returns
  // and uses no id.
  if (ended_ || !pipe_ || pipe_->closed()) {
    if (done) done(std::unexpected(std::string(kBrowserEnded)));
    return;
  }
  // Ids start at 1 and grow by one per message, including messages sent without a callback.
  const std::uint64_t id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Without a callback nothing is kept, so receive finds no entry for the answer and drops it. The
  // session is recorded so that detach can fail this call.
  if (done) pending_.emplace(id, Pending{session, std::move(done)});
  pipe_->write(dump_json(message));
}

// send runs only when the Completion is awaited; if the browser has already ended, the await
// resumes at once with kBrowserEnded.
Completion<DevTools::Reply> DevTools::call(std::string method, Json params, std::string session) {
  return Completion<Reply>([this, method = std::move(method), params = std::move(params),
                            session = std::move(session)](std::function<void(Reply)> done) mutable {
    send(method, std::move(params), session, std::move(done));
  });
}

Completion<std::expected<void, std::string>> DevTools::call_all(std::vector<Method> methods, std::string session) {
  using AllCalled = std::expected<void, std::string>;
  return Completion<AllCalled>([this, methods = std::move(methods),
                              session = std::move(session)](std::function<void(AllCalled)> done) mutable {
    // An empty batch succeeds at once without sending anything.
    if (methods.empty()) return done({});
    struct Progress {
      std::size_t left;
      std::optional<std::string> error;
      std::function<void(AllCalled)> done;
    };
    // Shared by the batch's callbacks: done runs once, on the last answer. For example, with three
    // methods where the second fails, left goes 3→2→1→0 and done then gets that method's "name:
    // message".
    auto progress = std::make_shared<Progress>(Progress{methods.size(), std::nullopt, std::move(done)});
    for (auto& m : methods) {
      send(m.name, std::move(m.params), session, [progress, name = m.name](Reply r) {
        // Only the first failure in arrival order is kept.
        if (!r && !progress->error) progress->error = name + ": " + r.error();
        if (--progress->left > 0) return;
        if (progress->error) return progress->done(std::unexpected(*progress->error));
        progress->done({});
      });
    }
  });
}

void DevTools::add_session(const std::string& session, const std::string& target, SessionHandlers handlers) {
  // Adding an existing session id replaces its target and handlers.
  sessions_[session] = Session{target, std::move(handlers)};
}

// Calls still pending on this session stay in pending_ and fail only when the browser ends.
void DevTools::remove_session(const std::string& session) { sessions_.erase(session); }

void DevTools::detach(const std::string& session) {
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  // Moved out before the erase so the handler can run after the entry is gone, and only once: a
  // second detach finds nothing.
  auto gone = std::move(it->second.handlers.on_detached);
  sessions_.erase(it);
  // The end first: a call failed here may resume whoever waits on the window.
  if (gone) gone();
  // Chromium never answers what a closed page had pending.
  std::vector<Done> unanswered;
  // Callbacks are collected first and run after the loop, so a callback that sends or detaches
  // cannot change pending_ while it is being walked.
  for (auto p = pending_.begin(); p != pending_.end();) {
    if (p->second.session != session) {
      ++p;
      continue;
    }
    unanswered.push_back(std::move(p->second.done));
    p = pending_.erase(p);
  }
  for (auto& done : unanswered) done(std::unexpected(std::string(kWindowClosed)));
}

void DevTools::receive(std::string_view text) {
  if (ended_) return;
  auto parsed = parse_json_bounded(text);
  // Text that fails the bounded parse, or that is not an object, is ignored.
  if (!parsed || !parsed->is_object()) return;
  const Json m = std::move(*parsed);
  // A message with an unsigned id is an answer. An id with no pending entry (sent without a
  // callback, or already failed) is dropped.
  if (auto id = m.find("id"); id != m.end() && id->is_number_unsigned()) {
    auto it = pending_.find(id->get<std::uint64_t>());
    if (it == pending_.end()) return;
    auto done = std::move(it->second.done);
    // Erased before done runs, so a done that sends again or ends the browser finds pending_
    // already updated.
    pending_.erase(it);
    if (auto e = m.find("error"); e != m.end()) {
      // An error fails the call with its message, or with an empty text when the message is
      // missing or is not text.
      done(std::unexpected(json_text_or_empty(e->value("message", Json()))));
    } else {
      done(m.value("result", Json::object()));
    }
    return;
  }
  const std::string method = json_text_or_empty(m.value("method", Json()));
  const Json params = m.value("params", Json::object());
  const std::string session = json_text_or_empty(m.value("sessionId", Json()));
  // A message with a sessionId goes to that session only and never reaches the browser-level
  // handler.
  if (!session.empty()) {
    // Events of sessions nobody routes (refused new windows) are dropped.
    if (auto it = sessions_.find(session); it != sessions_.end() && it->second.handlers.on_event) {
      auto handler = it->second.handlers.on_event;  // the handler may end its own session
      handler(method, params, text);
    }
    return;
  }
  // Ends the first session that matches the target or the session id. The loop breaks right after
  // detach because detach erases from sessions_.
  if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    const std::string target = json_text_or_empty(params.value("targetId", Json()));
    const std::string sid = json_text_or_empty(params.value("sessionId", Json()));
    for (const auto& [id, s] : sessions_) {
      if ((!target.empty() && s.target == target) || (!sid.empty() && id == sid)) {
        // Copied because detach erases the entry that id refers to.
        const std::string gone = id;
        detach(gone);
        break;
      }
    }
  }
  // The two target events above still reach this handler after their detach.
  if (on_browser_event_) on_browser_event_(method, params);
}

void DevTools::end() {
  if (ended_) return;
  ended_ = true;
  // ended_ is already set, so anything the callbacks below send fails at once. The clear leaves
  // the moved-from map empty.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, call] : pending) call.done(std::unexpected(std::string(kBrowserEnded)));
  // The first key is taken afresh on each round because detach erases it and its handlers may
  // change sessions_. Their pending calls have already failed, so only on_detached runs.
  while (!sessions_.empty()) {
    const std::string session = sessions_.begin()->first;
    detach(session);
  }
}

}  // namespace velmora::platform::webview
