/*
 * Runs the Windows helper's modes on a WasapiMixer. Serve feeds raw bytes from standard input into
 * a CommandLines buffer, which answers each line through answer_command and writes the replies to
 * standard output; Watch hands the mixer to restore_after_owner.
 */
#include "native/audio/helper_windows/helper_modes.hpp"

#include <windows.h>

#include <algorithm>

#include "native/audio/helper_windows/wasapi_mixer.hpp"

namespace velmora::audio {

namespace {

// WriteFile may write less than asked, so each call writes at most 1 MiB and the loop continues
// from where it stopped; a failed or zero-byte write gives false.
bool write_handle(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(out, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

int run_serve(const HelperArgs& args) {
  WasapiMixer mixer;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CommandLines lines;
  const auto run = [&](std::string_view line) { return answer_command(mixer, args, line); };
  const auto write = [out](std::string_view bytes) { return write_handle(out, bytes); };
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    // A failed read or the end of input (a broken pipe): the owner is done with us.
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) return 0;
    lines.append({buf, n});
    // When lines.answer reports false, serving stops with exit code 0, the same as at the end of
    // input.
    if (!lines.answer(run, write)) return 0;
  }
}

int run_watch(const HelperArgs& args, WatchOptions options) {
  WasapiMixer mixer;
  return restore_after_owner(mixer, args, options);
}

}  // namespace velmora::audio
