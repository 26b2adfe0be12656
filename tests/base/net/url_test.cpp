/*
 * Table-driven tests for the URL helpers: parsing absolute URLs into a normalised form, resolving
 * references against a base, comparing origins, matching hosts against a domain, form encoding and
 * decoding in strict and lenient modes, appending query pairs, and default ports. Each table row
 * pairs one input with its expected output. The row's input is streamed into each assertion, so a
 * failure names the row. Inputs that must be refused carry std::nullopt or false as the expected
 * value.
 */
#include "base/net/url.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace velmora::net {
namespace {

// The rows pin down the normalisation. Scheme and host are lower-cased while the path keeps its
// case. A port equal to the scheme default is dropped (443 for https and wss, 80 for http), an
// empty path becomes "/", and dot segments are removed, with ".." never climbing above the root.
// Relative strings, strings without a scheme, hosts with a space and bad percent escapes are all
// refused.
TEST(UrlTest, ParseNormalisesLikeABrowser) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> expected;  // nothing: not an absolute URL
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80", "http://example.com/"},
      {"wss://push.example.com:443/ws?x=1", "wss://push.example.com/ws?x=1"},
      {"https://example.com:8443/a", "https://example.com:8443/a"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/../../x", "https://example.com/x"},
      {"https://example.com/a?q=%2F#frag", "https://example.com/a?q=%2F#frag"},
      {"/relative/path", std::nullopt},
      {"example.com/no-scheme", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_absolute_url(c.input);
    if (!c.expected) {
      EXPECT_FALSE(url) << c.input;
      continue;
    }
    // ASSERT returns from the whole test, so *url below is never reached for an empty result.
    ASSERT_TRUE(url) << c.input;
    // buffer() is the serialised URL. The "%2F" row shows that reserved escapes in the query stay
    // encoded rather than being decoded by normalisation.
    EXPECT_EQ(url->buffer(), *c.expected) << c.input;
  }
}

TEST(UrlTest, ResolveReferenceAgainstBase) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"https://blog.example.com/blog/", "post-1", "https://blog.example.com/blog/post-1"},
      {"https://blog.example.com/blog/", "/assets/a.png", "https://blog.example.com/assets/a.png"},
      {"https://blog.example.com/blog/x/", "../y?z=1#f", "https://blog.example.com/blog/y?z=1#f"},
      {"https://blog.example.com/blog/", "../../../etc", "https://blog.example.com/etc"},
      {"https://blog.example.com/blog/", "//cdn.example.com/a", "https://cdn.example.com/a"},
      {"https://account.example.com", "/login?next=%2F", "https://account.example.com/login?next=%2F"},
      {"https://blog.example.com/blog/", "HTTP://Other.EXAMPLE:80/", "http://other.example/"},
      {"https://blog.example.com/blog/", "https://blog.example.com:443/blog/a", "https://blog.example.com/blog/a"},
      {"https://blog.example.com/blog/", "http://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto base = parse_absolute_url(c.base);
    // Every base must parse, so a bad base stops the test instead of passing as a refused
    // reference.
    ASSERT_TRUE(base) << c.base;
    auto url = resolve_url(*base, c.reference);
    if (!c.expected) {
      EXPECT_FALSE(url) << c.reference;
      continue;
    }
    ASSERT_TRUE(url) << c.reference;
    EXPECT_EQ(url->buffer(), *c.expected) << c.reference;
  }
}

// Per the rows, two URLs share an origin when scheme, host (case-insensitively) and effective port
// match; path, query and fragment are ignored. The mailto and file rows do not match even
// identical strings.
TEST(UrlTest, OriginComparison) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://EXAMPLE.com:443/b?c", true},
      {"http://example.com/", "http://example.com:80/", true},
      {"wss://example.com/", "wss://example.com:443/x", true},
      {"https://example.com/", "http://example.com/", false},
      {"https://example.com/", "https://example.com:8443/", false},
      {"https://example.com/", "https://www.example.com/", false},
      {"http://127.0.0.1:47931/", "http://127.0.0.1:47931/x", true},
      {"http://[::1]:8080/", "http://[::1]:8080/y", true},
      {"mailto:a@example.com", "mailto:a@example.com", false},
      {"file:///etc/passwd", "file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    // Compare the raw parse too, so upper-case hosts are handled without normalising first.
    auto a = boost::urls::parse_uri(c.a);
    auto b = boost::urls::parse_uri(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
  // url_origin on a raw parse lower-cases scheme and host and fills in the default port 443,
  // giving the triple compared below.
  auto o = url_origin(*boost::urls::parse_uri("HTTPS://Example.COM/x"));
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (UrlOrigin{"https", "example.com", 443}));
}

