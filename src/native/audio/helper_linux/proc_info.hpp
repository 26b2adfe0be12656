// What the helper reads of other processes in /proc: a process's parent and
// start time (clock ticks since boot), which together with its id tell a
// process apart from a later one that reuses the id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace velmora::audio {

struct ProcStat {
  char state = '?';  // 'Z' for a process that has ended but is not reaped yet
  pid_t parent = 0;
  std::uint64_t start_ticks = 0;
};

// The fields of a /proc/<pid>/stat line (the command name may hold spaces
// and parentheses: fields are counted after its last ')').
std::optional<ProcStat> parse_proc_stat(std::string_view line);
std::optional<ProcStat> read_proc_stat(pid_t pid);

using ParentLookup = std::function<std::optional<pid_t>(pid_t)>;

// Whether `pid` is `root` or descends from it, following at most 64 parents.
bool in_process_tree(pid_t pid, pid_t root, const ParentLookup& parent_of);
// The parent from /proc; nothing when the process is gone.
std::optional<pid_t> proc_parent(pid_t pid);

// Whether `pid` still names the process that started at `start_ticks` (an
// empty text checks the id only) and has not ended.
bool process_alive(pid_t pid, std::string_view start_ticks);

// Blocks until the process given by id and start ticks has ended (at once
// when it already has). Uses a process descriptor, else polls /proc.
void wait_for_process_exit(pid_t pid, std::string_view start_ticks);

}  // namespace velmora::audio
