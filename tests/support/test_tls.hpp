// Test certificates made at run time with OpenSSL (no key is ever committed).
//
// Use:
//   const auto& pki = velmora::testing::TestPki::shared();   // one CA + a server cert
//   pki.install_as_trust_store();     // SSL_CERT_FILE -> the CA, before clients are built
//   HttpTestServer server({.tls = true});                     // serves pki.server()
// The shared server certificate names localhost, velmora.test, *.velmora.test,
// 127.0.0.1 and ::1. For a refused handshake, issue a certificate from a second
// TestCa (untrusted) or for other names (wrong host).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

struct TestCertificate {
  std::string cert_pem;  // leaf first, then the issuing CA
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Velmora Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const { return ca_pem_; }
  // A server certificate for the DNS names and IP addresses given.
  TestCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

// The base64 SHA-256 of the first certificate's public key (its SPKI): what
// Chromium's --ignore-certificate-errors-spki-list takes. Tests give it to
// the browsers they start, so those trust the test server's certificate.
std::string spki_sha256_base64(const std::string& cert_pem);
// That flag for the shared server certificate.
std::string chromium_trust_flag();

class TestPki {
 public:
  static const TestPki& shared();

  const TestCa& ca() const { return *ca_; }
  const TestCertificate& server() const { return server_; }
  // The CA in PEM, written once to a file that lives for the process.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Points SSL_CERT_FILE at ca_file() so clients trust the test CA only.
  void install_as_trust_store() const;

 private:
  TestPki();
  std::unique_ptr<TestCa> ca_;
  TestCertificate server_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace velmora::testing
