// What the web client receives from GET and PUT /api/obs and from the token
// change: the configuration, the limits of the sound store and the links of
// every overlay page, each carrying the link token in its fragment so that
// loading the page never sends the token to the server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "native/overlay/overlay_service.hpp"

namespace velmora::overlay {

inline constexpr std::string_view kInteractionKinds[] = {"poll", "goal", "request"};

using OverlayLinks = std::vector<std::pair<std::string, std::string>>;

// (widget name, origin + "/obs.html#type=" + name + "&token=" + token), in widget order.
OverlayLinks widget_links(std::string_view origin, std::string_view token);
// (kind, origin + "/interactions-overlay.html#type=" + kind + "&token=" + token): poll, goal, request.
OverlayLinks interaction_links(std::string_view origin, std::string_view token);

// {config, interactionLinks, links, mediaLimits}.
Json overlay_settings_document(const OverlayRow& row, std::string_view origin);

}  // namespace velmora::overlay
