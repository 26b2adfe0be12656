/*
 * Starts child processes on Windows with chosen standard handles, extra C runtime descriptors,
 * environment and a job object, and wraps the running child in ChildProcess for waiting and
 * ending. spawn_process quotes the argument vector into one command line and makes inheritable
 * copies of the handles behind the requested descriptors. It lists exactly those copies in a
 * handle-list attribute and encodes descriptors above 2 in the runtime's STARTUPINFO table. The
 * child starts suspended, is put in a job of its own when one can be made, and then resumes;
 * ChildProcess keeps the process and job handles and caches the exit status once seen. The
 * remaining functions make anonymous and named pipes as runtime descriptors, read the command line
 * and environment, switch the console to UTF-8 and run a job on a thread with a chosen stack.
 */
#include "platform/process.hpp"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "platform/random.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

// One argument as the C runtime's command-line parser reads it back. One
// with a comma is quoted too: explorer.exe splits its arguments at commas.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument still gets quotes, or it would vanish from the command line; one without
  // space, tab, newline, vertical tab, quote or comma goes in unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\",") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Each pass takes a run of backslashes and the character after it; the loop ends only through
  // the break at the end of the argument. For example, a\b" becomes "a\b\"".
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Backslashes before a quote are doubled, plus one to escape the quote itself: \" becomes
      // \\\".
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      // Backslashes not followed by a quote are literal to the parser and go in as they are.
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// argv[0] is included, since the command line given to CreateProcessW is what the child splits
// into its whole argv.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, win::widen(a));
  }
  return line;
}

// "NAME=value" entries, sorted by name as Windows keeps them, each ended by a
// NUL and the block by one more.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(win::widen(e));
  // Names compare without regard to case. An entry without '=' compares by its whole text, because
  // find gives npos and substr then takes everything. For example, {"B=2","a=1"} gives a=1, NUL,
  // B=2, NUL, NUL.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.substr(0, a.find(L'=')).c_str(), b.substr(0, b.find(L'=')).c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A handle of ours the child inherits as one of its standard handles.
std::expected<win::UniqueHandle, std::error_code> inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  // The copy is made inheritable while the caller's handle and its own inheritance flag stay as
  // they were; the returned UniqueHandle owns the copy.
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(win::last_error());
  }
  return win::UniqueHandle(copy);
}

std::expected<win::UniqueHandle, std::error_code> null_device() {
  // One handle, readable and writable, can serve as input, output and error alike; spawn_process
  // still passes it through inheritable_copy like any other source.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  return win::UniqueHandle(h);
}

ExitStatus status_of(HANDLE process) {
  DWORD code = 0;
  // If the exit code cannot be read, a default ExitStatus comes back; callers ask only after a
  // wait shows the process ended. The second member is left 0.
  if (!::GetExitCodeProcess(process, &code)) return {};
  return {static_cast<int>(code), 0};
}

// The exit code that TerminateProcess and TerminateJobObject give a child ended from here.
constexpr UINT kKilledExitCode = 1;

// Enough for the pipes a helper or a browser gets; the table stays far below
// the 64 KiB the reserved block can carry.
constexpr int kMaxInheritedDescriptor = 63;

// The C runtime's inherited-descriptor table as a child's runtime reads it
// from STARTUPINFO: the count (an int), one flag byte per descriptor, then
// one handle per descriptor. A null handle is a descriptor that is not open.
template <class HandleOf>
std::string descriptor_table(int count, const HandleOf& handle_of) {
  constexpr unsigned char kOpen = 0x01;    // FOPEN
  constexpr unsigned char kPipe = 0x08;    // FPIPE
  constexpr unsigned char kDevice = 0x40;  // FDEV
  const std::size_t n = static_cast<std::size_t>(count);
  // The size is 4 + n + n*sizeof(HANDLE). For count 64 on 64-bit Windows that is 4 + 64 + 512 =
  // 580 bytes, well within the WORD that cbReserved2 holds.
  std::string table(sizeof(int) + n + n * sizeof(HANDLE), '\0');
  std::memcpy(table.data(), &count, sizeof(int));
  for (int fd = 0; fd < count; ++fd) {
    HANDLE h = handle_of(fd);
    unsigned char flags = 0;
    if (h != nullptr) {
      flags = kOpen;
      const DWORD type = ::GetFileType(h);
      if (type == FILE_TYPE_PIPE) flags |= kPipe;
      if (type == FILE_TYPE_CHAR) flags |= kDevice;
    } else {
      // A slot without a handle is written as INVALID_HANDLE_VALUE with flag byte 0.
      h = INVALID_HANDLE_VALUE;
    }
    table[sizeof(int) + static_cast<std::size_t>(fd)] = static_cast<char>(flags);
    // The flags sit right after the count and the handles after all n flag bytes; memcpy is used
    // because those handle slots are not aligned.
    std::memcpy(table.data() + sizeof(int) + n + static_cast<std::size_t>(fd) * sizeof(HANDLE), &h, sizeof(HANDLE));
  }
  return table;
}

}  // namespace

