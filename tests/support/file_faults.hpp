// Makes chosen calls of the file primitives fail, on every platform: for the
// life of a FileFaults, platform/file_ops.hpp's table counts each of its
// calls (kinds below), and the calls a test picks answer an error
// instead of reaching the system (a full disk half-way through a write, a
// sync that reports an I/O error). One FileFaults at a time.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_ops.hpp"

namespace velmora::testing {

enum class FileCall {
  open_read,       // open_file for reading
  open_write,      // open_file for writing, create_private_file, open_creating
  write,           // write_some
  sync_file,       // sync_file
  sync_data,       // sync_file_data
  sync_path,       // sync_path
  sync_folder,     // sync_folder
  rename,          // rename_replacing, rename_no_replace
  link,            // make_hard_link
  read,            // read_some
  close,           // close_descriptor
  make_folder,     // make_folder
  remove,          // remove_file
  open_no_follow,  // open_no_follow
  open_confined,   // ConfinedFolder::open
  mode,            // set_mode, set_file_mode
};
inline constexpr std::size_t kFileCallKinds = 16;

inline const char* file_call_name(FileCall kind) {
  constexpr const char* names[kFileCallKinds] = {
      "open for reading", "open for writing", "write",         "file sync", "data sync",
      "path sync",        "folder sync",      "rename",        "link",      "read",
      "close",            "folder making",    "removal",       "no-follow open", "confined open",
      "mode change"};
  return names[static_cast<std::size_t>(kind)];
}

class FileFaults {
 public:
  FileFaults() {
    FileFaults* none = nullptr;
    if (!active().compare_exchange_strong(none, this)) std::abort();  // one at a time
    previous_ = platform::replace_file_calls(&kCounting);
  }
  ~FileFaults() {
    platform::replace_file_calls(previous_);
    active().store(nullptr);
  }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // The `nth` call of `kind` from now on (1: the next one) answers `error`.
  FileFaults& fail(FileCall kind, int nth, std::error_code error) { return add(kind, nth, error, false); }
  // Every call of `kind` from the `nth` on answers `error`.
  FileFaults& fail_from(FileCall kind, int nth, std::error_code error) { return add(kind, nth, error, true); }
  // Calls go on reaching the system.
  void clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  // Each write passes at most `bytes` to the system (0: all), so a failing
  // write comes after part of a file was written.
  void short_writes(std::size_t bytes) { short_writes_.store(bytes); }

  // Calls of `kind` since the FileFaults was made, and how many of them failed.
  int calls(FileCall kind) const { return calls_[index(kind)].load(); }
  int failed(FileCall kind) const { return failed_[index(kind)].load(); }

 private:
  struct Rule {
    FileCall kind;
    int at;  // the count of calls of its kind that fails
    bool onwards;
    std::error_code error;
  };

  static std::size_t index(FileCall kind) { return static_cast<std::size_t>(kind); }
  static std::atomic<FileFaults*>& active() {
    static std::atomic<FileFaults*> faults{nullptr};
    return faults;
  }
  static const platform::FileCalls& system() { return platform::system_file_calls(); }

  FileFaults& add(FileCall kind, int nth, std::error_code error, bool onwards) {
    std::lock_guard lock(mutex_);
    rules_.push_back({kind, calls(kind) + nth, onwards, error});
    return *this;
  }

  // Counts a call and answers the error it is to fail with, if any.
  static std::error_code hit(FileCall kind) {
    FileFaults* faults = active().load();
    if (faults == nullptr) return {};  // a call that began as the FileFaults ended
    FileFaults& self = *faults;
    const int n = ++self.calls_[index(kind)];
    std::lock_guard lock(self.mutex_);
    for (const Rule& rule : self.rules_) {
      if (rule.kind == kind && (n == rule.at || (rule.onwards && n > rule.at))) {
        ++self.failed_[index(kind)];
        return rule.error;
      }
    }
    return {};
  }

