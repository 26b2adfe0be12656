// The layering rules of src/README.md, read from what the compiler itself
// resolved (the dependency lists of the build, or of one file compiled -M),
// so that relative paths, angle brackets, macros, continued lines and
// included .ipp/.inl files are all seen the same way.
//
//   layering_check --src <src folder> --rules <rules file>
//                  --deps <deps file> [--build <folder the deps are relative to>]
//                  --system <probe deps file>...
//
// The rules file (written by tests/layering.cmake from src/layers.cmake) has
// one entry a line: "folder <name> <allowed folder>...", "per_os <file>",
// "library <first path part under an include folder>".
// A deps file is `ninja -t deps` output or a make-style depfile.
// A probe deps file is the depfile of a file that includes only one group's
// headers: its first target word names the group ("std" or a library).
//
// Host-only: a small program run by CTest, never shipped. It reads UTF-8
// with base/text.cpp (compiled in, so that a cross build can build it too).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Rules {
  std::vector<std::string> order;                       // folders, lowest first
  std::map<std::string, std::vector<std::string>> allowed;  // as written
  std::map<std::string, std::set<std::string>> reach;  // allowed, through allowed
  std::set<std::string> per_os_files;
  std::set<std::string> libraries;
};

int breaks = 0;

void report(const std::string& file, const std::string& what, const std::string& rule) {
  std::cout << "src/" << file << ": " << what << "\n    breaks: " << rule << "\n";
  ++breaks;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path.string() << "\n";
    std::exit(2);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Rules read_rules(const fs::path& path) {
  Rules rules;
  std::istringstream in(read_all(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "folder") {
      std::string name, dep;
      words >> name;
      rules.order.push_back(name);
      auto& list = rules.allowed[name];
      while (words >> dep) list.push_back(dep);
    } else if (kind == "per_os") {
      std::string file;
      words >> file;
      rules.per_os_files.insert(file);
    } else if (kind == "library") {
      std::string name;
      words >> name;
      rules.libraries.insert(name);
    }
  }
  // A folder reaches what it allows and what those reach; each allowed
  // folder comes earlier, so one pass in order is enough.
  for (std::size_t i = 0; i < rules.order.size(); ++i) {
    const auto& name = rules.order[i];
    auto& reach = rules.reach[name];
    for (const auto& dep : rules.allowed[name]) {
      auto at = std::find(rules.order.begin(), rules.order.end(), dep);
      if (at == rules.order.end() || static_cast<std::size_t>(at - rules.order.begin()) >= i) {
        std::cout << "src/layers.cmake: " << name << " allows " << dep
                  << "\n    breaks: a folder allows only folders listed before it\n";
        ++breaks;
        continue;
      }
      reach.insert(dep);
      reach.insert(rules.reach[dep].begin(), rules.reach[dep].end());
    }
  }
  return rules;
}

// The listed folder a path (relative to src) belongs to: the longest one.
std::string folder_of(const Rules& rules, const std::string& path) {
  std::string best;
  for (const auto& dir : rules.order) {
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/' &&
        dir.size() > best.size()) {
      best = dir;
    }
  }
  return best;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_per_os(const Rules& rules, const std::string& path) {
  if (rules.per_os_files.count(path)) return true;
  const auto slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string stem = name.substr(0, name.find('.'));
  if (ends_with(stem, "_linux") || ends_with(stem, "_win")) return true;
  // A folder ending in _linux or _windows anywhere on the way.
  std::istringstream parts(path.substr(0, slash == std::string::npos ? 0 : slash));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (ends_with(part, "_linux") || ends_with(part, "_windows")) return true;
  }
  return false;
}

bool is_source(const std::string& path) {
  return ends_with(path, ".cpp") || ends_with(path, ".cc") || ends_with(path, ".c");
}

// The dependency lists of a file: ninja's "-t deps" listing or a depfile.
using DepLists = std::vector<std::pair<std::string, std::vector<std::string>>>;

