// The one shared state of the local server and of every native service.
//
// Built once at start-up by create_native_context and never modified after;
// everything that changes lives inside the services, each behind its own lock.
// Each service is a shared pointer to its own state type; it exposes
// functions on that state, never on the whole context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "native/app/desktop_request.hpp"
#include "native/server/site.hpp"

namespace velmora::audio {
struct AudioDucker;
}
namespace velmora::live {
struct LiveStatusState;
}
namespace velmora::net {
class HttpClient;
}
namespace velmora::blog {
struct BlogFeed;
}
namespace velmora::obs {
struct ObsControl;
}
namespace velmora::overlay {
class OverlayService;
}
namespace velmora::relay {
struct RelayState;
}
namespace velmora::store {
class Store;
}
namespace velmora::updater {
class Updater;
}

namespace velmora::app {

inline constexpr std::size_t kAppEventSlots = 512;

struct NativeContext {
  std::string origin;         // "http://" + host
  std::string host;           // "127.0.0.1:" + bound port
  std::string session_token;  // 64 lowercase hexadecimal digits
  std::filesystem::path web_root;
  std::string account_base;
  std::filesystem::path profile_dir;
  std::filesystem::path resources_dir;

  // Services. An empty slot is a service this context was built without
  // (tests build contexts with only the services they need); its commands
  // answer as unknown.
  std::shared_ptr<audio::AudioDucker> audio;  // behind its own lock
  std::shared_ptr<store::Store> store;
  std::shared_ptr<live::LiveStatusState> live_status;  // the creator live-status cache, behind its own lock
  std::shared_ptr<relay::RelayState> relay;
  std::shared_ptr<overlay::OverlayService> overlays;
  std::shared_ptr<updater::Updater> updater;
  std::shared_ptr<net::HttpClient> http_client;  // the account service client
  Sender<DesktopRequest> desktop_requests;
  Broadcast<server::EventLine> app_events{kAppEventSlots};  // the event stream's lines
  std::shared_ptr<obs::ObsControl> obs;  // the ObsController behind the OBS lock
  std::shared_ptr<blog::BlogFeed> blog_cache;  // the blog feed's cache behind its lock
  bool smoke = false;
};

}  // namespace velmora::app
