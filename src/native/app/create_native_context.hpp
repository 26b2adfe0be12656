// Start-up construction of the shared context.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "native/audio/audio_ducker.hpp"
#include "native/blog/blog_feed.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/overlay/overlay_service.hpp"
#include "native/relay/live_tools.hpp"
#include "native/updater/updater.hpp"
#include "native/app/native_context.hpp"

namespace velmora::app {

inline constexpr std::string_view kMissingWebClientText = "Brakuje zasobów VelmoraTT.";
// Every request of the account service client, body included.
inline constexpr std::chrono::seconds kAccountClientTimeout{35};

// The services' ports, intervals and limits; the program uses the defaults,
// tests shorten them. A new service adds its options struct here.
struct ServiceOptions {
  relay::RelayOptions relay;
  obs::ObsOptions obs;
  audio::AudioDuckerOptions audio;
  // The whole of one account service request, answer body included.
  std::chrono::milliseconds account_client_timeout{kAccountClientTimeout};
  // An empty page means the blog page of the process endpoints.
  blog::BlogOptions blog;
  // The update service folder (https, ending with "/windows/"); empty means
  // the update base of the process endpoints.
  std::string update_base;
  updater::UpdaterOptions updater;
  overlay::OverlayOptions overlay;
};

// Builds the context in its fixed order: profile folder (temporary files
// left by killed saves removed first), web client check,
// host and origin, session token, account client, the services, the app-event
// broadcast. The first failure returns its display text; what was built so
// far is released. The file work blocks the calling thread: start-up is the
// only time it runs. `executor` runs the account service client.
std::expected<std::shared_ptr<NativeContext>, std::string> create_native_context(
    boost::asio::any_io_executor executor, const std::filesystem::path& resources_dir,
    const std::filesystem::path& profile_dir, std::uint16_t port, std::string account_base, bool smoke,
    Sender<DesktopRequest> desktop_requests, ServiceOptions options = {});

}  // namespace velmora::app
