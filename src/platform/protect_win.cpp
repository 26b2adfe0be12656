/*
 * Seals and opens bytes with the Windows data protection API under the current user's logon, with
 * optional entropy that has to match on both sides. blob_of lends the caller's bytes to the system
 * without copying them, and take_blob moves the system's output into a std::string, then wipes and
 * frees it. There is no key folder, so the folder and temp-file functions only return empty
 * answers.
 */
#include "platform/protect.hpp"

#include <windows.h>
#include <dpapi.h>

#include <memory>

namespace velmora::platform {

namespace {

// The blob borrows the view's bytes, so it is valid only while they are. The const_cast is there
// only because the struct's field is non-const.
DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

// Takes the system's output blob: its bytes are copied out, wiped and freed.
std::string take_blob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  out.pbData = nullptr;
  return bytes;
}

// cbData is a DWORD, so sizes above 2^31-1 are refused here, before the cast in blob_of could
// shorten them.
bool fits(std::string_view bytes) { return bytes.size() <= 0x7fffffffu; }

}  // namespace

// DPAPI keeps the user's key itself, bound to the logon: there is no folder.
std::optional<std::filesystem::path> default_protect_key_dir() { return std::nullopt; }

// No key files ever exist, so the count of removed files is always 0.
std::size_t remove_key_temp_files(const std::optional<std::filesystem::path>&) { return 0; }

std::expected<std::string, ProtectError> protect_data(std::string_view plain, std::string_view entropy,
                                                      const std::optional<std::filesystem::path>&, std::string*) {
  if (!fits(plain) || !fits(entropy)) return std::unexpected(ProtectError{ProtectErrc::crypto_failed, "too large"});
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  // Empty entropy is passed as null, not as a zero-length blob. unprotect_data does the same, so
  // data sealed with "" opens with "". UI_FORBIDDEN makes the call fail rather than show a prompt.
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return std::unexpected(
        ProtectError{ProtectErrc::crypto_failed, "CryptProtectData failed (" + std::to_string(::GetLastError()) + ")"});
  }
  return take_blob(out);
}

std::expected<std::string, ProtectError> unprotect_data(std::string_view sealed, std::string_view entropy,
                                                        const std::optional<std::filesystem::path>&) {
  if (!fits(sealed) || !fits(entropy)) return std::unexpected(ProtectError{ProtectErrc::invalid_data, "too large"});
  DATA_BLOB in = blob_of(sealed);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    // Damaged bytes, another user's data or other entropy: all the same here.
    return std::unexpected(ProtectError{ProtectErrc::invalid_data,
                                        "CryptUnprotectData failed (" + std::to_string(::GetLastError()) + ")"});
  }
  return take_blob(out);
}

}  // namespace velmora::platform
