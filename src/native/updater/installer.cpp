// The installer: download to a .part file, checks, and the launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <system_error>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/net/http_client.hpp"
#include "native/updater/updater.hpp"
#include "platform/process.hpp"

namespace velmora::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kVerifyBlock = 64 * 1024;

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Only a broken OpenSSL fails here; nothing sensible can go on then.
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) std::abort();
  }
  // 64 lowercase hexadecimal digits.
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) std::abort();
    return hex_lower(std::span<const std::uint8_t>(digest, length));
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Written data is handed to the disk in steps of this size while the download
// runs, so the final flush has little left to wait for.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;

// The file of the download in progress. Touched only by the write lane's
// jobs, one at a time, and after the lanes have drained.
struct PartFile {
  Fd fd;
  std::uint64_t written = 0;
  std::uint64_t writeback_from = 0;

  bool append(const std::string& piece) {
    if (!write_all(fd.get(), piece.data(), piece.size())) return false;
    written += piece.size();
    if (written - writeback_from >= kWritebackStep) {
      // Only starts the write-out; the flush at the end still waits for all of it.
      ::sync_file_range(fd.get(), static_cast<off_t>(writeback_from), static_cast<off_t>(written - writeback_from),
                        SYNC_FILE_RANGE_WRITE);
      writeback_from = written;
    }
    return true;
  }
};

// Bytes a lane may hold queued; past this the download waits for room.
constexpr std::size_t kLaneQueueLimit = 4 * 1024 * 1024;

using Piece = std::shared_ptr<const std::string>;

// Pieces handled in order on the blocking pool while the body keeps
// arriving. A piece that comes while a job of the lane runs is queued, and
// the running job takes the whole queue along, so the download hops to the
// pool only when the lane was idle and batches grow with the backlog.
class Lane {
 public:
  // False stops the lane: later pieces are refused.
  using Work = std::function<bool(const std::string&)>;

  explicit Lane(Work work) { s_->work = std::move(work); }

  // False once the work has failed.
  bool push(Piece piece) {
    std::lock_guard lock(s_->mutex);
    if (s_->failed) return false;
    if (s_->running) {
      s_->queued_bytes += piece->size();
      s_->queued.push_back(std::move(piece));
      return true;
    }
    s_->running = true;
    std::vector<Piece> batch{std::move(piece)};
    post_to_blocking_pool([s = s_, batch = std::move(batch)]() mutable { run(*s, std::move(batch)); });
    return true;
  }

  bool full() const {
    std::lock_guard lock(s_->mutex);
    return s_->queued_bytes >= kLaneQueueLimit;
  }

  // Waits while the queue is full; false when the work failed.
  boost::asio::awaitable<bool> wait_for_room() { return wait(false); }
  // Waits until no job runs; false when the work failed.
  boost::asio::awaitable<bool> drain() { return wait(true); }

 private:
  struct State {
    Work work;
    std::mutex mutex;
    std::vector<Piece> queued;
    std::size_t queued_bytes = 0;
    bool running = false;
    bool failed = false;
    WatcherPtr waiter;
    bool waiter_wants_idle = false;

    void wake_waiter() {
      const bool done = failed || !running || (!waiter_wants_idle && queued_bytes < kLaneQueueLimit);
      if (waiter && done) std::exchange(waiter, nullptr)->fire();
    }
  };

  boost::asio::awaitable<bool> wait(bool until_idle) {
    auto s = s_;
    auto waiter = std::make_shared<Watcher>();
    auto ec = co_await Watcher::wait(waiter, [&s, until_idle](const WatcherPtr& w) {
      std::lock_guard lock(s->mutex);
      s->waiter = w;
      s->waiter_wants_idle = until_idle;
      s->wake_waiter();
    });
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(s->mutex);
    co_return !s->failed;
  }