// Closes both handles without waiting; pid_ and any cached status are kept.
void ChildProcess::release() {
  // The job's kill-on-close (kill_with_parent) ends the child with its handle.
  if (group_ != nullptr) ::CloseHandle(static_cast<HANDLE>(group_));
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  group_ = nullptr;
  handle_ = nullptr;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  // Once an exit is recorded it is returned without touching the handle; after release or detach
  // (null handle) whatever was cached comes back, possibly nothing.
  if (status_ || handle_ == nullptr) return status_;
  // A zero timeout makes this a poll: a child still running leaves status_ empty.
  if (::WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) {
    status_ = status_of(static_cast<HANDLE>(handle_));
  }
  return status_;
}

ExitStatus ChildProcess::wait() {
  // With no handle and no cached status a default ExitStatus comes back instead of blocking.
  if (status_ || handle_ == nullptr) return status_.value_or(ExitStatus{});
  ::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  status_ = status_of(static_cast<HANDLE>(handle_));
  return *status_;
}

// terminate ends the child the same way kill does.
bool ChildProcess::terminate() { return kill(); }

bool ChildProcess::kill() {
  // False when there is no handle, when an exit was already recorded, or when TerminateProcess
  // fails.
  return handle_ != nullptr && !status_ && ::TerminateProcess(static_cast<HANDLE>(handle_), kKilledExitCode) != 0;
}

bool ChildProcess::kill_group() {
  // Ends every process in the child's job, its descendants included; without a job only the child
  // itself is ended.
  if (group_ != nullptr) return ::TerminateJobObject(static_cast<HANDLE>(group_), kKilledExitCode) != 0;
  return kill();
}

bool ChildProcess::terminate_group() { return kill_group(); }

