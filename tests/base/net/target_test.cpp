// What a request's address gives the transport: the browser-style rules of
// parse_absolute_url (scheme and host in lower case, a default or empty port
// as no port, dot segments removed) read straight from the text.
#include <gtest/gtest.h>

#include "base/net/detail/transport.hpp"

namespace velmora::net::detail {
namespace {

// Each case passes its websocket flag to make_target. The scheme must match that flag: wss with
// false is refused, and https with true is refused.
TEST(MakeTarget, AddressesAsTheTransportUsesThem) {
  struct Case {
    std::string_view url;
    bool websocket;
    // tls, host, port, Host header, request target; nothing: refused
    std::optional<std::tuple<bool, std::string, std::uint16_t, std::string, std::string>> expected;
  };
  // A default or empty port becomes 443 or 80, and the Host header leaves it out; a non-default
  // port stays in the header. An IPv6 host is bare but bracketed in the header. Encoded dots count
  // as dot segments, while an encoded slash and the query stay as written. A fragment is dropped,
  // and an empty path becomes "/". Userinfo, port 0, an empty host, a relative address, a space
  // and ftp are all refused.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/auth/session?x=1", false,
       std::tuple{false, "127.0.0.1", 8080, "127.0.0.1:8080", "/api/auth/session?x=1"}},
      {"HTTPS://Account.Example.COM/a/./b/../c", false,
       std::tuple{true, "account.example.com", 443, "account.example.com", "/a/c"}},
      {"https://a.example:443/%2E%2e/x/%2e", false, std::tuple{true, "a.example", 443, "a.example", "/x/"}},
      {"https://a.example:/", false, std::tuple{true, "a.example", 443, "a.example", "/"}},
      {"http://a.example:80", false, std::tuple{false, "a.example", 80, "a.example", "/"}},
      {"http://[::1]:8081/p", false, std::tuple{false, "::1", 8081, "[::1]:8081", "/p"}},
      {"http://%41b.Example/", false, std::tuple{false, "ab.example", 80, "ab.example", "/"}},
      {"https://x.example/a%2fb.c?q=%20&r=../", false,
       std::tuple{true, "x.example", 443, "x.example", "/a%2fb.c?q=%20&r=../"}},
      {"https://x.example/../..", false, std::tuple{true, "x.example", 443, "x.example", "/"}},
      {"https://x.example?", false, std::tuple{true, "x.example", 443, "x.example", "/?"}},
      {"https://x.example/p#frag", false, std::tuple{true, "x.example", 443, "x.example", "/p"}},
      {"WSS://Push.Example/ws?a=1", true, std::tuple{true, "push.example", 443, "push.example", "/ws?a=1"}},
      {"ws://push.example:9000", true, std::tuple{false, "push.example", 9000, "push.example:9000", "/"}},
      {"wss://push.example/ws", false, std::nullopt},
      {"https://push.example/ws", true, std::nullopt},
      {"ftp://x.example/", false, std::nullopt},
      {"https://user@x.example/", false, std::nullopt},
      {"https://x.example:0/", false, std::nullopt},
      {"https:///path", false, std::nullopt},
      {"/relative", false, std::nullopt},
      {"https://x.example/a b", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = make_target(c.url, c.websocket);
    // ASSERT_EQ leaves the whole test at the first case whose acceptance is wrong, not just that
    // iteration.
    ASSERT_EQ(t.has_value(), c.expected.has_value());
    if (!t) continue;
    // Comparing one tuple prints all five fields when any of them differs.
    EXPECT_EQ(std::tuple(t->tls, t->host, t->port, t->host_header, t->target), *c.expected);
  }
}

}  // namespace
}  // namespace velmora::net::detail
