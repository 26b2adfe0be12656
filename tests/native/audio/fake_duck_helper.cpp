// A scripted stand-in for the ducking helper, for the protocol's failure
// paths. It takes the helper's arguments and works in the folder named by
// VELMORA_FAKE_DUCK_DIR:
// - "starts": one line per start, "<pid> <arguments joined by '|'>";
// - "fds-<pid>": the descriptors it was started with, "<fd> <target>" lines;
// - "commands": one line per command received, "<pid> <command>"; the
//   command's number (counted over every Serve process) picks its line of
// - "script": what to do; a missing line means "default":
//     default            Duck writes the state file and answers ok with
//                        ownerStartTicks "42"; Restore deletes it, answers ok
//     reply TEXT         answers TEXT and a line feed
//     crlf TEXT          answers TEXT, CR and LF
//     partial TEXT       writes TEXT without a line feed, then exits
//     state-reply TEXT   writes the state file, then answers TEXT
//     exit               exits without answering
//     hang               never answers
// A Watch process only records its start and waits for its owner to end.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string dir() {
  const char* d = std::getenv("VELMORA_FAKE_DUCK_DIR");
  return d != nullptr ? d : ".";
}

void append_line(const std::string& file, const std::string& line) {
  const int fd = ::open((dir() + "/" + file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());  // one write: lines never interleave
  ::close(fd);
}

std::vector<std::string> read_lines(const std::string& file) {
  std::ifstream in(dir() + "/" + file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_out(const std::string& text) {
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) std::exit(0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

void wait_for_owner(pid_t owner) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string joined;
  std::string mode;
  std::string state_path;
  pid_t owner = 0;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) joined += "|";
    joined += argv[i];
    if (std::string(argv[i]) == "-Mode" && i + 1 < argc) mode = argv[i + 1];
    if (std::string(argv[i]) == "-StatePath" && i + 1 < argc) state_path = argv[i + 1];
    if (std::string(argv[i]) == "-OwnerPid" && i + 1 < argc) owner = std::atoi(argv[i + 1]);
  }
  // Before it opens anything itself: what the spawner handed over.
  std::string fds;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    char target[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds += std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  {
    std::ofstream(dir() + "/fds-" + std::to_string(::getpid())) << fds;
  }
  append_line("starts", std::to_string(::getpid()) + " " + joined);
  if (mode == "Watch") {
    wait_for_owner(owner);
    return 0;
  }

  std::string pending;
  char buf[256];
  for (;;) {
    std::size_t nl;
    while ((nl = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return 0;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::string command = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    const std::size_t number = read_lines("commands").size();
    append_line("commands", std::to_string(::getpid()) + " " + command);
    const auto script = read_lines("script");
    const std::string step = number < script.size() ? script[number] : "default";
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string text = space == std::string::npos ? "" : step.substr(space + 1);

    if (verb == "default") {
      if (command == "Duck") {
        std::ofstream(state_path) << "{}";
        write_out("{\"ok\":true,\"ownerStartTicks\":\"42\"}\n");
      } else {
        ::unlink(state_path.c_str());
        write_out("{\"ok\":true}\n");
      }
    } else if (verb == "reply") {
      write_out(text + "\n");
    } else if (verb == "crlf") {
      write_out(text + "\r\n");
    } else if (verb == "partial") {
      write_out(text);
      return 0;
    } else if (verb == "state-reply") {
      std::ofstream(state_path) << "{}";
      write_out(text + "\n");
    } else if (verb == "exit") {
      return 0;
    } else if (verb == "hang") {
      wait_forever();
    }
  }
}
