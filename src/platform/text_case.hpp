// Unicode case mapping for sorting names the way a user reads them.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The lower-case form of UTF-8 text, without language-specific rules; text
// that cannot be mapped comes back as it is.
std::string unicode_lower(std::string_view text);

}  // namespace velmora::platform
