// A loopback TLS update service and an updater pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/encoding.hpp"
#include "native/updater/updater.hpp"
#include "support/files.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace velmora::updater::testing {

using velmora::testing::eventually;
using velmora::testing::HttpTestServer;
using velmora::testing::TempDir;
using velmora::testing::TestReply;
using velmora::testing::TestRequest;
namespace fs = std::filesystem;

// Returns lowercase hex of the SHA-256 digest and aborts on failure, so a test never compares
// against a partial digest.
inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

// For example "1.2.0" gives "Velmora-TT-Setup-1.2.0.exe". The same name is used in the manifest
// and in the served route, so the two match.
inline std::string installer_name(std::string_view version) {
  return "Velmora-TT-Setup-" + std::string(version) + ".exe";
}

// A manifest with its fields as raw JSON text, so tests can spell them wrong.
inline std::string manifest_text(std::string_view version_json, std::string_view versioned_json,
                                 std::string_view sha_json, std::string_view size_json) {
  // Arguments are pasted in unquoted, so a caller can pass a number where a string belongs, or
  // broken JSON.
  return std::string(R"({"version":)") + std::string(version_json) + R"(,"installer":{"versioned":)" +
         std::string(versioned_json) + R"(,"sha256":)" + std::string(sha_json) + R"(,"size":)" +
         std::string(size_json) + "}}";
}

// Nothing is escaped, so text containing a quote or a backslash produces invalid JSON.
inline std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline std::string manifest_for(std::string_view version, std::string_view sha, std::uint64_t size) {
  return manifest_text(json_string(version), json_string(installer_name(version)), json_string(sha), std::to_string(size));
}

// Bytes that no program loader accepts.
inline std::string filler_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  out[0] = '\x7f';  // neither "#!" nor a complete ELF header
  return out;
}

using velmora::testing::read_file;

// A stand-in installer: records its arguments and where its standard streams
// go, then ends. Padded past the smallest size a manifest allows.
inline std::string fake_installer(const fs::path& record) {
  // The script writes to record.tmp and then renames it, so a test polling for the record file
  // never reads a half-written one.
  const std::string tmp = record.string() + ".tmp";
  std::string script = "#!/bin/sh\n";
  // readlink on the /proc fd links records where stdin, stdout and stderr point.
  script += "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n";
  script += "{ printf '%s\\n' \"$@\"; printf '%s\\n' \"$streams\"; } > '" + tmp + "'\n";
  script += "mv '" + tmp + "' '" + record.string() + "'\n";
  // 1100 dashes of padding in a shell comment make the script large enough without changing what
  // it does.
  script += "# " + std::string(1100, '-') + "\n";
  return script;
}

// Each test gets its own temp folder, TLS test server, two-thread runtime, and an updater built in
// SetUp.
class UpdaterTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kVersion = "1.2.0";

  void SetUp() override { make_updater(); }

  void make_updater(UpdaterOptions options = {}) {
    updater.reset();
    // A limit left at its default only keeps a slow (sanitizer) build from failing.
    if (options.manifest_timeout == UpdaterOptions{}.manifest_timeout) {
      options.manifest_timeout = velmora::testing::scaled(options.manifest_timeout);
    }
    // Always overridden, so every updater trusts the test CA whatever options a test passes.
    options.ca_file = velmora::testing::TestPki::shared().ca_file().string();
    // Uses host "localhost", which is one of the shared server certificate's names.
    auto made = new_updater(rt.executor(), profile(), server->url("/windows/", "localhost"), options);
    // ASSERT_TRUE returns from this void function on failure, leaving updater null.
    ASSERT_TRUE(made) << made.error();
    updater = std::move(*made);
  }

  fs::path profile() const { return dir.path() / "desktop-data"; }
  fs::path updates() const { return profile() / "updates"; }

  void serve_manifest(std::string body, int status = 200) {
    server->route("/windows/latest.json",
                  [body = std::move(body), status](const TestRequest&) { return TestReply::json(status, body); });
  }
  void serve_installer(TestReply reply, std::string_view version = kVersion) {
    server->route("/windows/" + installer_name(version), [reply = std::move(reply)](const TestRequest&) { return reply; });
  }
  // A release of `bytes`, published and checked: phase "available".
  Installer offer(const std::string& bytes, std::string_view version = kVersion) {
    // The manifest's sha256 and size are computed from the same bytes the installer route serves,
    // so a valid download matches.
    const Installer installer{installer_name(version), sha256_hex(bytes), bytes.size()};
    serve_manifest(manifest_for(version, installer.sha256, installer.size));
    TestReply reply;
    reply.body = bytes;
    serve_installer(std::move(reply), version);
    const Json status = check();
    EXPECT_EQ(status["phase"], "available") << status.dump();
    return installer;
  }

  // block_on runs the coroutine on rt and blocks the test thread until it finishes.
  Json check() { return rt.block_on(check_for_app_updates(*updater)); }
  Json download() { return rt.block_on(download_app_update(*updater)); }
  std::expected<void, std::string> install() { return rt.block_on(install_app_update(*updater)); }
  Json state() const { return get_app_update_state(*updater); }

  // Members are destroyed in reverse order: updater, runtime, server, then dir, so the folder is
  // removed last.
  TempDir dir;
  std::unique_ptr<HttpTestServer> server = std::make_unique<HttpTestServer>(HttpTestServer::Options{.tls = true});
  Runtime rt{2};
  std::shared_ptr<Updater> updater;  // dropped before the runtime
};

}  // namespace velmora::updater::testing
