// The window layer of the Windows build until its browser host lands: every
// window creation fails with a clear reason, so the modes that need no window
// (the native LIVE smoke, the command-line checks) run, and the desktop says
// why it cannot start instead of hanging.
#include "platform/webview.hpp"

namespace velmora::platform::webview {

namespace {

constexpr const char* kUnavailable = "okna aplikacji nie są jeszcze dostępne w wersji dla Windows";

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

}  // namespace

struct WindowState {
  std::string label;
};

struct Host::Impl {
  std::shared_ptr<EventLoop> loop;
  Options options;
};

// A Windows session always has its desktop.
bool display_available() { return true; }

const std::string& Window::label() const { return s_->label; }
bool Window::exists() const { return false; }
bool Window::visible() const { return false; }
bool Window::muted() const { return false; }
std::expected<void, std::string> Window::show() { return unavailable(); }
std::expected<void, std::string> Window::hide() { return unavailable(); }
std::expected<void, std::string> Window::unminimize() { return unavailable(); }
std::expected<void, std::string> Window::minimize() { return unavailable(); }
std::expected<void, std::string> Window::focus() { return unavailable(); }
std::expected<void, std::string> Window::eval(const std::string&) { return unavailable(); }
std::expected<Json, std::string> Window::evaluate(const std::string&) { return unavailable(); }
std::expected<void, std::string> Window::emit(const std::string&, const Json&) { return unavailable(); }
void Window::request_close() {}
std::expected<void, std::string> Window::destroy() { return unavailable(); }
std::expected<ProcessId, std::string> Window::browser_pid() { return unavailable(); }
std::expected<void, std::string> Window::set_muted(bool) { return unavailable(); }
std::expected<Json, std::string> Window::call_devtools(const std::string&, const Json&) { return unavailable(); }
void Window::call_devtools_async(const std::string&, const Json&, std::function<void(std::expected<Json, std::string>)> done) {
  if (done) done(unavailable());
}
void Window::post_emit(const std::string&, const Json&) {}
void Window::post_emit(const std::string&, const OrderedJson&) {}
std::expected<std::string, std::string> Window::screenshot_png() { return unavailable(); }

Host::Host(std::shared_ptr<EventLoop> loop, Options options)
    : impl_(std::make_shared<Impl>(Impl{std::move(loop), std::move(options)})) {}
Host::~Host() = default;
std::expected<Window, std::string> Host::create_window(WindowOptions) { return unavailable(); }
std::optional<Window> Host::window(const std::string&) const { return std::nullopt; }
std::vector<std::string> Host::labels() const { return {}; }
bool Host::headless() const { return true; }
std::string Host::app_origin() const { return "http://" + impl_->options.app_host; }
std::vector<ProcessId> Host::browser_pids() const { return {}; }
void Host::close_browser(const std::filesystem::path&) {}
void Host::shutdown() {}

}  // namespace velmora::platform::webview
