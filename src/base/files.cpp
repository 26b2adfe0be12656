#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/async/runtime.hpp"
#include "platform/random.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

}  // namespace

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

fs::path atomic_temp_path(const fs::path& target, std::string_view hex16) {
  fs::path temp = target;
  const std::string stem = target.stem().string();
  if (target.has_extension()) {
    temp.replace_filename(stem + "." + std::string(hex16) + ".tmp");
  } else {
    temp.replace_filename(target.filename().string() + "." + std::string(hex16) + ".tmp");
  }
  return temp;
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".<16 hex>.tmp"
  if (name.size() <= kSuffix || !name.ends_with(".tmp")) return false;
  const std::string_view hex = name.substr(name.size() - kSuffix + 1, 16);
  if (name[name.size() - kSuffix] != '.') return false;
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_atomic_temp_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_atomic_temp_name(it->path().filename().string())) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

std::error_code sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::expected<void, std::error_code> write_file_atomic_sync(const fs::path& target, std::string_view bytes,
                                                            std::optional<unsigned> mode) {
  auto hex = platform::random_hex(8);
  if (!hex) return std::unexpected(hex.error());
  const fs::path temp = atomic_temp_path(target, *hex);

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };

  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode ? (*mode & 0777) : 0644));
    if (fd.get() < 0) return std::unexpected(last_error());
    if (mode) {
      if (::fchmod(fd.get(), *mode & 07777) != 0) return fail(last_error());
    } else {
      // Keep the mode of the file being replaced (a 0600 secrets file stays 0600).
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd.get(), st.st_mode & 07777);
    }
    if (auto ec = write_all(fd.get(), bytes)) return fail(ec);
    if (::fsync(fd.get()) != 0) return fail(last_error());
    if (auto ec = fd.close()) return fail(ec);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
  // The data is in place; a failed folder sync only weakens durability.
  (void)sync_directory(target.parent_path());
  return {};
}

boost::asio::awaitable<std::expected<void, std::error_code>> write_file_atomic(fs::path target, std::string bytes,
                                                                               std::optional<unsigned> mode) {
  // Named, not a temporary inside the co_await expression (GCC 12 destroys
  // such temporaries twice).
  auto job = [target = std::move(target), bytes = std::move(bytes), mode] {
    return write_file_atomic_sync(target, bytes, mode);
  };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

std::expected<std::string, std::error_code> read_file_limited(const fs::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  std::string out;
  // Sized up front for the common case of a file that does not change while read.
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_bytes));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmora
