#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace velmora {

std::error_code fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    // The system's preferred generator: no algorithm handle to open or keep.
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::make_error_code(std::errc::io_error);
    done += n;
  }
  return {};
}

}  // namespace velmora
