#include "platform/webview/browser_launch.hpp"

#include "platform/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/webview.hpp"

#include <algorithm>
#include <string_view>

#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

bool choose_headless(std::optional<bool> asked) {
  if (asked) return *asked;
  return !display_available();
}

std::vector<std::string> browser_command_line(const std::filesystem::path& browser,
                                              const std::filesystem::path& data_dir, bool headless,
                                              const std::vector<std::string>& extra,
                                              const std::optional<std::string>& app_url) {
  std::vector<std::string> argv = {
      browser.string(),
      "--remote-debugging-pipe",
      "--user-data-dir=" + data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      app_url ? "--app=" + *app_url : std::string("--no-startup-window"),
  };
  if (headless) argv.push_back("--headless");
  if (runs_as_root()) {
    argv.push_back("--no-sandbox");
    // Else a warning bar about --no-sandbox takes the top of every window.
    if (!headless) argv.push_back("--test-type");
  }
  for (const auto& a : extra) {
    if (std::find(argv.begin(), argv.end(), a) == argv.end()) argv.push_back(a);
  }
  return argv;
}

void turn_off_translation(const std::filesystem::path& data_dir) {
  // Chromium keeps its profile settings here; no switch turns the offer off.
  const auto file = data_dir / "Default" / "Preferences";
  Json prefs = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    auto text = read_file_limited(file, 16u << 20);
    if (!text) return;
    prefs = Json::parse(*text, nullptr, false);
    // A file we cannot read is Chromium's to mend, not ours to replace.
    if (!prefs.is_object()) return;
  }
  Json& translate = prefs["translate"];
  if (!translate.is_object()) translate = Json::object();
  if (translate.value("enabled", true) == false) return;
  translate["enabled"] = false;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)write_file_atomic_sync(file, dump_json(prefs));
}

std::string blank_app_page(const std::string& title, std::optional<std::array<int, 3>> background) {
  std::string html = "<!doctype html><title>";
  for (char c : title) {
    if (c == '<') {
      html += "&lt;";
    } else if (c == '&') {
      html += "&amp;";
    } else {
      html += c;
    }
  }
  html += "</title>";
  if (background) {
    html += "<body style=\"margin:0;background:rgb(" + std::to_string((*background)[0]) + "," +
            std::to_string((*background)[1]) + "," + std::to_string((*background)[2]) + ")\">";
  }
  // Everything but letters and digits is percent-encoded: the address is one argument.
  std::string url = "data:text/html;charset=utf-8,";
  append_percent_encoded(url, html, [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  });
  return url;
}


std::expected<LaunchedBrowser, std::string> launch_browser(const PipeIo& io, const std::filesystem::path& data_dir,
                                                           std::vector<std::string> argv) {
  if (!io.on_thread()) return std::unexpected(std::string("a browser is started on the window-layer thread only"));
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected("cannot create the browser data folder: " + ec.message());
  auto to = make_child_pipe(true);  // the browser reads
  if (!to) return std::unexpected("pipe: " + to.error().message());
  auto from = make_child_pipe(false);  // the browser writes
  if (!from) return std::unexpected("pipe: " + from.error().message());
  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.descriptors = {{3, to->child_end.get()}, {4, from->child_end.get()}};
  spawn.null_stdio = true;
  spawn.new_process_group = true;
  spawn.kill_with_parent = true;
  auto child = spawn_process(spawn);
  if (!child) return std::unexpected("cannot start the browser: " + child.error().message());
  return LaunchedBrowser{std::move(*child), std::move(argv), std::move(to->ours), std::move(from->ours)};
}

}  // namespace velmora::platform::webview
