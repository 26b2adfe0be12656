#include "platform/tls_roots.hpp"

namespace velmora::platform {

// OpenSSL's default paths are Debian's bundle.
std::vector<std::string> system_root_certificates() { return {}; }

}  // namespace velmora::platform
