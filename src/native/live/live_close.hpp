// How a LIVE session (or one of its steps) ended, and the close codes of
// the LIVE part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::live {

namespace close_code {
inline constexpr std::uint16_t kInternal = 1011;        // could not prepare or go on
inline constexpr std::uint16_t kOffline = 4404;         // the creator is not live
inline constexpr std::uint16_t kRateLimited = 4429;     // the signing service refused
inline constexpr std::uint16_t kPrepareTimeout = 4408;  // a limit before the socket phase
inline constexpr std::uint16_t kSocketFailed = 4500;    // the push socket failed or went quiet
inline constexpr std::uint16_t kCaptureClosed = 4410;   // the capture window was closed
inline constexpr std::uint16_t kRoomEnded = 4005;       // the LIVE room ended
inline constexpr std::uint16_t kUserStop = 1000;        // a stop asked for by the user
}  // namespace close_code

struct LiveClose {
  std::uint16_t code = 0;
  std::optional<std::string> reason;  // kebab-case; absent for some closes

  friend bool operator==(const LiveClose&, const LiveClose&) = default;
};

// A step that could not prepare or go on, with why.
inline LiveClose internal_failure(const char* reason) { return LiveClose{close_code::kInternal, reason}; }
inline LiveClose renderer_closed() { return LiveClose{close_code::kInternal, "renderer-closed"}; }
inline LiveClose room_ended() { return LiveClose{close_code::kRoomEnded, std::nullopt}; }

}  // namespace velmora::live
