// Takes every free descriptor of the process, for tests of what a server
// does when accepting fails with "too many open files".
#pragma once

#include <unistd.h>

#include <cstddef>
#include <vector>

namespace velmora::testing {

class DescriptorFiller {
 public:
  // Stops after this many copies; a test asserts it never got there.
  static constexpr std::size_t kLimit = std::size_t{1} << 20;

  // Copies of `fd` until the table is full.
  explicit DescriptorFiller(int fd) {
    while (fds_.size() < kLimit) {
      const int copy = ::dup(fd);
      if (copy < 0) break;
      fds_.push_back(copy);
    }
  }
  ~DescriptorFiller() { release(); }
  DescriptorFiller(const DescriptorFiller&) = delete;
  DescriptorFiller& operator=(const DescriptorFiller&) = delete;

  std::size_t size() const { return fds_.size(); }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace velmora::testing