DepLists read_deps(const fs::path& path) {
  DepLists lists;
  const std::string text = read_all(path);
  if (text.find(": #deps ") != std::string::npos) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (line[0] != ' ') {
        lists.emplace_back(line.substr(0, line.find(": #deps ")), std::vector<std::string>{});
      } else if (!lists.empty()) {
        lists.back().second.push_back(line.substr(line.find_first_not_of(' ')));
      }
    }
    return lists;
  }
  // Make-style: "target: dep dep \" lines, spaces in names escaped.
  std::string joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      joined += ' ';
      ++i;
    } else {
      joined += text[i];
    }
  }
  std::istringstream in(joined);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ' ') {
        word += ' ';
        ++i;
      } else if (line[i] == ' ' || line[i] == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += line[i];
      }
    }
    if (!word.empty()) words.push_back(word);
    if (words.empty() || words[0].back() != ':') continue;
    words[0].pop_back();
    lists.emplace_back(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return lists;
}

// The part of a system header's path under its include folder, when it lies
// in one of the listed libraries: "boost/asio/ip/tcp.hpp", "sqlite3.h".
std::string library_of(const Rules& rules, const std::string& path) {
  for (const auto& name : rules.libraries) {
    const auto at = path.rfind("/include/" + name);
    if (at == std::string::npos) continue;
    const auto end = at + 9 + name.size();
    if (end == path.size() || path[end] == '/') return name;
  }
  return {};
}

// Inside a library, the folders that are the library's own per-OS layer.
bool is_os_part_of_library(const std::string& path) {
  return path.find("/boost/asio/windows/") != std::string::npos ||
         path.find("/boost/asio/posix/") != std::string::npos;
}

void check_deps(const Rules& rules, const fs::path& src, const fs::path& build, const DepLists& lists,
                const std::map<std::string, std::set<std::string>>& pulled_in) {
  const std::string src_prefix = fs::weakly_canonical(src).generic_string() + "/";
  const std::string build_prefix = build.empty() ? std::string() : fs::weakly_canonical(build).generic_string() + "/";
  for (const auto& [target, deps] : lists) {
    // Resolved, normal paths; what lies in src/ is named relative to it.
    struct Dep {
      std::string path;
      std::string ours;  // relative to src/, when ours
    };
    std::vector<Dep> resolved;
    std::set<std::string> groups = {"std"};
    for (const auto& dep : deps) {
      fs::path p(dep);
      if (p.is_relative()) p = build / p;
      Dep d{p.lexically_normal().generic_string(), {}};
      if (d.path.rfind(src_prefix, 0) == 0) {
        d.ours = d.path.substr(src_prefix.size());
      } else if (auto library = library_of(rules, d.path); !library.empty() && !is_os_part_of_library(d.path)) {
        groups.insert(library);
      }
      resolved.push_back(std::move(d));
    }
    std::set<std::string> allowed_system;
    for (const auto& group : groups) {
      auto at = pulled_in.find(group);
      if (at != pulled_in.end()) allowed_system.insert(at->second.begin(), at->second.end());
    }
    // Each source file of ours starts the stretch of headers it opened first
    // (a unity file holds several).
    std::string file;
    std::string folder;
    bool file_per_os = false;
    for (const auto& dep : resolved) {
      if (!dep.ours.empty() && is_source(dep.ours)) {
        file = dep.ours;
        folder = folder_of(rules, file);
        file_per_os = is_per_os(rules, file);
        if (folder.empty()) {
          report(file, "(not in a listed folder)", "every source lies in a folder listed in src/layers.cmake");
        }
        continue;
      }
      if (file.empty() || folder.empty()) continue;  // not a source of ours
      if (!dep.ours.empty()) {
        const auto to = folder_of(rules, dep.ours);
        if (to.empty()) {
          report(file, "includes src/" + dep.ours, "every header lies in a folder listed in src/layers.cmake");
        } else if (to != folder && !rules.reach.at(folder).count(to)) {
          report(file, "includes src/" + dep.ours,
                 folder + "/ includes only itself and the folders src/layers.cmake allows it (" + to + "/ is not one)");
        }
        if (is_per_os(rules, dep.ours) && !file_per_os) {
          report(file, "includes src/" + dep.ours, "a per-OS header is included only by per-OS files");
        }
        continue;
      }
      if (!build_prefix.empty() && dep.path.rfind(build_prefix, 0) == 0) continue;  // generated
      if (file_per_os) continue;
      const bool library = !library_of(rules, dep.path).empty() && !is_os_part_of_library(dep.path);
      if (library || allowed_system.count(dep.path)) continue;
      report(file, "includes " + dep.path,
             "OS headers only in per-OS files (*_linux.*, *_win.*, *_linux/, *_windows/): a system header that "
             "neither the standard library nor a listed library pulls in");
    }
  }
}

