// The updater's state, its status record and the update check.
#include "native/updater/updater.hpp"

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"

namespace velmora::updater {

Updater::Updater(std::string base_url, std::filesystem::path updates_dir, std::shared_ptr<net::HttpClient> client,
                 UpdaterOptions options)
    : base_url_(std::move(base_url)),
      updates_dir_(std::move(updates_dir)),
      client_(std::move(client)),
      options_(std::move(options)) {
  status.current_version = options_.current_version;
}

std::optional<Updater::Permit> Updater::try_acquire() {
  bool expected = false;
  // Only one caller can swap false to true; every other caller gets nullopt at once. The acquire
  // order pairs with the Permit's release store, so the next holder sees what the last one wrote.
  if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
  // A moved-from Permit holds null, so busy_ is cleared exactly once, when the last holder is
  // destroyed.
  return Permit(&busy_);
}

std::expected<std::shared_ptr<Updater>, std::string> new_updater(boost::asio::any_io_executor executor,
                                                                 const std::filesystem::path& profile_dir,
                                                                 std::string base_url, UpdaterOptions options) {
  // What comes from here is run: never from a plain-text or unverified source.
  auto url = net::parse_absolute_url(base_url);
  if (!url || url->scheme() != "https" || url->host().empty() || !base_url.ends_with('/')) {
    return std::unexpected("update service address is not an https folder: " + base_url);
  }
  // These are copied before `options` is moved into the Updater below.
  net::HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.ca_file = options.ca_file;
  auto client = net::HttpClient::create(std::move(executor), std::move(client_options));
  if (!client) return std::unexpected(client.error().message);
  // The updates folder is only named here, under the profile folder; it is not created.
  return std::make_shared<Updater>(std::move(base_url), profile_dir / "updates", std::move(*client),
                                   std::move(options));
}

Status update_status_snapshot(const Updater& updater) {
  // A shared lock lets many readers copy the record together. The copy is made before the lock is
  // released.
  std::shared_lock lock(updater.status_lock);
  return updater.status;
}

Status fail_update(Updater& updater, std::string_view code) {
  // Only phase and error change, so version, received and total keep their last values. The copy
  // returned is the one stored under this lock.
  std::unique_lock lock(updater.status_lock);
  updater.status.phase = "error";
  updater.status.error = std::string(code);
  return updater.status;
}

Json status_to_json(const Status& status) {
  Json out = Json::object();
  out["phase"] = status.phase;
  out["currentVersion"] = status.current_version;
  // An empty version and an empty error become JSON null rather than missing keys.
  out["version"] = status.version ? Json(*status.version) : Json(nullptr);
  out["received"] = status.received;
  out["total"] = status.total;
  out["error"] = status.error ? Json(*status.error) : Json(nullptr);
  return out;
}

Json get_app_update_state(const Updater& updater) { return status_to_json(update_status_snapshot(updater)); }

namespace {

bool has_ready_installer(Updater& updater) {
  std::lock_guard lock(updater.ready_lock);
  return updater.ready.has_value();
}

// The manifest body, or the failure code of the check.
boost::asio::awaitable<std::expected<std::string, std::string_view>> fetch_manifest(Updater& updater) {
  net::HttpRequest request;
  request.url = updater.base_url() + "latest.json";
  request.headers.push_back({"Cache-Control", "no-cache"});
  request.timeout = updater.options().manifest_timeout;
  auto opening = updater.client().open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(kUpdateNetwork);
  // Any 4xx or 5xx answer counts as a network failure, not as a bad manifest.
  if (opened->status() >= 400 && opened->status() <= 599) co_return std::unexpected(kUpdateNetwork);
  // Any other answer, a redirect included, is read as the manifest.
  net::HttpResponse head;
  head.status = opened->status();
  auto reading = opened->read_all(std::move(head), kManifestLimit);
  auto read = co_await std::move(reading);
  if (!read) {
    // A body over kManifestLimit (65,536 bytes) is reported as invalid-manifest; any other read
    // failure counts as update-network.
    co_return std::unexpected(read.error().code == net::HttpErrc::body_too_large ? kInvalidManifest : kUpdateNetwork);
  }
  co_return std::move(read->body);
}

}  // namespace

boost::asio::awaitable<Json> check_for_app_updates(Updater& updater) {
  auto permit = updater.try_acquire();
  // A check that finds another command running, or an installer already downloaded, changes
  // nothing and answers the current state. The permit is held until this coroutine returns.
  if (!permit || has_ready_installer(updater)) co_return get_app_update_state(updater);
  {
    std::unique_lock lock(updater.status_lock);
    updater.status.phase = "checking";
  }
  auto fetching = fetch_manifest(updater);
  auto body = co_await std::move(fetching);
  // Each failure stores its code and answers with the error status; parsing comes before
  // validation.
  if (!body) co_return status_to_json(fail_update(updater, body.error()));
  auto release = parse_release(*body);
  if (!release) co_return status_to_json(fail_update(updater, release.error()));
  if (auto valid = validate_release(*release); !valid) co_return status_to_json(fail_update(updater, valid.error()));

  const Version offered = *parse_version(release->version);
  // A running version that does not parse is never older than a release.
  const auto running = parse_version(updater.options().current_version);
  // Versions compare member by member. With running "1.1.2" and offered "1.2.0", (1,2,0) > (1,1,2)
  // gives "available"; equal versions give "current".
  const bool newer = running && offered > *running;
  {
    std::unique_lock lock(updater.status_lock);
    // The whole record is replaced: received goes back to 0, total becomes the installer's size
    // and any earlier error is cleared.
    updater.status = Status{.phase = newer ? "available" : "current",
                            .current_version = updater.options().current_version,
                            .version = release->version,
                            .received = 0,
                            .total = release->installer.size,
                            .error = std::nullopt};
  }
  {
    std::lock_guard lock(updater.release_lock);
    // A release is kept only when it is newer, so an offer from an earlier check is dropped once
    // the service no longer offers anything newer.
    if (newer) {
      updater.release = std::move(*release);
    } else {
      updater.release.reset();
    }
  }
  co_return get_app_update_state(updater);
}

Json install_reply(const std::expected<void, std::string>& result) {
  Json out = Json::object();
  out["ok"] = result.has_value();
  // "error" is present only on failure, giving {"ok":true} or {"error":code,"ok":false}.
  if (!result) out["error"] = result.error();
  return out;
}

}  // namespace velmora::updater
