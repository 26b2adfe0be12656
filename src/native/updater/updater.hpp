// The self-updater: reads the update service's manifest, downloads the
// installer it names and starts it.
//
// Promises:
// - At most one check, download or install runs at a time; a command that
//   finds one running answers at once and changes nothing.
// - The manifest is read strictly (duplicate keys, a byte-order mark, wrong
//   types refused) and held to 65,536 bytes. It carries no signature: its
//   integrity rests on the verified TLS connection to the update service.
// - The installer is streamed to "<hash16>-<name>.part" in the 0700 updates
//   folder: the byte count is checked before each chunk is written, the file
//   is flushed to disk, its SHA-256 compared, and only then renamed to its
//   final name. Nothing of a failed download is left behind.
// - Before launch the finished file is checked again from disk (size, then
//   SHA-256 in 64 KiB blocks); only a file that passes is made executable
//   (0700) and started, with "--updated /S --force-run", null standard
//   streams and no other descriptor, and is never waited for.
// - No file work runs on a thread of the async runtime: it all goes to the
//   blocking pool.
// - Every reply of check, state and download is the status record; install
//   answers {"ok":true} or {"error":code,"ok":false}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::updater {

// Error codes, as the web client sees them.
inline constexpr std::string_view kUpdateNetwork = "update-network";
inline constexpr std::string_view kInvalidManifest = "invalid-manifest";
inline constexpr std::string_view kInvalidVersion = "invalid-version";
inline constexpr std::string_view kCheckRequired = "check-required";
inline constexpr std::string_view kUpdateWrite = "update-write";
inline constexpr std::string_view kInstallerSize = "installer-size";
inline constexpr std::string_view kInstallerIntegrity = "installer-integrity";
inline constexpr std::string_view kUpdateBusy = "update-busy";
inline constexpr std::string_view kDownloadRequired = "download-required";
inline constexpr std::string_view kInstallerMissing = "installer-missing";
inline constexpr std::string_view kInstallerRead = "installer-read";
inline constexpr std::string_view kInstallerLaunch = "installer-launch";

inline constexpr std::size_t kManifestLimit = 65536;
inline constexpr std::uint64_t kMinInstallerSize = 1024;
inline constexpr std::uint64_t kMaxInstallerSize = 2147483648ULL;  // 2 GiB, inclusive

struct UpdaterOptions {
  std::string current_version = "1.1.2";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // One request from sending until its whole body is read (the download).
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  // The manifest request.
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  // Extra trusted CA file (PEM) for the update service; empty for none.
  std::string ca_file;
};

struct Status {
  std::string phase = "idle";  // idle checking current available downloading ready installing error
  std::string current_version;
  std::optional<std::string> version;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  bool operator==(const Status&) const = default;
};

struct Installer {
  std::string versioned;  // file name under the base address
  std::string sha256;     // 64 hexadecimal digits, either case, as written
  std::uint64_t size = 0;
  bool operator==(const Installer&) const = default;
};

struct Release {
  std::string version;
  Installer installer;
  bool operator==(const Release&) const = default;
};

struct ReadyInstaller {
  Release release;
  std::filesystem::path path;
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

class Updater {
 public:
  Updater(std::string base_url, std::filesystem::path updates_dir, std::shared_ptr<net::HttpClient> client,
          UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& updates_dir() const { return updates_dir_; }
  const UpdaterOptions& options() const { return options_; }
  net::HttpClient& client() const { return *client_; }

  // The single permit of check, download and install; only ever tried.
  class Permit {
   public:
    explicit Permit(std::atomic<bool>* held) : held_(held) {}
    Permit(Permit&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (held_) held_->store(false, std::memory_order_release);
    }

   private:
    std::atomic<bool>* held_;
  };
  std::optional<Permit> try_acquire();

  // Each lock is held only to copy or replace its value, never across a wait.
  mutable std::shared_mutex status_lock;
  Status status;
  std::mutex release_lock;
  std::optional<Release> release;
  std::mutex ready_lock;
  std::optional<ReadyInstaller> ready;

 private:
  std::string base_url_;
  std::filesystem::path updates_dir_;
  std::shared_ptr<net::HttpClient> client_;
  UpdaterOptions options_;
  std::atomic<bool> busy_{false};
};

// `base_url` is the update service's folder (HTTPS, ending with "/"), usually
// net::process_endpoints().update_base. Fails with a display text when the
// base is not an HTTPS address or the HTTP client cannot be built.
std::expected<std::shared_ptr<Updater>, std::string> new_updater(boost::asio::any_io_executor executor,
                                                                 const std::filesystem::path& profile_dir,
                                                                 std::string base_url, UpdaterOptions options = {});

Status update_status_snapshot(const Updater& updater);
Status fail_update(Updater& updater, std::string_view code);
Json status_to_json(const Status& status);

std::expected<Version, std::string_view> parse_version(std::string_view text);
std::expected<void, std::string_view> validate_release(const Release& release);
// The manifest's JSON text as a Release: "invalid-manifest" when it is not a
// strict JSON object holding exactly-typed version and installer fields.
std::expected<Release, std::string_view> parse_release(std::string_view body);

// The finished installer's file name and the name of its download in progress.
std::string installer_file_name(const Installer& installer);
std::string part_file_name(const Installer& installer);

// The commands. Each answers on the caller's executor.
boost::asio::awaitable<Json> check_for_app_updates(Updater& updater);
Json get_app_update_state(const Updater& updater);
boost::asio::awaitable<Json> download_app_update(Updater& updater);
// Success means the installer was started: the caller then asks the
// application to quit. Failures carry their code.
boost::asio::awaitable<std::expected<void, std::string>> install_app_update(Updater& updater);
Json install_reply(const std::expected<void, std::string>& result);

// Blocking pieces, exposed for tests.
std::expected<void, std::string_view> verify_installer_file(const std::filesystem::path& path,
                                                            const Installer& installer);
std::expected<void, std::string_view> launch_installer(const std::filesystem::path& path);

}  // namespace velmora::updater
