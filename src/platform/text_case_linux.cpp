#include "platform/text_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

namespace velmora::platform {

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules, final sigma by context.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace velmora::platform
