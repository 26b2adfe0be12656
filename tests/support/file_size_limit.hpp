// Lowers the largest file this process may write (RLIMIT_FSIZE) for one
// scope: a write past it fails with EFBIG, for the superuser too, so tests
// can make a file write fail half-way. SIGXFSZ is ignored from then on.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>

namespace velmora::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) std::abort();
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) std::abort();
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace velmora::testing
