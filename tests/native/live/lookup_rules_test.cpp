// The pure rules of the lookup, the signing call and the push request.
#include <gtest/gtest.h>

#include "native/live/push_request.hpp"
#include "native/live/room_lookup.hpp"
#include "native/live/signing.hpp"
#include "support/scoped_env.hpp"

namespace velmora::live {
namespace {

using velmora::testing::ScopedEnv;

Json j(std::string_view text) { return Json::parse(text); }

// room_status_from_values takes pointers to candidate members. Any value of 4 returns the offline
// close 4404, otherwise any 2 gives live, otherwise the result is unknown. Strings count when they
// hold an integer, and a leading '+' is allowed. Negatives, fractions, padded text, null, bools
// and strings beyond 64 bits do not count.
TEST(RoomStatus, FromValues) {
  struct Case {
    std::vector<std::string> values;  // JSON texts; "missing" for a missing member
    std::string outcome;              // "offline", "live" or "unknown"
  };
  const Case cases[] = {
      {{"2"}, "live"},
      {{"\"2\""}, "live"},
      {{"\"+2\""}, "live"},
      {{"4", "2"}, "offline"},
      {{"2", "\"4\""}, "offline"},  // a 4 anywhere wins
      {{"0", "missing"}, "unknown"},
      {{"-2", "2.0", "\"2.0\"", "\" 2\"", "null", "true", "\"-4\""}, "unknown"},
      {{"18446744073709551615", "2"}, "live"},
      {{"\"18446744073709551620\"", "missing"}, "unknown"},  // beyond 64 bits
      {{}, "unknown"},
  };
  for (const auto& k : cases) {
    std::vector<Json> values;
    for (const auto& v : k.values) values.push_back(v == "missing" ? Json() : j(v));
    // The initial value is only a placeholder, since every branch overwrites it.
    std::expected<bool, LiveClose> result = false;
    switch (values.size()) {
      case 0: result = room_status_from_values({}); break;
      case 1: result = room_status_from_values({&values[0]}); break;
      case 2: result = room_status_from_values({&values[0], &values[1]}); break;
      // For more than two values, each one is checked alone and the results OR-ed together. None
      // of these values may yield the offline error.
      default: {
        bool live = false;
        for (const auto& v : values) {
          auto r = room_status_from_values({&v});
          ASSERT_TRUE(r.has_value());
          live = live || *r;
        }
        result = live;
      }
    }
    // The error maps to offline, true to live and false to unknown.
    const std::string got = !result ? "offline" : (*result ? "live" : "unknown");
    EXPECT_EQ(got, k.outcome) << k.values.size();
    if (!result) {
      EXPECT_EQ(result.error(), (LiveClose{4404, "offline"}));
    }
  }
}

// json_positive_i64 accepts integers and integer strings from 1 up to 9223372036854775807. Zero,
// negatives, fractions (even 12.0), non-digits, null and one past the maximum all give nullopt.
TEST(RoomStatus, PositiveIds) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"7300000000000000042", 7300000000000000042},
      {"\"7300000000000000042\"", 7300000000000000042},
      {"\"+12\"", 12},
      {"\"0\"", std::nullopt},
      {"\"-5\"", std::nullopt},
      {"-5", std::nullopt},
      {"\"12.5\"", std::nullopt},
      {"12.0", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807", 9223372036854775807},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json_positive_i64(j(text)), expected) << text;
  }
}

TEST(RoomLookupRules, PickAvatar) {
  const std::string https_a = "https://p16.example/a.webp";
  const std::string https_b = "https://p16.example/b.webp";
  struct Case {
    std::string name;
    Json user;
    std::string expected;
  };
  const Case cases[] = {
      {"string", {{"avatarThumb", https_a}}, https_a},
      {"url_list_of_later_key", {{"avatar_larger", {{"url_list", {https_b}}}}}, https_b},
      {"plain_http_then_next_key",
       {{"avatarThumb", {{"urlList", {"http://p16.example/a.webp"}}, {"url_list", {https_a}}}}, {"avatarMedium", https_b}},
       https_b},
      {"too_short", {{"avatarThumb", "https:/"}}, ""},
      {"too_long", {{"avatarThumb", "https://" + std::string(4089, 'a')}}, ""},
      {"longest", {{"avatarThumb", "https://" + std::string(4088, 'a')}}, "https://" + std::string(4088, 'a')},
      {"profile_picture", {{"profilePictureUrl", https_a}}, https_a},
      {"not_an_object", Json::array({https_a}), ""},
      {"nothing", Json::object(), ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(pick_avatar_url(k.user), k.expected) << k.name;
  }
}

// page_state_text returns the body of the first script element whose id attribute is SIGI_STATE,
// with newlines kept, or an empty text for an empty element. The id written inside a script's body
// does not count, and an unclosed script gives nullopt.
TEST(RoomLookupRules, PageStateScript) {
  auto state = [](std::string_view html) -> std::optional<std::string> {
    auto text = page_state_text(html);
    if (!text) return std::nullopt;
    return std::string(*text);
  };
  EXPECT_EQ(state(R"(<script id="other">1</script><script type="application/json" id="SIGI_STATE">{"a":
1}</script><script id="SIGI_STATE">2</script>)"),
            "{\"a\":\n1}");
  EXPECT_EQ(state(R"(<script id="SIGI_STATE"></script>)"), "");
  EXPECT_EQ(state(R"(<script>id="SIGI_STATE"</script>)"), std::nullopt);  // not an attribute
  EXPECT_EQ(state(R"(<script  id="SIGI_STATE" >x)"), std::nullopt);       // never closed
}

