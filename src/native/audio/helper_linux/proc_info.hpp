// What the helper reads of other processes in /proc: a process's parent and
// start time (clock ticks since boot), which together with its id tell a
// process apart from a later one that reuses the id. The process facts of
// process_facts.hpp are made of these.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// Whether `pid` still names the process that started at `start_ticks` (an
// empty text checks the id only) and has not ended.
bool process_alive(pid_t pid, std::string_view start_ticks);

}  // namespace velmora::audio
