// The one handler of every request: the Host check before anything, then
// the native routes behind the session gate, the site's routes, the
// site's fixed pages and, for everything else, the web client's files.
#include <algorithm>

#include "base/json.hpp"
#include "base/net/listener.hpp"
#include "base/text.hpp"
#include "native/server/detail/exchange.hpp"
#include "native/http_handoff/http_rules.hpp"

namespace velmora::server::detail {

namespace {

// Subtree example: with route path "/api", "/api" and "/api/x" match but "/apix" does not, because
// the rest after the prefix must begin with "/".
bool route_matches(const Route& route, std::string_view path) {
  if (route.match == PathMatch::exact) return path == route.path;
  return path == route.path || (path.starts_with(route.path) && path.substr(route.path.size()).starts_with("/"));
}

// Order decides: the first matching route in site.routes wins, even when a later one would match
// more closely; null when none matches.
const Route* first_route(const Site& site, std::string_view path) {
  for (const Route& route : site.routes) {
    if (route_matches(route, path)) return &route;
  }
  return nullptr;
}

// The target a forwarding route's handler sends, or nothing when the peer
// could read its path as one that is not this route's.
std::optional<std::string> forwarded_target(const Site& site, const Route& route, std::string_view target) {
  // The fragment is cut before the query is looked for, so a "?" inside a fragment never starts a
  // query.
  target = target.substr(0, target.find('#'));
  const auto q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  if (raw_path.empty()) return std::nullopt;
  ForwardedPath readings = forwarded_path(raw_path);
  // Both readings must land on this very route, not just on some route; if either one is taken by
  // an earlier route or by none, the request is refused.
  if (first_route(site, readings.sent) != &route || first_route(site, readings.lenient) != &route) return std::nullopt;
  // The query is appended unchanged to the sent reading, so only the path part is rewritten.
  if (q != std::string_view::npos) readings.sent.append(target.substr(q));
  return std::move(readings.sent);
}

}  // namespace

// Only the first field with that name counts; the returned view points into `fields` and is valid
// only while they live.
std::optional<std::string_view> first_header(const http::fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string_view path_of(std::string_view target) {
  const std::string_view path = net::target_path(target);
  // An empty path is read as "/", so the root is matched like any other path.
  return path.empty() ? std::string_view("/") : path;
}

StringResponse json_error_response(http::status status, std::string_view text, unsigned version) {
  StringResponse res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = json_error_body(text);
  // Sets Content-Length from the finished body, so it must come after the body is assigned.
  res.prepare_payload();
  return res;
}

asio::awaitable<AnswerToWrite> handle_local_request(const Site& site, Exchange& exchange) {
  const RequestHead& req = exchange.head.get();
  const unsigned version = req.version();

  // 1. Host, before every route.
  auto host = header_value_text(first_header(req, "Host"));
  // A missing Host fails just as a wrong one does; the `true` in the answer makes the loop close
  // the connection, and any unread body is then drained.
  if (!host || *host != site.host) {
    // The text stays as it is; the added member tells a person who typed
    // localhost (or left the port out) which address to use.
    StringResponse res = json_error_response(http::status::forbidden, "Invalid host", version);
    res.body() = dump_json(Json{{"error", "Invalid host"},
                                {"hint", "U\u017cyj adresu http://" + site.host +
                                             "/ (program odpowiada tylko pod 127.0.0.1 z tym portem, nie pod localhost)."}});
    res.prepare_payload();
    co_return AnswerToWrite{std::move(res), true};
  }

  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);

  // Every path under this prefix stays here: a failed check answers 403 and never falls through to
  // the site's routes or files.
  if (path.starts_with("/__nevri/")) {
    const std::string_view token = header_value_text(first_header(req, "x-velmora-desktop")).value_or("");
    if (!constant_time_equal(token, site.session_token)) {
      co_return AnswerToWrite{json_error_response(http::status::forbidden, "unauthorized", version), true};
    }
    auto origin = header_value_text(first_header(req, "Origin"));
    // A request without Origin passes; only a differing Origin is refused.
    if (origin && *origin != site.origin) {
      co_return AnswerToWrite{json_error_response(http::status::forbidden, "unauthorized", version), true};
    }
    // The web client's own connection: it keeps a reserved place, and its
    // bodies are never refused for the memory others' hold.
    exchange.conn->place->proven();
    exchange.conn->session_proven = true;
    if (path == "/__nevri/events" && req.method() == http::verb::get) {
      co_return open_event_stream(site, exchange.options, version);
    }
    std::optional<std::string_view> name;
    // 13 is the length of "/__nevri/rpc/", so "/__nevri/rpc/save" gives the name "save"; other
    // methods or paths leave `name` empty.
    if (req.method() == http::verb::post && path.starts_with("/__nevri/rpc/")) name = path.substr(13);
    auto owned = rpc_command_name(name);
    if (!owned) {
      // Not closing here keeps the connection open only if its body was fully read; the loop
      // checks that separately.
      co_return AnswerToWrite{json_error_response(http::status::not_found, "unknown-command", version), false};
    }
    auto running = run_command(site, exchange, std::move(*owned));
    AnswerToWrite out = co_await std::move(running);
    co_return out;
  }

  for (const Route& route : site.routes) {
    if (!route_matches(route, path)) continue;
    const std::string_view method(req.method_string().data(), req.method_string().size());
    // A method outside the list closes the connection, since the body may not have been read.
    if (!route.methods.empty() && std::find(route.methods.begin(), route.methods.end(), method) == route.methods.end()) {
      co_return AnswerToWrite{json_error_response(http::status::method_not_allowed, "Method not allowed", version),
                              true};
    }
    std::optional<std::string> forwarded;
    if (route.forwards_target) {
      forwarded = forwarded_target(site, route, target);
      if (!forwarded) {
        co_return AnswerToWrite{json_error_response(http::status::not_found, "Not found", version), false};
      }
    }
    // A route matched here still ends the search, so a route with no handler hides any later route
    // or file at that path.
    if (!route.handler) {
      co_return AnswerToWrite{json_error_response(http::status::not_found, "Not found", version), false};
    }
    Request request = make_request(req, exchange.body);
    if (forwarded) request.target = std::move(*forwarded);
    ConnServiceWait service(exchange.conn);
    request.service = &service;
    auto handling = route.handler(request);
    Answer answer = co_await std::move(handling);
    // A handler that reports proof upgrades the connection's place once the answer is back.
    if (answer.proven) exchange.conn->place->linked();
    co_return AnswerToWrite{std::move(answer), false};
  }

  for (const FixedPage& page : site.pages) {
    // Only GET at the exact path; any other method falls through to the web client's files.
    if (path != page.path || req.method() != http::verb::get) continue;
    StringResponse res{http::status::ok, version};
    res.set(http::field::content_type, page.content_type);
    res.set(http::field::cache_control, "no-store");
    res.body() = page.body;
    res.prepare_payload();
    co_return AnswerToWrite{std::move(res), false};
  }
  co_return serve_web_client(site, req, exchange.static_files);
}

}  // namespace velmora::server::detail