// ---- Rule 3: no Polish letter in a string literal of base/ or platform/.

bool is_polish(std::uint32_t c) {
  switch (c) {
    case 0x104: case 0x105: case 0x106: case 0x107: case 0x118: case 0x119:
    case 0x141: case 0x142: case 0x143: case 0x144: case 0xd3: case 0xf3:
    case 0x15a: case 0x15b: case 0x179: case 0x17a: case 0x17b: case 0x17c:
      return true;
    default:
      return false;
  }
}

// The text a literal makes, as UTF-8: its bytes, escapes read.
bool utf8_holds_polish(std::string_view text) {
  while (!text.empty()) {
    const auto c = velmora::decode_utf8(text);
    if (c && is_polish(c->value)) return true;
    text.remove_prefix(c ? c->length : 1);
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_literals(const std::string& name, const std::string& text) {
  const auto n = text.size();
  std::size_t i = 0;
  int line = 1;
  auto count_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k) line += text[k] == '\n';
  };
  auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto found = [&](int at, const char* what) {
    report(name, "line " + std::to_string(at) + ": " + what,
           "no sentence for people in base/ or platform/: a string literal there holds no Polish letter");
  };
  std::string prefix;  // the identifier just before a quote: u8, u, U, L, R...
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      // A comment to the end of the line, continued lines included.
      while (i < n && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < n && text[i + 1] == '\n') ++line, ++i;
        ++i;
      }
      prefix.clear();
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      const auto stop = end == std::string::npos ? n : end + 2;
      count_lines(i, stop);
      i = stop;
      prefix.clear();
      continue;
    }
    if (is_ident(c)) {
      const auto start = i;
      while (i < n && is_ident(text[i])) ++i;
      prefix = text.substr(start, i - start);
      continue;
    }
    if (c != '"' && c != '\'') {
      line += c == '\n';
      ++i;
      prefix.clear();
      continue;
    }
    const bool known_prefix = prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L" ||
                              prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
    if (c == '\'' && !prefix.empty() && !known_prefix) {  // a digit separator: 1'000
      ++i;
      continue;
    }
    const bool wide = prefix == "u" || prefix == "U" || prefix == "L" || prefix == "uR" || prefix == "UR" ||
                      prefix == "LR";
    const bool raw = c == '"' && !prefix.empty() && prefix.back() == 'R' && known_prefix;
    prefix.clear();
    const int start_line = line;
    std::string made;  // the literal's text as UTF-8
    if (raw) {
      // R"delim( ... )delim": nothing in it is an escape.
      const auto open = text.find('(', i);
      if (open == std::string::npos) return;
      const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
      const auto end = text.find(close, open);
      const auto body_end = end == std::string::npos ? n : end;
      made = text.substr(open + 1, body_end - open - 1);
      const auto stop = end == std::string::npos ? n : end + close.size();
      count_lines(i, stop);
      i = stop;
      if (utf8_holds_polish(made)) found(start_line, "a raw string literal");
      continue;
    }
    const char quote = c;
    ++i;
    while (i < n && text[i] != quote && text[i] != '\n') {
      if (text[i] != '\\') {
        made += text[i++];
        continue;
      }
      ++i;
      if (i >= n) break;
      const char e = text[i];
      std::uint32_t v = 0;
      if (e == '\n') {  // a continued line inside the literal
        ++line;
        ++i;
        continue;
      }
      if (e == 'x') {
        ++i;
        while (i < n && hex_value(text[i]) >= 0) v = v * 16 + hex_value(text[i++]);
      } else if (e == 'u' || e == 'U') {
        ++i;
        for (int k = 0; k < (e == 'u' ? 4 : 8) && i < n && hex_value(text[i]) >= 0; ++k) {
          v = v * 16 + hex_value(text[i++]);
        }
        velmora::append_utf8(made, v);  // a code point, whatever the literal's kind
        continue;
      } else if (e >= '0' && e <= '7') {
        for (int k = 0; k < 3 && i < n && text[i] >= '0' && text[i] <= '7'; ++k) v = v * 8 + (text[i++] - '0');
      } else {
        made += e;
        ++i;
        continue;
      }
      // \x and octal escapes are code units: bytes of UTF-8 in a narrow
      // literal, whole characters in a wide one.
      if (wide) velmora::append_utf8(made, v);
      else made += static_cast<char>(v & 0xff);
    }
    if (i < n && text[i] == quote) ++i;
    if (utf8_holds_polish(made)) found(start_line, quote == '"' ? "a string literal" : "a character literal");
  }
}

