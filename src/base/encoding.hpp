// Hexadecimal and Base64 text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet only, length a multiple of 4, padding only at the
// end, and the unused bits of the last group zero (so every input has exactly
// one accepted spelling). Nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);
// The length `text` decodes to, from its length and padding alone (nothing
// when the length is not a multiple of 4); whether it decodes at all is
// known only from base64_decode_into.
std::optional<std::size_t> base64_decoded_size(std::string_view text);
// base64_decode into `out`, which has room for base64_decoded_size(text)
// bytes; false where base64_decode gives nothing (`out` then holds garbage).
bool base64_decode_into(std::string_view text, char* out);

}  // namespace velmora
