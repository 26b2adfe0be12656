/*
 * Runs the periodic upkeep of the OBS and audio services and passes the webview process id on to
 * the ducker. maintenance_tick joins the two services' upkeep with the && operator, so both run
 * together and a pass ends only when both have ended. native_upkeep_loop repeats these passes for
 * as long as the context still exists. A service missing from the context makes its half of the
 * pass end at once.
 */
#include "native/app/maintenance.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "native/app/native_context.hpp"
#include "native/audio/audio_ducker.hpp"
#include "native/obs/obs_controller.hpp"

namespace velmora::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> maintain_obs(std::shared_ptr<obs::ObsControl> control) {
  if (!control) co_return;
  auto upkeep = obs::obs_upkeep(*control);
  co_await std::move(upkeep);
}

asio::awaitable<void> maintain_audio(std::shared_ptr<audio::AudioDucker> ducker) {
  if (!ducker) co_return;
  auto upkeep = audio::audio_upkeep(*ducker);
  co_await std::move(upkeep);
}

}  // namespace

asio::awaitable<void> maintenance_tick(std::shared_ptr<NativeContext> ctx) {
  auto both = maintain_obs(ctx->obs) && maintain_audio(ctx->audio);
  co_await std::move(both);
}

asio::awaitable<void> native_upkeep_loop(std::weak_ptr<NativeContext> ctx, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The strong pointer lives only inside this block, so the context is released before the
      // timer wait; if the context is destroyed during the wait, the loop ends at the next lock.
      std::shared_ptr<NativeContext> held = ctx.lock();
      if (!held) co_return;
      auto pass = maintenance_tick(std::move(held));
      co_await std::move(pass);
    }
    // The interval counts from the end of a pass: with the default 5000 ms and a 1 s pass, passes
    // start 6 s apart.
    timer.expires_after(interval);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
  }
}

asio::awaitable<void> record_webview_pid(std::shared_ptr<NativeContext> ctx, std::uint32_t pid) {
  // A context without a ducker drops the id.
  if (!ctx->audio) co_return;
  auto record = audio::set_webview_pid(*ctx->audio, pid);
  co_await std::move(record);
}

}  // namespace velmora::app
