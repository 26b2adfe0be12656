#include "platform/text_case.hpp"

#include <windows.h>

#include "platform/win_util.hpp"

namespace velmora::platform {

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  const std::wstring wide = win::widen(text);
  if (wide.empty()) return std::string(text);
  // The invariant locale: no language-specific rules (unlike ICU's root
  // locale, a final sigma stays medial).
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return std::string(text);
  std::wstring lower(static_cast<std::size_t>(size), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), lower.data(),
                      size, nullptr, nullptr, 0) <= 0) {
    return std::string(text);
  }
  return win::narrow(lower);
}

}  // namespace velmora::platform
