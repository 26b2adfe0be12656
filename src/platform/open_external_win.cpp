#include "platform/open_external.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform {

void open_external(const std::string& url, const std::string& program, std::function<void(const std::string&)> report) {
  if (!report) report = [](const std::string& line) { report_line(line); };
  const std::string what = "Velmora TT Nevri: nie otwarto adresu " + url + " w przeglądarce";
  if (program != "/usr/bin/xdg-open") {
    // A program of the caller's own (tests): started like on Linux.
    SpawnOptions options;
    options.argv = {program, url};
    options.null_stdio = true;
    if (!spawn_detached(options)) report(what + ": " + program + " nie uruchamia się.");
    return;
  }
  // The shell opens https: and mailto: addresses with the user's own programs;
  // a value of 32 or less is its failure.
  const std::wstring target = win::widen(url);
  const auto done = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (done <= 32) report(what + " (kod " + std::to_string(done) + "). Otwórz adres ręcznie.");
}

}  // namespace velmora::platform
