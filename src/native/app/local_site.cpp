#include "native/app/local_site.hpp"

#include "native/app/command_table.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/app/service_routes.hpp"
#include "native/overlay/overlay_api.hpp"

namespace velmora::app {

namespace {

// An open event stream keeps the desktop request channel open; when it ends
// the window controller hears of it without anyone waiting for a free slot.
class DesktopRequestWatch final : public server::EventStreamWatch {
 public:
  explicit DesktopRequestWatch(Sender<DesktopRequest> tx) : tx_(std::move(tx)) {}
  void stream_ended() noexcept override {
    if (tx_) (void)tx_.try_send(DesktopRequest(desktop_request::EventStreamClosed{}));
  }

 private:
  Sender<DesktopRequest> tx_;
};

// The overlay API answers as it is; its refusals go out as its own error answer.
boost::asio::awaitable<server::Answer> serve_overlay_api(server::Request& request, std::shared_ptr<NativeContext> ctx) {
  auto handling = overlay::handle_obs_request(request, ctx->overlays, ctx->origin, ctx->http_client);
  auto reply = co_await std::move(handling);
  if (!reply) co_return overlay::overlay_error_response(reply.error());
  co_return std::move(*reply);
}

}  // namespace

std::vector<server::Route> local_routes(const std::shared_ptr<NativeContext>& ctx) {
  std::vector<server::Route> routes;
  // The overlay API: after the Host check only; it applies its own rules.
  server::RouteHandler overlay_api;
  if (ctx->overlays) {
    overlay_api = [ctx](server::Request& request) { return serve_overlay_api(request, ctx); };
  }
  routes.push_back({.path = "/api/obs", .match = server::PathMatch::subtree, .handler = std::move(overlay_api)});
  // The blog feed: GET only.
  routes.push_back({.path = "/api/blog/posts",
                    .match = server::PathMatch::exact,
                    .methods = {"GET"},
                    .handler = blog_feed_handler(ctx)});
  // The account proxy: everything else under /api.
  routes.push_back({.path = "/api",
                    .match = server::PathMatch::subtree,
                    .handler = account_proxy_handler(ctx),
                    .forwards_target = true});
  return routes;
}

std::shared_ptr<server::Site> local_site(std::shared_ptr<NativeContext> ctx) {
  auto site = std::make_shared<server::Site>();
  site->host = ctx->host;
  site->origin = ctx->origin;
  site->session_token = ctx->session_token;
  site->web_root = ctx->web_root;
  // Shares the context's ownership: the broadcast lives as long as the context.
  site->events = std::shared_ptr<Broadcast<server::EventLine>>(ctx, &ctx->app_events);
  site->watch_event_stream = [ctx]() -> std::unique_ptr<server::EventStreamWatch> {
    return std::make_unique<DesktopRequestWatch>(ctx->desktop_requests);
  };
  site->commands.find = [ctx](std::string_view name) -> server::FoundCommand {
    const CommandRow* row = find_native_command(name, ctx->smoke);
    if (!row) return {};
    return {row->traits, [row, ctx](std::vector<Json> args) { return run_native_command(*row, std::move(args), ctx); }};
  };
  site->routes = local_routes(ctx);
  site->pages.push_back(
      {std::string(kSoundMigrationPath), "text/html; charset=utf-8", std::string(kSoundMigrationPage)});
  return site;
}

}  // namespace velmora::app
