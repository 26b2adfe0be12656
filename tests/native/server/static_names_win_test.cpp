// Windows opens a file by names other than its own: its short 8.3 name, its
// name with trailing dots or spaces, its name in any letter case. The web
// client's files are served under their own names only; the others are
// not found, like a missing file.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

// The short name Windows gives the last component of `path` (the long one
// when the volume keeps none).
std::string short_name_of(const std::filesystem::path& path) {
  std::wstring out(MAX_PATH, L'\0');
  const DWORD n = ::GetShortPathNameW(path.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  return path_to_utf8(std::filesystem::path(out).filename());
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
  // Short names, where the volume keeps them (wine's always does; an NTFS
  // volume may have them turned off).
  const std::string env = short_name_of(web / ".env");
  const std::string git = short_name_of(web / ".git");
  const std::string js = short_name_of(web / "long-file-name.js");
  ASSERT_FALSE(env.empty() || git.empty() || js.empty());
  if (env != ".env") cases.push_back({"/" + env, std::nullopt});
  if (git != ".git") cases.push_back({"/" + git + "/config", std::nullopt});
  if (js != "long-file-name.js") cases.push_back({"/" + js, std::nullopt});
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
