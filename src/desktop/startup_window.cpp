/*
 * Builds the start-up window: its first page is startup.html with the embedded stylesheet, script
 * and logo inlined, so the page needs no further requests. set_startup_status pushes text into
 * that page by evaluating a script that sets a global and fires an event.
 */
#include "desktop/startup_window.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "desktop/embedded_pages.hpp"

namespace velmora::desktop {

namespace {

// Replaces only the first occurrence; false when the text is absent.
bool replace_once(std::string& text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  if (at == std::string::npos) return false;
  text.replace(at, what.size(), with);
  return true;
}

}  // namespace

std::string startup_first_page() {
  auto html = embedded_page("/startup.html");
  auto css = embedded_page("/startup.css");
  auto js = embedded_page("/startup.js");
  auto logo = embedded_page("/startup-logo.png");
  // Any missing asset gives the empty string rather than a partial page.
  if (!html || !css || !js || !logo) return {};
  std::string page = std::move(*html);
  // The chain stops at the first marker not found, and then the whole page is discarded. For
  // example, a changed stylesheet link in startup.html yields the empty string even though every
  // asset decoded.
  const bool whole = replace_once(page, R"(<link rel="stylesheet" href="/startup.css">)", "<style>" + *css + "</style>") &&
                     replace_once(page, R"(<script src="/startup.js" defer></script>)", "") &&
                     replace_once(page, "</body>", "<script>" + *js + "</script>\n</body>") &&
                     replace_once(page, R"(src="/startup-logo.png")",
                                  "src=\"data:image/png;base64," + base64_encode(*logo) + "\"");
  return whole ? page : std::string();
}

platform::webview::WindowOptions startup_window_options(const std::filesystem::path& profile_base, bool smoke) {
  platform::webview::WindowOptions o;
  o.label = kStartupLabel;
  o.app_page = "startup.html";
  o.title = "VelmoraTT";
  o.width = 340;
  o.height = 260;
  o.resizable = false;
  o.decorations = false;
  // In smoke mode the window is still created, only hidden.
  o.visible = !smoke;
  o.background = platform::webview::Color{23, 23, 27, 255};
  // The empty string when inlining failed.
  o.first_page_html = startup_first_page();
  // The browser folder sits beside desktop-data under the same profile base.
  o.data_dir = profile_base / "desktop-webview";
  o.browser_args = {"--autoplay-policy=no-user-gesture-required"};
  return o;
}

void set_startup_status(App& app, const std::string& text) {
  auto window = app.window(kStartupLabel);
  // Does nothing once the window is gone. The eval's result is ignored, so a failed update is
  // silent.
  if (!window) return;
  // A JSON string literal keeps quotes, backslashes and line breaks intact.
  const std::string script = "window.__orvaneStartupStatus = " + dump_json(Json(text)) +
                             "; window.dispatchEvent(new Event('velq-startup-status'));";
  (void)window->eval(script);
}

}  // namespace velmora::desktop
