#include "base/digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/encoding.hpp"

namespace velmora {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 cannot fail on a valid buffer; a failure would be a broken OpenSSL.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

}  // namespace velmora
