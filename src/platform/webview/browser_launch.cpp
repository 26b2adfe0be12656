/*
 * Prepares and starts one Chromium process for a user-data folder. It builds the command line,
 * edits the profile's Preferences JSON to switch off translation and to preset an application
 * window's placement, and writes the start page, returning it as a file: address. launch_browser
 * runs the start in a fixed order: create the data folder, clear the stale singleton and old
 * metrics, recreate the temp folder, make two pipes, then spawn with them as descriptors 3 and 4
 * and CHROME_CONFIG_HOME pointing at the temp folder. Both preference editors share
 * read_preferences and write_preferences, and each writes only when its value actually changes.
 */
#include "platform/webview/browser_launch.hpp"

#include "platform/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/file_ops.hpp"
#include "platform/webview.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include "platform/webview/system.hpp"

namespace velmora::platform::webview {

// An explicit request wins either way; only when none was made does the absence of a display
// choose headless.
bool choose_headless(std::optional<bool> asked) {
  if (asked) return *asked;
  return !display_available();
}

std::vector<std::string> browser_command_line(const std::filesystem::path& browser,
                                              const std::filesystem::path& data_dir, bool headless,
                                              const std::vector<std::string>& extra,
                                              const std::optional<std::string>& app_url,
                                              const std::string& window_class) {
  // The first entry is the browser itself, and the last picks one of two start modes: an
  // application window on app_url, or no window at all.
  std::vector<std::string> argv = {
      path_to_utf8(browser),
      "--remote-debugging-pipe",
      "--user-data-dir=" + path_to_utf8(data_dir),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--password-store=basic",
      app_url ? "--app=" + *app_url : std::string("--no-startup-window"),
  };
  if (headless) argv.push_back("--headless");
  // Headless never gets a class, and an empty class adds nothing.
  if (!headless && !window_class.empty()) argv.push_back("--class=" + window_class);
  if (runs_as_root()) {
    argv.push_back("--no-sandbox");
    // Else a warning bar about --no-sandbox takes the top of every window.
    if (!headless) argv.push_back("--test-type");
  }
  // An extra argument is skipped only if the exact same string is already present, so "--lang=de"
  // is still added next to "--lang=en", while a repeat inside extra is dropped because argv grows
  // as it goes.
  for (const auto& a : extra) {
    if (std::find(argv.begin(), argv.end(), a) == argv.end()) argv.push_back(a);
  }
  return argv;
}

namespace {

// Chromium keeps its profile settings here. Nothing when the file is there
// but cannot be read: it is Chromium's to mend, not ours to replace.
std::optional<Json> read_preferences(const std::filesystem::path& data_dir) {
  // A missing file gives an empty object, so a fresh profile still gets its settings written. A
  // file over 16 MiB (16 << 20), unreadable, or not a JSON object gives nothing, and callers then
  // leave it untouched.
  const auto file = data_dir / "Default" / "Preferences";
  std::error_code ec;
  // An error from the existence check also counts as missing.
  if (!std::filesystem::exists(file, ec)) return Json::object();
  auto text = read_file_limited(file, 16u << 20);
  if (!text) return std::nullopt;
  auto prefs = parse_json_bounded(*text);
  if (!prefs || !prefs->is_object()) return std::nullopt;
  return std::move(*prefs);
}

// Errors from creating the Default folder and from the atomic write are both dropped; the caller
// has no result to check.
void write_preferences(const std::filesystem::path& data_dir, const Json& prefs) {
  const auto file = data_dir / "Default" / "Preferences";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  (void)write_file_atomic_sync(file, dump_json(prefs));
}

}  // namespace

void turn_off_translation(const std::filesystem::path& data_dir) {
  // No switch turns the offer off.
  auto prefs = read_preferences(data_dir);
  if (!prefs) return;
  // operator[] creates the key when absent, and a non-object value there is replaced by an empty
  // object.
  Json& translate = (*prefs)["translate"];
  if (!translate.is_object()) translate = Json::object();
  // An absent "enabled" reads as true, so it gets written; an existing false means nothing to
  // change and no write.
  if (translate.value("enabled", true) == false) return;
  translate["enabled"] = false;
  write_preferences(data_dir, *prefs);
}

void place_app_window(const std::filesystem::path& data_dir, const std::string& app_url, int width, int height,
                      std::optional<std::array<int, 4>> work_area) {
  // Chromium names an application started on an address without a host by
  // "_" and the rest of the address. It looks the name up as one key (and
  // saves under a path split at its dots, which it never reads back).
  std::string rest;
  if (app_url.starts_with("file://")) {
    rest = app_url.substr(7);
  } else if (app_url.starts_with("data:")) {
    rest = app_url.substr(5);
  } else {
    return;
  }
  auto prefs = read_preferences(data_dir);
  if (!prefs) return;
  Json& browser = (*prefs)["browser"];
  if (!browser.is_object()) browser = Json::object();
  Json& all = browser["app_window_placement"];
  if (!all.is_object()) all = Json::object();
  Json* slot = &all["_" + rest];
  if (!slot->is_object()) *slot = Json::object();
  // The display's own work area; else that of a window Chromium placed
  // before (any of this profile's): a fresh profile has none.
  std::optional<std::array<int, 4>> area = work_area;
  // Accepts a placement only if all four work-area keys are integers and the area has positive
  // width and height.
  auto area_of = [](const Json& p) -> std::optional<std::array<int, 4>> {
    std::array<int, 4> a{};
    const char* keys[] = {"work_area_left", "work_area_top", "work_area_right", "work_area_bottom"};
    for (int i = 0; i < 4; ++i) {
      auto it = p.find(keys[i]);
      if (it == p.end() || !it->is_number_integer()) return std::nullopt;
      a[i] = it->get<int>();
    }
    if (a[2] <= a[0] || a[3] <= a[1]) return std::nullopt;
    return a;
  };
  // Depth-first search that stops at the first valid area; a work_area passed in skips the search
  // entirely. This app's own slot is searched before the whole placement map.
  std::function<void(const Json&)> look = [&](const Json& j) {
    if (area || !j.is_object()) return;
    if ((area = area_of(j))) return;
    for (const auto& [k, v] : j.items()) look(v);
  };
  look(*slot);
  look(all);
  int left = 0, top = 0;
  if (area) {
    // Centres the window and clamps it to the area's edge: with area (0,0,1920,1080) and width
    // 800, left is (1920-800)/2 = 560; with width 2000 it would be -40, so max gives 0.
    left = std::max((*area)[0], (*area)[0] + ((*area)[2] - (*area)[0] - width) / 2);
    top = std::max((*area)[1], (*area)[1] + ((*area)[3] - (*area)[1] - height) / 2);
  }
  // Without any known area the window is placed at 0,0 and no work-area keys are stored.
  Json placement = {{"left", left}, {"top", top}, {"right", left + width}, {"bottom", top + height},
                    {"maximized", false}};
  if (area) {
    placement["work_area_left"] = (*area)[0];
    placement["work_area_top"] = (*area)[1];
    placement["work_area_right"] = (*area)[2];
    placement["work_area_bottom"] = (*area)[3];
  }
  // An identical stored placement means no rewrite of the file.
  if (*slot == placement) return;
  *slot = std::move(placement);
  write_preferences(data_dir, *prefs);
}

// Only '<' and '&' are replaced; every other character, quotes and '>' included, is copied
// unchanged.
std::string html_title_element(const std::string& title) {
  std::string html = "<title>";
  for (char c : title) {
    if (c == '<') {
      html += "&lt;";
    } else if (c == '&') {
      html += "&amp;";
    } else {
      html += c;
    }
  }
  return html + "</title>";
}

// The page has no closing tags, and a body element appears only when a background is given, its
// three components written as plain integers.
std::string blank_app_page(const std::string& title, std::optional<std::array<int, 3>> background) {
  std::string html = "<!doctype html>" + html_title_element(title);
  if (background) {
    html += "<body style=\"margin:0;background:rgb(" + std::to_string((*background)[0]) + "," +
            std::to_string((*background)[1]) + "," + std::to_string((*background)[2]) + ")\">";
  }
  return html;
}

std::expected<std::string, StartFailure> write_start_page(const std::filesystem::path& data_dir,
                                                          const std::string& title, const std::string& html) {
  // Keeps only ASCII letters, digits, space, '-' and '_': "Notes: 2/3" becomes "Notes 23". A title
  // left empty after trimming becomes "window".
  std::string name;
  for (char c : title) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '-' || c == '_';
    if (plain) name += c;
  }
  name = std::string(trim_white_space(name));
  if (name.empty()) name = "window";
  // Chromium takes the type of a file page from its name.
  name += ".html";
  std::error_code ec;
  // Made absolute so that the file: address it produces is absolute too.
  const auto dir = std::filesystem::absolute(data_dir, ec);
  if (ec) return std::unexpected(StartFailure{StartFailure::Step::data_folder, data_dir, ec});
  if (auto made = create_folders_synced(dir); !made) {
    return std::unexpected(StartFailure{StartFailure::Step::data_folder, made.error().path, made.error().code});
  }
  const auto file = dir / name;
  if (auto written = write_file_atomic_sync(file, html); !written) {
    return std::unexpected(StartFailure{StartFailure::Step::start_page, file, written.error()});
  }
  // The path as Chromium writes it in its canonical form: UTF-8, forward
  // slashes, and a drive ("C:/...") after a third slash on Windows.
  const std::u8string generic = file.generic_u8string();
  std::string path(generic.begin(), generic.end());
  if (!path.starts_with('/')) path.insert(0, "/");
  std::string url = "file://";
  // The predicate returns true for each byte outside the kept set, letters, digits and "/-._~:",
  // so a space or any byte of a non-ASCII UTF-8 character is the kind it marks.
  append_percent_encoded(url, path, [](unsigned char c) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    return !keep;
  });
  return url;
}


