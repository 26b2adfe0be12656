// The README's section on the desktop application, followed as written: its
// command from the checkout, what it says a person sees (sizes, titles, the
// close button), how to quit, where the messages go, where the files are and
// how to remove them, and its smoke command; and what the overlay section
// says the program answers before anyone has signed in. On a display of the
// test's own and a fresh profile.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/headed_display.hpp"
#include "support/loopback_client.hpp"
#include "support/own_network.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_window_log.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The section's text, up to the next heading of its level.
std::string readme_section(const std::string& heading) {
  const std::string readme = read_text(fs::path(VELMORA_TEST_SOURCE_DIR) / "README.md");
  const auto at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const auto end = readme.find("\n#", at + heading.size() + 2);
  return readme.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The fenced code blocks of a text, in order.
std::vector<std::string> code_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = text.find("```\n", at)) != std::string::npos) {
    const auto end = text.find("\n```", at + 4);
    if (end == std::string::npos) break;
    blocks.push_back(text.substr(at + 4, end - at - 4));
    at = end + 4;
  }
  return blocks;
}

// The text with every run of blanks and line ends as one space, as a reader
// takes a sentence the README wraps.
std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// What follows `before` in `text` up to `end`, or "" when `before` is not there.
std::string after(const std::string& text, const std::string& before, char end) {
  const auto at = text.find(before);
  if (at == std::string::npos) return {};
  const auto from = at + before.size();
  const auto to = text.find(end, from);
  return to == std::string::npos ? std::string{} : text.substr(from, to - from);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Everything below a folder, as paths relative to it.
std::set<std::string> entries(const fs::path& dir, int depth) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it.depth() >= depth) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The section names the program's own port, 47931: the case runs in a
// network namespace of its own, so that port is free for it however many
// suites or copies of the program run beside it, and it takes it from none.
TEST(ReadmeDesktop, TheDesktopSectionAsWritten) {
  if (!testing::in_own_network()) return testing::run_again_in_own_network();
  const std::string section = readme_section("## The desktop application in one command");
  ASSERT_FALSE(section.empty()) << "the README has no desktop section";
  const auto blocks = code_blocks(section);
  ASSERT_EQ(blocks.size(), 2u) << section;
  ASSERT_EQ(blocks[0], "scripts/run.sh --desktop");
  for (const char* said : {"340 × 260", "centred on the screen", "\"VelmoraTT\"", "1500 × 900", "\"Velmora TT\"", "Ctrl+C", "exit code 0",
                           "standard error", "\"Velmora TT Nevri: \"", "close button minimises"}) {
    EXPECT_NE(section.find(said), std::string::npos) << said;
  }

  testing::HeadedDisplay display;
  if (const auto error = display.start(); !error.empty()) GTEST_SKIP() << error;
  testing::XWindowLog log(display.display());
  ASSERT_TRUE(log.ok());

  const char* build_dir = std::getenv("VELMORA_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr) << "run through CTest, which names the build folder";
  testing::TempDir home;
  const fs::path data = home.path() / "data", config = home.path() / "config";
  std::vector<std::string> env;
  for (auto& entry : platform::environment_entries()) {
    const std::string key = entry.substr(0, entry.find('='));
    static const std::set<std::string> replaced = {"DISPLAY", "WAYLAND_DISPLAY", "HOME", "XDG_DATA_HOME",
                                                   "XDG_CONFIG_HOME", "VELMORA_LAB_PROFILE_DIR", "VELMORA_HEADLESS",
                                                   "APPDATA"};
    if (!replaced.contains(key)) env.push_back(std::move(entry));
  }
  env.push_back("DISPLAY=" + display.display());
  env.push_back("HOME=" + (home.path() / "home").string());
  env.push_back("XDG_DATA_HOME=" + data.string());
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  // A build that run.sh has to make is the developer's: ccache keeps using
  // its own cache, not one in the program's home.
  const char* user_home = std::getenv("HOME");
  if (std::getenv("CCACHE_DIR") == nullptr && std::getenv("XDG_CACHE_HOME") == nullptr && user_home != nullptr) {
    env.push_back("CCACHE_DIR=" + (fs::path(user_home) / ".cache" / "ccache").string());
  }
  fs::create_directories(home.path() / "home");

  // The command, from the checkout, as a person types it there.
  const fs::path out_file = home.path() / "stdout", err_file = home.path() / "stderr";
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  platform::SpawnOptions spawn;
  spawn.argv = {(fs::path(VELMORA_TEST_SOURCE_DIR) / blocks[0].substr(0, blocks[0].find(' '))).string(), "--desktop"};
  spawn.env = env;
  spawn.descriptors = {{1, out}, {2, err}};
  spawn.kill_with_parent = true;
  auto child = platform::spawn_process(spawn);
  ::close(out);
  ::close(err);
  ASSERT_TRUE(child.has_value()) << child.error().message();

  // 1 and 2: the start-up window, then the main window at their sizes.
  auto of_title = [&](const std::string& title) -> std::optional<testing::XWindowRecord> {
    for (const auto& r : log.mapped_of_class("VelmoraTT")) {
      if (r.now().title == title) return r;
    }
    return std::nullopt;
  };
  std::optional<testing::XWindowRecord> main;
  // A program that ended is not waited for: what it said is the failure.
  bool ended_early = false;
  const bool main_shown = testing::eventually(
      [&] {
        if (child->try_wait()) return ended_early = true;
        return (main = of_title("Velmora TT")).has_value() && main->mapped;
      },
      std::chrono::minutes(10));
  display.screenshot_png(fs::path(build_dir) / "test-output" / "headed-readme-desktop.png");
  ASSERT_TRUE(main_shown && !ended_early) << (ended_early ? "the program ended: " : "") << read_text(err_file);
  EXPECT_EQ(std::make_pair(main->now().width, main->now().height), std::make_pair(1500, 900));
  auto startup = of_title("VelmoraTT");
  ASSERT_TRUE(startup.has_value()) << "no start-up window was seen";
  EXPECT_EQ(std::make_pair(startup->first_mapped->width, startup->first_mapped->height), std::make_pair(340, 260));
  // Centred from its first frame, though this is the very first start.
  EXPECT_EQ(std::make_pair(startup->first_mapped->x, startup->first_mapped->y),
            std::make_pair((display.width() - 340) / 2, (display.height() - 260) / 2));
  EXPECT_TRUE(testing::eventually([&] { return !of_title("VelmoraTT").value_or(testing::XWindowRecord{}).mapped; }))
      << "the start-up window stays";

  // The program serves its web client on 127.0.0.1:47931.
  auto get = [](const std::string& target) {
    testing::RawHttpClient client(47931);
    client.send(testing::http_request("GET", target, "127.0.0.1:47931"));
    return client.read_response();
  };
  {
    auto res = get("/");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);
  }

  // An overlay link before anyone has signed in: the overlay section's
  // answer, to a well-formed token and to one of the wrong form alike.
  {
    const std::string overlay = flat(readme_section("## Overlay links for OBS browser sources"));
    const auto overlay_blocks = code_blocks(readme_section("## Overlay links for OBS browser sources"));
    ASSERT_EQ(overlay_blocks.size(), 2u) << overlay;
    const std::string request = after(overlay, "requests (`", '`');
    ASSERT_TRUE(request.ends_with("?token=")) << overlay;
    ASSERT_NE(overlay.find("whatever the token, with status 503 and this body"), std::string::npos) << overlay;
    for (const auto& token : {std::string(64, 'a'), std::string(63, 'a')}) {
      auto early = get(request + token);
      ASSERT_TRUE(early.has_value());
      EXPECT_EQ(early->result_int(), 503u) << token;
      EXPECT_EQ(early->body(), overlay_blocks[1]) << token;
    }
  }

  // 3: the close button minimises; the program goes on.
  ASSERT_TRUE(testing::XWindowLog::ask_to_close(display.display(), main->id));
  EXPECT_TRUE(testing::eventually([&] { return !of_title("Velmora TT").value_or(testing::XWindowRecord{}).mapped; }));
  EXPECT_FALSE(child->try_wait().has_value());

  // Ctrl+C: in order, exit code 0.
  ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGINT), 0);
  std::optional<platform::ExitStatus> ended;
  EXPECT_TRUE(testing::eventually([&] { return (ended = child->try_wait()).has_value(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->code, 0) << read_text(err_file);

  // Standard output holds only the build's progress; every line of the
  // program's own on standard error has the one prefix.
  for (const auto& line : lines_of(read_text(out_file))) {
    EXPECT_TRUE(line.starts_with("[") || line.starts_with("ninja: ")) << line;
  }
  for (const auto& line : lines_of(read_text(err_file))) {
    EXPECT_TRUE(line.starts_with("Velmora TT Nevri: ")) << line;
  }

  // Where the files are: only in the folders the table names.
  const fs::path base = data / "com.orvane.velmoratt";
  EXPECT_TRUE(fs::is_directory(base / "desktop-data"));
  EXPECT_TRUE(fs::is_directory(base / "desktop-webview"));
  for (const auto& e : entries(base, 1)) {
    static const std::set<std::string> named = {"desktop-data", "desktop-webview", "tiktok-live-webview", "fixture",
                                                "tiktok", "webview"};
    EXPECT_TRUE(named.contains(e)) << e;
  }
  EXPECT_EQ(entries(data, 1), (std::set<std::string>{"com.orvane.velmoratt"}));
  // Besides ours, only what the section names as Chromium's and GTK's own.
  for (const auto& e : entries(config, 2)) {
    EXPECT_TRUE(e == "velmora-protect" || e == "chromium" || e == "chromium/Crash Reports") << e;
  }
  for (const auto& e : entries(home.path() / "home", 2)) EXPECT_TRUE(e == ".cache" || e == ".cache/dconf") << e;
  EXPECT_TRUE(fs::is_regular_file(fs::path(build_dir) / "desktop-app" / "velmora-tt"));

  // How to remove them: the section's command, from a checkout whose build
  // folder is this one.
  const fs::path checkout = home.path() / "checkout";
  fs::create_directories(checkout);
  fs::create_directory_symlink(build_dir, checkout / "build");
  const std::string remove = blocks[1];
  auto removed = testing::run_process({"/bin/sh", "-c", "cd " + checkout.string() + " && " + remove},
                                      {{"HOME", (home.path() / "home").string()},
                                       {"XDG_DATA_HOME", data.string()},
                                       {"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(entries(data, 1), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(config / "velmora-protect"));
  EXPECT_FALSE(fs::exists(fs::path(build_dir) / "desktop-app"));

  // The smoke command, as the section gives it, without a display: its line
  // on standard output and exit code 0.
  const std::string smoke_command = "scripts/run.sh --app-smoke";
  const std::string flat_section = flat(section);
  ASSERT_NE(flat_section.find("`" + smoke_command + "` runs the same copy in smoke mode"), std::string::npos);
  const std::string smoke_line = after(flat_section, "with the stand-in it prints \"", '"');
  ASSERT_FALSE(smoke_line.empty()) << flat_section;
  ASSERT_NE(flat_section.find(smoke_line + "\" on standard output and ends with exit code 0"), std::string::npos);
  auto smoked = testing::run_process({"/bin/sh", "-c", std::string("cd '") + VELMORA_TEST_SOURCE_DIR + "' && " + smoke_command},
                                     {{"DISPLAY", "\x01unset"},
                                      {"WAYLAND_DISPLAY", "\x01unset"},
                                      {"VELMORA_HEADLESS", "\x01unset"},
                                      {"VELMORA_LAB_PROFILE_DIR", "\x01unset"},
                                      {"HOME", (home.path() / "home").string()},
                                      {"XDG_DATA_HOME", data.string()},
                                      {"XDG_CONFIG_HOME", config.string()}},
                                     std::chrono::minutes(10));
  EXPECT_EQ(smoked.exit_code, 0) << smoked.err;
  const auto smoke_out = lines_of(smoked.out);
  EXPECT_NE(std::find(smoke_out.begin(), smoke_out.end(), smoke_line), smoke_out.end()) << smoked.out << smoked.err;
}

}  // namespace
}  // namespace velmora::desktop
