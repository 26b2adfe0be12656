// The layering rules of src/README.md, each include judged by the file that
// writes it: a header's includes by the header's own folder, a .cpp's by its
// own, also when the .cpp is compiled inside a unity batch.
//
//   layering_check --src <src folder> --rules <rules file> --deps <deps file>...
//                  [--build <build folder>] [--targets <`ninja -t targets all`>]
//
// The rules file (written by tests/layering.cmake from src/layers.cmake) has
// one entry a line: "folder <name> <allowed folder>...", "per_os <file>",
// "library <header or folder>", "per_os_library <folder>", "compiler_header
// <header>". A deps file is `ninja -t deps` output or a make-style depfile.
//
// Which files: every file of src/ and of the build's generated sources (its
// generated/ folder, and what the build writes beside the objects of a src/
// folder, which belongs to that folder) that the dependency lists name:
// what the build compiles, and nothing it never reads. Given the build's
// targets, the lists of objects the build no longer makes (a unity batch
// that went) are left out: ninja keeps them in its log. CMake's unity files
// (CMakeFiles/.../unity_N_cxx.cxx) are the build's own: not judged, but read
// to follow what they include.
//
// How a file is read: the directives as the preprocessor sees them. Lines
// continued with a backslash are joined; comments, string and character
// literals (raw strings too, whose text is never a directive) are skipped; a
// directive starts a line, after blanks and comments. Every #include (and
// #include_next, #import) is judged, inside #if branches too: a per-OS
// include under #ifdef _WIN32 in a shared file is what rule 2 forbids, and a
// file that chooses between per-OS headers is itself per-OS (listed in
// src/layers.cmake). An include must name its file: `#include MACRO` is a
// break, as the check cannot see what it names.
//
// How an include is resolved, as the compiler does: "quoted" against the
// writer's folder first, then the include path (src/, then the build's
// generated/), <angled> against the include path; else it is a system header,
// known by the name written. And the compiler's own answer is compared with
// it, object by object: an include outside every #if must be a file the
// compiler read there (ours for ours, one outside the source tree and the
// build for a system header), and every file of ours the compiler read for an
// object of ours must be named by an include the check read. A mismatch is a
// break too: the check would judge a file the compiler did not take.
//
// The rules:
// 1. A file includes only its own folder and the folders src/layers.cmake
//    allows it (and what those reach); every file lies in a listed folder.
// 2. A system header is written in a file that is not per-OS only when it is
//    the standard library's (a C++ or C standard header, or a listed compiler
//    header such as immintrin.h) or one of a listed library's, outside that
//    library's per-OS folders (asio's posix/ and windows/), whatever those
//    headers pull in of the system's on their own. Per-OS files: a name
//    ending in _linux or _win, a folder ending in _linux or _windows, or a
//    listed per-OS file. A per-OS header of ours is included only by per-OS
//    files.
// 3. No sentence for people in base/ or platform/: none of their string
//    literals holds a Polish letter, written or escaped. Comments may.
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
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"

namespace fs = std::filesystem;

namespace {

struct Rules {
  std::vector<std::string> order;                       // folders, lowest first
  std::map<std::string, std::vector<std::string>> allowed;  // as written
  std::map<std::string, std::set<std::string>> reach;  // allowed, through allowed
  std::set<std::string> per_os_files;
  std::vector<std::string> libraries;         // a header, or a folder of headers
  std::vector<std::string> per_os_libraries;  // folders inside those
  std::set<std::string> compiler_headers;
};

// Each break once, printed in order of the file and line that hold it.
std::set<std::tuple<std::string, int, std::string>> breaks;

void report(const std::string& file, const std::string& what, const std::string& rule, int line = 0) {
  const std::string at = line > 0 ? "line " + std::to_string(line) + ": " : "";
  breaks.emplace(file, line, at + what + "\n    breaks: " + rule + "\n");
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
    std::string kind, name;
    words >> kind >> name;
    if (kind == "folder") {
      rules.order.push_back(name);
      auto& list = rules.allowed[name];
      std::string dep;
      while (words >> dep) list.push_back(dep);
    } else if (kind == "per_os") {
      rules.per_os_files.insert(name);
    } else if (kind == "library") {
      rules.libraries.push_back(name);
    } else if (kind == "per_os_library") {
      rules.per_os_libraries.push_back(name);
    } else if (kind == "compiler_header") {
      rules.compiler_headers.insert(name);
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
        report("src/layers.cmake", name + " allows " + dep, "a folder allows only folders listed before it");
        continue;
      }
      reach.insert(dep);
      reach.insert(rules.reach[dep].begin(), rules.reach[dep].end());
    }
  }
  return rules;
}

