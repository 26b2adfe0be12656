#include "base/net/detail/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"

namespace velmora::net::detail {

std::optional<Target> make_target(std::string_view url_text, bool websocket) {
  // Read from a view of the text, to the rules of parse_absolute_url: a URL
  // of its own, normalised, cost an allocation for each of its parts on every
  // request (the proxy makes one per request). Scheme and host compare in
  // lower case, a default or empty port is the default, dot segments go.
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return std::nullopt;
  const UrlView url = *parsed;
  const std::string_view scheme = url.scheme();
  Target t;
  if (ascii_iequals(scheme, websocket ? "wss" : "https")) {
    t.tls = true;
  } else if (!ascii_iequals(scheme, websocket ? "ws" : "http")) {
    return std::nullopt;
  }
  if (!url.has_authority() || url.has_userinfo()) return std::nullopt;
  const auto ht = url.host_type();
  if (ht == boost::urls::host_type::none || ht == boost::urls::host_type::ipvfuture) return std::nullopt;
  if (ht == boost::urls::host_type::ipv6) {
    t.host = std::string(url.host_ipv6_address().to_string());
    t.host_is_ip = true;
  } else if (ht == boost::urls::host_type::ipv4) {
    t.host = std::string(url.host_ipv4_address().to_string());
    t.host_is_ip = true;
  } else {
    t.host = ascii_lower(url.host());  // decoded name
    if (t.host.empty()) return std::nullopt;
    for (unsigned char c : t.host) {
      if (c <= 0x20 || c == 0x7F) return std::nullopt;
    }
  }
  const std::uint16_t def = t.tls ? 443 : 80;
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return std::nullopt;
    t.port = url.port_number();
  } else {
    t.port = def;
  }
  t.host_header = ht == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (t.port != def) t.host_header += ":" + std::to_string(t.port);
  t.target = remove_dot_segments(url.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (url.has_query()) {
    t.target += "?";
    t.target += url.encoded_query();
  }
  t.pool_key = std::string(t.tls ? "https://" : "http://") + t.host_header + "|" + std::to_string(t.port);
  return t;
}

namespace {

struct ExtraRoots {
  std::mutex mu;
  std::vector<std::string> der;
};

ExtraRoots& extra_roots() {
  static auto* roots = new ExtraRoots;  // never destroyed: clients may outlive static destruction
  return *roots;
}

void add_extra_roots(ssl::context& ctx) {
  auto& roots = extra_roots();
  std::lock_guard lk(roots.mu);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& der : roots.der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused, harmlessly
    X509_free(cert);
  }
  ERR_clear_error();
}

std::size_t extra_root_count() {
  auto& roots = extra_roots();
  std::lock_guard lk(roots.mu);
  return roots.der.size();
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(const std::string& ca_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->set_default_verify_paths();
    add_extra_roots(*ctx);
    if (!ca_file.empty()) ctx->load_verify_file(ca_file);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

// What a path named in the trust setup looked like when a context was built:
// a rewritten or replaced file makes a different key.
std::string file_stamp(const char* path) {
  if (path == nullptr || *path == '\0') return "-";
  namespace fs = std::filesystem;
  std::error_code ec;
  // Our own names are UTF-8 (a narrow path would read them in Windows' ANSI
  // code page); one from the environment is in that code page on Windows,
  // as OpenSSL reads it.
  const std::string_view name(path);
  const fs::path p = is_valid_utf8(name) ? fs::path(std::u8string(name.begin(), name.end())) : fs::path(path);
  const auto kind = fs::status(p, ec).type();
  if (ec) return "missing";
  const auto size = kind == fs::file_type::regular ? fs::file_size(p, ec) : 0;
  const auto written = fs::last_write_time(p, ec);
  if (ec) return "missing";
  return std::to_string(static_cast<int>(kind)) + ":" + std::to_string(size) + ":" +
         std::to_string(written.time_since_epoch().count());
}

std::string trust_key(const std::string& ca_file) {
  // The same lookups OpenSSL's default paths make, at this moment.
  const char* env_file = std::getenv(X509_get_default_cert_file_env());
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  const char* file = env_file != nullptr ? env_file : X509_get_default_cert_file();
  const char* dir = env_dir != nullptr ? env_dir : X509_get_default_cert_dir();
  std::string key = std::to_string(extra_root_count()) + " roots\n";
  for (const char* part : {ca_file.c_str(), file, dir}) {
    key += std::to_string(std::strlen(part));
    key += ':';
    key += part;
    key += '|';
    key += file_stamp(part);
    key += '\n';
  }
  return key;
}

struct TlsContextCache {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<ssl::context>> entries;
};

TlsContextCache& tls_context_cache() {
  static auto* cache = new TlsContextCache;  // never destroyed: clients may outlive static destruction
  return *cache;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> shared_tls_context(const std::string& ca_file) {
  auto key = trust_key(ca_file);
  auto& cache = tls_context_cache();
  // Built under the lock: clients started together wait for one load instead
  // of each making its own.
  std::lock_guard lk(cache.mu);
  std::erase_if(cache.entries, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    if (auto ctx = it->second.lock()) return ctx;
  }
  auto ctx = make_tls_context(ca_file);
  if (!ctx) return ctx;
  cache.entries[std::move(key)] = *ctx;
  return ctx;
}

}  // namespace velmora::net::detail

namespace velmora::net {

void add_trusted_roots(const std::vector<std::string>& der_certificates) {
  auto& roots = detail::extra_roots();
  std::lock_guard lk(roots.mu);
  roots.der.insert(roots.der.end(), der_certificates.begin(), der_certificates.end());
}

}  // namespace velmora::net

namespace velmora::net::detail {

std::optional<tcp::endpoint> override_endpoint(std::string_view text, std::uint16_t default_port) {
  error_code ec;
  const auto colon = text.rfind(':');
  // An address alone: IPv4 has no colon, IPv6 more than one. Windows' parser
  // would read "a.b.c.d:port" as an address and drop its port.
  if (colon == std::string_view::npos || (!text.starts_with('[') && text.find(':') != colon)) {
    auto addr = asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(addr, default_port);
  }
  // "address:port", the address of IPv6 in brackets.
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = port_text.size() <= 5 ? parse_decimal(port_text) : std::nullopt;
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<std::uint16_t>(*port));
}

bool is_cancelled(const error_code& ec) { return ec == asio::error::operation_aborted; }
bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

asio::awaitable<std::optional<ConnectFailure>> connect_tcp(TcpStream& stream, const Target& target,
                                                           const HostOverrides& overrides, Clock::time_point deadline) {
  auto ex = stream.get_executor();
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (auto it = overrides.find(target.host); it != overrides.end()) {
    for (const auto& text : it->second) {
      auto endpoint = override_endpoint(text, target.port);
      if (!endpoint) co_return ConnectFailure{ConnectStage::resolve, asio::error::invalid_argument};
      endpoints.push_back(*endpoint);
    }
  } else if (target.host_is_ip) {
    auto addr = asio::ip::make_address(target.host, ec);
    if (ec) co_return ConnectFailure{ConnectStage::resolve, ec};
    endpoints.emplace_back(addr, target.port);
  } else {
    // The resolver has no deadline of its own: a timer cancels it. Both live
    // in shared state because the timer's handler may run after we return.
    struct Lookup {
      tcp::resolver resolver;
      asio::steady_timer timer;
      bool timed_out = false;
      explicit Lookup(const asio::any_io_executor& e) : resolver(e), timer(e) {}
    };
    auto lookup = std::make_shared<Lookup>(ex);
    lookup->timer.expires_at(deadline);
    lookup->timer.async_wait([lookup](error_code tec) {
      if (!tec) {
        lookup->timed_out = true;
        lookup->resolver.cancel();
      }
    });
    const std::string port = std::to_string(target.port);
    auto resolved = co_await lookup->resolver.async_resolve(target.host, port, asio::as_tuple(asio::use_awaitable));
    lookup->timer.cancel();
    const error_code rec = std::get<0>(resolved);
    const auto& results = std::get<1>(resolved);
    if (lookup->timed_out) co_return ConnectFailure{ConnectStage::resolve, beast::error::timeout, true};
    if (rec) co_return ConnectFailure{ConnectStage::resolve, rec};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return ConnectFailure{ConnectStage::resolve, asio::error::host_not_found};
  if (Clock::now() >= deadline) co_return ConnectFailure{ConnectStage::connect, beast::error::timeout, true};
  stream.expires_at(deadline);
  auto connected = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  const error_code cec = std::get<0>(connected);
  if (cec) co_return ConnectFailure{ConnectStage::connect, cec, is_timeout(cec)};
  stream.socket().set_option(tcp::no_delay(true), ec);
  co_return std::nullopt;
}

asio::awaitable<std::optional<ConnectFailure>> handshake_tls(TlsStream& stream, const Target& target,
                                                             Clock::time_point deadline) {
  SSL* ssl = stream.native_handle();
  if (!target.host_is_ip && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) {
    co_return ConnectFailure{ConnectStage::tls, asio::error::invalid_argument};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = target.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
  if (ok != 1) co_return ConnectFailure{ConnectStage::tls, asio::error::invalid_argument};
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto shaken = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  const error_code ec = std::get<0>(shaken);
  if (ec) co_return ConnectFailure{ConnectStage::tls, ec, is_timeout(ec)};
  co_return std::nullopt;
}

}  // namespace velmora::net::detail
