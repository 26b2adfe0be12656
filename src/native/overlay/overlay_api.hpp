// The overlay API under /api/obs (the routes the overlay pages and the web
// client use; not the client of OBS itself, which is native/obs/).
//
// Public routes (GET /api/obs/snapshot and GET /api/obs/media/<id>) serve
// the overlay pages in OBS: they carry the link token in the query and act
// for the account resolved last. Every other request is an app request of
// the web client: a request other than GET must come from the local origin,
// and each carries the account service's session cookie.
//
// Everything runs in the request's own task. Bodies are read within their
// limits while they arrive (1 MiB JSON, 8 MiB uploads); after its last
// suspension a request takes the database lock, does its database and engine
// work and builds its answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "native/overlay/overlay_service.hpp"
#include "native/http_handoff/handoff.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::overlay {

// Texts of the API's own refusals.
inline constexpr std::string_view kInvalidOriginText = "Invalid origin";
inline constexpr std::string_view kInvalidLinkText = "Invalid overlay link";
inline constexpr std::string_view kRequestTooLargeText = "Request too large";
inline constexpr std::string_view kAudioTooLargeText = "Maximum audio size: 8 MB";
inline constexpr std::string_view kUnsupportedAudioText = "Unsupported audio format";
inline constexpr std::string_view kTooManySoundsText = "Maximum 1000 audio files";
inline constexpr std::string_view kInvalidSettingsText = "Invalid settings";
inline constexpr std::string_view kInvalidEventsText = "Invalid events";
inline constexpr std::string_view kInvalidCommandText = "Invalid command";
inline constexpr std::string_view kActionUnavailableText = "Action unavailable";
inline constexpr std::string_view kNotFoundText = "Not found";

// "/api/obs/media/" followed by a media id (51 bytes in all).
bool is_media_path(std::string_view path);

// 1 to 80 characters of 0-9, A-Z, a-z, "_" and "-".
bool is_source_id(std::string_view text);

// The content-type up to its first ";", untrimmed.
std::string_view upload_media_type(std::string_view content_type);

// The sound name from the x-file-name header text (plain text or nothing):
// what a browser's form decoding makes of it, cut to 100 characters; "Audio"
// when that is empty.
std::string upload_sound_name(std::optional<std::string_view> header);

// The answer of one request: whole, or the error the server turns into
// overlay_error_response.
boost::asio::awaitable<std::expected<server::Answer, OverlayError>> handle_obs_request(
    server::Request& request, std::shared_ptr<OverlayService> service, std::string origin,
    std::shared_ptr<net::HttpClient> account_client);

// {"error": text} with the error's status, no-store and no-referrer.
server::Answer overlay_error_response(const OverlayError& error);

// 200 (or `status`) with the value as compact JSON, no-store and no-referrer.
server::Answer obs_json_reply(const Json& value, unsigned status = 200);

}  // namespace velmora::overlay
