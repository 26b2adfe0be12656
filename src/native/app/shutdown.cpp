#include "native/app/shutdown.hpp"

#include "native/app/native_context.hpp"
#include "native/relay/relay_server.hpp"

namespace velmora::app {

boost::asio::awaitable<void> shutdown_services(std::shared_ptr<NativeContext> ctx) {
  if (ctx->relay) {
    auto stopping = relay::stop_relay_server(*ctx->relay);
    co_await std::move(stopping);
  }
}

}  // namespace velmora::app
