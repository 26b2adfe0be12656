/*
 * Seals and opens bytes with OpenSSL's AES-256-GCM under a per-user 32-byte key kept in a private
 * folder. load_key finds the folder and checks that it and the key file belong to the effective
 * user, with no group or other access. On the protect path it also makes the folder, creates the
 * key through a temporary file and a hard link, or moves aside a key file of the wrong size and
 * tries once more. protect_data writes a version byte, a random nonce, the ciphertext and the tag;
 * unprotect_data splits the same layout and lets the tag check reject a wrong key, other entropy
 * or changed bytes. remove_key_temp_files clears temporary key files left by an interrupted
 * creation.
 */
#include "platform/protect.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "base/wiped.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/folders.hpp"

namespace velmora::platform {

namespace {

constexpr const char* kKeyFolderName = "velmora-protect";
constexpr const char* kKeyFileName = "key";
constexpr std::size_t kKeySize = 32;
// 12 bytes is GCM's default IV length in OpenSSL, so no IV length is set on the context.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The first byte of every sealed output; unprotect refuses any other value.
constexpr std::uint8_t kFormatVersion = 1;

using Key = Wiped<std::array<std::uint8_t, kKeySize>>;

// err is an errno value whose text is appended, giving for example "key file: Permission denied".
std::unexpected<ProtectError> fail(ProtectErrc code, std::string what, int err = 0) {
  if (err != 0) {
    what += ": ";
    what += std::strerror(err);
  }
  return std::unexpected(ProtectError{code, std::move(what)});
}

// Owned by us and closed to group and others.
bool private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

std::expected<void, ProtectError> make_folder(const std::filesystem::path& dir) {
  // Missing parents are made private too: they are the user's own folders.
  std::filesystem::path partial;
  // Each prefix is made in turn, for example ~/.config and then its velmora-protect. An existing
  // one (EEXIST) is accepted as it is; load_key checks ownership and mode only on the last.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(ProtectErrc::key_io, "key folder", errno);
  }
  return {};
}

std::expected<void, ProtectError> read_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ProtectErrc::key_io, "key file", errno);
    // End of file before out is full is reported as key_unsafe rather than as an I/O error.
    if (n == 0) return fail(ProtectErrc::key_unsafe, "key file is short");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, ProtectError> write_exact(int fd, std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  while (done < in.size()) {
    // A partial write continues where it stopped; EINTR retries the same write.
    const ssize_t n = ::write(fd, in.data() + done, in.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ProtectErrc::key_io, "key file", errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a fresh key under a temporary name and links it in place, so two
// processes making the key at once agree on one (the second link fails with
// EEXIST and that process reads the winner's key).
std::expected<void, ProtectError> create_key(int dir_fd) {
  Key key;
  // A true result from fill_random is taken as failure.
  if (velmora::fill_random(key.value)) return fail(ProtectErrc::random_failed, "random key");
  auto hex = velmora::random_hex(8);
  if (!hex) return fail(ProtectErrc::random_failed, "random name");
  // A name like key.<hex>.tmp, the pattern that remove_key_temp_files looks for.
  const std::string temp = std::string(kKeyFileName) + "." + *hex + ".tmp";
  {
    // O_EXCL and O_NOFOLLOW refuse an existing file or link under the temporary name.
    UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail(ProtectErrc::key_io, "key file", errno);
    auto written = write_exact(fd.get(), key.value);
    // fsync comes before the link, so the key name never points at bytes that are not on disk.
    if (written && ::fsync(fd.get()) != 0) written = fail(ProtectErrc::key_io, "key file", errno);
    if (!written) {
      ::unlinkat(dir_fd, temp.c_str(), 0);
      return written;
    }
  }
  // Unlike rename, linkat never replaces an existing key: EEXIST leaves the first key in place and
  // counts as success, and the caller then reads that one.
  const int linked = ::linkat(dir_fd, temp.c_str(), dir_fd, kKeyFileName, 0);
  // errno is saved because the unlinkat below may change it.
  const int link_errno = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  if (linked != 0 && link_errno != EEXIST) return fail(ProtectErrc::key_io, "key file", link_errno);
  ::fsync(dir_fd);
  return {};
}

// Moves a key file that cannot be a key (`bad` is what was inspected) out of
// the way under a name of its own, so a new key can be made. Data sealed
// with it did not open anyway; the file is kept for whoever wants to look.
// `kept_as` gets the file's new name.
std::expected<void, ProtectError> keep_bad_key_aside(int dir_fd, const struct stat& bad, std::string& kept_as) {
  // The kept name is key.damaged-<seconds>, then -2, -3 and so on, up to 100 attempts when a name
  // is taken.
  const std::string stamp = std::to_string(static_cast<long long>(::time(nullptr)));
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = std::string(kKeyFileName) + ".damaged-" + stamp;
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    // RENAME_NOREPLACE never overwrites a key kept earlier.
    if (::renameat2(dir_fd, kKeyFileName, dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT) return {};  // another process moved it first
      return fail(ProtectErrc::key_io, "key file", errno);
    }
    struct stat moved {};
    if (::fstatat(dir_fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        (moved.st_ino != bad.st_ino || moved.st_dev != bad.st_dev)) {
      // Another process already replaced the bad key: its new key goes back.
      (void)::renameat2(dir_fd, aside.c_str(), dir_fd, kKeyFileName, RENAME_NOREPLACE);
      return {};
    }
    ::fsync(dir_fd);
    kept_as = std::move(aside);
    return {};
  }
  return fail(ProtectErrc::key_io, "key file: no free name to keep the old key");
}

// create picks the protect path (make the folder and key, replace a key of the wrong size) over
// the read-only unprotect path; replaced_bad_key limits replacement to one per call.
std::expected<void, ProtectError> load_key(const std::optional<std::filesystem::path>& key_dir, bool create,
                                           Key& key, std::string* kept_bad_key = nullptr,
                                           bool replaced_bad_key = false) {
  std::filesystem::path dir;
  if (key_dir) {
    dir = *key_dir;
  } else if (auto found = default_protect_key_dir()) {
    dir = *found;
  } else {
    return fail(ProtectErrc::no_key_folder, "no configuration folder");
  }
  if (create) {
    if (auto made = make_folder(dir); !made) return made;
  }
  // O_NOFOLLOW refuses a symbolic link as the folder; its descriptor then anchors every later
  // openat, so the path is not looked up again.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    if (errno == ENOENT) return fail(ProtectErrc::no_key, "no key folder");
    if (errno == ELOOP || errno == ENOTDIR) return fail(ProtectErrc::key_unsafe, "key folder is not a folder");
    return fail(ProtectErrc::key_io, "key folder", errno);
  }
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return fail(ProtectErrc::key_io, "key folder", errno);
  if (!private_to_user(st)) return fail(ProtectErrc::key_unsafe, "key folder is not private to the user");

  UniqueFd fd(::openat(dir_fd.get(), kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Only a missing key is created; any other open error is reported below.
  if (fd.get() < 0 && errno == ENOENT && create) {
    auto made = create_key(dir_fd.get());
    // A start-up clean of leftover temporary files may have taken ours.
    if (!made && made.error().code == ProtectErrc::key_io) made = create_key(dir_fd.get());
    if (!made) return made;
    // The key is reopened by name, so after a lost link race this reads the other process's key.
    fd.reset(::openat(dir_fd.get(), kKeyFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(ProtectErrc::no_key, "no key");
    if (errno == ELOOP) return fail(ProtectErrc::key_unsafe, "key file is a link");
    return fail(ProtectErrc::key_io, "key file", errno);
  }
  if (::fstat(fd.get(), &st) != 0) return fail(ProtectErrc::key_io, "key file", errno);
  // Checked on the open descriptor, so the file checked is the file read.
  if (!S_ISREG(st.st_mode) || !private_to_user(st)) {
    return fail(ProtectErrc::key_unsafe, "key file is not private to the user");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    // unprotect never replaces a key, and a wrong size right after one replacement is refused
    // rather than replaced again.
    if (!create || replaced_bad_key) return fail(ProtectErrc::key_unsafe, "key file has the wrong size");
    // A key that can never open anything would block every new seal for good.
    std::string kept_as;
    if (auto kept = keep_bad_key_aside(dir_fd.get(), st, kept_as); !kept) return kept;
    if (kept_bad_key != nullptr && !kept_as.empty()) *kept_bad_key = std::move(kept_as);
    // The retry opens the new key from scratch, with every check done again.
    return load_key(key_dir, create, key, kept_bad_key, true);
  }
  return read_exact(fd.get(), key.value);
}

struct CipherDeleter {
  // Lets Cipher free the OpenSSL context on every return path.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// OpenSSL takes unsigned bytes; this only reinterprets the view's data.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::size_t remove_key_temp_files(const std::optional<std::filesystem::path>& key_dir) {
  std::optional<std::filesystem::path> dir = key_dir ? key_dir : default_protect_key_dir();
  if (!dir) return 0;
  // Only the folder's own "key.<16 hex digits>.tmp" names: a key creation
  // killed between its write and its link leaves one behind.
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    // is_atomic_temp_name must accept the name as well.
    if (!name.starts_with(std::string(kKeyFileName) + ".") || !is_atomic_temp_name(name)) continue;
    // Links and anything that is not a regular file are left alone.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    // An error on one entry skips it; an error opening or reading the folder ends the scan, and
    // the count so far is returned.
    if (std::filesystem::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
}

std::optional<std::filesystem::path> default_protect_key_dir() {
  auto config = roaming_config_dir();
  if (!config) return std::nullopt;
  return *config / kKeyFolderName;
}

std::expected<std::string, ProtectError> protect_data(std::string_view plain, std::string_view entropy,
                                                      const std::optional<std::filesystem::path>& key_dir,
                                                      std::string* kept_bad_key) {
  Key key;
  if (auto loaded = load_key(key_dir, true, key, kept_bad_key); !loaded) return std::unexpected(loaded.error());
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (velmora::fill_random(nonce)) return fail(ProtectErrc::random_failed, "random nonce");

  // The layout is a version byte, the 12-byte nonce, ciphertext as long as plain, and the 16-byte
  // tag: 10 plain bytes give 1 + 12 + 10 + 16 = 39 bytes.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  out[0] = static_cast<char>(kFormatVersion);
  std::memcpy(out.data() + 1, nonce.data(), kNonceSize);
  auto* cipher_text = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceSize);

  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.value.data(), nonce.data()) == 1;
  // With a null output buffer this update feeds entropy only as associated data.
  ok = ok && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(entropy), static_cast<int>(entropy.size())) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), cipher_text, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipher_text + total, &len) == 1;
  total += len;
  // GCM adds no padding, so the ciphertext must be exactly as long as plain.
  ok = ok && static_cast<std::size_t>(total) == plain.size();
  // The tag goes right after the ciphertext.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 cipher_text + plain.size()) == 1;
  if (!ok) return fail(ProtectErrc::crypto_failed, "encryption failed");
  return out;
}

std::expected<std::string, ProtectError> unprotect_data(std::string_view sealed, std::string_view entropy,
                                                        const std::optional<std::filesystem::path>& key_dir) {
  // The shortest valid input is 29 bytes (empty plain); anything shorter, or of another version,
  // is refused before the key is read.
  if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<std::uint8_t>(sealed[0]) != kFormatVersion) {
    return fail(ProtectErrc::invalid_data, "not protected data");
  }
  Key key;
  // create is false, so a missing key gives no_key instead of a new key.
  if (auto loaded = load_key(key_dir, false, key); !loaded) return std::unexpected(loaded.error());
  const auto* nonce = bytes_of(sealed.substr(1, kNonceSize));
  const std::string_view cipher_text = sealed.substr(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  std::array<unsigned char, kTagSize> tag{};
  // The tag is copied out because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::memcpy(tag.data(), sealed.data() + sealed.size() - kTagSize, kTagSize);

  std::string plain(cipher_text.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.value.data(), nonce) == 1;
  if (!ok) return fail(ProtectErrc::crypto_failed, "decryption failed");
  ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(entropy), static_cast<int>(entropy.size())) == 1;
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(cipher_text), static_cast<int>(cipher_text.size())) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  // The tag check happens here: a wrong key, other entropy or changed bytes fail.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
  if (!ok) {
    // Bytes decrypted before a failed tag check are wiped before the buffer is dropped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(ProtectErrc::invalid_data, "protected data does not open");
  }
  return plain;
}

}  // namespace velmora::platform
