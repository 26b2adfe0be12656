// The system's own text for one of its error numbers, read the tests' own
// way, to hold our lines against: on Windows FormatMessageW in the user's
// language as UTF-8, elsewhere strerror; without line end and final full stop
// (as error_code::message() gives it).
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "support/wine.hpp"
#else
#include <cstring>
#endif

#include <string>

namespace velmora::testing {

inline std::string system_error_text(int code) {
#ifdef _WIN32
  wchar_t text[512] = {};
  DWORD size = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, 512, nullptr);
  while (size > 0 && (text[size - 1] == L'\r' || text[size - 1] == L'\n' || text[size - 1] == L'.')) --size;
  char out[2048] = {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out, sizeof out, nullptr, nullptr);
  return std::string(out, n > 0 ? static_cast<std::size_t>(n) : 0);
#else
  std::string text = std::strerror(code);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
#endif
}

#ifdef _WIN32
// Wine in a Polish locale (the Windows suite's prefix): its Polish texts are
// known to the tests.
inline bool polish_wine() {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_POLISH && under_wine();
}
#endif

}  // namespace velmora::testing
