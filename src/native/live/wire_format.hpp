// The protobuf wire format as both decoders read it: wire types and the
// base-128 varint.
#pragma once

#include <cstdint>

namespace velmora::live {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Reads a varint of at most ten bytes at `p` and moves `p` past it; bits past
// the 64th are dropped, as protobuf does. False when it runs past `end` or
// is longer.
inline bool read_varint(const char*& p, const char* end, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const auto byte = static_cast<std::uint8_t>(*p++);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

}  // namespace velmora::live
