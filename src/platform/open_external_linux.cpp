#include "platform/open_external.hpp"

#include <thread>

#include "platform/process.hpp"

namespace velmora::platform {

void open_external(const std::string& url, const std::string& program, std::function<void(const OpenFailure&)> report) {
  const std::string opener = program.empty() ? std::string("/usr/bin/xdg-open") : program;
  SpawnOptions options;
  options.argv = {opener, url};
  options.null_stdio = true;
  auto child = spawn_process(options);
  if (!child) {
    if (report) report({OpenFailure::Kind::not_started, opener, child.error().message(), 0});
    return;
  }
  // xdg-open says how it went only through its exit code; a browser it runs
  // in the foreground keeps it waiting, so the wait has a thread of its own.
  std::thread([child = std::move(*child), opener, report = std::move(report)]() mutable {
    const ExitStatus status = child.wait();
    if (status.signal == 0 && status.code == 0) return;
    if (report) report({OpenFailure::Kind::failed, opener, {}, status.signal ? 128 + status.signal : status.code});
  }).detach();
}

}  // namespace velmora::platform
