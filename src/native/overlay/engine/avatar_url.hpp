// Browser-style parsing and serialisation of "https:" addresses, as a web page
// would see them: lower-case host, default port dropped, "/" for an empty path,
// dot segments resolved, and the characters a browser escapes percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::overlay {

// The serialised form of `input` when it parses as an https address; nothing
// otherwise. Hosts with non-ASCII characters are refused (no IDNA tables here).
std::optional<std::string> serialize_https_url(std::string_view input);

}  // namespace velmora::overlay
