// The rules by which the program accepts a TikTok nick, a creator id and a
// LIVE session id.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::string_view kInvalidNickText = "Wpisz poprawny nick TikTok.";

// Trim Unicode white space, drop every leading "@", then 1 to 24 bytes of
// ASCII letters, digits, "_" and "."; case is kept. The error is the text
// shown to the user.
std::expected<std::string, std::string> normalize_tiktok_nick(std::string_view text);

// The nick, or nothing (the error text is thrown away).
std::optional<std::string> parse_nick_argument(std::string text);

// A LIVE session id of the web client: 1 to 80 bytes of ASCII letters,
// digits, "_" and "-".
bool is_live_session_id(std::string_view text);

// Trim, drop every leading "@", ASCII lower-case, then 1 to 64 bytes of
// 0-9, a-z, "_" and ".".
std::optional<std::string> normalize_creator_id(std::string_view text);

}  // namespace velmora
