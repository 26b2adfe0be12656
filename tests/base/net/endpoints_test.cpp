/*
 * Checks endpoints_from_environment, which builds an Endpoints from overrides read through a
 * lookup function and reports each rejected override as an EndpointWarning. The tests swap a map
 * into g_env and pass fake_env, so each case sees exactly the variables it sets. Without overrides
 * the defaults come back with no warnings. Valid loopback overrides replace their fields, with a
 * trailing slash dropped from web bases. Each malformed value yields one warning naming the
 * variable and its fault, and every checked field keeps its default.
 */
#include "base/net/endpoints.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora::net {
namespace {

// Replaced whole on each read_overrides call, so no case sees another case's variables.
std::map<std::string, std::string> g_env;

// Same shape as getenv: null for an unset name, else a pointer into g_env that stays valid until
// g_env is next replaced.
const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

// warnings may stay null when a test does not look at them; it is passed through unchanged.
Endpoints read_overrides(std::map<std::string, std::string> env, std::vector<EndpointWarning>* warnings = nullptr) {
  g_env = std::move(env);
  return endpoints_from_environment(&fake_env, warnings);
}

TEST(Endpoints, DefaultsWithoutOverrides) {
  std::vector<EndpointWarning> warnings;
  const Endpoints e = read_overrides({}, &warnings);
  EXPECT_EQ(e.tiktok_web_base, "https://www.tiktok.com");
  EXPECT_EQ(e.tiktok_main_domain, "tiktok.com");
  // Only the length of the default sign client is pinned here, not its value.
  EXPECT_EQ(e.sign_client.size(), 11u);
  // The update base must end with a slash, matching the no_final_slash rule the malformed cases
  // check.
  EXPECT_TRUE(e.update_base.ends_with("/windows/"));
  EXPECT_TRUE(e.blog_page.ends_with("/blog/"));
  EXPECT_TRUE(warnings.empty());
}

TEST(Endpoints, ValidOverridesPointAtLoopbackPeers) {
  const Endpoints e = read_overrides({{"VELMORA_TIKTOK_WEB_BASE", "https://127.0.0.1:4431/"},
                            {"VELMORA_TIKTOK_WEBCAST_BASE", "http://localhost:8080"},
                            {"VELMORA_TIKTOK_MAIN_DOMAIN", "localhost"},
                            {"VELMORA_SIGN_CLIENT", "test-client"},
                            {"VELMORA_UPDATE_BASE", "https://127.0.0.1:9/u/windows/"},
                            {"VELMORA_BLOG_PAGE", "https://127.0.0.1:9/blog/"}});
  EXPECT_EQ(e.tiktok_web_base, "https://127.0.0.1:4431");  // no trailing slash: callers append paths
  EXPECT_EQ(e.tiktok_webcast_base, "http://localhost:8080");
  EXPECT_EQ(e.tiktok_main_domain, "localhost");
  EXPECT_EQ(e.sign_client, "test-client");
  EXPECT_EQ(e.update_base, "https://127.0.0.1:9/u/windows/");
  EXPECT_EQ(e.blog_page, "https://127.0.0.1:9/blog/");
}

TEST(Endpoints, MalformedOverridesAreIgnoredWithAReason) {
  struct Case {
    const char* variable;
    const char* value;
    EndpointFault fault;
  };
  using enum EndpointFault;
  // One variable and one bad value per row. Web bases need http or https and no path, userinfo or
  // query. The update base also needs https and a final slash. Domains must be lower case with no
  // leading dot, no empty label and not be empty. The sign client must be non-empty visible ASCII.
  // An empty sign client reports empty, while an empty domain reports not_domain.
  const Case cases[] = {
      {"VELMORA_TIKTOK_WEB_BASE", "www.tiktok.com", not_web_address},
      {"VELMORA_TIKTOK_WEB_BASE", "ftp://127.0.0.1", not_web_address},
      {"VELMORA_ACCOUNT_BASE", "https://127.0.0.1/api", has_path},
      {"VELMORA_ACCOUNT_BASE", "https://user:pw@127.0.0.1", has_userinfo},
      {"VELMORA_ACCOUNT_BASE", "https://127.0.0.1/?x=1", has_query},
      {"VELMORA_UPDATE_BASE", "https://127.0.0.1/windows", no_final_slash},
      {"VELMORA_UPDATE_BASE", "http://127.0.0.1:9/windows/", not_https},  // plain text: never run what it serves
      {"VELMORA_TIKTOK_MAIN_DOMAIN", "Tiktok.com", not_domain},            // upper case
      {"VELMORA_TIKTOK_MAIN_DOMAIN", ".tiktok.com", not_domain},
      {"VELMORA_TIKTOK_SECOND_DOMAIN", "a..b", not_domain},
      {"VELMORA_TIKTOK_SECOND_DOMAIN", "", not_domain},
      {"VELMORA_SIGN_CLIENT", "two words", not_visible_ascii},
      {"VELMORA_SIGN_CLIENT", "", empty},
  };
  // A default-constructed Endpoints holds the values a rejected override must leave in place.
  const Endpoints defaults;
  for (const Case& c : cases) {
    std::vector<EndpointWarning> warnings;
    const Endpoints e = read_overrides({{c.variable, c.value}}, &warnings);
    // Exactly one warning: the rejected variable is reported once and no other variable is
    // reported at all.
    ASSERT_EQ(warnings.size(), 1u) << c.variable << "=" << c.value;
    EXPECT_EQ(warnings[0].variable, c.variable);
    EXPECT_EQ(warnings[0].fault, c.fault) << c.variable << "=" << c.value;
    EXPECT_EQ(e.tiktok_web_base, defaults.tiktok_web_base);
    EXPECT_EQ(e.account_base, defaults.account_base);
    EXPECT_EQ(e.update_base, defaults.update_base);
    EXPECT_EQ(e.tiktok_main_domain, defaults.tiktok_main_domain);
    EXPECT_EQ(e.tiktok_second_domain, defaults.tiktok_second_domain);
    EXPECT_EQ(e.sign_client, defaults.sign_client);
  }
}

}  // namespace
}  // namespace velmora::net
