// How much slower than a plain build this test program runs: the sanitizer
// builds (Sanitize: AddressSanitizer, Tsan: ThreadSanitizer) stretch every
// time limit a test sets by this factor, and CTest's limit of each test by
// the same factor (cmake/velmora.cmake). One place for both.
#pragma once

#include <chrono>

namespace velmora::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 3;
#else
inline constexpr int kTimeScale = 1;
#endif

// A time limit stretched for the build in use; deadlines the code under test
// must keep within are never passed through this, only how long a test waits.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * kTimeScale;
}

}  // namespace velmora::testing
