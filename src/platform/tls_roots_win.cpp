/*
 * Copies the DER bytes of each certificate in the ROOT system store into strings; a store that
 * will not open gives an empty list.
 */
#include "platform/tls_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

namespace velmora::platform {

std::vector<std::string> system_root_certificates() {
  std::vector<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  // Each call frees the context it is given.
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return out;
}

}  // namespace velmora::platform