// join_cookie_pairs keeps the name=value pairs and drops attributes such as Path, Expires,
// HttpOnly, SameSite and Max-Age, in any case. Names with dots or spaces, empty names and empty
// values are dropped too. filter_cookie_pairs trims a single pair and returns nullopt when its
// name is an attribute.
TEST(SigningRules, CookiePairs) {
  EXPECT_EQ(join_cookie_pairs("a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly; b=2; SameSite=None"),
            "a=1; b=2");
  EXPECT_EQ(join_cookie_pairs("Path=/; Secure"), "");
  EXPECT_EQ(join_cookie_pairs("a.b=1; a b=2; c=x=y; PATH=/; d=; =e; Max-Age=5, f-_9=ok"), "c=x=y; f-_9=ok");
  EXPECT_EQ(filter_cookie_pairs("  ttwid=1%7Cabc  "), "ttwid=1%7Cabc");
  EXPECT_EQ(filter_cookie_pairs("Priority=High"), std::nullopt);
  EXPECT_EQ(filter_cookie_pairs("Domain=x"), std::nullopt);
}

// sign_api_base reads SIGN_API_URL. When it is unset or not UTF-8, the given default is used. Any
// other value must be an https URL without leading blanks, or the call fails with close 1011
// sign-origin rather than falling back. Only the scheme and authority are kept, port included.
TEST(SigningRules, BaseAddress) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;  // the base's origin, or "sign-origin"
  };
  const Case cases[] = {
      {std::nullopt, "https://sign.default.test"},
      {"https://sign.example.com/api/v1", "https://sign.example.com"},
      {"https://sign.example.com:8443", "https://sign.example.com:8443"},
      {"http://sign.example.com", "sign-origin"},  // no fallback to the default
      {"", "sign-origin"},
      {" https://sign.example.com", "sign-origin"},
      {"sign.example.com", "sign-origin"},
      {"\xff", "https://sign.default.test"},  // not UTF-8: as if unset
  };
  for (const auto& k : cases) {
    ScopedEnv env("SIGN_API_URL", k.env);
    auto base = sign_api_base("https://sign.default.test");
    if (!base) {
      EXPECT_EQ(base.error(), (LiveClose{1011, "sign-origin"}));
      EXPECT_EQ("sign-origin", k.expected) << k.env.value_or("unset");
      continue;
    }
    EXPECT_EQ(std::string(base->scheme()) + "://" + std::string(base->encoded_authority()), k.expected)
        << k.env.value_or("unset");
    // Absolute paths replace the base's own path.
    EXPECT_EQ(sign_api_url(*base, "/webcast/rooms/1/connect"), k.expected + "/webcast/rooms/1/connect");
  }
}

// The main and second domains that push hosts are checked against.
net::Endpoints push_domains() {
  net::Endpoints e;
  e.tiktok_main_domain = "tiktok.com";
  e.tiktok_second_domain = "tiktokv.com";
  return e;
}

// A signed batch with only the push server, cursor and internal_ext set.
Batch signed_reply(std::string push_server) {
  Batch b;
  b.push_server = std::move(push_server);
  b.cursor = "c-1";
  b.internal_ext = "ext-1";
  return b;
}

// The push server must use wss, and https is rewritten to wss, port kept. It must carry no user
// info and be the main domain or one of its subdomains, or a subdomain of the second domain but
// not that domain itself. IP literals, look-alike hosts, ws and http fail with push-origin. Text
// that is not an absolute URL fails with push-url.
TEST(PushRequest, EndpointCheck) {
  struct Case {
    std::string push_server;
    std::string outcome;  // the URL up to its query, or the failure reason
  };
  const Case cases[] = {
      {"wss://webcast16-ws-useast1a.tiktok.com/webcast/im/push/v2/", "wss://webcast16-ws-useast1a.tiktok.com/webcast/im/push/v2/"},
      {"https://ws.tiktok.com:444/push", "wss://ws.tiktok.com:444/push"},
      {"wss://tiktok.com/push", "wss://tiktok.com/push"},
      {"wss://im.tiktokv.com/push", "wss://im.tiktokv.com/push"},
      {"wss://tiktokv.com/push", "push-origin"},
      {"wss://eviltiktok.com/push", "push-origin"},
      {"wss://tiktok.com.evil.test/push", "push-origin"},
      {"ws://ws.tiktok.com/push", "push-origin"},
      {"http://ws.tiktok.com/push", "push-origin"},
      {"wss://user@ws.tiktok.com/push", "push-origin"},
      {"wss://:pw@ws.tiktok.com/push", "push-origin"},
      {"wss://127.0.0.1/push", "push-origin"},
      {"wss://[::1]/push", "push-origin"},
      {"wss:/push", "push-origin"},
      {"/relative/push", "push-url"},
      {"not a url", "push-url"},
  };
  for (const auto& k : cases) {
    auto request = build_push_request(42, signed_reply(k.push_server), "a=1", push_domains());
    if (!request) {
      EXPECT_EQ(request.error().code, 1011) << k.push_server;
      EXPECT_EQ(request.error().reason, k.outcome) << k.push_server;
      continue;
    }
    // Compares only the part before the query, which build_push_request fills in.
    EXPECT_EQ(request->url.substr(0, request->url.find('?')), k.outcome) << k.push_server;
  }
}

