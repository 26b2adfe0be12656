#include "base/net/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velmora::net {
namespace {

struct UrlCase {
  const char* input;
  const char* expected;  // nullptr: does not parse
};

// The browsers' serialisation of https addresses, as web pages hand them over
// (the overlays' avatar addresses among them).
class SerializeHttpsUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SerializeHttpsUrlTest, MatchesBrowserSerialisation) {
  const auto out = serialize_https_url(GetParam().input);
  if (GetParam().expected == nullptr) {
    EXPECT_FALSE(out.has_value()) << GetParam().input << " -> " << out.value_or("");
  } else {
    ASSERT_TRUE(out.has_value()) << GetParam().input;
    EXPECT_EQ(*out, GetParam().expected) << GetParam().input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerializeHttpsUrlTest,
    ::testing::Values(
        // host case, default port, empty path
        UrlCase{"https://EXAMPLE.com", "https://example.com/"},
        UrlCase{"https://example.com:443/a", "https://example.com/a"},
        UrlCase{"https://example.com:8443/a", "https://example.com:8443/a"},
        UrlCase{"https://example.com:0443/a", "https://example.com/a"},
        UrlCase{"https://example.com:/a", "https://example.com/a"},
        UrlCase{"https://example.com:65536/", nullptr}, UrlCase{"https://example.com:12a/", nullptr},
        UrlCase{"https://EXAMPLE.com?Q#F", "https://example.com/?Q#F"},
        UrlCase{"https://example.com.:443", "https://example.com./"},
        UrlCase{"https://xn--nxasmq6b.com/", "https://xn--nxasmq6b.com/"},
        UrlCase{"https:///example.com", "https://example.com/"},
        UrlCase{"https://", nullptr}, UrlCase{"https://:443/", nullptr}, UrlCase{"http://example.com/", nullptr},
        // credentials
        UrlCase{"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        UrlCase{"https://@example.com/", "https://example.com/"},
        UrlCase{"https://a@b@example.com/", "https://a%40b@example.com/"},
        UrlCase{"https://a:@c/", "https://a@c/"}, UrlCase{"https://:p@c/", "https://:p@c/"},
        UrlCase{"https://a:b:c@h/", "https://a:b%3Ac@h/"}, UrlCase{"https://user@/", nullptr},
        // path
        UrlCase{"https://example.com/a/./b/../c", "https://example.com/a/c"},
        UrlCase{"https://example.com/a/%2E%2e/c", "https://example.com/c"},
        UrlCase{"https://example.com/a/..", "https://example.com/"},
        UrlCase{"https://example.com/a/.", "https://example.com/a/"},
        UrlCase{"https://example.com/../../x", "https://example.com/x"},
        UrlCase{"https://example.com//a", "https://example.com//a"},
        UrlCase{"https://example.com\\path\\x", "https://example.com/path/x"},
        UrlCase{"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
        UrlCase{"https://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://example.com/%C3%A9?%C3%A9#%C3%A9"},
        UrlCase{"https://example.com/?a='b'", "https://example.com/?a=%27b%27"},
        UrlCase{"https://example.com/{x}^|", "https://example.com/%7Bx%7D%5E|"},
        UrlCase{"https://example.com/%zz%41", "https://example.com/%zz%41"},
        UrlCase{"https://example.com/a?b?c#d#e`", "https://example.com/a?b?c#d#e%60"},
        UrlCase{"https://example.com/\t\na\rb", "https://example.com/ab"},
        UrlCase{" \x01https://x.com \x1f", "https://x.com/"},
        // hosts
        UrlCase{"https://exa%41mple.com/", "https://exaample.com/"}, UrlCase{"https://ex%2Fample.com/", nullptr},
        UrlCase{"https://exa<mple.com/", nullptr}, UrlCase{"https://exa mple.com/", nullptr},
        UrlCase{"https://\xE4\xBE\x8B.jp/", nullptr},
        UrlCase{"https://192.168.0.1/", "https://192.168.0.1/"}, UrlCase{"https://0x7f.1/", "https://127.0.0.1/"},
        UrlCase{"https://3232235521/", "https://192.168.0.1/"}, UrlCase{"https://0300.0250.0.1/", "https://192.168.0.1/"},
        UrlCase{"https://1.2.3.4./", "https://1.2.3.4/"}, UrlCase{"https://1.2.3.4.5/", nullptr},
        UrlCase{"https://256.1.1.1/", nullptr}, UrlCase{"https://1.2.3.09/", nullptr},
        UrlCase{"https://4294967296/", nullptr}, UrlCase{"https://example.123/", nullptr},
        UrlCase{"https://123.example/", "https://123.example/"},
        UrlCase{"https://[::1]/", "https://[::1]/"}, UrlCase{"https://[::1]:8080/", "https://[::1]:8080/"},
        UrlCase{"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
        UrlCase{"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        UrlCase{"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        UrlCase{"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
        UrlCase{"https://[1:2]/", nullptr}, UrlCase{"https://[::1/", nullptr}, UrlCase{"https://[1::2::3]/", nullptr},
        UrlCase{"https://[12345::]/", nullptr}, UrlCase{"https://[::1.2.3]/", nullptr}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return "c" + std::to_string(info.index); });

}  // namespace
}  // namespace velmora::net
