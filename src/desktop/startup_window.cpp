#include "desktop/startup_window.hpp"

#include "base/json.hpp"

namespace velmora::desktop {

platform::webview::WindowOptions startup_window_options(const std::filesystem::path& profile_base, bool smoke) {
  platform::webview::WindowOptions o;
  o.label = kStartupLabel;
  o.app_page = "startup.html";
  o.title = "VelmoraTT";
  o.width = 340;
  o.height = 260;
  o.resizable = false;
  o.decorations = false;
  o.visible = !smoke;
  o.background = platform::webview::Color{23, 23, 27, 255};
  o.data_dir = profile_base / "desktop-webview";
  o.browser_args = {"--autoplay-policy=no-user-gesture-required"};
  return o;
}

void set_startup_status(App& app, const std::string& text) {
  auto window = app.window(kStartupLabel);
  if (!window) return;
  // A JSON string literal keeps quotes, backslashes and line breaks intact.
  const std::string script = "window.__orvaneStartupStatus = " + dump_json(Json(text)) +
                             "; window.dispatchEvent(new Event('velq-startup-status'));";
  (void)window->eval(script);
}

}  // namespace velmora::desktop