  static std::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path, platform::OpenFor how,
                                                            unsigned mode) {
    if (auto ec = hit(how == platform::OpenFor::reading ? FileCall::open_read : FileCall::open_write)) {
      return std::unexpected(ec);
    }
    return system().open_file(path, how, mode);
  }
  static std::expected<UniqueFd, std::error_code> create_private_file(const std::filesystem::path& path) {
    if (auto ec = hit(FileCall::open_write)) return std::unexpected(ec);
    return system().create_private_file(path);
  }
  static std::expected<std::size_t, std::error_code> write_some(int fd, const char* data, std::size_t size) {
    if (auto ec = hit(FileCall::write)) return std::unexpected(ec);
    const FileFaults* faults = active().load();
    const std::size_t most = faults != nullptr ? faults->short_writes_.load() : 0;
    return system().write_some(fd, data, most != 0 && size > most ? most : size);
  }
  static std::error_code sync_file(int fd) {
    if (auto ec = hit(FileCall::sync_file)) return ec;
    return system().sync_file(fd);
  }
  static std::error_code sync_file_data(int fd) {
    if (auto ec = hit(FileCall::sync_data)) return ec;
    return system().sync_file_data(fd);
  }
  static std::error_code sync_path(const std::filesystem::path& path) {
    if (auto ec = hit(FileCall::sync_path)) return ec;
    return system().sync_path(path);
  }
  static std::error_code sync_folder(const std::filesystem::path& folder) {
    if (auto ec = hit(FileCall::sync_folder)) return ec;
    return system().sync_folder(folder);
  }
  static std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto ec = hit(FileCall::rename)) return ec;
    return system().rename_replacing(from, to);
  }
  static std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (auto ec = hit(FileCall::rename)) return ec;
    return system().rename_no_replace(from, to);
  }
  static std::error_code make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) {
    if (auto ec = hit(FileCall::link)) return ec;
    return system().make_hard_link(existing, name);
  }
  static std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size) {
    if (auto ec = hit(FileCall::read)) return std::unexpected(ec);
    return system().read_some(fd, buffer, size);
  }
  // A failed close has still released the descriptor, as on the system.
  static std::error_code close_descriptor(int fd) {
    const std::error_code closed = system().close_descriptor(fd);
    if (auto ec = hit(FileCall::close)) return ec;
    return closed;
  }
  static std::error_code make_folder(const std::filesystem::path& path, unsigned mode) {
    if (auto ec = hit(FileCall::make_folder)) return ec;
    return system().make_folder(path, mode);
  }
  static std::error_code remove_file(const std::filesystem::path& path) {
    if (auto ec = hit(FileCall::remove)) return ec;
    return system().remove_file(path);
  }
  static std::expected<UniqueFd, std::error_code> open_no_follow(const std::filesystem::path& path) {
    if (auto ec = hit(FileCall::open_no_follow)) return std::unexpected(ec);
    return system().open_no_follow(path);
  }
  static std::expected<UniqueFd, std::error_code> open_confined(const platform::ConfinedFolder& folder,
                                                                const std::filesystem::path& relative) {
    if (auto ec = hit(FileCall::open_confined)) return std::unexpected(ec);
    return system().open_confined(folder, relative);
  }
  static std::error_code set_mode(const std::filesystem::path& path, unsigned mode) {
    if (auto ec = hit(FileCall::mode)) return ec;
    return system().set_mode(path, mode);
  }
  static std::error_code set_file_mode(int fd, unsigned mode) {
    if (auto ec = hit(FileCall::mode)) return ec;
    return system().set_file_mode(fd, mode);
  }
  static std::expected<UniqueFd, std::error_code> open_creating(const std::filesystem::path& path, unsigned mode) {
    if (auto ec = hit(FileCall::open_write)) return std::unexpected(ec);
    return system().open_creating(path, mode);
  }

  static constexpr platform::FileCalls kCounting{
      .open_file = open_file,
      .create_private_file = create_private_file,
      .write_some = write_some,
      .sync_file = sync_file,
      .sync_file_data = sync_file_data,
      .sync_path = sync_path,
      .sync_folder = sync_folder,
      .rename_replacing = rename_replacing,
      .rename_no_replace = rename_no_replace,
      .make_hard_link = make_hard_link,
      .read_some = read_some,
      .close_descriptor = close_descriptor,
      .make_folder = make_folder,
      .remove_file = remove_file,
      .open_no_follow = open_no_follow,
      .open_confined = open_confined,
      .set_mode = set_mode,
      .set_file_mode = set_file_mode,
      .open_creating = open_creating,
  };

  const platform::FileCalls* previous_ = nullptr;
  std::array<std::atomic<int>, kFileCallKinds> calls_{};
  std::array<std::atomic<int>, kFileCallKinds> failed_{};
  std::atomic<std::size_t> short_writes_{0};
  std::mutex mutex_;
  std::vector<Rule> rules_;
};

// One run of fail_each_call_in_turn: `turn(run)` runs `run` with the call
// in place to fail (the attempt's set-up and checks run without it), and
// `turn.faults` takes rules of the attempt's own for that time.
class FaultTurn {
 public:
  FaultTurn(FileFaults& faults, FileCall kind, int nth, std::error_code error)
      : faults(faults), kind_(kind), nth_(nth), error_(error) {}

  template <class Run>
  auto operator()(Run&& run) {
    faults.fail(kind_, nth_, error_);
    struct Clear {
      FileFaults& faults;
      ~Clear() { faults.clear(); }
    } clear{faults};
    return run();
  }

  // Whether the call failed: a run that makes fewer calls is the last one.
  bool failed() const { return faults.failed(kind_) > 0; }

  FileFaults& faults;

 private:
  FileCall kind_;
  int nth_;
  std::error_code error_;
};

// Runs `attempt(turn)` once for each call of `kind` the turn makes, that
// call failing with `error`: the first call, then the second, ... until a
// run makes fewer calls than that (that last run, nothing failing, is the
// attempt's to check as a success). Writes pass at most `write_size` bytes
// each (0: all). Answers how many runs had a call fail.
template <class Attempt>
int fail_each_call_in_turn(FileCall kind, std::error_code error, std::size_t write_size, Attempt attempt) {
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(std::string(file_call_name(kind)) + " number " + std::to_string(nth) + " fails");
    FileFaults faults;
    faults.short_writes(write_size);
    FaultTurn turn(faults, kind, nth, error);
    attempt(turn);
    if (faults.failed(kind) == 0 || nth > 10000) return nth - 1;
  }
}

template <class Attempt>
int fail_each_call_in_turn(FileCall kind, std::error_code error, Attempt attempt) {
  return fail_each_call_in_turn(kind, error, 0, std::move(attempt));
}

}  // namespace velmora::testing
