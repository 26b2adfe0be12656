#include "platform/open_external.hpp"

#include <thread>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velmora::platform {

void open_external(const std::string& url, const std::string& program, std::function<void(const std::string&)> report) {
  if (!report) report = [](const std::string& line) { report_line(line); };
  const std::string what = "Velmora TT Nevri: nie otwarto adresu " + printable_line(url) + " w przeglądarce: ";
  const std::string opener = program.empty() ? std::string("/usr/bin/xdg-open") : program;
  SpawnOptions options;
  options.argv = {opener, url};
  options.null_stdio = true;
  auto child = spawn_process(options);
  if (!child) {
    report(what + opener + " nie uruchamia się (" + child.error().message() +
           "). Zainstaluj pakiet xdg-utils albo otwórz adres ręcznie.");
    return;
  }
  // xdg-open says how it went only through its exit code; a browser it runs
  // in the foreground keeps it waiting, so the wait has a thread of its own.
  std::thread([child = std::move(*child), what, report = std::move(report)]() mutable {
    const ExitStatus status = child.wait();
    if (status.signal == 0 && status.code == 0) return;
    report(what + "xdg-open zakończył się kodem " + std::to_string(status.signal ? 128 + status.signal : status.code) +
           ". Ustaw domyślną przeglądarkę (xdg-settings set default-web-browser …) albo otwórz adres ręcznie.");
  }).detach();
}

}  // namespace velmora::platform
