// One HTTP header field as sent or received, and the one way the program
// looks a header up: names compare case-insensitively, values exactly.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace velmora::net {

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // as sent, not trimmed
};

// The first value of the header `name`, or nothing.
inline std::optional<std::string_view> find_header(std::span<const HttpHeader> headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Every value of the header `name`, in order.
inline std::vector<std::string_view> find_header_values(std::span<const HttpHeader> headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

}  // namespace velmora::net
