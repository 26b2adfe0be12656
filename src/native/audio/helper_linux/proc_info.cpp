/*
 * Reads /proc/<pid>/stat for a process's state, parent and start ticks, and builds the helper's
 * process checks on it: whether a pid still names the same process, and a blocking wait for that
 * process to end. Every lookup goes through read_proc_stat, which reads the file and hands the
 * text to parse_proc_stat. process_start_ticks, process_parent and wait_for_process_exit first map
 * a ProcessNumber through as_pid, so an out-of-range number reads as no process.
 */
#include "native/audio/helper_linux/proc_info.hpp"

#include "native/audio/helper/process_facts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

namespace velmora::audio {

namespace {

// Reads in 1024-byte chunks, retrying any read a signal cut short, and stops once more than 16384
// bytes are held; a failed open gives nothing.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > 16384) break;
  }
  ::close(fd);
  if (out.empty()) return std::nullopt;  // the process ended while we read
  return out;
}

// True only when all of the text is one number of type T: empty text, trailing characters and
// values that do not fit T are refused.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // Fields are counted from the last ')': in "42 (a) b) S 7 ...", for example, the state is S and
  // the parent is 7.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  // Fields from the third on (state, ppid, ...); starttime is the 22nd.
  ProcStat stat;
  int field = 3;
  bool have_parent = false;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      stat.state = token[0];
    } else if (field == 4) {
      if (!parse_number(token, stat.parent)) return std::nullopt;
      have_parent = true;
    } else if (field == 22) {
      // Start ticks count only after a parent was read; fields after the 22nd are never looked at.
      if (!parse_number(token, stat.start_ticks) || !have_parent) return std::nullopt;
      return stat;
    }
    ++field;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // A line that ends before field 22 gives nothing.
  return std::nullopt;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  return parse_proc_stat(*line);
}

namespace {

// A process number that is no Linux pid reads as no process.
pid_t as_pid(ProcessNumber pid) { return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0; }

}  // namespace

std::optional<std::string> process_start_ticks(ProcessNumber pid) {
  auto stat = read_proc_stat(as_pid(pid));
  if (!stat) return std::nullopt;
  return std::to_string(stat->start_ticks);
}

std::optional<ProcessNumber> process_parent(ProcessNumber pid) {
  auto stat = read_proc_stat(as_pid(pid));
  if (!stat) return std::nullopt;
  return stat->parent;
}

// A zombie or dead process counts as ended even though its /proc entry remains; ticks are compared
// as decimal text, the same form process_start_ticks gives.
bool process_alive(pid_t pid, std::string_view start_ticks) {
  auto stat = read_proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  if (start_ticks.empty()) return true;
  return std::to_string(stat->start_ticks) == start_ticks;
}

// Uses a process descriptor, else polls /proc.
void wait_for_process_exit(ProcessNumber number, std::string_view start_ticks) {
  const pid_t pid = as_pid(number);
  if (pid <= 0) return;
  // pidfd_open is called through syscall directly; the descriptor refers to this one process even
  // if the id is reused later.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // Checked after the descriptor is open, so it names the right process.
    if (process_alive(pid, start_ticks)) {
      pollfd p{fd, POLLIN, 0};
      // The descriptor turns readable when the process exits; poll is retried only after a signal,
      // and any other error ends the wait.
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    ::close(fd);
    return;
  }
  // ESRCH means no process has this id, so there is nothing to wait for.
  if (errno == ESRCH) return;
  // No process descriptors here (an old kernel or a sandbox): poll.
  while (process_alive(pid, start_ticks)) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace velmora::audio
