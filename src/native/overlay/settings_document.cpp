/*
 * Builds the settings JSON for an overlay row. It holds the stored config, or the default that
 * normalize_overlay_config gives for null, the upload limits, and two objects mapping each widget
 * or interaction name to a page link. Each link carries the row's access token in its fragment.
 */
#include "native/overlay/settings_document.hpp"

#include <span>

#include "native/overlay/engine/config.hpp"

namespace velmora::overlay {

namespace {

OverlayLinks make_links(std::string_view origin, std::string_view page, std::string_view token,
                        std::span<const std::string_view> names) {
  OverlayLinks links;
  links.reserve(names.size());
  for (std::string_view name : names) {
    std::string link;
    // The extra 16 bytes cover "#type=" (6) and "&token=" (7).
    link.reserve(origin.size() + page.size() + name.size() + token.size() + 16);
    // For page "/obs.html", name "chat" and token T this gives origin +
    // "/obs.html#type=chat&token=T"; neither name nor token is encoded.
    link.append(origin).append(page).append("#type=").append(name).append("&token=").append(token);
    links.emplace_back(std::string(name), std::move(link));
  }
  return links;
}

Json links_object(const OverlayLinks& links) {
  Json out = Json::object();
  // A repeated name keeps the last link.
  for (const auto& [name, link] : links) out[name] = link;
  return out;
}

}  // namespace

OverlayLinks widget_links(std::string_view origin, std::string_view token) {
  return make_links(origin, "/obs.html", token, kWidgetNames);
}

OverlayLinks interaction_links(std::string_view origin, std::string_view token) {
  return make_links(origin, "/interactions-overlay.html", token, kInteractionKinds);
}

Json overlay_settings_document(const OverlayRow& row, std::string_view origin) {
  Json doc = Json::object();
  doc["config"] = row.config ? *row.config : normalize_overlay_config(nullptr);
  doc["mediaLimits"] = {{"bytes", kUploadBodyLimit}, {"files", kMaxSoundsPerUser}};
  doc["links"] = links_object(widget_links(origin, row.access_token));
  doc["interactionLinks"] = links_object(interaction_links(origin, row.access_token));
  return doc;
}

}  // namespace velmora::overlay
