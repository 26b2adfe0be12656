#include "platform/open_external.hpp"

#include <windows.h>

#include <cstdio>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

// explorer.exe of this Windows, never one found beside the program or in
// the current folder.
std::string explorer_program() {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return win::narrow(std::wstring(folder, n) + L"\\explorer.exe");
}

// "https:" or "mailto:": a letter, then letters, digits, "+", "-" or ".".
bool begins_with_scheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

// The address as one argument: what no address holds as it is (a browser
// sends such characters percent-encoded anyway) and what would end or bend
// an argument on a command line.
std::string as_one_argument(const std::string& url) {
  std::string out;
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void open_external(const std::string& url, const std::string& program, std::function<void(const OpenFailure&)> report) {
  if (!begins_with_scheme(url)) {
    if (report) report({OpenFailure::Kind::not_an_address, {}, {}, 0});
    return;
  }
  // explorer.exe hands the address to the program the user chose for it
  // (browser, mail), in the user's own session and out of this process.
  SpawnOptions options;
  options.argv = {program.empty() ? explorer_program() : program, as_one_argument(url)};
  options.null_stdio = true;
  if (auto started = spawn_detached(options); !started && report) {
    report({OpenFailure::Kind::not_started, options.argv[0], error_text(started.error()), 0});
  }
}

}  // namespace velmora::platform
