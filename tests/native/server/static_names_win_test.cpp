// Windows opens a file by names other than its own: its short 8.3 name, its
// name with trailing dots or spaces, its name in any letter case. The web
// client's files are served under their own names only; the others are
// not found, like a missing file.
#include <windows.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

// The short 8.3 name the volume keeps for `path`, empty when it keeps none
// (an NTFS volume may have them turned off, and a name that is already 8.3
// has none of its own). Asked of the entry itself, so no other component of
// the path can fail the lookup.
std::string short_name_of(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE h = ::FindFirstFileW(path.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "FindFirstFileW(" << path_to_utf8(path) << ") failed: " << ::GetLastError();
    return {};
  }
  ::FindClose(h);
  return path_to_utf8(std::filesystem::path(found.cAlternateFileName));
}

class StaticNamesTest : public LocalServerTest {
 protected:
  std::optional<lb::http::response<lb::http::string_body>> get(const std::string& target) {
    RawHttpClient client(server->port());
    client.send(http_request("GET", target, host()));
    return client.read_response();
  }
};

TEST_F(StaticNamesTest, OnlyAFilesOwnNameServesIt) {
  // Files are answered from memory at once, so the second round below goes
  // through the cache.
  LocalServerOptions options;
  options.static_cache_settle = std::chrono::seconds(0);
  start(options);
  write_text_file(web / ".env", "SECRET=1");
  write_text_file(web / ".git" / "config", "[core]");
  write_text_file(web / "long-file-name.js", "long();");

  struct Case {
    std::string target;
    std::optional<std::string> body;  // nothing: 404
  };
  std::vector<Case> cases = {
      {"/index.html", std::string(kIndex)},
      {"/sub/", "sub index"},
      {"/long-file-name.js", "long();"},
      {"/index.html.", std::nullopt},
      {"/index.html..", std::nullopt},
      {"/index.html%20", std::nullopt},
      {"/index.html.%20.", std::nullopt},
      {"/INDEX.HTML", std::nullopt},
      {"/Index.html", std::nullopt},
      {"/SUB/index.html", std::nullopt},
      {"/sub./index.html", std::nullopt},
      {"/sub%20/", std::nullopt},
      {"/SUB", std::nullopt},
  };
  // Short names, where the volume keeps them.
  int short_names = 0;
  const auto add_short = [&](const std::filesystem::path& entry, const std::string& rest) {
    const std::string name = short_name_of(entry);
    if (name.empty() || name == path_to_utf8(entry.filename())) return;
    cases.push_back({"/" + name + rest, std::nullopt});
    ++short_names;
  };
  add_short(web / ".env", "");
  add_short(web / ".git", "/config");
  add_short(web / "long-file-name.js", "");
  if (short_names == 0) std::cout << "this volume keeps no short names: only long-name cases ran\n";
  // The second round finds the own names' answers cached.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto res = get(c.target);
      ASSERT_TRUE(res.has_value());
      if (c.body) {
        EXPECT_EQ(res->result(), status::ok);
        EXPECT_EQ(res->body(), *c.body);
      } else {
        EXPECT_EQ(res->result(), status::not_found);
        EXPECT_EQ(res->body(), "");
      }
    }
  }
}

}  // namespace
}  // namespace velmora::server