void check_polish(const fs::path& src) {
  for (const char* floor : {"base", "platform"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src / floor)) {
      const auto ext = entry.path().extension().string();
      if (entry.is_regular_file() &&
          (ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".ipp" || ext == ".inl" || ext == ".cc")) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      check_literals(fs::relative(file, src).generic_string(), read_all(file));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path src, rules_file, build;
  std::vector<fs::path> deps_files, probe_files;
  bool print_used = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--src") src = value();
    else if (arg == "--rules") rules_file = value();
    else if (arg == "--build") build = value();
    else if (arg == "--deps") deps_files.emplace_back(value());
    else if (arg == "--system") probe_files.emplace_back(value());
    else if (arg == "--print-used") print_used = true;
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (src.empty() || rules_file.empty()) {
    std::cerr << "usage: layering_check --src DIR --rules FILE [--deps FILE --build DIR --system FILE...]\n";
    return 2;
  }
  src = fs::weakly_canonical(src);
  if (!build.empty()) build = fs::weakly_canonical(build);
  const Rules rules = read_rules(rules_file);

  // What each group's headers pull in, by resolved path.
  std::map<std::string, std::set<std::string>> pulled_in;
  for (const auto& probe : probe_files) {
    for (const auto& [target, deps] : read_deps(probe)) {
      const auto group = fs::path(target).stem().string();
      for (const auto& dep : deps) pulled_in[group].insert(fs::path(dep).lexically_normal().generic_string());
    }
  }

  if (print_used) {
    // The folders each folder's sources reach today, for writing the lists.
    const std::string src_prefix = fs::weakly_canonical(src).generic_string() + "/";
    std::map<std::string, std::set<std::string>> used;
    for (const auto& deps_file : deps_files) {
      for (const auto& [target, deps] : read_deps(deps_file)) {
        std::string folder;
        for (const auto& dep : deps) {
          fs::path p(dep);
          if (p.is_relative()) p = build / p;
          const auto path = p.lexically_normal().generic_string();
          if (path.rfind(src_prefix, 0) != 0) continue;
          const auto ours = path.substr(src_prefix.size());
          if (is_source(ours)) {
            folder = folder_of(rules, ours);
            used[folder];
          } else if (!folder.empty() && folder_of(rules, ours) != folder) {
            used[folder].insert(folder_of(rules, ours));
          }
        }
      }
    }
    for (const auto& [folder, set] : used) {
      std::cout << folder << ":";
      for (const auto& to : set) std::cout << " " << to;
      std::cout << "\n";
    }
    return 0;
  }

  for (const auto& deps_file : deps_files) check_deps(rules, src, build, read_deps(deps_file), pulled_in);
  check_polish(src);
  if (breaks > 0) {
    std::cout << breaks << " break(s) of the layering rules of src/README.md\n";
    return 1;
  }
  std::cout << "The layering rules hold.\n";
  return 0;
}
