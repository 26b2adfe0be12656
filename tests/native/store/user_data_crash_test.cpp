// A process that saves the user document is killed with SIGKILL at random
// moments; after each kill the stored document must be the last one the
// process confirmed or the one it was writing, whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "base/json.hpp"
#include "native/store/user_data.hpp"
#include "save_loop_document.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A child process with its standard output on a pipe.
class SaveLoop {
 public:
  explicit SaveLoop(const fs::path& profile) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string exe = VELMORA_SAVE_LOOP_EXE;
    std::string dir = profile.string();
    char* argv[] = {exe.data(), dir.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }
  ~SaveLoop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0; }

  // Reads output until a whole line arrived or the output ended; false at the end.
  bool read_line(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // SIGKILL, then the rest of its output; the wait status of the child.
  int kill_and_reap(std::vector<std::string>& rest) {
    ::kill(pid_, SIGKILL);
    std::string line;
    while (read_line(line, std::chrono::seconds(30))) rest.push_back(line);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::uint64_t saved_seq(const std::string& line) {
  if (!line.starts_with("saved ")) return 0;
  return std::stoull(line.substr(6));
}

// The sequence number of a whole, sound document text; 0 when it is not one.
std::uint64_t check_document(const std::string& text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object() || doc->size() != 3) return 0;
  if ((*doc)["schema"] != 2 || !(*doc)["updatedAt"].is_number_unsigned()) return 0;
  const Json& values = (*doc)["values"];
  if (!values.is_object() || !values.contains("velq-seq") || !values["velq-seq"].is_string()) return 0;
  const std::uint64_t seq = std::stoull(values["velq-seq"].get<std::string>());
  return values == testing::save_loop_values(seq) ? seq : 0;
}

TEST(UserDataCrash, AKilledSaveLeavesTheOldOrTheNewDocumentWhole) {
  TempDir dir;
  const fs::path document = dir / std::string(kUserDataFileName);
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 20'000);

  constexpr int kRounds = 40;
  std::uint64_t confirmed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SaveLoop child(dir.path());
    ASSERT_TRUE(child.started());
    // Wait for one finished save, so every round makes progress...
    std::string line;
    ASSERT_TRUE(child.read_line(line, std::chrono::seconds(30)));
    ASSERT_EQ(saved_seq(line), confirmed + 1) << line;
    confirmed = saved_seq(line);
    // ...then kill it somewhere in a later save.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    std::vector<std::string> rest;
    const int status = child.kill_and_reap(rest);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save loop ended by itself";
    for (const auto& l : rest) {
      const std::uint64_t seq = saved_seq(l);
      ASSERT_EQ(seq, confirmed + 1) << l;
      confirmed = seq;
    }

    auto text = read_file_limited(document, std::size_t{1} << 26);
    ASSERT_TRUE(text.has_value()) << "the document is gone";
    const std::uint64_t stored = check_document(*text);
    ASSERT_NE(stored, 0u) << "the document is not whole: " << text->size() << " bytes";
    // The confirmed save, or the one that was under way when the kill came.
    EXPECT_TRUE(stored == confirmed || stored == confirmed + 1) << stored << " vs " << confirmed;
    confirmed = stored;

    const fs::path backups = dir / std::string(kUserBackupsFolderName);
    for (const auto& entry : fs::exists(backups) ? fs::directory_iterator(backups) : fs::directory_iterator()) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".json")) continue;  // a temporary file of a killed write
      auto backup = read_file_limited(entry.path(), std::size_t{1} << 26);
      ASSERT_TRUE(backup.has_value());
      EXPECT_NE(check_document(*backup), 0u) << name << " is not whole";
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("canonical-user-data.damaged-"))
          << "a sound document was taken for a damaged one";
    }
  }
  EXPECT_GE(confirmed, static_cast<std::uint64_t>(kRounds));
}

}  // namespace
}  // namespace velmora::store
