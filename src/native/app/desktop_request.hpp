// The messages that the native services send to the window controller thread,
// over one bounded channel (kDesktopRequestSlots) with one receiver.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "native/live/live_mode.hpp"

namespace velmora::app {

namespace desktop_request {
struct StartupAccount {};
struct StartupReady {};
struct ShowMain {};
struct Quit {};
struct OpenObsSettings {
  std::string lang;
};
struct SetMinimizeToTray {
  bool enabled;
};
struct ConnectLive {
  std::string id;
  std::string nick;
  live::LiveMode mode = live::LiveMode::standard;
};
struct DisconnectLive {
  std::optional<std::string> id;
};
struct EventStreamClosed {};
struct SmokeReady {
  std::string role;
  bool verified;
};
struct SmokeStep {
  std::string text;
};
}  // namespace desktop_request

// The variants keep this order; the index is the request's number.
using DesktopRequest =
    std::variant<desktop_request::StartupAccount, desktop_request::StartupReady, desktop_request::ShowMain,
                 desktop_request::Quit, desktop_request::OpenObsSettings, desktop_request::SetMinimizeToTray,
                 desktop_request::ConnectLive, desktop_request::DisconnectLive,
                 desktop_request::EventStreamClosed, desktop_request::SmokeReady, desktop_request::SmokeStep>;

inline constexpr std::size_t kDesktopRequestSlots = 48;

}  // namespace velmora::app
