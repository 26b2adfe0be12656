/*
 * Looks pages up by exact path in the generated table and Brotli-decodes the chosen one on every
 * call, so each caller gets a fresh string; a failed decode, or an output length other than the
 * recorded size, gives nothing.
 */
#include "desktop/embedded_pages.hpp"

#include <brotli/decode.h>

namespace velmora::desktop {

namespace {

// Linear scan where the first matching path wins, so a later duplicate entry is never reached.
const EmbeddedPage* find(std::string_view path) {
  for (const auto& p : embedded_pages()) {
    if (path == p.path) return &p;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> embedded_page(std::string_view path) {
  const EmbeddedPage* page = find(path);
  if (page == nullptr) return std::nullopt;
  std::string out(page->size, '\0');
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(page->compressed_size, page->compressed, &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != page->size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> embedded_page_type(std::string_view path) {
  const EmbeddedPage* page = find(path);
  if (page == nullptr) return std::nullopt;
  return std::string(page->content_type);
}

}  // namespace velmora::desktop
