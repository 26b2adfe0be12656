#include "platform/open_external.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform {

void open_external(const std::string& url, const std::string& program) {
  if (program != "/usr/bin/xdg-open") {
    // A program of the caller's own (tests): started like on Linux.
    SpawnOptions options;
    options.argv = {program, url};
    options.null_stdio = true;
    (void)spawn_detached(options);
    return;
  }
  // The shell opens https: and mailto: addresses with the user's own programs.
  const std::wstring target = win::widen(url);
  (void)::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace velmora::platform
