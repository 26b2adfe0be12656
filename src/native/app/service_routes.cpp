/*
 * Builds the route handlers for requests the native side answers itself. The account handler
 * builds one shared, immutable AccountProxy from the context and passes each request to
 * proxy_account_request. The blog handler awaits the blog feed from the context's cache and HTTP
 * client on every request, then wraps the result as a JSON answer that must not be cached.
 */
#include "native/app/service_routes.hpp"

#include "base/json.hpp"
#include "native/account/account_proxy.hpp"
#include "native/app/native_context.hpp"
#include "native/blog/blog_feed.hpp"

namespace velmora::app {

namespace {

namespace asio = boost::asio;

asio::awaitable<server::Answer> blog_answer(std::shared_ptr<NativeContext> ctx) {
  auto getting = blog::get_blog_posts(*ctx->blog_cache, *ctx->http_client);
  blog::BlogAnswer got = co_await std::move(getting);
  server::Answer answer;
  answer.status = got.status;
  answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  answer.body = dump_json(got.body);
  co_return answer;
}

}  // namespace

server::RouteHandler account_proxy_handler(const std::shared_ptr<NativeContext>& ctx) {
  // Built once; shares the context's client, which outlives every request.
  auto proxy = std::make_shared<const account::AccountProxy>(
      account::AccountProxy{.account_base = ctx->account_base,
                            .origin = ctx->origin,
                            .session_token = ctx->session_token,
                            .client = ctx->http_client});
  // Every request reuses this one proxy, so its context fields are read only when the handler is
  // built.
  return [proxy](server::Request& request) { return account::proxy_account_request(*proxy, request); };
}

server::RouteHandler blog_feed_handler(const std::shared_ptr<NativeContext>& ctx) {
  // The lambda copies the shared_ptr, so each blog_answer coroutine keeps the context alive until
  // it finishes.
  return [ctx](server::Request&) { return blog_answer(ctx); };
}

}  // namespace velmora::app
