// What the local server is given to serve: its identity (the Host it
// answers, the Origin and session token of its native routes), the web
// client folder, the app-event lines of its event stream, the command
// endpoint and the routes that other components answer. The server knows
// no command and no route by name; whoever builds the site decides them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/json.hpp"
#include "native/http_handoff/handoff.hpp"

namespace velmora::server {

// Body limit of a command that does not ask for another one.
inline constexpr std::size_t kCommandBodyLimit = 12'582'912;  // 12 MiB

// One complete event line (JSON plus "\n") shared by every listener.
using EventLine = std::string;

// How the command endpoint treats one command name; looked up before the
// body is read.
struct CommandTraits {
  std::size_t body_limit = kCommandBodyLimit;
  // A reply that is a JSON object with an "error" member goes out with 400.
  bool error_object_is_bad_request = false;
};

// One command name as the endpoint finds it, once per request.
struct FoundCommand {
  CommandTraits traits;
  // Runs the command on its arguments; no reply means "unknown-command"
  // (404). Empty: the name is unknown.
  std::function<boost::asio::awaitable<std::optional<Json>>(std::vector<Json> args)> run;
};

// The command endpoint: POST "/__nevri/rpc/<name>" behind the session gate,
// with a JSON array of arguments.
struct CommandEndpoint {
  // Empty: every command is unknown.
  std::function<FoundCommand(std::string_view name)> find;
};

// Held by one open event stream beside its receiver of event lines. When
// the stream ends the server releases the receiver first, then calls
// stream_ended(), then destroys the watch.
class EventStreamWatch {
 public:
  virtual ~EventStreamWatch() = default;
  virtual void stream_ended() noexcept = 0;
};

enum class PathMatch {
  exact,    // the path itself
  subtree,  // the path itself, or any path that continues it with "/"
};

// A route answered outside the server. Paths are compared byte for byte as
// they arrive (no decoding, no normalising), except as `forwards_target` says.
struct Route {
  std::string path;
  PathMatch match = PathMatch::exact;
  // Empty: every method. Any other method answers 405 "Method not allowed".
  std::vector<std::string> methods;
  // Empty: the route's component is not part of this build; 404 "Not found".
  RouteHandler handler;
  // The handler sends the target on to another server, which resolves dot
  // segments. The route then takes a request only while each reading of
  // its path there (`forwarded_path`) is still this route's; others answer
  // 404 "Not found" and go nowhere. The handler sees the target with dot
  // segments removed and without a fragment: what it sends is what was routed.
  bool forwards_target = false;
};

// A fixed page answered to GET at exactly its path (Cache-Control no-store).
struct FixedPage {
  std::string path;
  std::string content_type;
  std::string body;
};

struct Site {
  std::string host;           // every request's Host header must equal it
  std::string origin;         // the only Origin the native routes accept
  std::string session_token;  // the x-velmora-desktop header of the native routes
  std::filesystem::path web_root;
  // The lines of GET "/__nevri/events" (required); the stream ends when it closes.
  std::shared_ptr<Broadcast<EventLine>> events;
  // Empty: streams hold nothing else.
  std::function<std::unique_ptr<EventStreamWatch>()> watch_event_stream;
  CommandEndpoint commands;
  // Tried in order after the Host check and the native routes; the
  // static web client answers what none of them takes.
  std::vector<Route> routes;
  // Tried after the routes, before the static web client.
  std::vector<FixedPage> pages;
};

}  // namespace velmora::server
