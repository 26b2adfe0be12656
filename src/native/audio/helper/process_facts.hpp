// What the helper needs to know of other processes. A process is named by
// its id and its start ticks together (Linux: clock ticks since boot from
// /proc; Windows: the creation time as a FILETIME), so an id that a later
// process reuses is not mistaken for it. Declared once, implemented by each
// platform's helper (proc_info.cpp, process_win.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::audio {

using ProcessNumber = std::int64_t;
using ParentLookup = std::function<std::optional<ProcessNumber>(ProcessNumber)>;

// The process's start ticks in decimal; nothing when it is gone.
std::optional<std::string> process_start_ticks(ProcessNumber pid);

// The parent of a running process; nothing when it is gone or its parent
// has ended (Windows keeps the id of a parent that is gone).
std::optional<ProcessNumber> process_parent(ProcessNumber pid);

// Blocks until the process given by id and start ticks has ended (at once
// when it already has; an empty text checks the id only).
void wait_for_process_exit(ProcessNumber pid, std::string_view start_ticks);

// Whether `pid` is `root` or descends from it, following at most 64 parents.
bool in_process_tree(ProcessNumber pid, ProcessNumber root, const ParentLookup& parent_of);

// Whether a playback item of process `pid` is left alone: it is the owner's,
// or the webview's or one of its descendants' (the web client's own sounds).
bool process_exempt(std::optional<ProcessNumber> pid, ProcessNumber owner_pid, std::uint32_t webview_pid,
                    const ParentLookup& parent_of);

}  // namespace velmora::audio
