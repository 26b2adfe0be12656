/*
 * Turns native command arguments into DesktopRequest messages for the window controller thread.
 * Each command checks or cleans its arguments, builds one request and hands it to queue, which
 * sends it on a copy of the context's sender and awaits the send. The reply reports only whether
 * the message went onto the channel, never what the controller did with it. Depending on the
 * command, a failed send answers false, null or no reply at all.
 */
#include "native/app/desktop_commands.hpp"

#include <utility>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "native/app/native_context.hpp"
#include "native/relay/live_tools.hpp"

namespace velmora::app {

namespace dr = desktop_request;

namespace {

// The waiting send; false when the controller's receiving end is gone.
boost::asio::awaitable<bool> queue(NativeContext& ctx, DesktopRequest request) {
  // A context built without a desktop request sender answers false at once, without waiting on any
  // channel.
  if (!ctx.desktop_requests) co_return false;
  Sender<DesktopRequest> tx = ctx.desktop_requests;
  auto sending = tx.send(std::move(request));
  const bool sent = co_await std::move(sending);
  co_return sent;
}

}  // namespace

// The bounds count bytes: "en-US" passes as it is, while "e" (one byte), "pt_BR" (underscore) or a
// 12-letter tag all fall back to "pl".
std::string obs_settings_lang(std::string_view text) {
  if (text.size() < 2 || text.size() > 10) return "pl";
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return "pl";
  }
  return std::string(text);
}

boost::asio::awaitable<std::optional<Json>> connect_live_command(NativeContext& ctx, NativeArgs args) {
  std::string id = args.text(0);
  // A bad session id, a nick argument that is not a JSON string, or a nick that
  // parse_nick_argument rejects answers false, and nothing is queued.
  if (!is_live_session_id(id)) co_return Json(false);
  if (!args.value(1).is_string()) co_return Json(false);
  auto nick = parse_nick_argument(args.value(1).get<std::string>());
  if (!nick) co_return Json(false);
  live::LiveMode mode = live::LiveMode::standard;
  // Without a relay service the request carries the standard mode; otherwise it carries the live
  // mode the relay reads from its state.
  if (ctx.relay) {
    auto reading = relay::read_live_mode(*ctx.relay);
    mode = co_await std::move(reading);
  }
  auto queued = queue(ctx, dr::ConnectLive{std::move(id), std::move(*nick), mode});
  const bool sent = co_await std::move(queued);
  co_return Json(sent);
}

boost::asio::awaitable<std::optional<Json>> disconnect_live_command(NativeContext& ctx, NativeArgs args) {
  std::string id = args.text(0);
  // A malformed id is dropped silently; the reply is null whether or not the request was sent.
  if (is_live_session_id(id)) {
    auto queued = queue(ctx, dr::DisconnectLive{std::move(id)});
    (void)co_await std::move(queued);
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<std::optional<Json>> startup_phase_command(NativeContext& ctx, NativeArgs args) {
  const std::string phase = args.text(0);
  DesktopRequest request;
  // Only the exact words "ready" and "account" are phases; "Ready" or an empty text answers false.
  if (phase == "ready") {
    request = dr::StartupReady{};
  } else if (phase == "account") {
    request = dr::StartupAccount{};
  } else {
    co_return Json(false);
  }
  auto queued = queue(ctx, std::move(request));
  const bool sent = co_await std::move(queued);
  co_return Json(sent);
}

boost::asio::awaitable<std::optional<Json>> open_obs_settings_command(NativeContext& ctx, NativeArgs args) {
  auto queued = queue(ctx, dr::OpenObsSettings{obs_settings_lang(args.text(0))});
  // When the controller's receiving end is gone the command gives no reply, which callers read as
  // an unknown command.
  if (!co_await std::move(queued)) co_return std::nullopt;
  co_return Json(nullptr);
}

boost::asio::awaitable<std::optional<Json>> set_minimize_to_tray_command(NativeContext& ctx, NativeArgs args) {
  const bool enabled = args.boolean(0);
  auto queued = queue(ctx, dr::SetMinimizeToTray{enabled});
  if (!co_await std::move(queued)) co_return std::nullopt;
  // The reply echoes the flag that was queued.
  co_return Json{{"enabled", enabled}, {"ok", true}};
}

boost::asio::awaitable<std::optional<Json>> renderer_smoke_step_command(NativeContext& ctx, NativeArgs args) {
  // Cut by scalar values of valid text; what is not valid UTF-8 is made so first.
  const std::string text = sanitize_utf8(args.text(0));
  auto queued = queue(ctx, dr::SmokeStep{std::string(truncate_utf8(text, kSmokeStepMaxChars))});
  (void)co_await std::move(queued);
  co_return Json(nullptr);
}

boost::asio::awaitable<std::optional<Json>> renderer_smoke_ready_command(NativeContext& ctx, NativeArgs args) {
  // The flag is true only when a second argument exists and is the JSON boolean true; a missing
  // argument, the string "true" or the number 1 all give false.
  const bool verified = args.size() >= 2 && args.value(1).is_boolean() && args.value(1).get<bool>();
  auto queued = queue(ctx, dr::SmokeReady{args.text(0), verified});
  (void)co_await std::move(queued);
  co_return Json(nullptr);
}

}  // namespace velmora::app
