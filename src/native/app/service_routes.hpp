// The handlers of the routes that services answer themselves: the account
// proxy and the blog feed.
#pragma once

#include <memory>

#include "native/http_handoff/handoff.hpp"

namespace velmora::app {

struct NativeContext;

server::RouteHandler account_proxy_handler(const std::shared_ptr<NativeContext>& ctx);
server::RouteHandler blog_feed_handler(const std::shared_ptr<NativeContext>& ctx);

}  // namespace velmora::app
