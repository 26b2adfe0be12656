// A small tmpfs of its own for one test: a full disk or a read-only folder
// that the superuser cannot write past (file modes do not stop root).
// Mounting needs root; where it is refused (and on Windows, which has no
// such mount), ok() is false and the test skips.
#pragma once

#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace velmora::testing {

class ScratchMount {
 public:
  explicit ScratchMount(std::size_t bytes) {
    path_ = dir_.path() / "mnt";
    std::filesystem::create_directory(path_);
#ifndef _WIN32
    const std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) == 0;
#else
    (void)bytes;
#endif
  }
  ~ScratchMount() {
#ifndef _WIN32
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
#endif
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes all the room that is left, in one file.
  void fill() const {
    std::ofstream out(path_ / "filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  bool remount_read_only() const {
#ifndef _WIN32
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
#else
    return false;
#endif
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace velmora::testing
