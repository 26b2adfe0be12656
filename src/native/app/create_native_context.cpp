#include "native/app/create_native_context.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "base/net/endpoints.hpp"
#include "base/net/http_client.hpp"
#include "platform/random.hpp"
#include "native/live/live_status.hpp"
#include "native/obs/obs_ducks.hpp"
#include "native/obs/obs_settings.hpp"
#include "native/store/avatars.hpp"
#include "native/store/sounds.hpp"
#include "native/store/store.hpp"
#include "native/store/user_data.hpp"
#include "platform/file_ops.hpp"
#include "platform/protect.hpp"

namespace velmora::app {

namespace fs = std::filesystem;

namespace {

// A save killed half-way leaves its temporary file behind (up to the size of
// the largest document); they go before any service opens these folders.
void remove_leftover_temp_files(const fs::path& profile_dir) {
  remove_atomic_temp_files(profile_dir);
  for (std::string_view folder : {store::kUserBackupsFolderName, store::kCustomSoundsFolderName,
                                  store::kCreatorAvatarsFolderName}) {
    remove_atomic_temp_files(profile_dir / folder);
  }
}

}  // namespace

std::expected<std::shared_ptr<NativeContext>, std::string> create_native_context(
    boost::asio::any_io_executor executor, const fs::path& resources_dir, const fs::path& profile_dir,
    std::uint16_t port, std::string account_base, bool smoke, Sender<DesktopRequest> desktop_requests,
    ServiceOptions options) {
  if (auto made = create_folders_synced(profile_dir); !made) return std::unexpected(error_text(made.error().code));
  // The profile holds the user's data and secrets: no one else may look in.
  (void)platform::set_mode(profile_dir, 0700);
  remove_leftover_temp_files(profile_dir);
  store::make_user_data_private(profile_dir);
  platform::remove_key_temp_files(options.obs.protect_key_dir);

  fs::path web_root = resources_dir / "web-client";
  std::error_code ec;
  if (!fs::is_regular_file(web_root / "index.html", ec) || ec) {
    return std::unexpected(std::string(kMissingWebClientText));
  }

  auto ctx = std::make_shared<NativeContext>();
  ctx->host = "127.0.0.1:" + std::to_string(port);
  ctx->origin = "http://" + ctx->host;

  auto token = velmora::random_hex(32);
  if (!token) return std::unexpected(error_text(token.error()));
  ctx->session_token = std::move(*token);

  // The account service client: one deadline for the whole request and no
  // redirect following (the client never follows them by itself).
  net::HttpClientOptions client_options;
  client_options.total_timeout = options.account_client_timeout;
  // The web client and the overlay pages ask through several connections at
  // once; a smaller pool would close and reopen connections under that load.
  client_options.max_idle_per_origin = 16;
  auto client = net::HttpClient::create(executor, client_options);
  if (!client) return std::unexpected(client.error().message);
  ctx->http_client = std::move(*client);

  ctx->obs = obs::load_obs_controller(profile_dir, std::move(options.obs));
  ctx->obs->duck_state_notice = obs::duck_state_notice(profile_dir);

  // Ducking is off in smoke mode; drawing the owner token is its only failure.
  auto ducker = audio::new_audio_ducker(resources_dir, profile_dir, !smoke, std::move(options.audio));
  if (!ducker) return std::unexpected(error_text(ducker.error()));
  ctx->audio = std::move(*ducker);

  auto overlays = overlay::open_overlay_store(profile_dir / "obs", account_base, std::move(options.overlay));
  if (!overlays) return std::unexpected(std::move(overlays.error()));
  ctx->overlays = std::move(*overlays);

  auto relay_state = relay::load_relay_state(profile_dir / "live-tools.json", options.relay);
  if (!relay_state) return std::unexpected(error_text(relay_state.error()));
  ctx->relay = std::move(*relay_state);

  std::string update_base = options.update_base.empty() ? net::process_endpoints().update_base : options.update_base;
  auto updater = updater::new_updater(executor, profile_dir, std::move(update_base), std::move(options.updater));
  if (!updater) return std::unexpected(std::move(updater.error()));
  ctx->updater = std::move(*updater);

  ctx->store = store::new_store(profile_dir);
  ctx->live_status = std::make_shared<live::LiveStatusState>();

  // app_events: the broadcast was created with the record and has no
  // lasting receiver, so a line published while nobody listens is dropped.
  blog::BlogOptions blog_options = options.blog;
  if (blog_options.page.empty()) blog_options.page = net::process_endpoints().blog_page;
  ctx->blog_cache = std::make_shared<blog::BlogFeed>(std::move(blog_options));

  ctx->web_root = std::move(web_root);
  ctx->account_base = std::move(account_base);
  ctx->profile_dir = profile_dir;
  ctx->resources_dir = resources_dir;
  ctx->desktop_requests = std::move(desktop_requests);
  ctx->smoke = smoke;
  return ctx;
}

}  // namespace velmora::app
