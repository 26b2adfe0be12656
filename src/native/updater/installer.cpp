// The installer: download to a .part file, checks, and the launch.
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "base/async/lane.hpp"
#include "base/async/runtime.hpp"
#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "base/text.hpp"
#include "base/net/http_client.hpp"
#include "native/updater/updater.hpp"
#include "platform/file_ops.hpp"
#include "platform/process.hpp"

namespace velmora::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVerifyBlock = 64 * 1024;

// Written data is handed to the disk in steps of this size while the download
// runs, so the final flush has little left to wait for.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The file of the download in progress. Touched only by the lane's jobs,
// one at a time, and after the lane has drained.
struct PartFile {
  UniqueFd fd;
  std::uint64_t written = 0;
  std::uint64_t writeback_from = 0;

  bool append(const std::string& piece) {
    if (write_all(fd.get(), piece)) return false;
    written += piece.size();
    if (written - writeback_from >= kWritebackStep) {
      // Only starts the write-out; the flush at the end still waits for all of it.
      platform::start_writeback(fd.get(), writeback_from, written - writeback_from);
      writeback_from = written;
    }
    return true;
  }
};

// Bytes the lane may hold queued; past this the download waits for room.
constexpr std::size_t kLaneQueueLimit = 4 * 1024 * 1024;

// Storage of pieces the lane is done with, for the next pieces: memory
// freed on a pool thread and taken anew on the network thread costs a page
// fault per page (and cold caches) on every piece of a long body.
class Spares {
 public:
  // Room for all up front: a piece's deleter must not throw.
  Spares() { spares_.reserve(kKept); }
  void put(std::string spare) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < kKept) spares_.push_back(std::move(spare));
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return std::nullopt;
    std::string spare = std::move(spares_.back());
    spares_.pop_back();
    return spare;
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::mutex mutex_;
  std::vector<std::string> spares_;
};

// The body goes to one lane on the blocking pool that writes each piece to
// the file, feeds it to the running SHA-256 and moves the record's received
// count on. One lane rather than one per task: waking a pool thread costs
// more than writing or hashing a piece, and one thread keeps up with the
// network.
struct Sink {
  Sink(std::shared_ptr<PartFile> part_file, Updater& updater)
      : file(std::move(part_file)),
        sha(std::make_shared<Sha256>()),
        lane(kLaneQueueLimit, [file = file, sha = sha, status = &updater](const std::string& piece) {
          if (!file->append(piece)) return false;
          sha->update(piece.data(), piece.size());
          std::unique_lock lock(status->status_lock);
          status->status.received += piece.size();
          return true;
        }) {}

  bool push(std::string chunk) {
    // The lane done with a piece hands its storage back for reuse.
    auto* owned = new std::string(std::move(chunk));
    Lane::Piece piece(owned, [spares = spares](const std::string* done) {
      std::unique_ptr<std::string> held(const_cast<std::string*>(done));
      spares->put(std::move(*held));
    });
    return lane.push(std::move(piece));
  }
  bool full() const { return lane.full(); }
  boost::asio::awaitable<bool> wait_for_room() { return lane.wait_for_room(); }
  boost::asio::awaitable<bool> drain() { return lane.drain(); }

  std::shared_ptr<Spares> spares = std::make_shared<Spares>();
  std::shared_ptr<PartFile> file;
  std::shared_ptr<Sha256> sha;
  Lane lane;
};

// The updates folder, private to this user.
bool make_updates_dir(const fs::path& dir) {
  if (!create_folders_synced(dir, 0700)) return false;
  return !platform::set_mode(dir, 0700);
}

bool create_part_file(PartFile& file, const fs::path& path) {
  // An old .part may have had a wider mode; this one is never executable.
  auto fd = platform::create_private_file(path);
  if (!fd) return false;
  file.fd = std::move(*fd);
  return true;
}

// Steps of the download up to the finished file; the code of the first failure.
boost::asio::awaitable<std::expected<void, std::string_view>> fetch_installer(Updater& updater,
                                                                              const Installer& installer,
                                                                              Sink& sink,
                                                                              const fs::path& part,
                                                                              const fs::path& finished) {
  auto make_dir = on_blocking_pool([dir = updater.updates_dir()] { return make_updates_dir(dir); });
  if (!co_await std::move(make_dir)) co_return std::unexpected(kUpdateWrite);

  net::HttpRequest request;
  request.url = updater.base_url() + installer.versioned;
  auto opening = updater.client().open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(kUpdateNetwork);
  net::HttpBodyStream& body = *opened;
  if (body.status() >= 400 && body.status() <= 599) co_return std::unexpected(kUpdateNetwork);
  if (auto declared = body.header("content-length")) {
    if (parse_decimal(*declared) != installer.size) co_return std::unexpected(kInstallerSize);
  }

  auto create = on_blocking_pool([file = sink.file, part] { return create_part_file(*file, part); });
  if (!co_await std::move(create)) co_return std::unexpected(kUpdateWrite);

  std::uint64_t received = 0;
  for (;;) {
    if (auto spare = sink.spares->take()) body.reuse_storage(std::move(*spare));
    auto next = body.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return std::unexpected(kUpdateNetwork);
    if (!*chunk) break;
    const std::uint64_t n = (*chunk)->size();
    // The chunk that would pass the announced size is never written.
    if (n > installer.size - received) co_return std::unexpected(kInstallerSize);
    received += n;
    if (!sink.push(std::move(**chunk))) co_return std::unexpected(kUpdateWrite);
    if (sink.full()) {
      auto room = sink.wait_for_room();
      if (!co_await std::move(room)) co_return std::unexpected(kUpdateWrite);
    }
  }
  auto draining = sink.drain();
  if (!co_await std::move(draining)) co_return std::unexpected(kUpdateWrite);

  auto flush = on_blocking_pool([file = sink.file] { return !platform::sync_file(file->fd.get()) && !file->fd.close(); });
  if (!co_await std::move(flush)) co_return std::unexpected(kUpdateWrite);
  if (received != installer.size) co_return std::unexpected(kInstallerSize);
  if (sink.sha->finish_hex() != ascii_lower(installer.sha256)) co_return std::unexpected(kInstallerIntegrity);

  auto rename = on_blocking_pool([part, finished] {
    return !platform::rename_replacing(part, finished) && !sync_directory(finished.parent_path());
  });
  if (!co_await std::move(rename)) co_return std::unexpected(kUpdateWrite);
  co_return std::expected<void, std::string_view>{};
}

}  // namespace