// When the trace variable is set, even to an empty value, a rejected endpoint writes one stderr
// line naming its scheme and host, or no-host, without its path or query. When the variable is
// unset, nothing is written.
TEST(PushRequest, RejectedEndpointTraceNamesSchemeAndHostOnly) {
  struct Case {
    std::string push_server;
    std::string line;
  };
  const Case cases[] = {
      {"ws://ws.tiktok.com/push?token=secret", "Rejected TikTok push endpoint: ws ws.tiktok.com\n"},
      {"wss:/push", "Rejected TikTok push endpoint: wss no-host\n"},
  };
  for (const auto& k : cases) {
    {
      // The inner scope ends the empty setting before the unset one is made for the second call.
      ScopedEnv trace("VELMORA_NATIVE_LIVE_TRACE", "");
      ::testing::internal::CaptureStderr();
      (void)build_push_request(42, signed_reply(k.push_server), "a=1", push_domains());
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), k.line);
    }
    ScopedEnv trace("VELMORA_NATIVE_LIVE_TRACE", std::nullopt);
    ::testing::internal::CaptureStderr();
    (void)build_push_request(42, signed_reply(k.push_server), "a=1", push_domains());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// Decodes a URL's query into ordered pairs. If either step fails, it records a test failure and
// returns no pairs.
net::FormPairs query_of(const std::string& url) {
  auto parsed = net::parse_absolute_url(url);
  EXPECT_TRUE(parsed.has_value());
  auto pairs = net::decode_form_pairs(std::string_view(parsed->encoded_query()));
  EXPECT_TRUE(pairs.has_value());
  return pairs.value_or(net::FormPairs{});
}

// Groups the values of repeated keys, in order, so duplicates can be checked.
std::map<std::string, std::vector<std::string>> grouped(const net::FormPairs& pairs) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : pairs) out[k].push_back(v);
  return out;
}

// The existing query comes first, then 27 fixed pairs, then room_id, internal_ext and cursor, and
// last a version_code of 270000. aid and cursor appear once, with the route values, while
// version_code appears twice, 999 then 270000. An empty internal_ext is still sent.
// browser_version is the user agent minus its first 8 characters, form-encoded with '+' for
// spaces.
TEST(PushRequest, QueryAndHeaders) {
  Batch reply = signed_reply("wss://ws.tiktok.com/webcast/im/push/v2/?existing=1");
  reply.internal_ext = "";
  reply.route_params = {{"aid", "1234"}, {"cursor", "c-route"}, {"version_code", "999"}};
  auto request = build_push_request(7300000000000000042, reply, "a=1; b=2", push_domains());
  ASSERT_TRUE(request.has_value());
  const net::FormPairs pairs = query_of(request->url);
  ASSERT_EQ(pairs.size(), 1u + 27u + 3u + 1u);  // existing, fixed, room_id + internal_ext + cursor, last version_code
  EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"existing", "1"}));
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"version_code", "270000"}));
  auto q = grouped(pairs);
  EXPECT_EQ(q["aid"], std::vector<std::string>{"1234"});
  EXPECT_EQ(q["cursor"], std::vector<std::string>{"c-route"});
  EXPECT_EQ(q["version_code"], (std::vector<std::string>{"999", "270000"}));
  EXPECT_EQ(q["internal_ext"], std::vector<std::string>{""});
  EXPECT_EQ(q["room_id"], std::vector<std::string>{"7300000000000000042"});
  EXPECT_EQ(q["browser_version"], std::vector<std::string>{std::string(kLiveUserAgent.substr(8))});
  EXPECT_EQ(q["compress"], std::vector<std::string>{"gzip"});
  EXPECT_EQ(q["app_name"], std::vector<std::string>{"tiktok_web"});
  EXPECT_EQ(q["history_comment_count"], std::vector<std::string>{"6"});
  EXPECT_NE(request->url.find("browser_version=5.0+%28Windows+NT+10.0"), std::string::npos);
  ASSERT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(request->headers[0].name, "user-agent");
  EXPECT_EQ(request->headers[0].value, kLiveUserAgent);
  EXPECT_EQ(request->headers[1].name, "cookie");
  EXPECT_EQ(request->headers[1].value, "a=1; b=2");

  // A cookie text holding a newline is refused with reason push-cookie.
  EXPECT_EQ(build_push_request(1, signed_reply("wss://ws.tiktok.com/"), "a=\n1", push_domains()).error().reason,
            "push-cookie");
}

}  // namespace
}  // namespace velmora::live
