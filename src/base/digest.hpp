// SHA-256 of byte strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// Base64 with padding (44 characters).
std::string sha256_base64(std::string_view bytes);

// A running SHA-256 over pieces fed one after another.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lowercase hexadecimal digits; feed nothing after this.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace velmora
