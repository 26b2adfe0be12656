/*
 * Decodes gzip, deflate and br bodies through zlib and Brotli, writing output through a 16 KiB
 * stack block and checking the running total against the limit before each append, so `out` never
 * passes it. create() picks a decoder by lowercased name. decode_content feeds one whole buffer,
 * then calls finish(), which fails unless the compressed stream reached its end.
 */
#include "base/net/content_decoder.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include "base/text.hpp"

namespace velmora::net {
namespace {

constexpr std::size_t kOutBlock = 16 * 1024;

class ZlibDecoder final : public ContentDecoder {
 public:
  // gzip: only the gzip wrapper; deflate: the zlib wrapper, or raw deflate
  // when the first two bytes are not a zlib header (servers send both).
  ZlibDecoder(bool gzip, std::size_t limit) : ContentDecoder(limit), gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }

  Status feed(std::string_view input, std::string& out) override {
    if (input.empty()) return Status::ok;
    if (!initialised_) {
      pending_.append(input);
      // Deflate needs two bytes to choose its wrapper, so they wait in pending_ until then; empty
      // input never gets this far.
      if (!gzip_ && pending_.size() < 2) return Status::ok;
      // Window bits of 15 plus 16 make zlib accept only the gzip wrapper; -15 means raw deflate.
      int bits = 15 + 16;
      if (!gzip_) {
        const auto cmf = static_cast<unsigned char>(pending_[0]);
        const auto flg = static_cast<unsigned char>(pending_[1]);
        // A zlib header has method 8 in the low nibble and CMF*256+FLG divisible by 31: for 0x78
        // 0x9C, 0x789C is 30876 = 31*996, so it is zlib.
        const bool zlib_header = (cmf & 0x0F) == 8 && ((cmf << 8) | flg) % 31 == 0;
        bits = zlib_header ? 15 : -15;
      }
      if (inflateInit2(&z_, bits) != Z_OK) return Status::corrupt;
      initialised_ = true;
      // The buffered bytes move into a local that outlives run(), which points z_ at them, and
      // pending_ is left empty.
      std::string first = std::move(pending_);
      return run(first, out);
    }
    return run(input, out);
  }

  Status finish() override { return ended_ ? Status::ok : Status::corrupt; }

 private:
  Status run(std::string_view input, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    char block[kOutBlock];
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) return Status::ok;
        // Another gzip member may follow; anything else after the end is junk.
        if (!gzip_ || inflateReset(&z_) != Z_OK) return Status::corrupt;
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(block);
      z_.avail_out = sizeof block;
      const int ret = inflate(&z_, Z_NO_FLUSH);
      const std::size_t n = sizeof block - z_.avail_out;
      // The check runs before appending, and produced_ never passes limit_, so the subtraction
      // cannot wrap: with limit 100, produced 90 and 16 new bytes, nothing is appended and
      // too_large is returned.
      if (n > limit_ - produced_) return Status::too_large;
      out.append(block, n);
      produced_ += n;
      if (ret == Z_STREAM_END) {
        ended_ = true;
      } else if (ret == Z_OK) {
        // With all input taken and room left in the block, inflate has nothing more to give; a
        // full block may mean more output is waiting, so the loop goes round.
        if (z_.avail_in == 0 && z_.avail_out != 0) return Status::ok;
      } else if (ret == Z_BUF_ERROR) {
        // No progress possible: inflate wants more input.
        return z_.avail_in == 0 ? Status::ok : Status::corrupt;
      } else {
        return Status::corrupt;
      }
    }
  }

  bool gzip_;
  bool initialised_ = false;
  bool ended_ = false;
  std::string pending_;
  z_stream z_{};
};

class BrotliDecoder final : public ContentDecoder {
 public:
  explicit BrotliDecoder(std::size_t limit)
      : ContentDecoder(limit), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecoder() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }

  Status feed(std::string_view input, std::string& out) override {
    if (state_ == nullptr) return Status::corrupt;
    if (input.empty()) return Status::ok;
    // Once the Brotli stream has ended, any further non-empty input counts as junk.
    if (ended_) return Status::corrupt;
    std::size_t avail_in = input.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::uint8_t block[kOutBlock];
    for (;;) {
      std::size_t avail_out = sizeof block;
      std::uint8_t* next_out = block;
      const auto r = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      const std::size_t n = sizeof block - avail_out;
      if (n > limit_ - produced_) return Status::too_large;
      out.append(reinterpret_cast<const char*>(block), n);
      produced_ += n;
      if (r == BROTLI_DECODER_RESULT_ERROR) return Status::corrupt;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        // Bytes left over after the stream's end make the input corrupt.
        return avail_in == 0 ? Status::ok : Status::corrupt;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Status::ok;
      // NEEDS_MORE_OUTPUT: go round again with a fresh block.
    }
  }

  Status finish() override { return ended_ ? Status::ok : Status::corrupt; }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::create(std::string_view encoding, std::size_t limit) {
  const std::string name = ascii_lower(encoding);
  if (name == "gzip" || name == "x-gzip") return std::make_unique<ZlibDecoder>(true, limit);
  if (name == "deflate") return std::make_unique<ZlibDecoder>(false, limit);
  if (name == "br") return std::make_unique<BrotliDecoder>(limit);
  return nullptr;
}

std::optional<std::string> decode_content(std::string_view encoding, std::string_view data, std::size_t limit) {
  auto decoder = ContentDecoder::create(encoding, limit);
  if (!decoder) return std::nullopt;
  std::string out;
  // too_large and corrupt both become nullopt here, so the caller cannot tell them apart.
  if (decoder->feed(data, out) != ContentDecoder::Status::ok) return std::nullopt;
  if (decoder->finish() != ContentDecoder::Status::ok) return std::nullopt;
  return out;
}

}  // namespace velmora::net
