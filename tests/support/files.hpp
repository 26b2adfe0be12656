// Reading a test's files whole: what a program under test wrote, fixtures and
// resources of the source tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/file_ops.hpp"

namespace velmora::testing {

// Everything in the file; nothing when it cannot be opened.
inline std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything in the file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) { return try_read_file(path).value_or(""); }

// A file the test counts on (a fixture, a resource): one that cannot be read
// fails the test.
inline std::string read_expected_file(const std::filesystem::path& path) {
  auto bytes = try_read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or("");
}

// The permission bits of what is at the path, not through a final link, as
// the platform layer tells them (Windows: 0600 for a file, 0400 read-only,
// 0700 for a folder); 0 when nothing is there.
inline unsigned file_mode(const std::filesystem::path& path) {
  auto st = platform::entry_status(path, false);
  return st ? st->mode & 07777 : 0;
}

}  // namespace velmora::testing