std::expected<std::filesystem::path, StartFailure> fresh_browser_temp_folder(const std::filesystem::path& data_dir) {
  const auto temp = data_dir / kBrowserTempFolderName;
  std::error_code ec;
  // Links inside are removed, never followed.
  std::filesystem::remove_all(temp, ec);
  if (ec) return std::unexpected(StartFailure{StartFailure::Step::temp_folder, temp, ec});
  // make_folder returns an error code; an existing folder, left by a concurrent creation after the
  // removal, is accepted.
  if (auto made = platform::make_folder(temp, 0700); made && made != std::errc::file_exists) {
    return std::unexpected(StartFailure{StartFailure::Step::temp_folder, temp, made});
  }
  return temp;
}

void remove_old_browser_metrics(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "BrowserMetrics";
  std::error_code ec;
  // A link in its place is not followed.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // is_regular_file follows links, so the separate is_symlink test is what excludes a link to a
    // regular .pma file.
    if (it->path().extension() != ".pma" || !it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code ignored;
    // A failed removal is ignored; iteration itself stops at its first error.
    std::filesystem::remove(it->path(), ignored);
  }
}

std::vector<std::string> browser_environment(const std::filesystem::path& temp) {
  std::vector<std::string> env;
  // Any inherited CHROME_CONFIG_HOME is dropped, so the browser sees exactly one, added last.
  for (auto& entry : environment_entries()) {
    if (entry.starts_with("CHROME_CONFIG_HOME=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("CHROME_CONFIG_HOME=" + path_to_utf8(temp));
  return env;
}

std::expected<LaunchedBrowser, StartFailure> launch_browser(const PipeIo& io, const std::filesystem::path& data_dir,
                                                            std::vector<std::string> argv) {
  // Any other thread is refused with operation_not_permitted, before anything on disk changes.
  if (!io.on_thread()) {
    return std::unexpected(StartFailure{StartFailure::Step::start, {}, std::make_error_code(std::errc::operation_not_permitted)});
  }
  // Our own calls, not std::filesystem's: on Windows those name a missing
  // drive as the C runtime maps it ("File name too long").
  if (auto made = create_folders_synced(data_dir); !made) {
    return std::unexpected(StartFailure{StartFailure::Step::data_folder, made.error().path, made.error().code});
  }
  // Cleanup happens before the pipes and the spawn, while no browser of this folder runs.
  remove_stale_singleton_folder(data_dir);
  remove_old_browser_metrics(data_dir);
  auto temp = fresh_browser_temp_folder(data_dir);
  if (!temp) return std::unexpected(temp.error());
  // Each pipe has a child_end handed to the browser and an ours end kept in LaunchedBrowser.
  auto to = make_child_pipe(true);  // the browser reads
  if (!to) return std::unexpected(StartFailure{StartFailure::Step::pipe, {}, to.error()});
  auto from = make_child_pipe(false);  // the browser writes
  if (!from) return std::unexpected(StartFailure{StartFailure::Step::pipe, {}, from.error()});
  SpawnOptions spawn;
  // argv is copied here, so it can still be moved into the result below.
  spawn.argv = argv;
  spawn.env = browser_environment(*temp);
  // Descriptor 3 is the browser's input and 4 its output, the pair --remote-debugging-pipe uses.
  spawn.descriptors = {{3, to->child_end.get()}, {4, from->child_end.get()}};
  spawn.null_stdio = true;
  spawn.new_process_group = true;
  spawn.kill_with_parent = true;
  auto child = spawn_process(spawn);
  // The failure names argv.front() as its path, so argv must not be empty.
  if (!child) return std::unexpected(StartFailure{StartFailure::Step::start, path_from_utf8(argv.front()), child.error()});
  return LaunchedBrowser{std::move(*child), std::move(argv), std::move(to->ours), std::move(from->ours)};
}

}  // namespace velmora::platform::webview