  static void run(State& s, std::vector<Piece> batch) {
    for (;;) {
      bool ok = true;
      try {
        for (const Piece& piece : batch) {
          ok = s.work(*piece);
          if (!ok) break;
        }
      } catch (...) {
        ok = false;  // the waiter must still be woken
      }
      std::lock_guard lock(s.mutex);
      if (!ok || s.queued.empty()) {
        s.failed = s.failed || !ok;
        s.running = false;
        s.wake_waiter();
        return;
      }
      batch.clear();
      std::swap(batch, s.queued);
      s.queued_bytes = 0;
      s.wake_waiter();
    }
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The body goes to two lanes at once: one writes it to the file and moves the
// record's received count on, the other feeds the running SHA-256.
struct Sink {
  Sink(std::shared_ptr<PartFile> part_file, Updater& updater)
      : file(std::move(part_file)),
        sha(std::make_shared<Sha256>()),
        writer([file = file, status = &updater](const std::string& piece) {
          if (!file->append(piece)) return false;
          std::unique_lock lock(status->status_lock);
          status->status.received += piece.size();
          return true;
        }),
        hasher([sha = sha](const std::string& piece) {
          sha->update(piece.data(), piece.size());
          return true;
        }) {}

  bool push(std::string chunk) {
    auto piece = std::make_shared<const std::string>(std::move(chunk));
    return writer.push(piece) && hasher.push(std::move(piece));
  }
  bool full() const { return writer.full() || hasher.full(); }
  boost::asio::awaitable<bool> wait_for_room() {
    auto writing = writer.wait_for_room();
    const bool written = co_await std::move(writing);
    auto hashing = hasher.wait_for_room();
    const bool hashed = co_await std::move(hashing);
    co_return written && hashed;
  }
  boost::asio::awaitable<bool> drain() {
    auto writing = writer.drain();
    const bool written = co_await std::move(writing);
    auto hashing = hasher.drain();
    const bool hashed = co_await std::move(hashing);
    co_return written && hashed;
  }

  std::shared_ptr<PartFile> file;
  std::shared_ptr<Sha256> sha;
  Lane writer;
  Lane hasher;
};

// The updates folder, private to this user.
bool make_updates_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

bool create_part_file(PartFile& file, const fs::path& path) {
  file.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // An old .part may have had a wider mode; this one is never executable.
  return file.fd && ::fchmod(file.fd.get(), 0600) == 0;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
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
    if (parse_length(*declared) != installer.size) co_return std::unexpected(kInstallerSize);
  }

  auto create = on_blocking_pool([file = sink.file, part] { return create_part_file(*file, part); });
  if (!co_await std::move(create)) co_return std::unexpected(kUpdateWrite);

  std::uint64_t received = 0;
  for (;;) {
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

  auto flush = on_blocking_pool([file = sink.file] { return ::fsync(file->fd.get()) == 0 && file->fd.close(); });
  if (!co_await std::move(flush)) co_return std::unexpected(kUpdateWrite);
  if (received != installer.size) co_return std::unexpected(kInstallerSize);
  if (sink.sha->finish_hex() != ascii_lower(installer.sha256)) co_return std::unexpected(kInstallerIntegrity);

  auto rename = on_blocking_pool([part, finished] {
    std::error_code ec;
    fs::rename(part, finished, ec);
    return !ec && !sync_directory(finished.parent_path());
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
      std::error_code ec;
      fs::remove(part, ec);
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(kInstallerMissing);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kInstallerMissing);
  if (static_cast<std::uint64_t>(st.st_size) != installer.size) return std::unexpected(kInstallerSize);
  Sha256 sha;
  std::vector<char> block(kVerifyBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kInstallerRead);
    }
    if (n == 0) break;
    sha.update(block.data(), static_cast<std::size_t>(n));
  }
  if (sha.finish_hex() != ascii_lower(installer.sha256)) return std::unexpected(kInstallerIntegrity);
  return {};
}

std::expected<void, std::string_view> launch_installer(const fs::path& path) {
  // Executable only now, after the last check passed.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(kInstallerLaunch);
  platform::SpawnOptions spawn;
  spawn.argv = {path.string(), "--updated", "/S", "--force-run"};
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
