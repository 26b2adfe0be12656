#include "main/cli.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "main/modes.hpp"

namespace velmora::cli {

Invocation choose_invocation(std::span<const std::string> args) {
  if (args.empty()) return RunDesktop{false};
  const std::string& first = args[0];
  if (first == "--updated") return RunDesktop{false};
  if (first == "--app-smoke") return RunDesktop{true};
  if (first == "--native-live-smoke") {
    if (args.size() < 2) return RunNativeSmoke{std::nullopt};
    return RunNativeSmoke{parse_nick_argument(args[1])};
  }
  if (args.size() == 1 && first == "--smoke-test") return RunLab{LabPreset{Mode::fixture, ""}};
  if (args.size() == 1 && first == "--lab") return RunLab{std::nullopt};
  if (args.size() == 2 && first == "--live") return RunLab{LabPreset{Mode::browser, args[1]}};
  if (args.size() == 2 && first == "--standard") return RunLab{LabPreset{Mode::standard, args[1]}};
  return UsageError{};
}

namespace {

void print_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int run_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Invocation inv = choose_invocation(args);

  if (const auto* d = std::get_if<RunDesktop>(&inv)) return desktop_run(d->smoke);
  if (const auto* n = std::get_if<RunNativeSmoke>(&inv)) {
    if (!n->nick) {
      print_line(stderr, kNoNickLine);
      return 2;
    }
    auto result = native_live_smoke(*n->nick);
    if (!result) {
      print_line(stderr, "Native LIVE: " + result.error());
      return 1;
    }
    print_line(stdout, "Native chat events: " + std::to_string(*result) + ".");
    return 0;
  }
  if (const auto* l = std::get_if<RunLab>(&inv)) return lab_run(l->preset);
  print_line(stderr, kUsageLine);
  return 2;
}

}  // namespace velmora::cli
