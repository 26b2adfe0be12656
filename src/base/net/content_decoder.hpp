// Decoders for the Content-Encoding values gzip, deflate and br. Each one caps
// what it produces, so a small compressed body cannot grow past the limit in
// memory (a "zip bomb" fails as soon as it crosses it).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::net {

class ContentDecoder {
 public:
  enum class Status { ok, too_large, corrupt };

  // A decoder for one encoding name ("gzip", "x-gzip", "deflate", "br", in any
  // letter case), or null for a name it does not know. `limit` caps the total
  // decoded bytes.
  static std::unique_ptr<ContentDecoder> create(std::string_view encoding, std::size_t limit);
  virtual ~ContentDecoder() = default;

  // Decodes the next piece of input, appending to `out`; stops with
  // too_large before the total output would pass the limit.
  virtual Status feed(std::string_view input, std::string& out) = 0;
  // At the end of the input: corrupt when the compressed stream is truncated.
  virtual Status finish() = 0;
  std::size_t produced() const { return produced_; }

 protected:
  explicit ContentDecoder(std::size_t limit) : limit_(limit) {}
  std::size_t limit_;
  std::size_t produced_ = 0;
};

// Decodes a whole buffer; nothing on an unknown encoding, corrupt input or
// output over `limit` (a result of exactly `limit` bytes is accepted).
std::optional<std::string> decode_content(std::string_view encoding, std::string_view data, std::size_t limit);

}  // namespace velmora::net
