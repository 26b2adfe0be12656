// Child processes: started from an argument vector (never a shell), with only
// the descriptors asked for, and always reaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "platform/files.hpp"

namespace velmora::platform {

// A process id of the system (pid on Linux, the process id on Windows).
using ProcessId = std::int64_t;

struct SpawnOptions {
  // argv[0] is the program's path; no PATH search.
  std::vector<std::string> argv;
  // Full environment of the child; nothing means the parent's.
  std::optional<std::vector<std::string>> env;
  // {descriptor in the child, descriptor of ours}. Every other descriptor
  // above 2 is closed in the child. On Windows nothing else is inherited, and
  // descriptors above 2 reach the child's C runtime through its table of
  // inherited descriptors (STARTUPINFO's reserved block).
  std::vector<std::pair<int, int>> descriptors;
  // Standard input, output and error go to /dev/null instead of ours
  // (a mapping in `descriptors` wins).
  bool null_stdio = false;
  // The child leads a process group of its own, so its whole tree can be
  // signalled at once.
  bool new_process_group = false;
  // The child starts a session of its own (and so a process group of its
  // own): no terminal's signals reach it and it can outlive us cleanly.
  bool new_session = false;
  // The child is killed when the thread that spawned it ends (Linux) or
  // when this process ends, also by a crash (both). Spawn from a long-lived
  // thread.
  bool kill_with_parent = false;
};

// How a child ended: its exit code, or (Linux) the number of the signal
// that ended it; a killed Windows process has an exit code instead.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // `handle` and `group` are the system's references (Windows: the process
  // and its job object), null where the id is enough.
  explicit ChildProcess(ProcessId pid, void* handle = nullptr, void* group = nullptr)
      : pid_(pid), handle_(handle), group_(group) {}
  ChildProcess(ChildProcess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        handle_(std::exchange(o.handle_, nullptr)),
        group_(std::exchange(o.group_, nullptr)),
        status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is left to run and reaped in the background.
  ~ChildProcess();

  ProcessId pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // The status once the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended.
  ExitStatus wait();
  // Asks the child to end (SIGTERM; on Windows it is ended at once).
  bool terminate();
  // Ends the child at once.
  bool kill();
  // Ends at once the child's whole process group (it must lead one) or, on
  // Windows, every process of its job.
  bool kill_group();
  // terminate() for the whole process group (Windows: kill_group()).
  bool terminate_group();
  // Gives the child up: it keeps running and is reaped when it ends.
  void detach();

 private:
  // Lets a child still running go without waiting for it.
  void release();

  ProcessId pid_ = -1;
  void* handle_ = nullptr;
  void* group_ = nullptr;
  std::optional<ExitStatus> status_;
};

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& options);

// A pipe with both ends close-on-exec: bytes written to `write` come out of `read`.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
std::expected<Pipe, std::error_code> make_pipe();

// A pipe between us and a child whose end of ours an event loop can wait on
// (Windows: overlapped). `ours_writes`: we write, the child reads
// `child_end`; else the child writes. Both ends are close-on-exec; hand
// `child_end` over in SpawnOptions::descriptors.
struct ChildPipe {
  UniqueFd ours;
  UniqueFd child_end;
};
std::expected<ChildPipe, std::error_code> make_child_pipe(bool ours_writes);

// Pipes to talk with a child through the async runtime: `child_end` is the
// descriptor to hand over in SpawnOptions::descriptors (close ours after the
// spawn), `ours` is the runtime's end.
struct PipeToChild {
  boost::asio::writable_pipe ours;
  UniqueFd child_end;
};
struct PipeFromChild {
  boost::asio::readable_pipe ours;
  UniqueFd child_end;
};
std::expected<PipeToChild, std::error_code> make_pipe_to_child(const boost::asio::any_io_executor& ex);
std::expected<PipeFromChild, std::error_code> make_pipe_from_child(const boost::asio::any_io_executor& ex);

namespace detail {
// What each platform gives the two above: the runtime's end of a new pipe as
// the runtime's own handle (the caller owns it), the other left for a child.
struct RuntimePipeEnds {
  boost::asio::readable_pipe::native_handle_type ours;
  UniqueFd child_end;
};
std::expected<RuntimePipeEnds, std::error_code> make_runtime_pipe_ends(bool ours_writes);
void close_runtime_end(boost::asio::readable_pipe::native_handle_type end);
}  // namespace detail

// The program's arguments after its name, as UTF-8 (Windows hands main()
// the system code page's bytes; the wide command line has them all).
std::vector<std::string> program_arguments(int argc, char** argv);

// This process's environment, "NAME=value" each, as UTF-8.
std::vector<std::string> environment_entries();

// One variable of this process's environment as UTF-8 (Windows' getenv gives
// the ANSI code page's bytes); nothing when it is not set. An empty value is
// a value.
std::optional<std::string> environment_value(const std::string& name);

// Standard output and error show UTF-8 text as it is (Windows consoles
// otherwise read it in the system code page); the console gets its own code
// pages back when the program exits.
void use_utf8_console();

// This process's id.
ProcessId current_process_id();

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it;
// false when the thread could not be started (the job did not run).
bool run_on_thread_with_stack(const std::function<void()>& job, std::size_t stack_bytes);

// Starts a program and does not wait for it (it is reaped when it ends).
std::expected<void, std::error_code> spawn_detached(const SpawnOptions& options);

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending
// the process (Linux; Windows has no such signal). Process-wide and
// idempotent; children get the default back.
void ignore_sigpipe();

}  // namespace velmora::platform
