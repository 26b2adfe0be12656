// The child the platform tests start, on every platform:
//   platform_child exit <code>             ends with <code>
//   platform_child descriptors <code>      prints the descriptors open in it, ends with <code>
//   platform_child environment             prints its environment, one entry a line
//   platform_child arguments ...           prints the arguments after the mode as a JSON array
//   platform_child wait                    ends when its standard input ends
//   platform_child family                  starts one more of itself, waiting on the
//                                          same input, prints "pid <its id>", then
//                                          waits as above
//   platform_child end-requests <limit ms> exit|hang|ending
//                                          holds a watch for requests to end: says
//                                          "ready" once it is in place and "first" when
//                                          the first request reaches it, then ends by
//                                          itself ("exit") or never gets there ("hang");
//                                          with "ending" it begins to end by a way of
//                                          its own (exit code 7) and hangs
// With VELMORA_CHILD_RECORD set it stands in for a program the product starts
// (an address opener): it writes its arguments, as a JSON array, to that file
// and ends with VELMORA_CHILD_EXIT (0 when unset).
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace {

using velmora::platform::SpawnOptions;

bool descriptor_open(int fd) {
#ifdef _WIN32
  return ::_get_osfhandle(fd) != -1;
#else
  return ::fcntl(fd, F_GETFD) != -1;
#endif
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads standard input to its end.
void wait_for_input() {
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

[[noreturn]] void block_forever() {
  std::promise<void> never;
  never.get_future().wait();
  std::abort();
}

std::string json_arguments(const std::vector<std::string>& args, std::size_t from) {
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = from; i < args.size(); ++i) out.push_back(args[i]);
  return out.dump();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines as written: a text-mode stream would end each with "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  const std::vector<std::string> args = velmora::platform::program_arguments(argc, argv);
  if (const char* record = std::getenv("VELMORA_CHILD_RECORD"); record != nullptr && *record != '\0') {
    // Written whole under another name first: the test waits for the file.
    const std::string temp = std::string(record) + ".part";
    std::ofstream(temp, std::ios::binary) << json_arguments(args, 0);
    std::rename(temp.c_str(), record);
    const char* code = std::getenv("VELMORA_CHILD_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
  }
  if (args.empty()) return 2;
  const std::string_view mode = args[0];
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "descriptors" && args.size() == 2) {
    std::string open;
    for (int fd = 0; fd < 256; ++fd) {
      if (descriptor_open(fd)) open += std::to_string(fd) + " ";
    }
    say(open);
    return std::atoi(args[1].c_str());
  }
  if (mode == "environment") {
    for (const auto& entry : velmora::platform::environment_entries()) say(entry);
    return 0;
  }
  if (mode == "arguments") {
    say(json_arguments(args, 1));
    return 0;
  }
  if (mode == "wait") {
    wait_for_input();
    return 0;
  }
  if (mode == "family") {
    SpawnOptions o;
    o.argv = {velmora::platform::executable_path()->string(), "wait"};
    o.descriptors = {{0, 0}};
    o.null_stdio = true;
    auto grandchild = velmora::platform::spawn_process(o);
    if (!grandchild) return 3;
    say("pid " + std::to_string(grandchild->pid()));
    grandchild->detach();
    wait_for_input();
    return 0;
  }
  if (mode == "end-requests" && args.size() == 3) {
    const auto limit = std::chrono::milliseconds(std::atoll(args[1].c_str()));
    const bool hang = args[2] == "hang";
    std::atomic<bool> asked{false};
    velmora::platform::EndRequests watch(
        [&] {
          say("first");
          asked = true;
          asked.notify_all();
        },
        limit);
    say("ready");
    if (args[2] == "ending") {
      watch.ending(7);
      block_forever();
    }
    asked.wait(false);
    // Never ends by itself: only the watch's limit or a second request ends it.
    if (hang) block_forever();
    return 0;
  }
  return 2;
}
