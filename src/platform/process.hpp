// Child processes: started from an argument vector (never a shell), with only
// the descriptors asked for, and always reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"

namespace velmora::platform {

struct SpawnOptions {
  // argv[0] is the program's path; no PATH search.
  std::vector<std::string> argv;
  // Full environment of the child; nothing means the parent's.
  std::optional<std::vector<std::string>> env;
  // {descriptor in the child, descriptor of ours}. Every other descriptor
  // above 2 is closed in the child.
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
  // The child gets SIGKILL when the thread that spawned it ends (and so when
  // this process ends, also by a crash). Spawn from a long-lived thread.
  bool kill_with_parent = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is left to run and reaped in the background.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }

  // The status once the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Blocks until the child has ended.
  ExitStatus wait();
  // Signals the child, or its whole process group when it leads one.
  bool signal(int sig);
  bool signal_group(int sig);
  // Gives the child up: it keeps running and is reaped when it ends.
  void detach();

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& options);

// A pipe with both ends close-on-exec: bytes written to `write` come out of `read`.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
std::expected<Pipe, std::error_code> make_pipe();

// This process's id.
pid_t current_process_id();

// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it;
// false when the thread could not be started (the job did not run).
bool run_on_thread_with_stack(const std::function<void()>& job, std::size_t stack_bytes);

// Starts a program and does not wait for it (it is reaped when it ends).
std::expected<void, std::error_code> spawn_detached(const SpawnOptions& options);

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending
// the process. Process-wide and idempotent; children get the default back.
void ignore_sigpipe();

}  // namespace velmora::platform
