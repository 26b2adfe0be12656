// A minimal protobuf wire writer for tests: builds records field by field
// from known numbers, independently of the schema and codec under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace velmora::live::testing {

// Bytes build up in out_ in call order; each field writer puts its key, then its payload, and
// returns *this so calls chain.
class Wire {
 public:
  Wire& varint(std::uint32_t field, std::uint64_t v) {
    key(field, 0);
    raw_varint(v);
    return *this;
  }
  // No zigzag step: the value is cast as it stands, so -1 becomes ten varint bytes (nine 0xFF,
  // then 0x01).
  Wire& sint(std::uint32_t field, std::int64_t v) { return varint(field, static_cast<std::uint64_t>(v)); }
  Wire& bytes(std::uint32_t field, std::string_view v) {
    key(field, 2);
    raw_varint(v.size());
    out_.append(v);
    return *this;
  }
  // A sub-message goes out as a length-delimited field holding the other Wire's bytes.
  Wire& message(std::uint32_t field, const Wire& sub) { return bytes(field, sub.str()); }
  Wire& fixed32(std::uint32_t field, std::uint32_t v) {
    key(field, 5);
    // Least significant byte first.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Wire& key(std::uint32_t field, std::uint32_t wire) {
    // The field number shifted left three bits, ORed with the wire type: field 6, type 2 gives
    // 0x32.
    raw_varint((static_cast<std::uint64_t>(field) << 3) | wire);
    return *this;
  }
  Wire& raw_varint(std::uint64_t v) {
    // Seven bits a byte, lowest group first, high bit set while more follow: 300 gives 0xAC 0x02.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Wire& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Bytes from a hex text such as "32 02 70 62".
inline std::string hex_bytes(std::string_view hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    const int v = hex_digit_value(c);
    // Characters hex_digit_value rejects, such as spaces, are skipped; a lone final digit adds no
    // byte.
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // For example, "32" gives 3 * 16 + 2 = 50.
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

}  // namespace velmora::live::testing
