// The window layer on Linux: Debian's Chromium, its folder lock, the display.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/webview.hpp"
#include "platform/webview/pipe_stream.hpp"
#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

bool runs_as_root() { return ::geteuid() == 0; }

std::expected<std::filesystem::path, std::string> find_browser() {
  if (const char* named = std::getenv("VELMORA_BROWSER"); named != nullptr && *named != '\0') return named;
  return std::filesystem::path("/usr/bin/chromium");
}

std::optional<std::string> folder_in_use(const std::filesystem::path& dir, const std::vector<ProcessId>& ours) {
  // Chromium's lock is a link whose target is "<host>-<pid>".
  std::error_code ec;
  const std::string lock = std::filesystem::read_symlink(dir / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  const auto dash = lock.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  pid_t pid = 0;
  const char* end = lock.data() + lock.size();
  if (std::from_chars(lock.data() + dash + 1, end, pid).ptr != end || pid <= 0) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || lock.compare(0, dash, host) != 0) return std::nullopt;
  if (std::find(ours.begin(), ours.end(), pid) != ours.end()) return std::nullopt;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  // A live process that took a dead browser's number is no owner.
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  if (args.find("--user-data-dir=" + dir.string()) == std::string::npos) return std::nullopt;
  return "folder przeglądarki " + dir.string() + " jest w użyciu przez inny proces (pid " + std::to_string(pid) +
         "). Czy VelmoraTT już działa? Zamknij drugą kopię programu i spróbuj ponownie.";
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
