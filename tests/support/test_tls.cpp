/*
 * Builds a throwaway PKI at run time with OpenSSL. A self-signed P-256 CA (TestCa) issues leaf
 * server certificates, each on a fresh P-256 key, and each leaf's PEM holds the leaf followed by
 * the CA. TestPki::shared builds one CA and one server certificate on first use, writes the CA PEM
 * into a new temp folder, and registers an atexit hook that deletes that folder. OpenSSL handles
 * are owned by unique_ptrs with custom deleters, and checked steps throw std::runtime_error.
 * spki_sha256_base64 hashes a certificate's public key for a browser's pinning switch.
 */
#include "support/test_tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/random.hpp"
#include "support/scoped_env.hpp"

namespace velmora::testing {
namespace {

// Deleters let Pkey and Cert free their OpenSSL objects automatically, including when check throws
// partway through building a certificate.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns a failed OpenSSL call into an exception prefixed "test certificate: ", so a broken setup
// stops the test instead of carrying on with a null handle.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// Passing the issuer and subject to the context lets values such as "hash" and "keyid" resolve
// against their keys. X509_add_ext appends a copy (-1 means at the end), so the original is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is self-signed: it names itself as issuer and is signed with
// its own key.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
              const std::string& san) {
  Cert cert(X509_new());
  check(cert != nullptr, "x509");
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before now until seven days after now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // A CA gets CA:TRUE and may sign certificates. A leaf gets CA:FALSE, serverAuth, an authority
  // key id and, when san is non-empty, its subject alternative names.
  if (is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before BIO_free.
std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Null cipher and passphrase arguments write the private key unencrypted.
std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// The CA key has to outlive construction because issue signs every leaf with it.
struct TestCa::Impl {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(std::string common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), common_name, nullptr, nullptr, true, "");
  ca_pem_ = cert_pem(impl_->cert.get());
}

TestCa::~TestCa() = default;

// Joins the names into one SAN value, DNS names first: for example {"localhost"} and {"::1"} give
// "DNS:localhost,IP:::1". The CN is the first DNS name, else the first IP, else "server". Each
// call makes a new key and a new random serial.
TestCertificate TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  auto key = new_key();
  const std::string cn = dns_names.empty() ? (ips.empty() ? "server" : ips.front()) : dns_names.front();
  auto cert = new_cert(key.get(), cn, impl_->cert.get(), impl_->key.get(), false, san);
  return {cert_pem(cert.get()) + ca_pem_, key_pem(key.get())};
}

// A function-local static is built once, with thread-safe initialization on the first call, and
// lives until the process exits.
const TestPki& TestPki::shared() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() : ca_(std::make_unique<TestCa>()) {
  server_ = ca_->issue({"localhost", "velmora.test", "*.velmora.test"}, {"127.0.0.1", "::1"});
  auto name = random_hex(6);
  check(name.has_value(), "temp dir name");
  dir_ = std::filesystem::temp_directory_path() / ("velmora-pki-" + *name);
  std::error_code made;
  // create_directory returns false when the folder already exists, so a name collision also throws
  // here.
  check(std::filesystem::create_directory(dir_, made) && !made, "temp dir");
  ca_file_ = dir_ / "test-ca.pem";
  // The temporary ofstream flushes and closes at the end of this statement.
  std::ofstream(ca_file_) << ca_->ca_pem();
  // The folder goes with the process.
  static const std::filesystem::path cleanup_dir = dir_;
  // atexit only accepts a captureless function, so the path is reached through the static above.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(cleanup_dir, ec);
  });
}

// Reads only the first certificate in the PEM, which is the leaf of a TestCertificate chain. i2d
// allocates the DER buffer when der is null, so it is freed with OPENSSL_free. The 32-byte digest
// encodes to 44 base64 characters, which fits in the 64-byte buffer.
std::string spki_sha256_base64(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("not a PEM certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (len <= 0) throw std::runtime_error("no public key");
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<std::size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char text[64];
  const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

std::string chromium_trust_flag() {
  return "--ignore-certificate-errors-spki-list=" + spki_sha256_base64(TestPki::shared().server().cert_pem);
}

// Only clients that read SSL_CERT_FILE after this call pick up the CA.
void TestPki::install_as_trust_store() const { set_env("SSL_CERT_FILE", ca_file_.string()); }

}  // namespace velmora::testing
