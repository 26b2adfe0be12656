/*
 * Builds the built-in application context, checking every embedded page first, and constructs App,
 * which forces that context onto the window layer's options.
 */
#include "desktop/app.hpp"

#include "desktop/embedded_pages.hpp"

namespace velmora::desktop {

AppContext builtin_app_context() {
  for (const auto& page : embedded_pages()) {
    // A page listed by embedded_pages that embedded_page cannot return fails the whole context,
    // naming its path.
    if (!embedded_page(page.path)) throw std::runtime_error(std::string("damaged embedded page ") + page.path);
  }
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kAppIdentifier;
  c.content_security_policy = kContentSecurityPolicy;
  c.assets = [](std::string_view path) -> std::optional<platform::webview::Asset> {
    auto body = embedded_page(path);
    if (!body) return std::nullopt;
    return platform::webview::Asset{*embedded_page_type(path), std::move(*body)};
  };
  return c;
}

App::App(std::shared_ptr<platform::EventLoop> loop, const AppContext& context, platform::webview::Options options)
    : loop_(std::move(loop)), context_(context), trays_(loop_) {
  // These four settings overwrite whatever the caller put in options, so every window shares the
  // context's assets, policy, host and class.
  options.assets = context_.assets;
  options.content_security_policy = context_.content_security_policy;
  options.app_host = kAppHost;
  options.window_class = kWindowClass;
  webview_ = std::make_unique<platform::webview::Host>(loop_, std::move(options));
}

}  // namespace velmora::desktop