boost::asio::awaitable<Json> download_app_update(Updater& updater) {
  auto permit = updater.try_acquire();
  if (!permit) co_return get_app_update_state(updater);
  {
    std::lock_guard lock(updater.ready_lock);
    if (updater.ready) co_return get_app_update_state(updater);
  }
  std::optional<Release> release;
  {
    std::lock_guard lock(updater.release_lock);
    release = updater.release;
  }
  if (!release) co_return status_to_json(fail_update(updater, kCheckRequired));

  const fs::path finished = updater.updates_dir() / installer_file_name(release->installer);
  const fs::path part = updater.updates_dir() / part_file_name(release->installer);
  {
    std::unique_lock lock(updater.status_lock);
    updater.status = Status{.phase = "downloading",
                            .current_version = updater.options().current_version,
                            .version = release->version,
                            .received = 0,
                            .total = release->installer.size,
                            .error = std::nullopt};
  }

  std::expected<void, std::string_view> fetched;
  Sink sink(std::make_shared<PartFile>(), updater);
  try {
    auto fetching = fetch_installer(updater, release->installer, sink, part, finished);
    fetched = co_await std::move(fetching);
  } catch (const std::exception&) {
    // A blocking job that did not complete: its file work is in doubt.
    fetched = std::unexpected(kUpdateWrite);
  }
  if (!fetched) {
    // A write still running finishes before the file goes.
    auto draining = sink.drain();
    co_await std::move(draining);
    auto cleanup = on_blocking_pool([file = sink.file, part] {
      file->fd.close();
      (void)platform::remove_file(part);
    });
    co_await std::move(cleanup);
    co_return status_to_json(fail_update(updater, fetched.error()));
  }

  {
    std::lock_guard lock(updater.ready_lock);
    updater.ready = ReadyInstaller{*release, finished};
  }
  {
    std::unique_lock lock(updater.status_lock);
    updater.status.phase = "ready";
  }
  co_return get_app_update_state(updater);
}

std::expected<void, std::string_view> verify_installer_file(const fs::path& path, const Installer& installer) {
  auto fd = platform::open_no_follow(path);
  if (!fd) return std::unexpected(kInstallerMissing);
  const auto st = platform::entry_status(fd->get());
  if (!st || st->kind != platform::EntryKind::regular) return std::unexpected(kInstallerMissing);
  if (st->size != installer.size) return std::unexpected(kInstallerSize);
  Sha256 sha;
  std::vector<char> block(kVerifyBlock);
  for (;;) {
    const auto n = platform::read_some(fd->get(), block.data(), block.size());
    if (!n) return std::unexpected(kInstallerRead);
    if (*n == 0) break;
    sha.update(block.data(), *n);
  }
  if (sha.finish_hex() != ascii_lower(installer.sha256)) return std::unexpected(kInstallerIntegrity);
  return {};
}

std::expected<void, std::string_view> launch_installer(const fs::path& path) {
  // Executable only now, after the last check passed.
  if (platform::set_mode(path, 0700)) return std::unexpected(kInstallerLaunch);
  platform::SpawnOptions spawn;
  spawn.argv = {path_to_utf8(path), "--updated", "/S", "--force-run"};
  spawn.null_stdio = true;
  if (!platform::spawn_detached(spawn)) return std::unexpected(kInstallerLaunch);
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>> install_app_update(Updater& updater) {
  using Result = std::expected<void, std::string>;
  auto permit = updater.try_acquire();
  if (!permit) co_return Result(std::unexpect, kUpdateBusy);
  if (update_status_snapshot(updater).phase == "installing") co_return Result(std::unexpect, kUpdateBusy);
  std::optional<ReadyInstaller> ready;
  {
    std::lock_guard lock(updater.ready_lock);
    ready = updater.ready;
  }
  if (!ready) co_return Result(std::unexpect, kDownloadRequired);

  std::expected<void, std::string_view> verified;
  try {
    auto verify = on_blocking_pool([path = ready->path, installer = ready->release.installer] {
      return verify_installer_file(path, installer);
    });
    verified = co_await std::move(verify);
  } catch (const std::exception&) {
    co_return Result(std::unexpect, kInstallerRead);
  }
  if (!verified) {
    {
      std::lock_guard lock(updater.ready_lock);
      updater.ready.reset();
    }
    fail_update(updater, verified.error());
    co_return Result(std::unexpect, verified.error());
  }

  std::expected<void, std::string_view> launched;
  try {
    auto launch = on_blocking_pool([path = ready->path] { return launch_installer(path); });
    launched = co_await std::move(launch);
  } catch (const std::exception&) {
    launched = std::unexpected(kInstallerLaunch);
  }
  // The ready installer stays, so the command may be repeated.
  if (!launched) co_return Result(std::unexpect, kInstallerLaunch);
  {
    std::unique_lock lock(updater.status_lock);
    updater.status.phase = "installing";
  }
  // Free before the caller asks the application to quit.
  permit.reset();
  co_return Result{};
}

}  // namespace velmora::updater
