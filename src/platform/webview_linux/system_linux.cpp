// The window layer on Linux: Debian's Chromium, its folder lock, the display.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/text.hpp"
#include "platform/webview.hpp"
#include "platform/webview/pipe_stream.hpp"
#include "platform/webview/system.hpp"

// Last: Xlib's macros (None, Bool, Status...) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::platform::webview {

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

std::optional<std::string> unreachable_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (x == nullptr || *x == '\0' || (w != nullptr && *w != '\0')) return std::nullopt;
  Display* display = XOpenDisplay(x);
  if (display == nullptr) return std::string(x);
  XCloseDisplay(display);
  return std::nullopt;
}

bool browser_windows_reachable() { return false; }
void* find_browser_window(ProcessId, const std::string&) { return nullptr; }
bool set_browser_window_hidden(void*, bool) { return false; }
bool set_browser_window_frame(void*, bool, bool) { return false; }

bool runs_as_root() { return ::geteuid() == 0; }

std::optional<std::array<int, 4>> screen_work_area() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::nullopt;
  const ::Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  std::array<int, 4> area = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  // The window manager's work area (the screen less its panels), for the
  // current desktop; the whole screen when it names none.
  auto cardinals = [&](const char* property) {
    std::vector<long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom atom = XInternAtom(display, property, True);
    if (atom != 0 && XGetWindowProperty(display, root, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count,
                                        &after, &data) == Success && data != nullptr) {
      // Format 32 arrives as longs.
      if (type == XA_CARDINAL && format == 32) {
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
      }
      XFree(data);
    }
    return values;
  };
  const auto desktops = cardinals("_NET_CURRENT_DESKTOP");
  const auto areas = cardinals("_NET_WORKAREA");
  const std::size_t at = desktops.empty() ? 0 : static_cast<std::size_t>(desktops[0]) * 4;
  if (at + 4 <= areas.size() && areas[at + 2] > 0 && areas[at + 3] > 0) {
    area = {static_cast<int>(areas[at]), static_cast<int>(areas[at + 1]), static_cast<int>(areas[at] + areas[at + 2]),
            static_cast<int>(areas[at + 1] + areas[at + 3])};
  }
  XCloseDisplay(display);
  if (area[2] <= area[0] || area[3] <= area[1]) return std::nullopt;
  return area;
}

std::expected<std::filesystem::path, NoBrowser> find_browser() {
  if (const char* named = std::getenv("VELMORA_BROWSER"); named != nullptr && *named != '\0') return named;
  return std::filesystem::path("/usr/bin/chromium");
}

namespace {

// The copy of this program that started browser `pid`, when one did: that is
// the process a user should end (the browser ends with it); else the browser.
pid_t program_of_browser(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return pid;
  const auto fields = line.find(' ', close + 2);
  if (fields == std::string::npos) return pid;
  const auto parent = parse_decimal(std::string_view(line).substr(fields + 1, line.find(' ', fields + 1) - fields - 1));
  if (!parent || *parent <= 1 || *parent > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return pid;
  std::error_code ec;
  const bool ours = std::filesystem::equivalent("/proc/" + std::to_string(*parent) + "/exe", "/proc/self/exe", ec);
  return !ec && ours ? static_cast<pid_t>(*parent) : pid;
}

}  // namespace

std::optional<FolderInUse> folder_in_use(const std::filesystem::path& dir, const std::vector<ProcessId>& ours) {
  // Chromium's lock is a link whose target is "<host>-<pid>".
  std::error_code ec;
  const std::string lock = std::filesystem::read_symlink(dir / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  const auto dash = lock.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto number = parse_decimal(std::string_view(lock).substr(dash + 1));
  if (!number || *number == 0 || *number > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  const auto pid = static_cast<pid_t>(*number);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || lock.compare(0, dash, host) != 0) return std::nullopt;
  if (std::find(ours.begin(), ours.end(), pid) != ours.end()) return std::nullopt;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  // A live process that took a dead browser's number is no owner.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args.find("--user-data-dir=" + dir.string()) == std::string::npos) return std::nullopt;
  return FolderInUse{dir, static_cast<long long>(program_of_browser(pid))};
}

void remove_stale_singleton_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The lock names "host-pid" of the browser that made the socket: while that
  // browser runs (it may be ours, still ending), its folder stays. A process
  // that has ended but not been reaped yet has no command line.
  const std::string lock = std::filesystem::read_symlink(data_dir / "SingletonLock", ec).string();
  if (!ec) {
    const auto dash = lock.rfind('-');
    pid_t pid = 0;
    const char* end = lock.data() + lock.size();
    if (dash != std::string::npos && std::from_chars(lock.data() + dash + 1, end, pid).ptr == end && pid > 0 &&
        (::kill(pid, 0) == 0 || errno == EPERM)) {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (args.find("--user-data-dir=" + data_dir.string()) != std::string::npos) return;
    }
  }
  if (auto folder = singleton_folder(data_dir)) remove_singleton_folder(*folder);
}

std::optional<std::filesystem::path> singleton_folder(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto socket = std::filesystem::read_symlink(data_dir / "SingletonSocket", ec);
  if (ec || socket.filename() != "SingletonSocket") return std::nullopt;
  auto folder = socket.parent_path();
  if (!folder.is_absolute() || !folder.filename().string().starts_with("org.chromium.Chromium.")) return std::nullopt;
  return folder;
}

void remove_singleton_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

std::expected<PipeStream, std::error_code> adopt_pipe_end(boost::asio::io_context& context, UniqueFd end) {
  boost::system::error_code ec;
  PipeStream stream(context);
  stream.assign(end.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
  (void)end.release();
  return stream;
}

}  // namespace velmora::platform::webview
