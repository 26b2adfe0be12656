// Windows: another program holding a file of the profile without sharing it,
// as a virus scanner, an indexer or a backup tool opens one for a moment;
// and the wait of the file steps for such a program, shortened for a test.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>

#include "platform/file_ops.hpp"

namespace velmora::testing {

class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path)
      : h_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { let_go(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  void let_go() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// How long a file step waits for a held file while it lives.
class BusyWait {
 public:
  explicit BusyWait(std::chrono::milliseconds wait) : before_(platform::set_busy_file_wait(wait)) {}
  ~BusyWait() { platform::set_busy_file_wait(before_); }
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  std::chrono::milliseconds before_;
};

}  // namespace velmora::testing
