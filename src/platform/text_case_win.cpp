#include "platform/text_case.hpp"

#include <windows.h>

#include "platform/win_util.hpp"

namespace velmora::platform {

namespace {

bool cased(wchar_t c) { return ::IsCharUpperW(c) || ::IsCharLowerW(c); }

// Marks and apostrophes do not break a word for the final-sigma rule.
bool case_ignorable(wchar_t c) {
  if (c == L'\'' || c == 0x2019 || c == 0x00AD || c == L'.' || c == L':') return true;
  WORD type = 0;
  return ::GetStringTypeW(CT_CTYPE3, &c, 1, &type) && (type & C3_NONSPACING) != 0;
}

// A capital sigma that ends a word (a cased letter before it, none after).
bool final_sigma(const std::wstring& text, std::size_t at) {
  std::size_t before = at;
  bool letter_before = false;
  while (before > 0) {
    const wchar_t c = text[--before];
    if (case_ignorable(c)) continue;
    letter_before = cased(c);
    break;
  }
  if (!letter_before) return false;
  for (std::size_t after = at + 1; after < text.size(); ++after) {
    const wchar_t c = text[after];
    if (case_ignorable(c)) continue;
    return !cased(c);
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  const std::wstring wide = win::widen(text);
  if (wide.empty()) return std::string(text);
  // The invariant locale has no language-specific rules; the three places
  // where it differs from Unicode's full lower-casing (the final sigma, the
  // dotted capital I and the capital sharp s) follow Unicode, so a name sorts
  // and compares as it does on Linux.
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(text);
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(),
                      size, nullptr, nullptr, 0) <= 0) {
    return std::string(text);
  }
  if (lower.size() != wide.size()) return win::narrow(lower);
  std::wstring out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    switch (wide[i]) {
      case 0x03A3: out.push_back(final_sigma(wide, i) ? wchar_t{0x03C2} : wchar_t{0x03C3}); break;
      case 0x0130: out.append(L"i\u0307"); break;
      case 0x1E9E: out.push_back(0x00DF); break;
      default: out.push_back(lower[i]);
    }
  }
  return win::narrow(out);
}

}  // namespace velmora::platform
