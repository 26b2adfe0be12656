// A secret (a key, a password) whose bytes are wiped when it goes, before
// its memory returns to the heap.
#pragma once

#include <openssl/crypto.h>

namespace velmora {

template <class Bytes>
struct Wiped {
  Bytes value{};
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

}  // namespace velmora
