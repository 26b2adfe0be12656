/*
 * Routes every durable file step through one table of function pointers. By default this is the
 * system's own calls; a test can install another table with replace_file_calls. Each wrapper reads
 * the table once, at the start of its call, so a swap affects only calls that start later. The
 * file also keeps the busy-file wait as an atomic count of milliseconds.
 */
#include "platform/file_ops.hpp"

#include <atomic>
#include <cstdint>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// Null until a test puts a table in place: the system's calls then.
constinit std::atomic<const FileCalls*> replaced{nullptr};

const FileCalls& calls() {
  // The acquire load pairs with the acq_rel exchange, so a table filled in before it was installed
  // is seen whole.
  const FileCalls* table = replaced.load(std::memory_order_acquire);
  return table != nullptr ? *table : system_file_calls();
}

}  // namespace

// Entries are built by a consteval constructor, so each one must be a non-null function known at
// compile time.
constexpr FileCalls kSystemCalls{
    .open_file = system_calls::open_file,
    .create_private_file = system_calls::create_private_file,
    .write_some = system_calls::write_some,
    .sync_file = system_calls::sync_file,
    .sync_file_data = system_calls::sync_file_data,
    .sync_path = system_calls::sync_path,
    .sync_folder = system_calls::sync_folder,
    .rename_replacing = system_calls::rename_replacing,
    .rename_no_replace = system_calls::rename_no_replace,
    .make_hard_link = system_calls::make_hard_link,
    .read_some = system_calls::read_some,
    .close_descriptor = system_calls::close_descriptor,
    .make_folder = system_calls::make_folder,
    .remove_file = system_calls::remove_file,
    .open_no_follow = system_calls::open_no_follow,
    .open_confined = ConfinedFolder::system_open,
    .set_mode = system_calls::set_mode,
    .set_file_mode = system_calls::set_file_mode,
    .open_creating = system_calls::open_creating,
};

const FileCalls& system_file_calls() { return kSystemCalls; }

namespace {
// Relaxed order is enough here, because no other data is published along with this value.
constinit std::atomic<std::int64_t> busy_wait_ms{kDefaultBusyFileWait.count()};
}  // namespace

std::chrono::milliseconds set_busy_file_wait(std::chrono::milliseconds wait) {
  // The wait it replaces is returned: setting 100 ms while the default holds returns 3000 ms.
  return std::chrono::milliseconds(busy_wait_ms.exchange(wait.count(), std::memory_order_relaxed));
}

std::chrono::milliseconds busy_file_wait() {
  return std::chrono::milliseconds(busy_wait_ms.load(std::memory_order_relaxed));
}

const FileCalls* replace_file_calls(const FileCalls* table) {
  const FileCalls* before = replaced.exchange(table, std::memory_order_acq_rel);
  // The system table is returned instead of nullptr, so a test can restore the earlier state by
  // passing back what it got. Passing &system_file_calls() installs the same calls as a non-null
  // table.
  return before != nullptr ? before : &system_file_calls();
}

std::expected<UniqueFd, std::error_code> open_file(const fs::path& path, OpenFor how, unsigned mode) {
  return calls().open_file(path, how, mode);
}

std::expected<UniqueFd, std::error_code> create_private_file(const fs::path& path) {
  return calls().create_private_file(path);
}

std::expected<std::size_t, std::error_code> write_some(int fd, const char* data, std::size_t size) {
  return calls().write_some(fd, data, size);
}

std::error_code sync_file(int fd) { return calls().sync_file(fd); }

std::error_code sync_file_data(int fd) { return calls().sync_file_data(fd); }

std::error_code sync_path(const fs::path& path) { return calls().sync_path(path); }

std::error_code sync_folder(const fs::path& folder) { return calls().sync_folder(folder); }

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  return calls().rename_replacing(from, to);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  return calls().rename_no_replace(from, to);
}

std::error_code make_hard_link(const fs::path& existing, const fs::path& name) {
  return calls().make_hard_link(existing, name);
}

std::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size) {
  return calls().read_some(fd, buffer, size);
}

std::error_code close_descriptor(int fd) { return calls().close_descriptor(fd); }

std::error_code make_folder(const fs::path& path, unsigned mode) { return calls().make_folder(path, mode); }

std::error_code remove_file(const fs::path& path) { return calls().remove_file(path); }

std::error_code set_mode(const fs::path& path, unsigned mode) { return calls().set_mode(path, mode); }

std::error_code set_file_mode(int fd, unsigned mode) { return calls().set_file_mode(fd, mode); }

std::expected<UniqueFd, std::error_code> open_creating(const fs::path& path, unsigned mode) {
  return calls().open_creating(path, mode);
}

std::error_code create_file_exclusive(const fs::path& path, unsigned mode) {
  // writing_new fails when anything is already at the path. The error of the close is what gets
  // returned, so a failing close is reported even though the file now exists.
  auto fd = open_file(path, OpenFor::writing_new, mode);
  if (!fd) return fd.error();
  return fd->close();
}

std::expected<UniqueFd, std::error_code> open_no_follow(const fs::path& path) { return calls().open_no_follow(path); }

std::expected<UniqueFd, std::error_code> ConfinedFolder::open(const fs::path& relative) const {
  // The confined walk goes through the table too, so a test can replace it like any other call.
  return calls().open_confined(*this, relative);
}

}  // namespace velmora::platform