bool starts_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && text.compare(0, head.size(), head) == 0;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// `path` is `folder` or lies inside it.
bool within(std::string_view path, std::string_view folder) {
  return starts_with(path, folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// The listed folder a path (relative to src) belongs to: the longest one.
std::string folder_of(const Rules& rules, const std::string& path) {
  std::string best;
  for (const auto& dir : rules.order) {
    if (path.size() > dir.size() && within(path, dir) && dir.size() > best.size()) best = dir;
  }
  return best;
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

// ---- Reading what a file writes.

struct Include {
  int line = 0;
  std::string name;       // as written, between the brackets or quotes
  bool angled = false;
  bool computed = false;  // #include MACRO: `name` holds the directive's text
  bool conditional = false;  // inside an #if, #ifdef or #ifndef
};

// A reader of the file's characters as translation phase 2 sees them: each
// backslash-newline is gone, and `line` counts the lines of the file.
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {}

  bool done() {
    skip_splices();
    return at_ >= text_.size();
  }
  char peek(std::size_t ahead = 0) const {
    std::size_t at = at_;
    for (;;) {
      at = after_splices(at);
      if (at >= text_.size()) return '\0';
      if (ahead == 0) return text_[at];
      --ahead;
      ++at;
    }
  }
  char get() {
    skip_splices();
    if (at_ >= text_.size()) return '\0';
    const char c = text_[at_++];
    line += c == '\n';
    return c;
  }
  // The body of a raw string, where no splice is undone: up to its end.
  void skip_raw_body(const std::string& close) {
    const auto end = text_.find(close, at_);
    const auto stop = end == std::string_view::npos ? text_.size() : end + close.size();
    for (; at_ < stop; ++at_) line += text_[at_] == '\n';
  }

  int line = 1;

 private:
  std::size_t after_splices(std::size_t at) const {
    while (at < text_.size() && text_[at] == '\\') {
      std::size_t next = at + 1;
      if (next < text_.size() && text_[next] == '\r') ++next;
      if (next >= text_.size() || text_[next] != '\n') break;
      at = next + 1;
    }
    return at;
  }
  void skip_splices() {
    const auto to = after_splices(at_);
    for (; at_ < to; ++at_) line += text_[at_] == '\n';
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A string or character literal from its opening quote; its text is kept in
// `out` when given (a directive's words).
void skip_quoted(Chars& in, std::string* out) {
  const char quote = in.get();
  if (out) *out += quote;
  while (!in.done()) {
    const char c = in.peek();
    if (c == '\n') return;  // unterminated: ends with its line
    in.get();
    if (out) *out += c;
    if (c == quote) return;
    if (c == '\\' && !in.done() && in.peek() != '\n') {
      const char escaped = in.get();
      if (out) *out += escaped;
    }
  }
}

// A comment from its first slash; true when it was one.
bool skip_comment(Chars& in) {
  if (in.peek() != '/' || (in.peek(1) != '/' && in.peek(1) != '*')) return false;
  in.get();
  if (in.get() == '/') {
    while (!in.done() && in.peek() != '\n') in.get();
    return true;
  }
  while (!in.done()) {
    if (in.get() == '*' && in.peek() == '/') {
      in.get();
      break;
    }
  }
  return true;
}

// After an identifier that may prefix a literal: the raw string or literal it
// starts, skipped; false when it starts none.
bool skip_prefixed_literal(Chars& in, const std::string& prefix) {
  const char c = in.peek();
  const bool raw_prefix = prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
  if (c == '"' && raw_prefix) {
    in.get();
    std::string delimiter;
    while (!in.done() && in.peek() != '(' && in.peek() != '\n' && delimiter.size() <= 16) delimiter += in.get();
    if (in.peek() != '(') return true;  // not a raw string after all: ill-formed anyway
    in.get();
    in.skip_raw_body(")" + delimiter + "\"");
    return true;
  }
  if ((c == '"' || c == '\'') && (prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L")) {
    skip_quoted(in, nullptr);
    return true;
  }
  return false;
}

// The rest of a directive's logical line, comments as one blank and
// literals kept as written; the line feed that ends it is left.
std::string directive_text(Chars& in) {
  std::string text;
  while (!in.done() && in.peek() != '\n') {
    const char c = in.peek();
    if (skip_comment(in)) {
      text += ' ';
    } else if (c == '"' || c == '\'') {
      skip_quoted(in, &text);
    } else {
      text += in.get();
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::vector<Include> read_includes(std::string_view text) {
  std::vector<Include> includes;
  Chars in(text);
  int depth = 0;  // of #if groups
  bool line_start = true;
  while (!in.done()) {
    const char c = in.peek();
    if (c == '\n') {
      in.get();
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || skip_comment(in)) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') in.get();
      continue;  // a comment or blanks leave a line's start as it is
    }
    if (c == '#' && line_start) {
      const int line = in.line;
      in.get();
      const std::string all = directive_text(in);
      std::string_view rest = trim(all);
      std::size_t word_end = 0;
      while (word_end < rest.size() && is_ident_char(rest[word_end])) ++word_end;
      const std::string_view word = rest.substr(0, word_end);
      rest = trim(rest.substr(word_end));
      if (word == "if" || word == "ifdef" || word == "ifndef") {
        ++depth;
      } else if (word == "endif") {
        depth = std::max(0, depth - 1);
      } else if (word == "include" || word == "include_next" || word == "import") {
        Include include;
        include.line = line;
        include.conditional = depth > 0;
        const char open = rest.empty() ? '\0' : rest.front();
        const auto close = rest.find(open == '<' ? '>' : '"', 1);
        if ((open == '<' || open == '"') && close != std::string_view::npos) {
          include.name = std::string(rest.substr(1, close - 1));
          include.angled = open == '<';
        } else {
          include.name = std::string(rest);
          include.computed = true;
        }
        includes.push_back(std::move(include));
      }
      continue;  // at the line feed that ends it
    }
    line_start = false;
    if (c == '"' || c == '\'') {
      skip_quoted(in, nullptr);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && std::isdigit(static_cast<unsigned char>(in.peek(1))))) {
      // A number, digit separators and exponent signs included: 1'000, 1e+5.
      char last = '\0';
      while (!in.done()) {
        const char d = in.peek();
        const bool sign = (d == '+' || d == '-') && (last == 'e' || last == 'E' || last == 'p' || last == 'P');
        if (!is_ident_char(d) && d != '.' && d != '\'' && !sign) break;
        last = in.get();
      }
    } else if (is_ident_char(c)) {
      std::string word;
      while (!in.done() && is_ident_char(in.peek())) word += in.get();
      skip_prefixed_literal(in, word);
    } else {
      in.get();
    }
  }
  return includes;
}

// ---- The files of the build and what their includes resolve to.

// The standard library's headers, C++'s and C's, by the name written.
const std::set<std::string_view>& standard_headers() {
  static const std::set<std::string_view> names = {
      // C++
      "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "charconv", "chrono", "codecvt",
      "compare", "complex", "concepts", "condition_variable", "coroutine", "deque", "exception", "execution",
      "expected", "filesystem", "flat_map", "flat_set", "format", "forward_list", "fstream", "functional",
      "future", "generator", "initializer_list", "iomanip", "ios", "iosfwd", "iostream", "istream", "iterator",
      "latch", "limits", "list", "locale", "map", "mdspan", "memory", "memory_resource", "mutex", "new",
      "numbers", "numeric", "optional", "ostream", "print", "queue", "random", "ranges", "ratio", "regex",
      "scoped_allocator", "semaphore", "set", "shared_mutex", "source_location", "span", "spanstream", "sstream",
      "stack", "stacktrace", "stdexcept", "stdfloat", "stop_token", "streambuf", "string", "string_view",
      "strstream", "syncstream", "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo",
      "unordered_map", "unordered_set", "utility", "valarray", "variant", "vector", "version",
      // C's, as C++ names them
      "cassert", "ccomplex", "cctype", "cerrno", "cfenv", "cfloat", "cinttypes", "ciso646", "climits",
      "clocale", "cmath", "csetjmp", "csignal", "cstdalign", "cstdarg", "cstdbool", "cstddef", "cstdint",
      "cstdio", "cstdlib", "cstring", "ctgmath", "ctime", "cuchar", "cwchar", "cwctype",
      // C's
      "assert.h", "complex.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "iso646.h",
      "limits.h", "locale.h", "math.h", "setjmp.h", "signal.h", "stdalign.h", "stdarg.h", "stdatomic.h",
      "stdbit.h", "stdbool.h", "stdckdint.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "stdnoreturn.h",
      "string.h", "tgmath.h", "threads.h", "time.h", "uchar.h", "wchar.h", "wctype.h"};
  return names;
}

// A system header that any file may write: the standard library's, the
// compiler's, or a listed library's outside its per-OS folders.
bool shared_system_header(const Rules& rules, const std::string& name) {
  if (standard_headers().count(name) || rules.compiler_headers.count(name)) return true;
  for (const auto& part : rules.per_os_libraries) {
    if (within(name, part)) return false;
  }
  for (const auto& library : rules.libraries) {
    if (within(name, library)) return true;
  }
  return false;
}

// A file the compiler may read, as the check knows it.
struct FileId {
  enum Kind {
    ours,       // of src/ or generated by the build: judged
    build_own,  // CMake's unity files: read, not judged
    system,     // a system header: `name` is as written
    elsewhere,  // any other file
  } kind = elsewhere;
  std::string path;  // normal, absolute (not for a system header)
  std::string name;  // ours: relative to its root, as the rules name it
  std::string shown;  // ours and build_own: as reports name it
};

class Files {
 public:
  Files(fs::path src, fs::path build) : src_(std::move(src)), build_(std::move(build)) {
    src_prefix_ = src_.generic_string() + "/";
    project_prefix_ = src_.parent_path().generic_string() + "/";
    if (!build_.empty()) {
      build_prefix_ = build_.generic_string() + "/";
      include_path_ = {src_, build_ / "generated"};
    } else {
      include_path_ = {src_};
    }
  }

  // A path as a dependency list names it (relative ones to the build).
  FileId identify(const std::string& dep) const {
    fs::path p(dep);
    if (p.is_relative()) p = build_ / p;
    const std::string path = p.lexically_normal().generic_string();
    FileId id;
    id.path = path;
    if (starts_with(path, src_prefix_)) {
      id.kind = FileId::ours;
      id.name = path.substr(src_prefix_.size());
      id.shown = "src/" + id.name;
    } else if (!build_prefix_.empty() && starts_with(path, build_prefix_)) {
      const std::string in_build = path.substr(build_prefix_.size());
      id.shown = build_.filename().generic_string() + "/" + in_build;
      if (in_build.find("CMakeFiles/") != std::string::npos) {
        id.kind = FileId::build_own;
      } else if (starts_with(in_build, "generated/")) {
        id.kind = FileId::ours;
        id.name = in_build.substr(10);
      } else if (starts_with(in_build, "src/")) {
        // Written beside the objects of a src/ folder: that folder's.
        id.kind = FileId::ours;
        id.name = in_build.substr(4);
      }
    }
    return id;
  }

  bool outside_tree(const std::string& path) const {
    return !starts_with(path, project_prefix_) && (build_prefix_.empty() || !starts_with(path, build_prefix_));
  }

  // What an include of `writer` names, taken as the compiler takes it.
  FileId resolve(const FileId& writer, const Include& include) {
    const fs::path name = fs::path(include.name).lexically_normal();
    if (name.is_absolute()) return exists(name) ? identify(name.generic_string()) : system_header(include.name);
    if (!include.angled) {
      const fs::path here = fs::path(writer.path).parent_path() / name;
      if (exists(here)) return identify(here.generic_string());
    }
    for (const auto& dir : include_path_) {
      if (exists(dir / name)) return identify((dir / name).generic_string());
    }
    return system_header(name.generic_string());
  }

  const std::vector<Include>& includes(const FileId& file) {
    auto at = includes_.find(file.path);
    if (at == includes_.end()) at = includes_.emplace(file.path, read_includes(read_all(file.path))).first;
    return at->second;
  }

 private:
  static FileId system_header(const std::string& name) {
    FileId id;
    id.kind = FileId::system;
    id.name = name;
    return id;
  }
  bool exists(const fs::path& path) {
    const std::string key = path.lexically_normal().generic_string();
    auto at = exists_.find(key);
    if (at == exists_.end()) at = exists_.emplace(key, fs::is_regular_file(key)).first;
    return at->second;
  }

  fs::path src_, build_;
  std::string src_prefix_, project_prefix_, build_prefix_;
  std::vector<fs::path> include_path_;
  std::unordered_map<std::string, bool> exists_;
  std::unordered_map<std::string, std::vector<Include>> includes_;
};

// Rules 1 and 2 for what one file of ours writes.
void judge(const Rules& rules, Files& files, const FileId& file) {
  const std::string folder = folder_of(rules, file.name);
  const bool file_per_os = is_per_os(rules, file.name);
  if (folder.empty()) report(file.shown, "(not in a listed folder)", "every file lies in a folder listed in src/layers.cmake");
  for (const auto& include : files.includes(file)) {
    const auto found = [&](const std::string& what, const std::string& rule) {
      report(file.shown, what, rule, include.line);
    };
    if (include.computed) {
      found("#include " + include.name,
            "an include names its file (\"...\" or <...>): the check reads what each file writes");
      continue;
    }
    const FileId to = files.resolve(file, include);
    switch (to.kind) {
      case FileId::ours: {
        const auto to_folder = folder_of(rules, to.name);
        if (to_folder.empty()) {
          found("includes " + to.shown, "every file lies in a folder listed in src/layers.cmake");
        } else if (!folder.empty() && to_folder != folder && !rules.reach.at(folder).count(to_folder)) {
          found("includes " + to.shown, folder + "/ includes only itself and the folders src/layers.cmake allows it (" +
                                            to_folder + "/ is not one)");
        }
        if (is_per_os(rules, to.name) && !file_per_os) {
          found("includes " + to.shown, "a per-OS header is included only by per-OS files");
        }
        break;
      }
      case FileId::system:
        if (!file_per_os && !shared_system_header(rules, to.name)) {
          found("includes <" + to.name + ">",
                "OS headers only in per-OS files (*_linux.*, *_win.*, *_linux/, *_windows/, listed ones): a system "
                "header that is neither the standard library's nor a listed library's");
        }
        break;
      case FileId::build_own:
      case FileId::elsewhere:
        found("includes " + to.path,
              "a file of src/ includes files of src/, the build's generated files and system headers only");
        break;
    }
  }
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

constexpr const char* kSameResolution =
    "the check resolves each include as the compiler does (is the build up to date? a forced include, or an "
    "include path the check does not know?)";

// One object of the build: each file of ours it read is judged (once), and
// the check's resolution is held against what the compiler read for it.
void check_object(const Rules& rules, Files& files, const std::string& object, const std::vector<std::string>& deps,
                  std::set<std::string>& judged, std::set<std::pair<std::string, int>>& reported) {
  if (deps.empty()) return;
  std::vector<FileId> read;
  std::set<std::string> read_paths;
  std::unordered_map<std::string, std::vector<std::string>> system_by_name;  // file name -> paths
  for (const auto& dep : deps) {
    FileId id = files.identify(dep);
    read_paths.insert(id.path);
    if (id.kind == FileId::elsewhere && files.outside_tree(id.path)) {
      system_by_name[fs::path(id.path).filename().generic_string()].push_back(id.path);
    }
    read.push_back(std::move(id));
  }
  const FileId& main = read.front();
  // An object of ours: a file of ours, or a unity file of files of ours only.
  bool main_ours = main.kind == FileId::ours;
  if (main.kind == FileId::build_own) {
    const auto& batch = files.includes(main);
    main_ours = std::all_of(batch.begin(), batch.end(), [&](const Include& include) {
      return !include.computed && files.resolve(main, include).kind == FileId::ours;
    });
  }
  std::set<std::string> named = {main.path};  // what the includes of its files name
  for (const auto& file : read) {
    if (file.kind != FileId::ours && file.kind != FileId::build_own) continue;
    if (file.kind == FileId::ours && judged.insert(file.path).second) judge(rules, files, file);
    for (const auto& include : files.includes(file)) {
      if (include.computed) continue;
      const FileId to = files.resolve(file, include);
      named.insert(to.path);
      if (include.conditional) continue;
      // Outside every #if the compiler read it, as the check resolved it.
      if (to.kind == FileId::system) {
        const auto candidates = system_by_name.find(fs::path(to.name).filename().generic_string());
        bool found = false;
        if (candidates != system_by_name.end()) {
          for (const auto& path : candidates->second) found = found || ends_with(path, "/" + to.name);
        }
        if (!found && reported.emplace(file.path, include.line).second) {
          report(file.shown,
                 "<" + to.name + "> is a system header to the check, but the compiler read no such file outside "
                 "the source tree and the build for " + object,
                 kSameResolution, include.line);
        }
      } else if (!read_paths.count(to.path) && reported.emplace(file.path, include.line).second) {
        report(file.shown,
               "includes " + (to.shown.empty() ? to.path : to.shown) +
                   " to the check, which the compiler did not read for " + object,
               kSameResolution, include.line);
      }
    }
  }
  if (!main_ours) return;  // a test's own files name what else it reads
  for (const auto& file : read) {
    if ((file.kind == FileId::ours || file.kind == FileId::build_own) && !named.count(file.path)) {
      report(main.shown, "the compiler read " + file.shown + " for " + object + ", which no include names",
             kSameResolution);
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
    report(name, what, "no sentence for people in base/ or platform/: a string literal there holds no Polish letter",
           at);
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
      check_literals("src/" + fs::relative(file, src).generic_string(), read_all(file));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path src, rules_file, build, targets_file;
  std::vector<fs::path> deps_files;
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
    else if (arg == "--targets") targets_file = value();
    else if (arg == "--print-used") print_used = true;
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  if (src.empty() || rules_file.empty() || deps_files.empty()) {
    std::cerr << "usage: layering_check --src DIR --rules FILE --deps FILE... [--build DIR] [--targets FILE]"
                 " [--print-used]\n";
    return 2;
  }
  // As the build names them: the dependency lists hold its spelling.
  src = fs::absolute(src).lexically_normal();
  if (!build.empty()) build = fs::absolute(build).lexically_normal();
  if (!src.has_filename()) src = src.parent_path();
  if (!build.empty() && !build.has_filename()) build = build.parent_path();
  const Rules rules = read_rules(rules_file);
  Files files(src, build);
  // The objects the build makes today ("path: rule" a line), when given.
  std::set<std::string> targets;
  if (!targets_file.empty()) {
    std::istringstream in(read_all(targets_file));
    std::string line;
    while (std::getline(in, line)) targets.insert(line.substr(0, line.rfind(": ")));
  }
  const auto current = [&](const std::string& object) { return targets_file.empty() || targets.count(object); };

  if (print_used) {
    // The folders each folder's files include today, for writing the lists.
    std::map<std::string, std::set<std::string>> used;
    std::set<std::string> seen;
    for (const auto& deps_file : deps_files) {
      for (const auto& [object, deps] : read_deps(deps_file)) {
        if (!current(object)) continue;
        for (const auto& dep : deps) {
          const FileId file = files.identify(dep);
          if (file.kind != FileId::ours || !seen.insert(file.path).second) continue;
          const auto folder = folder_of(rules, file.name);
          auto& list = used[folder];
          for (const auto& include : files.includes(file)) {
            if (include.computed) continue;
            const FileId to = files.resolve(file, include);
            if (to.kind != FileId::ours) continue;
            const auto to_folder = folder_of(rules, to.name);
            if (to_folder != folder) list.insert(to_folder);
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

  std::set<std::string> judged;
  std::set<std::pair<std::string, int>> reported;  // mismatches, one per include
  bool any_object = false;
  for (const auto& deps_file : deps_files) {
    for (const auto& [object, deps] : read_deps(deps_file)) {
      if (!current(object)) continue;
      any_object = true;
      check_object(rules, files, object, deps, judged, reported);
    }
  }
  if (any_object && judged.empty()) {
    report(src.generic_string(), "no file of it in the dependency lists",
           "the check judges the files the build compiles (are --src and --build the build's own?)");
  }
  check_polish(src);
  for (const auto& [file, line, text] : breaks) std::cout << file << ": " << text;
  if (!breaks.empty()) {
    std::cout << breaks.size() << " break(s) of the layering rules of src/README.md\n";
    return 1;
  }
  std::cout << "The layering rules hold (" << judged.size() << " files judged).\n";
  return 0;
}
