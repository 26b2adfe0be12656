// Build-time tool: compresses the application pages with Brotli and writes
// them as a C++ table.  Usage: embed_pages OUT.cpp /path=FILE [/path=FILE...]
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string content_type(const std::string& path) {
  auto ends = [&](const char* s) {
    const std::string e(s);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embed_pages OUT.cpp /path=FILE...\n");
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from resources/; do not edit.\n"
      << "#include \"desktop/embedded_pages.hpp\"\n\nnamespace velmora::desktop {\n\nnamespace {\n";
  std::ostringstream table;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || arg.empty() || arg[0] != '/') {
      std::fprintf(stderr, "embed_pages: bad argument %s\n", arg.c_str());
      return 2;
    }
    const std::string path = arg.substr(0, eq);
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_pages: cannot read %s\n", arg.substr(eq + 1).c_str());
      return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 64);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &packed_size, packed.data())) {
      std::fprintf(stderr, "embed_pages: compression failed for %s\n", path.c_str());
      return 1;
    }
    out << "const unsigned char kPage" << i << "[] = {";
    for (std::size_t k = 0; k < packed_size; ++k) out << (k % 20 == 0 ? "\n  " : "") << unsigned(packed[k]) << ",";
    out << "\n};\n";
    table << "    {\"" << path << "\", \"" << content_type(path) << "\", kPage" << i << ", " << packed_size << ", "
          << data.size() << "},\n";
  }
  out << "\n}  // namespace\n\nstd::span<const EmbeddedPage> embedded_pages() {\n"
      << "  static const EmbeddedPage pages[] = {\n"
      << table.str() << "    {nullptr, nullptr, nullptr, 0, 0},\n  };\n"
      << "  return std::span<const EmbeddedPage>(pages, sizeof pages / sizeof pages[0] - 1);\n}\n\n"
      << "}  // namespace velmora::desktop\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
