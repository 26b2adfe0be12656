/*
 * Starts children on Linux. prepare copies argv and the environment into null-terminated arrays
 * and duplicates each handed-over descriptor. posix_spawn then places them, unless
 * kill_with_parent requires a forked child that can arm a parent-death signal. Prepared's
 * destructor closes the duplicates and /dev/null after either path. ChildProcess caches the status
 * once reaped, and a child let go unreaped is waited on by a detached thread. Pipes, environment
 * access and a thread runner with a chosen stack size complete the file.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

// The process's own environment, handed to children when SpawnOptions::env is unset and listed by
// environment_entries.
extern char** environ;

namespace velmora::platform {

namespace {

ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  // A status that is neither an exit nor a signal yields the default {-1, 0}.
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// argv points into the caller's option strings, and envp points into env_store, so both must
// outlive the spawn call.
struct Prepared {
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  // {child descriptor, a private duplicate of ours}
  std::vector<std::pair<int, int>> dups;
  int null_fd = -1;
  // Starts at 2 so that the close loops begin above the standard streams even when nothing is
  // mapped.
  int highest_child_fd = 2;

  ~Prepared() {
    for (auto& [child, dup] : dups) ::close(dup);
    if (null_fd >= 0) ::close(null_fd);
  }
};

// Everything the child needs, made before the spawn: the child may only make
// async-signal-safe calls. Each descriptor to hand over is first duplicated
// above every target number, so that placing one never clobbers another.
std::expected<void, std::error_code> prepare(const SpawnOptions& o, Prepared& p) {
  // argv[0] is the program's path, so an empty vector names nothing to run.
  if (o.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto& a : o.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
  p.argv.push_back(nullptr);
  if (o.env) {
    p.env_store = *o.env;
    for (auto& e : p.env_store) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
  }
  // For descriptors {{3, 10}, {7, 4}}, floor is 8, so both duplicates land at 8 or above. Placing
  // one onto 3 or 7 then never overwrites the other before it is placed.
  int floor = 3;
  for (const auto& [child, ours] : o.descriptors) floor = std::max(floor, child + 1);
  for (const auto& [child, ours] : o.descriptors) {
    if (child < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    // Close-on-exec keeps the duplicate from reaching the child under its own number; only the
    // dup2 onto the target hands it over.
    const int dup = ::fcntl(ours, F_DUPFD_CLOEXEC, floor);
    if (dup < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    p.dups.emplace_back(child, dup);
    p.highest_child_fd = std::max(p.highest_child_fd, child);
  }
  if (o.null_stdio) {
    p.null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (p.null_fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

bool is_mapped(const Prepared& p, int fd) {
  return std::any_of(p.dups.begin(), p.dups.end(), [fd](const auto& d) { return d.first == fd; });
}

// Waits, retrying on EINTR, so a child let go unreaped does not stay a zombie.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// posix_spawn cannot ask for a parent-death signal, so that one case forks;
// the child then runs only async-signal-safe calls until exec.
std::expected<pid_t, std::error_code> fork_exec(const SpawnOptions& o, Prepared& p) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Read before the fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  char** envp = o.env ? p.envp.data() : environ;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  if (pid == 0) {
    // The parent reads exactly sizeof(int) bytes from the pipe as the failure's errno. Exit code
    // 127 ends the child without running any atexit code.
    auto fail = [&](int e) {
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    };
    // setsid already makes a new process group, so new_process_group is not applied on top of it.
    if (o.new_session) {
      if (::setsid() < 0) fail(errno);
    } else if (o.new_process_group && ::setpgid(0, 0) != 0) {
      fail(errno);
    }
    if (o.kill_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // Mapped standard descriptors are skipped here, so a mapping in descriptors wins over
    // /dev/null.
    if (p.null_fd >= 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (!is_mapped(p, fd) && ::dup2(p.null_fd, fd) < 0) fail(errno);
      }
    }
    for (const auto& [child, dup] : p.dups) {
      if (::dup2(dup, child) < 0) fail(errno);  // dup2 clears close-on-exec
    }
    // The error pipe's write end is kept open here even when its number lies in this range.
    for (int fd = 3; fd <= p.highest_child_fd; ++fd) {
      if (!is_mapped(p, fd) && fd != err_pipe[1]) ::close(fd);
    }
    // The error pipe is close-on-exec; everything else above goes now.
    const int from = p.highest_child_fd + 1;
    for (int fd = from; fd < err_pipe[1]; ++fd) ::close(fd);
    ::syscall(SYS_close_range, err_pipe[1] + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(p.argv[0], p.argv.data(), envp);
    fail(errno);
  }
  ::close(err_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Exec closes the close-on-exec write end, so a successful exec reads 0 bytes at end of file.
    // Only a whole int means the child failed.
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(std::error_code(child_errno, std::system_category()));
  }
  return pid;
}

std::expected<pid_t, std::error_code> posix_spawn_child(const SpawnOptions& o, Prepared& p) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The empty mask and the default SIGPIPE match what the fork path resets by hand.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Process group 0 means a group whose id is the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (p.null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (!is_mapped(p, fd)) posix_spawn_file_actions_adddup2(&fa, p.null_fd, fd);
    }
  }
  for (const auto& [child, dup] : p.dups) posix_spawn_file_actions_adddup2(&fa, dup, child);
  // Close every unmapped descriptor above 2: the ones below the highest
  // target one by one (only those open now), the rest at once.
  for (int fd = 3; fd <= p.highest_child_fd; ++fd) {
    if (!is_mapped(p, fd) && ::fcntl(fd, F_GETFD) >= 0) posix_spawn_file_actions_addclose(&fa, fd);
  }
  // Every duplicate lies at or above highest_child_fd + 1. File actions run in order, so this also
  // closes the duplicates after they have been placed.
  posix_spawn_file_actions_addclosefrom_np(&fa, p.highest_child_fd + 1);
  pid_t pid = -1;
  char** envp = o.env ? p.envp.data() : environ;
  const int rc = ::posix_spawn(&pid, p.argv[0], &fa, &attr, p.argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

}  // namespace

void ChildProcess::release() {
  // A child already reaped, or one never started or detached (pid_ not positive), needs no
  // waiting.
  if (pid_ > 0 && !status_) reap_in_background(static_cast<pid_t>(pid_));
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  // A return of 0 (still running) or -1 leaves status_ empty, so a later call asks again.
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

ExitStatus ChildProcess::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (r < 0 && errno == EINTR);
  // A waitpid failure other than EINTR records the default {-1, 0}, and every later call returns
  // that value.
  status_ = r == pid_ ? decode_status(status) : ExitStatus{};
  return *status_;
}

// Once a status is cached, the pid has been reaped and no signal is sent.
bool ChildProcess::terminate() { return pid_ > 0 && !status_ && ::kill(static_cast<pid_t>(pid_), SIGTERM) == 0; }

bool ChildProcess::kill() { return pid_ > 0 && !status_ && ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0; }

// A negative pid addresses the process group whose id is the child's pid, so the call only works
// when the child leads a group.
bool ChildProcess::terminate_group() { return pid_ > 0 && ::kill(-static_cast<pid_t>(pid_), SIGTERM) == 0; }

bool ChildProcess::kill_group() { return pid_ > 0 && ::kill(-static_cast<pid_t>(pid_), SIGKILL) == 0; }

void ChildProcess::detach() {
  release();
  // With pid_ at -1, the destructor and later waits do nothing, and wait() answers {-1, 0}.
  pid_ = -1;
}

std::expected<ChildProcess, std::error_code> spawn_process(const SpawnOptions& options) {
  Prepared p;
  if (auto r = prepare(options, p); !r) return std::unexpected(r.error());
  auto pid = options.kill_with_parent ? fork_exec(options, p) : posix_spawn_child(options, p);
  if (!pid) return std::unexpected(pid.error());
  // No handle or group is needed on Linux; the pid alone identifies the child.
  return ChildProcess(*pid);
}

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<ChildPipe, std::error_code> make_child_pipe(bool ours_writes) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  if (ours_writes) return ChildPipe{std::move(pipe->write), std::move(pipe->read)};
  return ChildPipe{std::move(pipe->read), std::move(pipe->write)};
}

std::expected<detail::RuntimePipeEnds, std::error_code> detail::make_runtime_pipe_ends(bool ours_writes) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  UniqueFd& ours = ours_writes ? pipe->write : pipe->read;
  // release() hands the raw descriptor to the caller. The caller must close it with
  // close_runtime_end if the runtime cannot adopt it.
  return RuntimePipeEnds{ours.release(), std::move(ours_writes ? pipe->read : pipe->write)};
}

void detail::close_runtime_end(int end) { ::close(end); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Linux hands main its bytes as they are, so no conversion is done; index 0, the program's name,
  // is skipped.
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Only an unset variable gives nothing; an empty value comes back as an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Linux terminals need no code-page change, so this does nothing.
void use_utf8_console() {}

ProcessId current_process_id() { return ::getpid(); }

namespace {
void* run_thread_job(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(const std::function<void()>& job, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, run_thread_job, const_cast<std::function<void()>*>(&job));
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

}  // namespace velmora::platform
