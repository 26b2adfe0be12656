// Choosing the mode from the command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace velmora::cli {

// The lab's probe kinds.
enum class Mode { fixture, browser, standard };

// A probe to run at lab start-up; the nick is kept exactly as typed.
struct LabPreset {
  Mode mode;
  std::string nick;
  bool operator==(const LabPreset&) const = default;
};

struct RunDesktop {
  bool smoke;
};
// The nick is the normalised second argument, or nothing when it is missing or unusable.
struct RunNativeSmoke {
  std::optional<std::string> nick;
};
struct RunLab {
  std::optional<LabPreset> preset;
};
struct UsageError {};

using Invocation = std::variant<RunDesktop, RunNativeSmoke, RunLab, UsageError>;

inline constexpr const char* kUsageLine = "Użycie: --smoke-test | --live @nick | --standard @nick";
inline constexpr const char* kNoNickLine = "Provide a public TikTok username.";

// `args` are the arguments after the program's name, compared byte for byte.
Invocation choose_invocation(std::span<const std::string> args);

// The process entry: chooses the mode and runs it; returns the exit code.
int run_main(int argc, char** argv);

}  // namespace velmora::cli
