#include "native/app/shutdown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "native/app/native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/relay/relay_server.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Each part checks the abort once it holds its lock: one that got it only
// after the limit does nothing.
asio::awaitable<void> stop_obs(std::shared_ptr<obs::ObsControl> control, AbortToken abort) {
  if (!control) co_return;
  auto shutdown = obs::shutdown_obs(*control, abort);
  co_await std::move(shutdown);
}

asio::awaitable<void> stop_audio(std::shared_ptr<audio::AudioDucker> ducker, AbortToken abort) {
  if (!ducker) co_return;
  auto shutdown = audio::shutdown_audio(*ducker, abort);
  co_await std::move(shutdown);
}

asio::awaitable<void> stop_relay(std::shared_ptr<relay::RelayState> relay) {
  if (!relay) co_return;
  auto stop = relay::stop_relay_server(*relay);
  co_await std::move(stop);
}

}  // namespace

asio::awaitable<void> shutdown_services(std::shared_ptr<NativeContext> ctx, std::chrono::milliseconds limit) {
  // The parts run as a task of their own that holds the services, so that at
  // the limit it can be aborted and left behind without waiting for it.
  auto body = [obs = ctx->obs, audio = ctx->audio, relay = ctx->relay](AbortToken abort) -> asio::awaitable<void> {
    auto all = stop_obs(obs, abort) && stop_audio(audio, abort) && stop_relay(relay);
    co_await std::move(all);
  };
  const auto executor = co_await asio::this_coro::executor;
  TaskHandle parts = TaskHandle::spawn(executor, std::move(body));
  auto joined = parts.join();
  auto bounded = with_timeout(std::move(joined), limit);
  const bool finished = co_await std::move(bounded);
  if (!finished) parts.abort();
}

}  // namespace velmora::app
