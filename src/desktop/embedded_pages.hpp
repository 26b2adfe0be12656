// The application pages carried in the executable, Brotli-compressed.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct EmbeddedPage {
  const char* path;  // "/startup.html"
  const char* content_type;
  const unsigned char* compressed;
  std::size_t compressed_size;
  std::size_t size;  // once decompressed
};

// Every page the build found under resources/ (generated at build time).
std::span<const EmbeddedPage> embedded_pages();

// The page's bytes, decompressed; nothing for an unknown path or a damaged page.
std::optional<std::string> embedded_page(std::string_view path);
// Its content type; nothing for an unknown path.
std::optional<std::string> embedded_page_type(std::string_view path);

}  // namespace velmora::desktop
