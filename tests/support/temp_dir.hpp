// A temporary folder removed at the end of the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/random.hpp"

namespace velmora::testing {

class TempDir {
 public:
  TempDir() {
    // A new folder of a random name; never one that was there before.
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto name = random_hex(6);
      if (!name) break;
      std::error_code ec;
      const auto candidate = base / ("velmora-test-" + *name);
      if (std::filesystem::create_directory(candidate, ec)) {
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
        path_ = candidate;
        return;
      }
      if (ec) break;
    }
    std::abort();
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  // Not std::filesystem::remove_all: under wine, libstdc++'s was seen going
  // round for good on a file removed while it emptied the folder (a SQLite
  // journal its database deleted at close). Each folder is read once here.
  static void remove_tree(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      std::error_code entry_ec;
      if (std::filesystem::symlink_status(entry, entry_ec).type() == std::filesystem::file_type::directory) {
        remove_tree(entry);
      } else {
        std::filesystem::remove(entry, entry_ec);
      }
    }
    std::filesystem::remove(folder, ec);
  }

  std::filesystem::path path_;
};

// The names of a folder's entries; an unreadable or missing folder gives none.
inline std::set<std::string> entry_names(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    out.insert(path_to_utf8(it->path().filename()));
  }
  return out;
}

}  // namespace velmora::testing
