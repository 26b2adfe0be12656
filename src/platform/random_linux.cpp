/*
 * Fills the buffer from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velmora {

std::error_code fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A call cut short by a signal is retried and adds nothing to done.
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace velmora
