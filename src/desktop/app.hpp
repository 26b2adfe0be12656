// The application shell: the event loop, the window layer, the tray icons and
// the application-wide states, reached through one handle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/event_loop.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"

namespace velmora::desktop {

// Built-in configuration, shared by the desktop and the lab.
inline constexpr const char* kProductName = "Velmora TT";
inline constexpr const char* kVersion = "1.1.2";
// Names the per-user profile folder.
inline constexpr const char* kAppIdentifier = "com.orvane.velmoratt";
// The windows talk to native code over the DevTools binding, not the network,
// so the shell has no IPC address for connect-src to allow.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'none'";
// Application pages are served from http://<kAppHost>/.
inline constexpr const char* kAppHost = "velmora.localhost";
// Every window's class for the window manager and the task bar.
inline constexpr const char* kWindowClass = "VelmoraTT";

// The generated application context: configuration and embedded pages.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  platform::webview::AssetSource assets;
};

// Checks every embedded page (a damaged one throws) and builds the context.
AppContext builtin_app_context();

class App {
 public:
  App(std::shared_ptr<platform::EventLoop> loop, const AppContext& context, platform::webview::Options options);

  platform::EventLoop& loop() { return *loop_; }
  platform::webview::Host& webview() { return *webview_; }
  platform::tray::Registry& trays() { return trays_; }
  const AppContext& context() const { return context_; }
  std::optional<platform::webview::Window> window(const std::string& label) const { return webview_->window(label); }
  // Ends the event loop with this code (from any thread). The loop is held
  // past the request: the exit may end the application before this returns.
  void request_exit(int code) {
    auto loop = loop_;
    loop->request_exit(code);
  }

  // Registers an application-wide state; a second one of a type is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lk(states_mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second) {
      throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    }
  }
  // The registered state; reaching one before it is registered is a programming error.
  template <class T>
  T& state() const {
    std::lock_guard lk(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has_state() const {
    std::lock_guard lk(states_mutex_);
    return states_.contains(std::type_index(typeid(T)));
  }

 private:
  std::shared_ptr<platform::EventLoop> loop_;
  AppContext context_;
  std::unique_ptr<platform::webview::Host> webview_;
  platform::tray::Registry trays_;
  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velmora::desktop
