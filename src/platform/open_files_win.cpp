#include "platform/open_files.hpp"

namespace velmora::platform {

// Sockets and pipes are handles, bounded only by memory; the C runtime's
// descriptors (the files) have a fixed bound of their own far above what
// the servers hold.
std::optional<std::size_t> raise_open_file_limit() { return std::nullopt; }

std::optional<std::size_t> open_file_limit() { return std::nullopt; }

}  // namespace velmora::platform
