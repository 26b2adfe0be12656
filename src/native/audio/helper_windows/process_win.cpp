// The process facts on Windows: a process's start ticks are its creation
// time (GetProcessTimes, a FILETIME as one decimal number).
#include "native/audio/helper/process_facts.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/win_util.hpp"

namespace velmora::audio {

namespace {

using platform::win::UniqueHandle;

UniqueHandle open_process(ProcessNumber pid, DWORD access) {
  if (pid <= 0 || pid > 0xffffffffLL) return UniqueHandle();
  return UniqueHandle(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

std::optional<std::uint64_t> creation_time(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool running(HANDLE process) {
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

// A running process's creation time.
std::optional<std::uint64_t> started_at(ProcessNumber pid) {
  UniqueHandle process = open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process || !running(process.get())) return std::nullopt;
  return creation_time(process.get());
}

}  // namespace

std::optional<std::string> process_start_ticks(ProcessNumber pid) {
  auto created = started_at(pid);
  if (!created) return std::nullopt;
  return std::to_string(*created);
}

std::optional<ProcessNumber> process_parent(ProcessNumber pid) {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::optional<ProcessNumber> parent;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (static_cast<ProcessNumber>(entry.th32ProcessID) == pid) {
      parent = static_cast<ProcessNumber>(entry.th32ParentProcessID);
      break;
    }
  }
  if (!parent || *parent == 0) return std::nullopt;
  // The id of a parent that has ended may name a later process: only one
  // created before its child is the parent.
  auto child_created = started_at(pid);
  auto parent_created = started_at(*parent);
  if (!child_created || !parent_created || *parent_created > *child_created) return std::nullopt;
  return parent;
}

void wait_for_process_exit(ProcessNumber pid, std::string_view start_ticks) {
  UniqueHandle process = open_process(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return;  // gone already
  // Checked on the open handle, so it names the process we wait for.
  if (!start_ticks.empty()) {
    auto created = creation_time(process.get());
    if (!created || std::to_string(*created) != start_ticks) return;
  }
  ::WaitForSingleObject(process.get(), INFINITE);
}

}  // namespace velmora::audio
