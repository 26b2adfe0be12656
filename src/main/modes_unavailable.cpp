// Modes whose subsystems are not part of this build yet. Each says so
// honestly and fails; the subsystem that provides a mode replaces its
// function here.
#include <cstdio>

#include "main/modes.hpp"

namespace velmora::cli {

namespace {
int unavailable(const char* what) {
  std::fprintf(stderr, "velmora-tt: %s is not available in this build.\n", what);
  return 1;
}
}  // namespace

int lab_run(std::optional<LabPreset> preset) {
  if (!preset) return unavailable("the lab application");
  switch (preset->mode) {
    case Mode::fixture:
      return unavailable("the fixture probe (--smoke-test)");
    case Mode::browser:
      return unavailable("the browser probe (--live)");
    case Mode::standard:
      return unavailable("the standard probe (--standard)");
  }
  return 1;
}

}  // namespace velmora::cli