void ChildProcess::detach() {
  // Without kill-on-close the job's handle can go and the child lives on;
  // with it, the handle stays open so the child still ends with this process.
  if (group_ != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    const bool kills = ::QueryInformationJobObject(static_cast<HANDLE>(group_), JobObjectExtendedLimitInformation,
                                                   &limits, sizeof limits, nullptr) &&
                       (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0;
    if (!kills) ::CloseHandle(static_cast<HANDLE>(group_));
  }
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  group_ = nullptr;
  // The object no longer names the child, so later waits and kills do nothing.
  pid_ = -1;
}

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& o) {
  // Every failure below returns before CreateProcessW is reached, except the job failure after it.
  if (o.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The three standard handles; nothing else is inherited.
  win::UniqueHandle standard[3];
  std::optional<win::UniqueHandle> null_handle;
  if (o.null_stdio) {
    auto n = null_device();
    if (!n) return std::unexpected(n.error());
    null_handle = std::move(*n);
  }
  for (int i = 0; i < 3; ++i) {
    // An explicit mapping for descriptor i wins over null_stdio, which wins over this process's
    // own standard handle; the first matching pair is used.
    auto mapped = std::find_if(o.descriptors.begin(), o.descriptors.end(), [i](const auto& d) { return d.first == i; });
    HANDLE source = nullptr;
    if (mapped != o.descriptors.end()) {
      // _get_osfhandle maps one of our runtime descriptors to its OS handle; INVALID_HANDLE_VALUE
      // means it is not open.
      source = reinterpret_cast<HANDLE>(::_get_osfhandle(mapped->second));
      if (source == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    } else if (null_handle) {
      source = null_handle->get();
    } else {
      source = ::GetStdHandle(i == 0 ? STD_INPUT_HANDLE : i == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
      // With no standard handle of our own, that slot stays empty and the child gets a null handle
      // there.
      if (source == nullptr || source == INVALID_HANDLE_VALUE) continue;
    }
    auto copy = inheritable_copy(source);
    if (!copy) return std::unexpected(copy.error());
    standard[i] = std::move(*copy);
  }
  // Descriptors above 2: inheritable copies of our handles, in the table.
  int count = 3;
  for (const auto& [child, ours] : o.descriptors) {
    // Every mapped descriptor, 0 to 2 included, is range-checked. A mapping to 5 makes count 6, so
    // the table has slots 0 to 5 with 3 and 4 empty.
    if (child < 0 || child > kMaxInheritedDescriptor) return std::unexpected(std::make_error_code(std::errc::not_supported));
    count = std::max(count, child + 1);
  }
  std::vector<win::UniqueHandle> extra(static_cast<std::size_t>(count));
  for (const auto& [child, ours] : o.descriptors) {
    // Descriptors 0 to 2 were handled with the standard handles above.
    if (child <= 2) continue;
    const auto source = reinterpret_cast<HANDLE>(::_get_osfhandle(ours));
    if (source == INVALID_HANDLE_VALUE) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    auto copy = inheritable_copy(source);
    if (!copy) return std::unexpected(copy.error());
    extra[static_cast<std::size_t>(child)] = std::move(*copy);
  }

  std::vector<HANDLE> inherited;
  for (auto& h : standard) {
    // Each handle value is listed once.
    if (h && std::find(inherited.begin(), inherited.end(), h.get()) == inherited.end()) inherited.push_back(h.get());
  }
  for (auto& h : extra) {
    if (h) inherited.push_back(h.get());
  }
  std::string table;
  // With only descriptors 0 to 2, the STARTUPINFO standard handles carry them and no table is
  // sent.
  if (count > 3) {
    HANDLE handles[3] = {standard[0].get(), standard[1].get(), standard[2].get()};
    table = descriptor_table(count, [&](int fd) -> HANDLE {
      // Slots 0 to 2 repeat the standard handles, so the table and the STARTUPINFO fields agree.
      return fd <= 2 ? handles[fd] : extra[static_cast<std::size_t>(fd)].get();
    });
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::string list_storage(list_size, '\0');
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return std::unexpected(win::last_error());
  // DeleteProcThreadAttributeList runs on every return after this, before list_storage, declared
  // earlier, is freed.
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      list_owner(list, &::DeleteProcThreadAttributeList);
  // The handle list keeps every other inheritable handle of this process out of the child; with an
  // empty list bInheritHandles is FALSE and nothing is inherited.
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(win::last_error());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = standard[0].get();
  si.StartupInfo.hStdOutput = standard[1].get();
  si.StartupInfo.hStdError = standard[2].get();
  si.lpAttributeList = list;
  if (!table.empty()) {
    si.StartupInfo.cbReserved2 = static_cast<WORD>(table.size());
    // lpReserved2 points into table, which stays alive until CreateProcessW has returned.
    si.StartupInfo.lpReserved2 = reinterpret_cast<BYTE*>(table.data());
  }

  // No console window for a helper; suspended until it is in its job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  // new_session and new_process_group both lead to the same flag here.
  if (o.new_process_group || o.new_session) flags |= CREATE_NEW_PROCESS_GROUP;
  // Given as lpApplicationName, argv[0] is used as written, with no PATH search; the same text
  // also starts the command line.
  std::wstring program = win::widen(o.argv[0]);
  std::wstring line = command_line(o.argv);
  std::wstring env = o.env ? environment_block(*o.env) : std::wstring();
  PROCESS_INFORMATION pi{};
  // line.data() is passed because CreateProcessW may write into its command-line buffer; a null
  // environment gives the child this process's own.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        o.env ? env.data() : nullptr, nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected(win::last_error());
  }
  win::UniqueHandle thread(pi.hThread);
  // Both handles are owned from here, so the returns below do not leave them open.
  win::UniqueHandle process(pi.hProcess);

  // Every child is in a job of its own, so its whole tree can be ended at
  // once; kill_with_parent makes the job end it when the last handle to the
  // job closes (also when this process crashes).
  win::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (o.kill_with_parent) limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // If the child cannot join, the job is dropped, and without kill_with_parent the child runs
    // with no job.
    if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  // The still-suspended child is ended, because it could not be bound to this process's lifetime.
  if (!job && o.kill_with_parent) {
    const auto ec = win::last_error();
    ::TerminateProcess(process.get(), kKilledExitCode);
    return std::unexpected(ec);
  }
  ::ResumeThread(thread.get());
  // The ChildProcess takes the process and job handles; the thread handle is not kept.
  return ChildProcess(static_cast<ProcessId>(pi.dwProcessId), process.release(), job.release());
}

// Nothing to do: Windows raises no SIGPIPE.
void ignore_sigpipe() {}

std::expected<Pipe, std::error_code> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Both ends are created non-inheritable (no security attributes) and become descriptors with
  // _O_NOINHERIT; spawn_process makes its own inheritable copies when a child needs one.
  if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(win::last_error());
  const int r = ::_open_osfhandle(reinterpret_cast<intptr_t>(read), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (r < 0) {
    ::CloseHandle(read);
    ::CloseHandle(write);
    // _open_osfhandle fails when the runtime has no free descriptor, hence too_many_files_open.
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  const int w = ::_open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (w < 0) {
    ::_close(r);
    ::CloseHandle(write);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  return Pipe{UniqueFd(r), UniqueFd(w)};
}

namespace {

// A named pipe whose end of ours is overlapped (the runtime's completion
// port needs that) and whose other end is an ordinary handle for a child.
struct NamedPipePair {
  win::UniqueHandle ours;
  UniqueFd child_end;
};

std::expected<NamedPipePair, std::error_code> make_named_pipe(bool ours_writes) {
  // The process id, a per-process counter and random hex make the name unique;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join a pipe already made under
  // that name.
  static std::atomic<unsigned> counter{0};
  auto tag = random_hex(8);
  if (!tag) return std::unexpected(tag.error());
  const std::wstring name = L"\\\\.\\pipe\\velmora-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + win::widen(*tag);
  const DWORD direction = ours_writes ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  win::UniqueHandle ours(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                            1, 65536, 65536, 0, nullptr));
  if (!ours) return std::unexpected(win::last_error());
  // The other end connects at once in this process; with at most one instance, no second client
  // can connect after it.
  HANDLE other = ::CreateFileW(name.c_str(), ours_writes ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  const int fd =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(other), (ours_writes ? _O_RDONLY : _O_WRONLY) | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(other);
    return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  }
  return NamedPipePair{std::move(ours), UniqueFd(fd)};
}

}  // namespace

std::expected<ChildPipe, std::error_code> make_child_pipe(bool ours_writes) {
  auto pair = make_named_pipe(ours_writes);
  if (!pair) return std::unexpected(pair.error());
  // Our overlapped end becomes a runtime descriptor; the handle is released to it only after that
  // succeeds, so on failure the UniqueHandle still owns it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(pair->ours.get()),
                                   (ours_writes ? _O_WRONLY : _O_RDONLY) | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
  (void)pair->ours.release();
  return ChildPipe{UniqueFd(fd), std::move(pair->child_end)};
}

std::expected<detail::RuntimePipeEnds, std::error_code> detail::make_runtime_pipe_ends(bool ours_writes) {
  auto pair = make_named_pipe(ours_writes);
  if (!pair) return std::unexpected(pair.error());
  // Here our end stays a raw overlapped HANDLE for the caller, to be closed with
  // close_runtime_end.
  return RuntimePipeEnds{pair->ours.release(), std::move(pair->child_end)};
}

void detail::close_runtime_end(HANDLE end) { ::CloseHandle(end); }

// argc and argv are not used: the UTF-16 command line is split again instead, and the program name
// at index 0 is dropped.
std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  LPWCH block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block ends with an empty entry, that is two NULs in a row; each step skips one entry and
  // its NUL.
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    // Entries such as "=C:=C:\\" keep each drive's folder: not variables.
    if (*e != L'=') out.push_back(win::narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::optional<std::string> environment_value(const std::string& name) {
  const std::wstring wide_name = win::widen(name);
  // The buffer starts at 64 and grows to what the call asks for. A 100-character value first
  // returns 101; the buffer grows to 101 and the next call returns 100.
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is an empty value, unless the variable is missing.
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the count excludes the NUL, so it is below the buffer size.
    if (size < value.size()) {
      value.resize(size);
      return win::narrow(value);
    }
    value.resize(size);  // the size asked for, its final NUL included
  }
}

namespace {
// The console's code pages as the program found them (0: no console).
UINT g_console_output_cp = 0;
UINT g_console_input_cp = 0;

// The console is the starter's (cmd.exe's): it gets its own code pages back.
void restore_console_code_pages() {
  if (g_console_output_cp != 0) ::SetConsoleOutputCP(g_console_output_cp);
  if (g_console_input_cp != 0) ::SetConsoleCP(g_console_input_cp);
}
}  // namespace

void use_utf8_console() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;  // a second call would take 65001 for the starter's
  // 0 from these calls means there is no console; then nothing is restored at exit.
  g_console_output_cp = ::GetConsoleOutputCP();
  g_console_input_cp = ::GetConsoleCP();
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  if (g_console_output_cp != 0 || g_console_input_cp != 0) std::atexit(restore_console_code_pages);
}

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

namespace {
// The thread's entry point: arg is the caller's std::function, which stays alive because
// run_on_thread_with_stack blocks until the thread ends.
DWORD WINAPI run_thread_job(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}
}  // namespace

bool run_on_thread_with_stack(const std::function<void()>& job, std::size_t stack_bytes) {
  // With STACK_SIZE_PARAM_IS_A_RESERVATION, stack_bytes is the reserved size rather than the
  // committed one; 0 takes the executable's default.
  win::UniqueHandle thread(::CreateThread(nullptr, stack_bytes, run_thread_job, const_cast<std::function<void()>*>(&job),
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  // False only when the thread cannot be made; the job's own outcome is not reported.
  if (!thread) return false;
  ::WaitForSingleObject(thread.get(), INFINITE);
  return true;
}

}  // namespace velmora::platform
