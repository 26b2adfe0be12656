// The positional arguments of one native command, read by the rules every
// command shares: a missing argument behaves exactly like JSON null, a text
// argument that is not a JSON string reads as the empty text, and a boolean
// argument that is not a JSON boolean reads as false. Bad arguments therefore
// never fail a command; each command answers them with its own value.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/json_fields.hpp"

namespace velmora {

class NativeArgs {
 public:
  NativeArgs() = default;
  explicit NativeArgs(std::span<const Json> values) : values_(values) {}

  std::size_t size() const { return values_.size(); }

  // Positions count from 0. Past the end: JSON null.
  const Json& value(std::size_t index) const { return index < values_.size() ? values_[index] : null_value(); }
  std::string text(std::size_t index) const { return json_text_or_empty(value(index)); }
  bool boolean(std::size_t index) const { return json_bool_or_false(value(index)); }

 private:
  static const Json& null_value() {
    static const Json null_json(nullptr);
    return null_json;
  }

  std::span<const Json> values_;
};

}  // namespace velmora
