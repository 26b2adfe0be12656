/*
 * Checks the settings document built for an overlay row: its widget and interaction links, media
 * limits and config, the sorted key order of its serialized text, and the separate order of the
 * two link lists. Each link carries the overlay kind and the row's token in the URL fragment after
 * the page name. The document test builds a row from the normalized default config, so `config`
 * must come back equal to `normalize_overlay_config(nullptr)`.
 */
#include <gtest/gtest.h>

#include "native/overlay/engine/config.hpp"
#include "native/overlay/settings_document.hpp"

namespace velmora::overlay {
namespace {

// A 64-character lowercase hex token, the form the link builders are given here.
const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOrigin = "http://127.0.0.1:47931";

TEST(SettingsDocument, LinksCarryKindAndTokenInTheFragment) {
  // A row with the default config; the middle member is left null.
  OverlayRow row{kToken, nullptr, std::make_shared<const Json>(normalize_overlay_config(nullptr))};
  const Json doc = overlay_settings_document(row, kOrigin);
  EXPECT_EQ(doc["links"]["chat"], kOrigin + "/obs.html#type=chat&token=" + kToken);
  EXPECT_EQ(doc["links"]["wheel-of-actions"], kOrigin + "/obs.html#type=wheel-of-actions&token=" + kToken);
  EXPECT_EQ(doc["interactionLinks"]["poll"], kOrigin + "/interactions-overlay.html#type=poll&token=" + kToken);
  // Eighteen widget links and three interaction links; a kind added or removed on either list
  // changes these counts.
  EXPECT_EQ(doc["links"].size(), 18u);
  EXPECT_EQ(doc["interactionLinks"].size(), 3u);
  EXPECT_EQ(doc["mediaLimits"], (Json{{"bytes", 8388608}, {"files", 1000}}));
  EXPECT_EQ(doc["config"], normalize_overlay_config(nullptr));
}

TEST(SettingsDocument, WrittenWithSortedKeys) {
  OverlayRow row{kToken, nullptr, std::make_shared<const Json>(normalize_overlay_config(nullptr))};
  const std::string text = dump_json(overlay_settings_document(row, kOrigin));
  // Position of a quoted key followed by a colon in the dumped text, or npos when it is missing,
  // so a missing key makes the `EXPECT_LT` checks below fail.
  auto at = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\":"); };
  EXPECT_LT(at("config"), at("interactionLinks"));
  EXPECT_LT(at("interactionLinks"), at("links"));
  EXPECT_LT(at("links"), at("mediaLimits"));
  // Searching from the `links` key on skips `interactionLinks`, which comes first and also has a
  // `goal` entry.
  const std::string links = text.substr(at("links"));
  const std::vector<std::string> sorted = {"alerts",       "chat",          "coin-jar",  "coin-match",
                                           "emojify",      "gift-battle",   "gift-cannon", "gift-feed",
                                           "gift-firework", "goal",         "like-fountain", "my-actions",
                                           "ranking",      "social-media-rotator", "timer", "top-liker",
                                           "wheel-of-actions", "win-goal"};
  // Zero works as the first bound because offset 0 of the substring is the `links` key itself, so
  // every entry sits after it.
  std::size_t last = 0;
  for (const auto& name : sorted) {
    // The `":"http` suffix matches link values only, not keys inside other objects.
    const auto pos = links.find("\"" + name + "\":\"http");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, last) << name;
    last = pos;
  }
}

TEST(SettingsDocument, LinkListsKeepTheirOwnOrder) {
  // The lists keep their own build order (chat first, timer last), unlike the alphabetical order
  // of the serialized document.
  const auto widgets = widget_links(kOrigin, kToken);
  ASSERT_EQ(widgets.size(), 18u);
  EXPECT_EQ(widgets.front().first, "chat");
  EXPECT_EQ(widgets.back().first, "timer");
  const auto kinds = interaction_links(kOrigin, kToken);
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].first, "poll");
  EXPECT_EQ(kinds[1].first, "goal");
  EXPECT_EQ(kinds[2].first, "request");
  EXPECT_EQ(kinds[2].second, kOrigin + "/interactions-overlay.html#type=request&token=" + kToken);
}

}  // namespace
}  // namespace velmora::overlay
