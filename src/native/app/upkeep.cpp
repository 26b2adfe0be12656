/*
 * Runs the periodic upkeep and the exit-time shutdown over the OBS, audio and relay services held
 * in UpkeepServices. Every part returns at once for a null service, so an absent one never delays
 * the others. maintenance_tick joins the OBS and audio upkeep with the && awaitable operator and
 * ends when both end. shutdown_services spawns its parts as a separate task and waits for that
 * task only up to the limit.
 */
#include "native/commands/upkeep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/relay/relay_server.hpp"

namespace velmora::commands {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> obs_part(std::shared_ptr<obs::ObsControl> control) {
  if (!control) co_return;
  auto upkeep = obs::obs_upkeep(*control);
  co_await std::move(upkeep);
}

asio::awaitable<void> audio_part(std::shared_ptr<audio::AudioDucker> ducker) {
  if (!ducker) co_return;
  auto upkeep = audio::audio_upkeep(*ducker);
  co_await std::move(upkeep);
}

// A part that gets its lock only after the limit has passed does nothing.
asio::awaitable<void> obs_shutdown_part(std::shared_ptr<obs::ObsControl> control, AbortToken abort) {
  if (!control) co_return;
  // Waiting rather than trying the lock lets whoever holds it finish before the disconnect starts.
  auto wait = control->lock.lock();
  auto guard = co_await std::move(wait);
  if (abort.aborted()) co_return;
  auto disconnect = obs::disconnect_obs(control->controller);
  co_await std::move(disconnect);
}

asio::awaitable<void> audio_shutdown_part(std::shared_ptr<audio::AudioDucker> ducker, AbortToken abort) {
  if (!ducker) co_return;
  auto shutdown = audio::shutdown_audio(*ducker, abort);
  co_await std::move(shutdown);
}

asio::awaitable<void> relay_shutdown_part(std::shared_ptr<relay::RelayState> relay) {
  if (!relay) co_return;
  auto stop = relay::stop_relay_server(*relay);
  co_await std::move(stop);
}

}  // namespace

asio::awaitable<void> maintenance_tick(UpkeepServices services) {
  // The && operator runs both parts concurrently, so a slow OBS pass does not hold back the audio
  // pass.
  auto both = obs_part(services.obs) && audio_part(services.audio);
  co_await std::move(both);
}

asio::awaitable<void> shutdown_services(UpkeepServices services, std::chrono::milliseconds limit) {
  // The parts run as a task of their own that holds the services, so that at
  // the limit it can be aborted and left behind without waiting for it.
  auto body = [services](AbortToken abort) -> asio::awaitable<void> {
    // The relay part takes no abort token, so once started it runs to its end.
    auto all = obs_shutdown_part(services.obs, abort) && audio_shutdown_part(services.audio, abort) &&
               relay_shutdown_part(services.relay);
    co_await std::move(all);
  };
  const auto executor = co_await asio::this_coro::executor;
  TaskHandle parts = TaskHandle::spawn(executor, std::move(body));
  auto joined = parts.join();
  auto bounded = with_timeout(std::move(joined), limit);
  // Yields false when the limit passes before the join completes. For example, with the default
  // 7000 ms, a part still waiting at 7 s leaves finished false.
  const bool finished = co_await std::move(bounded);
  // The aborted task is not awaited, so shutdown returns at the limit while the task's copy of the
  // services keeps them alive.
  if (!finished) parts.abort();
}

}  // namespace velmora::commands
