/*
 * Checks and normalizes identifiers typed by users. Nicks and creator ids first lose surrounding
 * white space and every leading at sign, then must fit a length bound and a byte set; nicks keep
 * their case, while creator ids are lower-cased before the check. Session ids are checked exactly
 * as given.
 */
#include "base/ids.hpp"

#include "base/text.hpp"

namespace velmora {

namespace {

// Removes every leading '@', so "@@name" gives "name"; a lone "@" gives an empty view, which both
// callers refuse.
std::string_view strip_at_signs(std::string_view text) {
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  return text;
}

bool is_nick_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
}

bool is_creator_id_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.';
}

}  // namespace

std::expected<std::string, std::string> normalize_tiktok_nick(std::string_view text) {
  const std::string_view rest = strip_at_signs(trim_white_space(text));
  if (rest.empty() || rest.size() > 24) return std::unexpected(std::string(kInvalidNickText));
  for (char c : rest) {
    if (!is_nick_byte(c)) return std::unexpected(std::string(kInvalidNickText));
  }
  return std::string(rest);
}

std::optional<std::string> parse_nick_argument(std::string text) {
  auto nick = normalize_tiktok_nick(text);
  if (!nick) return std::nullopt;
  return std::move(*nick);
}

bool is_live_session_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> normalize_creator_id(std::string_view text) {
  const std::string_view rest = strip_at_signs(trim_white_space(text));
  if (rest.empty() || rest.size() > 64) return std::nullopt;
  // Lower-casing comes before the byte check, which is what lets "Name.1" pass as "name.1":
  // is_creator_id_byte has no upper-case range.
  std::string id = ascii_lower(rest);
  for (char c : id) {
    if (!is_creator_id_byte(c)) return std::nullopt;
  }
  return id;
}

}  // namespace velmora
