// How many descriptors (files, sockets, pipes) the process may hold at once.
#pragma once

#include <cstddef>
#include <optional>

namespace velmora::platform {

// Raises the process's own limit on open descriptors as far as the system
// lets it (Linux: the soft limit up to the hard one; Windows has no such
// small limit). Called once at start. Answers the limit then in force.
std::optional<std::size_t> raise_open_file_limit();

// The limit in force; nothing where the platform sets none a server must
// plan around.
std::optional<std::size_t> open_file_limit();

}  // namespace velmora::platform
