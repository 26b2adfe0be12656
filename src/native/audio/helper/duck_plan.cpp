/*
 * Implements the mixer-independent parts of the helper: the Serve loop's line buffer, the dispatch
 * from parsed arguments to a mode, and the process-tree test that decides which playback items
 * Duck leaves alone. The Serve loop feeds CommandLines through append, polls ready, and then
 * drains lines in order with answer. in_process_tree walks parents through the lookup it is given,
 * so it can run without real processes.
 */
#include "native/audio/helper/duck_plan.hpp"

#include <cstdio>
#include <utility>

namespace velmora::audio {

Json helper_failure(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }

bool CommandLines::ready() const {
  // Reporting ready for an over-long fragment with no newline lets answer reject and drop it
  // before the buffer grows further.
  return input_.find('\n') != std::string::npos || input_.size() > kMaxCommandLine;
}

bool CommandLines::answer(const std::function<Json(std::string_view line)>& run,
                          const std::function<bool(std::string_view bytes)>& write) {
  std::size_t nl;
  while ((nl = input_.find('\n')) != std::string::npos) {
    std::string line = input_.substr(0, nl);
    input_.erase(0, nl + 1);
    // The first complete line after an overflow is the tail of that over-long line. Its answer was
    // already written, so the line is skipped and discarding is cleared.
    if (std::exchange(discarding_, false)) continue;  // answered when it overflowed
    const Json answer = line.size() > kMaxCommandLine ? helper_failure("unknown-command") : run(line);
    if (!write(dump_json(answer) + "\n")) return false;
  }
  // Example: 1500 bytes with no newline exceed 1024, so the buffer is cleared and one
  // unknown-command answer is written. Later overflows of the same line write nothing more.
  if (input_.size() > kMaxCommandLine) {
    input_.clear();
    if (!discarding_ && !write(dump_json(helper_failure("unknown-command")) + "\n")) return false;
    discarding_ = true;
  }
  return true;
}

int run_helper(std::span<const std::string> args, int (*serve)(const HelperArgs&),
               int (*watch)(const HelperArgs&, WatchOptions)) {
  auto parsed = parse_helper_args(args);
  if (!parsed) {
    std::fprintf(stderr, "velmora-audio-duck: %s\n", parsed.error().c_str());
    return 2;
  }
  return parsed->mode == HelperMode::watch ? watch(*parsed, {}) : serve(*parsed);
}

bool in_process_tree(ProcessNumber pid, ProcessNumber root, const ParentLookup& parent_of) {
  if (root <= 0) return false;
  // The walk ends as false at a non-positive pid, when the lookup fails, when the lookup returns
  // the same pid, or once the hop bound is used up.
  for (int hops = 0; hops <= 64 && pid > 0; ++hops) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

bool process_exempt(std::optional<ProcessNumber> pid, ProcessNumber owner_pid, std::uint32_t webview_pid,
                    const ParentLookup& parent_of) {
  if (!pid) return false;
  if (*pid == owner_pid) return true;
  // With a webview pid of 0 the tree test is skipped, and only the owner's pid exempts an item.
  return webview_pid != 0 && in_process_tree(*pid, webview_pid, parent_of);
}

}  // namespace velmora::audio
