// Reading members and values of received or stored JSON without ever
// throwing on a missing member or a wrong type: the one set of readers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmora {

// The member `key` of an object; nothing for a non-object or a missing key.
inline const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The same as a value: null for a non-object or a missing key.
const Json& json_field(const Json& object, std::string_view key);
// object.a.b...: null when a member is missing or a step is not an object.
const Json& json_path(const Json& value, std::initializer_list<std::string_view> path);

// A JSON integer that is not negative (a number with a fraction is not one).
inline std::optional<std::uint64_t> json_non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A JSON integer within the signed 64-bit range.
inline std::optional<std::int64_t> json_signed_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

inline const std::string* json_string(const Json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

inline std::optional<bool> json_boolean(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

inline std::optional<double> json_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// The argument rules of native commands and many stored records: a member or
// element that is not of the expected type reads as the neutral value.
// Text that is not a JSON string reads as empty; a non-boolean reads as false.
std::string json_text_or_empty(const Json& value);
bool json_bool_or_false(const Json& value);
// The member `key` as text by the same rule.
inline std::string json_text_member(const Json& object, std::string_view key) {
  return json_text_or_empty(json_field(object, key));
}

// Numbers as peers send them, either as JSON numbers or as decimal text: a
// JSON integer, or a JSON string that parse_unsigned_decimal (resp.
// parse_signed_decimal) reads. Nothing for anything else or out of range.
std::optional<std::uint64_t> json_unsigned_or_digits(const Json& value);
std::optional<std::int64_t> json_signed_or_digits(const Json& value);

}  // namespace velmora
