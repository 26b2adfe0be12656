// Choosing the mode from the command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// The lines that follow the two above: every mode, and what a missing nick needs.
inline constexpr const char* kModesLine =
    "Tryby: (bez argumentów) lub --updated: aplikacja | --app-smoke | --native-live-smoke @nick | --smoke-test | "
    "--live @nick | --standard @nick | --lab";
inline constexpr const char* kNickHintLine = "Podaj nick twórcy TikTok, np. --native-live-smoke @nick.";
// The desktop run and the lab dashboard need a screen; VELMORA_HEADLESS lets
// them run without one (tests, servers).
inline constexpr const char* kNoDisplayLine =
    "Velmora TT Nevri: brak ekranu (DISPLAY i WAYLAND_DISPLAY są puste). Uruchom program w sesji graficznej; "
    "bez ekranu działają --smoke-test, --live, --standard, --app-smoke i --native-live-smoke.";

// `args` are the arguments after the program's name, compared byte for byte.
Invocation choose_invocation(std::span<const std::string> args);

// Whether a mode that shows windows may run here: a display, or VELMORA_HEADLESS.
bool may_show_windows();

// The words added to a failure whose close reason means that a host could
// not be reached: which host, and what to do (nothing for other reasons).
std::string network_hint(std::string_view reason);

// The process entry: chooses the mode and runs it; returns the exit code.
int run_main(int argc, char** argv);

}  // namespace velmora::cli
