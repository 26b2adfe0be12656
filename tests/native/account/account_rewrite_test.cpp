// Cookie and redirect rewrites for the loopback origin.
#include <gtest/gtest.h>

#include "native/account/account_proxy.hpp"

namespace velmora::account {
namespace {

TEST(RewriteSetCookie, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"sid=abc; Path=/; Domain=app.velmoratt.app; Secure; HttpOnly; SameSite=None",
       "sid=abc; Path=/; HttpOnly; SameSite=Lax"},
      {"sid=abc;Path=/;domain=.x.app;secure;HttpOnly;samesite=none", "sid=abc; Path=/; HttpOnly; SameSite=Lax"},
      {" \tsid=abc \t;\t Path=/ ;  ; DOMAIN=x ;SECURE;  SameSite=NONE  ", "sid=abc; Path=/; SameSite=Lax"},
      // Other attributes keep their letter case and values.
      {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=60; SameSite=Strict; Priority=High",
       "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=60; SameSite=Strict; Priority=High"},
      {"a=1; SameSite=lax", "a=1; SameSite=lax"},
      // Attribute names as a browser reads them: trimmed, any letter case, any value.
      {"a=1; Secure=yes; Domain =x.app;  domain= ; SameSite = None", "a=1; SameSite=Lax"},
      {"a=1; Securely; Domains=x", "a=1; Securely; Domains=x"},
      // The cookie's own name=value is never taken for an attribute.
      {"domain=x.app; Path=/", "domain=x.app; Path=/"},
      {"Secure=1; Secure", "Secure=1"},
      {"SameSite=None; Path=/", "SameSite=None; Path=/"},
      {"just-a-value", "just-a-value"},
      {"sid=", "sid="},
      // No name=value piece: the header is dropped.
      {"", std::nullopt},
      {"  ; Path=/", std::nullopt},
      {"\t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(rewrite_set_cookie(c.in), c.out);
  }
}

TEST(RewriteLocation, Table) {
  const AccountProxy proxy{.account_base = "https://app.velmora.test", .origin = "http://127.0.0.1:47931"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/login", "http://127.0.0.1:47931/login"},
      {"https://app.velmora.test/login?next=%2F", "http://127.0.0.1:47931/login?next=%2F"},
      {"https://APP.velmora.test:443/a/../b#top", "http://127.0.0.1:47931/b#top"},
      {"../x", "http://127.0.0.1:47931/x"},
      {"x?y", "http://127.0.0.1:47931/x?y"},
      {"?q=1", "http://127.0.0.1:47931/?q=1"},
      {"https://app.velmora.test", "http://127.0.0.1:47931/"},
      // Other origins come back resolved, in normalised form.
      {"https://accounts.example.com/o/auth?x=1", "https://accounts.example.com/o/auth?x=1"},
      {"HTTPS://Other.Example:443/p", "https://other.example/p"},
      {"http://app.velmora.test/login", "http://app.velmora.test/login"},
      {"https://app.velmora.test:8443/login", "https://app.velmora.test:8443/login"},
      {"//cdn.example/a", "https://cdn.example/a"},
      // Text that does not resolve comes back as it was.
      {"http://[bad/", "http://[bad/"},
      {"/a b", "/a b"},
      {"%zz", "%zz"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(rewrite_location(proxy, in), out);
  }
}

TEST(RewriteLocation, UnparsableBaseLeavesTheLocation) {
  const AccountProxy proxy{.account_base = "not a url", .origin = "http://127.0.0.1:1"};
  EXPECT_EQ(rewrite_location(proxy, "/login"), "/login");
}

}  // namespace
}  // namespace velmora::account
