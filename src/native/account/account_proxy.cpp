#include "native/account/account_proxy.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "native/http_handoff/http_rules.hpp"

namespace velmora::account {

namespace {

namespace asio = boost::asio;

// Copied from the incoming request, in this order, first value only.
constexpr std::array<std::string_view, 8> kForwardedHeaders = {
    "Accept", "Accept-Language", "Authorization", "Content-Type", "Cookie", "If-Modified-Since", "If-None-Match",
    "User-Agent"};

std::string_view trim_spaces_and_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The attribute's name and value, each trimmed, as a browser reads them.
std::pair<std::string_view, std::string_view> split_attribute(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return {trim_spaces_and_tabs(piece), {}};
  return {trim_spaces_and_tabs(piece.substr(0, eq)), trim_spaces_and_tabs(piece.substr(eq + 1))};
}

// False for attributes that would stop a browser from keeping the cookie on
// the plain-http loopback origin (Secure, Domain) and for empty pieces.
bool keep_cookie_attribute(std::string_view piece) {
  if (piece.empty()) return false;
  const std::string_view name = split_attribute(piece).first;
  return !ascii_iequals(name, "secure") && !ascii_iequals(name, "domain");
}

// One attribute piece as the local answer carries it, or nothing when it
// is dropped. SameSite=None needs Secure, which the loopback origin lacks.
std::optional<std::string_view> next_cookie_attribute(std::string_view raw) {
  const std::string_view piece = trim_spaces_and_tabs(raw);
  if (!keep_cookie_attribute(piece)) return std::nullopt;
  const auto [name, value] = split_attribute(piece);
  if (ascii_iequals(name, "samesite") && ascii_iequals(value, "none")) return "SameSite=Lax";
  return piece;
}

net::HttpHeader header(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

// One of the proxy's requests in flight, held until it is dropped.
class InFlight {
 public:
  static std::optional<InFlight> take(const AccountProxy& proxy) {
    if (proxy.in_flight->fetch_add(1) >= proxy.max_in_flight) {
      proxy.in_flight->fetch_sub(1);
      return std::nullopt;
    }
    return InFlight(proxy.in_flight);
  }
  InFlight(InFlight&& other) noexcept : count_(std::move(other.count_)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

asio::awaitable<void> open_upstream(net::HttpClient& client, net::HttpRequest request,
                                    std::optional<std::expected<net::HttpBodyStream, net::HttpError>>& out) {
  auto opening = client.open(std::move(request));
  out.emplace(co_await std::move(opening));
}

// Hands the service's body on as it arrives; dropping it closes the
// service's connection and ends its request's flight.
class ForwardedBody final : public server::BodySource {
 public:
  ForwardedBody(net::HttpBodyStream stream, InFlight flight) : stream_(std::move(stream)), flight_(std::move(flight)) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    auto reading = stream_.next_chunk();
    auto piece = co_await std::move(reading);
    if (!piece) co_return std::unexpected(std::string(net::http_errc_name(piece.error().code)));
    co_return std::move(*piece);
  }
  std::optional<std::string> take_whole() override { return stream_.take_arrived_body(); }

 private:
  net::HttpBodyStream stream_;
  InFlight flight_;
};

bool is_bodyless_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

std::optional<std::string> rewrite_set_cookie(std::string_view value) {
  std::string out;
  bool first = true;
  for (;;) {
    const auto semi = value.find(';');
    const std::string_view raw = value.substr(0, semi);
    if (first) {
      // The cookie's own name=value is never an attribute, whatever its name.
      const std::string_view pair = trim_spaces_and_tabs(raw);
      if (pair.empty()) return std::nullopt;
      out.append(pair);
      first = false;
    } else if (auto piece = next_cookie_attribute(raw)) {
      out.append("; ").append(*piece);
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

std::string rewrite_location(const AccountProxy& proxy, std::string_view location) {
  const auto base = net::parse_absolute_url(proxy.account_base);
  if (!base) return std::string(location);
  const auto resolved = net::resolve_url(*base, location);
  if (!resolved) return std::string(location);
  if (!net::same_origin(*base, *resolved)) return std::string(resolved->buffer());
  std::string out = proxy.origin;
  out.append(resolved->encoded_path());
  if (resolved->has_query()) out.append("?").append(resolved->encoded_query());
  if (resolved->has_fragment()) out.append("#").append(resolved->encoded_fragment());
  return out;
}

// GCC 12 inlines Asio's frame allocation (aligned_alloc) into this coroutine
// and takes the frame's own operator delete, which frees it as it should, for
// a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<server::Answer> proxy_account_request(const AccountProxy& proxy, server::Request& request) {
  if (!is_bodyless_method(request.method)) {
    const auto origin = server::header_value_text(request.header("Origin"));
    if (!origin || *origin != proxy.origin) co_return server::json_error_answer(403, kInvalidOriginText);
  }
  // Any local process can write the Origin; only the web client has the token.
  if (request.method != "GET") {
    const auto token = server::header_value_text(request.header("x-velmora-desktop")).value_or("");
    if (!constant_time_equal(token, proxy.session_token)) co_return server::json_error_answer(403, kUnauthorizedText);
  }

  // A fragment never reaches a server; drop one a raw client might send.
  std::string_view target = request.target;
  target = target.substr(0, target.find('#'));
  net::HttpRequest out;
  out.headers.reserve(kForwardedHeaders.size() + 4);
  out.method = request.method;
  out.url = proxy.account_base;
  out.url.append(target.empty() ? std::string_view("/") : target);
  for (const std::string_view name : kForwardedHeaders) {
    if (auto value = request.header(name)) out.headers.push_back(header(name, *value));
  }
  out.headers.push_back(header("Origin", proxy.account_base));
  out.headers.push_back(header("Referer", proxy.account_base + "/"));
  out.headers.push_back(header("x-velmora-client", "desktop"));
  // Coding headers are not passed back, so ask for plain bodies; a service
  // that codes one anyway has it decoded on the way.
  out.headers.push_back(header("Accept-Encoding", "identity"));
  out.decode_body = true;
  out.body_limit = proxy.decoded_answer_limit;

  if (!is_bodyless_method(request.method)) {
    auto reading = server::read_whole_body(*request.body, proxy.body_limit);
    auto body = co_await std::move(reading);
    if (!body) co_return server::json_error_answer(413, kBodyTooLargeText);
    out.body = std::move(*body);
  }

  auto flight = InFlight::take(proxy);
  if (!flight) co_return server::json_error_answer(502, kUnreachableText);
  std::optional<std::expected<net::HttpBodyStream, net::HttpError>> result;
  auto opening = open_upstream(*proxy.client, std::move(out), result);
  auto waiting = server::wait_on_service(request, std::move(opening));
  // The client went: nobody reads what is answered.
  if (!co_await std::move(waiting) || !result) co_return server::json_error_answer(502, kUnreachableText);
  auto& opened = *result;
  if (!opened) {
    const bool invalid = opened.error().code == net::HttpErrc::decode_failed;
    co_return server::json_error_answer(502, invalid ? kInvalidAnswerText : kUnreachableText);
  }
  net::HttpBodyStream& upstream = *opened;

  server::Answer answer;
  answer.status = static_cast<unsigned>(upstream.status());
  auto& headers = answer.headers;
  headers.reserve(9);
  headers.push_back(header("Cache-Control", "no-store"));
  headers.push_back(header("X-Content-Type-Options", "nosniff"));
  const auto content_type = server::header_value_text(upstream.header("Content-Type"));
  headers.push_back(header("Content-Type", content_type.value_or(kDefaultContentType)));
  if (auto location = server::header_value_text(upstream.header("Location"))) {
    headers.push_back(header("Location", rewrite_location(proxy, *location)));
  }
  for (const std::string_view value : upstream.header_values("Set-Cookie")) {
    const auto text = server::header_value_text(value);
    if (!text) continue;
    if (auto cookie = rewrite_set_cookie(*text)) headers.push_back(header("Set-Cookie", *cookie));
  }
  // An answer of the service shown on the local origin runs with the web
  // client's rights: every one gets the rules of the web client's pages.
  // Pages are not the only types that run script (SVG, XML with a style
  // sheet, XSL, feeds), and a type list would have to follow the browsers.
  for (const auto& [name, value] : server::kSecurityHeaders) {
    if (name == "Cache-Control" || name == "X-Content-Type-Options") continue;  // set above
    headers.push_back(header(name, value));
  }
  for (const auto& h : headers) {
    if (!net::is_valid_header_value(h.value)) co_return server::json_error_answer(502, kInvalidAnswerText);
  }
  if (request.method != "HEAD") answer.stream = std::make_shared<ForwardedBody>(std::move(upstream), std::move(*flight));
  co_return answer;
}
#pragma GCC diagnostic pop

}  // namespace velmora::account
