// A process that saves the user document is killed (SIGKILL; on Windows
// TerminateProcess) at random moments; after each kill the stored document
// must be the last one the process confirmed or the one it was writing,
// whole.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "base/json.hpp"
#include "native/store/user_data.hpp"
#include "save_loop_document.hpp"
#include "support/mailbox.hpp"
#include "support/process_alive.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The save loop, its output read line by line on a thread of its own.
class SaveLoop {
 public:
  explicit SaveLoop(const fs::path& profile) {
    auto out = platform::make_pipe();
    if (!out) return;
    platform::SpawnOptions o;
    o.argv = {VELMORA_SAVE_LOOP_EXE, profile.string()};
    o.descriptors = {{1, out->write.get()}};
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    out->write.reset();
    if (!child) return;
    child_ = std::move(*child);
    reader_ = std::thread([this, from = std::move(out->read)] {
      std::string pending;
      char chunk[4096];
      for (;;) {
        auto n = platform::read_some(from.get(), chunk, sizeof chunk);
        if (!n || *n == 0) break;
        pending.append(chunk, *n);
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          lines_.push(pending.substr(0, nl));
          pending.erase(0, nl + 1);
        }
      }
      lines_.push(std::nullopt);  // the output ended
    });
  }
  ~SaveLoop() {
    if (child_ && !child_.try_wait()) {
      child_.kill();
      child_.wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return static_cast<bool>(child_); }

  // The next whole line; false when the output ended or none came in time.
  bool read_line(std::string& line, std::chrono::milliseconds limit) {
    if (ended_) return false;
    auto next = lines_.pop(limit);
    if (!next) return false;
    if (!*next) {
      ended_ = true;
      return false;
    }
    line = **next;
    return true;
  }

  // Killed, then the rest of its output; how it ended.
  platform::ExitStatus kill_and_reap(std::vector<std::string>& rest) {
    child_.kill();
    std::string line;
    while (read_line(line, std::chrono::seconds(30))) rest.push_back(line);
    return child_.wait();
  }

 private:
  platform::ChildProcess child_;
  testing::Mailbox<std::optional<std::string>> lines_;
  std::thread reader_;
  bool ended_ = false;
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
    const platform::ExitStatus status = child.kill_and_reap(rest);
    ASSERT_TRUE(testing::ended_by_kill(status)) << "the save loop ended by itself";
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