// Matching is on label boundaries: the host equals the domain or ends with "." plus the domain, so
// "eviltiktok.example" and "tiktok.example.evil" fail. An empty host or an empty domain gives
// false. A leading dot on the host still counts as a subdomain.
TEST(UrlTest, HostIsDomainOrSubdomain) {
  struct Case {
    std::string_view host;
    std::string_view domain;
    bool expected;
  };
  const Case cases[] = {
      {"tiktok.example", "tiktok.example", true},
      {"webcast.tiktok.example", "tiktok.example", true},
      {"a.b.tiktok.example", "tiktok.example", true},
      {"eviltiktok.example", "tiktok.example", false},
      {"tiktok.example.evil", "tiktok.example", false},
      {"example", "tiktok.example", false},
      {"", "tiktok.example", false},
      {"tiktok.example", "", false},
      {".tiktok.example", "tiktok.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_is_domain_or_subdomain(c.host, c.domain), c.expected) << c.host << " / " << c.domain;
  }
  // host_is_ip_literal works on a parsed URL. It is true for an IPv4 host and a bracketed IPv6
  // host, and false for a name.
  EXPECT_TRUE(host_is_ip_literal(*parse_absolute_url("https://8.8.8.8/")));
  EXPECT_TRUE(host_is_ip_literal(*parse_absolute_url("https://[::1]/")));
  EXPECT_FALSE(host_is_ip_literal(*parse_absolute_url("https://cdn.example.com/")));
}

// Per the rows, a space becomes "+", and "+", "/", "=", "&", parentheses, ";", "~" and non-ASCII
// UTF-8 bytes become upper-case percent escapes. Letters, digits and "*-._" pass through. Each row
// is also decoded back, so the two functions invert each other on these inputs.
TEST(UrlTest, FormEncodingRoundTrip) {
  struct Case {
    std::string_view plain;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"a b", "a+b"},
      {"1+1", "1%2B1"},
      {"/path/x", "%2Fpath%2Fx"},
      {"zażółć", "za%C5%BC%C3%B3%C5%82%C4%87"},
      {"*-._~", "*-._%7E"},
      {"a=b&c", "a%3Db%26c"},
      {"", ""},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Mozilla%2F5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_urlencode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(form_urldecode(c.encoded), std::string(c.plain)) << c.encoded;
  }
}

// Strict decoding refuses a truncated escape, a non-hex escape, and escapes whose bytes are not
// valid UTF-8 ("%C5" alone, "%FF%FE"). The "%2b%2B" check shows hex digits are accepted in either
// case.
TEST(UrlTest, FormDecodingIsStrict) {
  for (std::string_view bad : {"%", "%2", "%zz", "a%2Gb", "%C5", "%FF%FE"}) {
    EXPECT_FALSE(form_urldecode(bad)) << bad;
  }
  EXPECT_EQ(form_urldecode("%2b%2B"), "++");
  // Pair decoding splits on "&" and skips empty segments. A segment without "=" is a key with an
  // empty value, and an empty key is kept. Any value that fails strict decoding fails the whole
  // string, as "a=%" shows.
  auto pairs = decode_form_pairs("token=ab%2Bc&&empty&x=a+b&=v");
  ASSERT_TRUE(pairs);
  const FormPairs expected{{"token", "ab+c"}, {"empty", ""}, {"x", "a b"}, {"", "v"}};
  EXPECT_EQ(*pairs, expected);
  EXPECT_FALSE(decode_form_pairs("a=%"));
}

// Lenient decoding never refuses input. An escape that is not two hex digits is copied through as
// text. Escapes that decode to invalid UTF-8 are replaced by the same three-byte sequence, once
// per bad sequence, as "x%FFy" shows.
TEST(UrlTest, LenientFormDecodingKeepsWhatItCannotDecode) {
  struct Case {
    std::string_view encoded;
    std::string_view plain;
  };
  const Case cases[] = {
      {"a+b%20c", "a b c"}, {"%", "%"},   {"%2", "%2"},           {"%zz%41", "%zzA"}, {"a%2Gb", "a%2Gb"},
      {"%2B", "+"},         {"%C5%81", "\xC5\x81"}, {"%C5", "\xEF\xBF\xBD"}, {"x%FFy", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urldecode_lenient(c.encoded), c.plain) << c.encoded;
  const FormPairs expected{{"token", "ab+c"}, {"empty", ""}, {"bad", "%zz"}, {"", "v"}};
  // The lenient pair decoder keeps "bad=%zz" as the literal value "%zz" instead of failing the
  // whole string.
  EXPECT_EQ(decode_form_pairs_lenient("token=ab%2Bc&&empty&bad=%zz&=v"), expected);
}

// Each key and value is form-encoded and appended with "&" after any existing query; "?" is added
// when there is none, and a lone space value becomes "k=+".
TEST(UrlTest, AppendFormPairsKeepsExistingQueryFirst) {
  auto url = parse_absolute_url("wss://push.example.com/ws?existing=1");
  ASSERT_TRUE(url);
  append_form_pairs(*url, {{"room id", "7"}, {"v", "a/b+c"}, {"version_code", "270000"}});
  // Example: "room id" becomes "room+id" and "a/b+c" becomes "a%2Fb%2Bc", both placed after
  // "existing=1".
  EXPECT_EQ(url->buffer(), "wss://push.example.com/ws?existing=1&room+id=7&v=a%2Fb%2Bc&version_code=270000");
  auto plain = parse_absolute_url("https://example.com/x");
  append_form_pairs(*plain, {{"k", " "}});
  EXPECT_EQ(plain->buffer(), "https://example.com/x?k=+");
  // Decoding the query gives the pairs back in order: index 1 is the first appended pair, because
  // index 0 is "existing".
  auto params = decode_form_pairs(url->encoded_query());
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at(1), (std::pair<std::string, std::string>{"room id", "7"}));
  EXPECT_EQ(params->back().second, "270000");
}

// Only http and ws map to 80 and https and wss to 443; any other scheme gives an empty result.
TEST(UrlTest, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_FALSE(default_port("ftp"));
}

}  // namespace
}  // namespace velmora::net
