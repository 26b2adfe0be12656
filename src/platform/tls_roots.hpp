// The certificate authorities the system trusts, for OpenSSL: on Linux its
// own default paths already find them; on Windows they live in the
// certificate store, which OpenSSL does not read.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// The DER bytes of each trusted root certificate the TLS library cannot find
// by itself; empty where it can.
std::vector<std::string> system_root_certificates();

}  // namespace velmora::platform
