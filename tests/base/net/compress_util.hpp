// Compressors for building encoded test bodies.
#pragma once

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::testing {

// windowBits: 15 + 16 gzip, 15 zlib, -15 raw deflate.
inline std::string zlib_family_compress(std::string_view data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string gzip_compress(std::string_view data) { return zlib_family_compress(data, 15 + 16); }
inline std::string zlib_compress(std::string_view data) { return zlib_family_compress(data, 15); }
inline std::string raw_deflate_compress(std::string_view data) { return zlib_family_compress(data, -15); }

inline std::string brotli_compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(6, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli");
  }
  out.resize(size);
  return out;
}

inline std::string compress_as(std::string_view encoding, std::string_view data) {
  if (encoding == "gzip") return gzip_compress(data);
  if (encoding == "deflate") return zlib_compress(data);
  if (encoding == "deflate-raw") return raw_deflate_compress(data);
  if (encoding == "br") return brotli_compress(data);
  throw std::runtime_error("unknown encoding");
}

}  // namespace velmora::testing
