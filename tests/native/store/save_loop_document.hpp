// The documents that the save loop writes: each one can be checked whole
// from its own sequence number.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace velmora::testing {

inline std::string save_loop_filler(std::uint64_t seq) {
  // Sizes vary from 1 KB to about 400 KB, so a cut-off write shows.
  const std::size_t size = 1000 + static_cast<std::size_t>((seq * 7919) % 400'000);
  std::string out(size, ' ');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (seq + i) % 26);
  return out;
}

inline Json save_loop_values(std::uint64_t seq) {
  return Json{{"velq-seq", std::to_string(seq)}, {"velq-fill", save_loop_filler(seq)}};
}

}  // namespace velmora::testing
