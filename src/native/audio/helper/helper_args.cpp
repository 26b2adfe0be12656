/*
 * Turns the helper's switches into HelperArgs and rejects anything malformed with a one-line
 * reason, which run_helper prints before exiting with 2. All switches are first collected as name
 * and value pairs into a map, so their order does not matter, and an unknown or repeated name is
 * caught before any value is interpreted. The values are then checked one by one, in a fixed
 * order, and the first failure is the one reported.
 */
#include "native/audio/helper/helper_args.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string_view>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace velmora::audio {

namespace {

// Decimal digits that fit `T`.
template <class T>
bool parse_decimal_into(const std::string& text, T& out) {
  // The bound is compared as a 64-bit unsigned value. For std::uint32_t, 4294967295 passes and
  // 4294967296 fails.
  const auto value = parse_decimal(text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(*value);
  return true;
}

}  // namespace

std::expected<HelperArgs, std::string> parse_helper_args(std::span<const std::string> args) {
  static const std::string_view known[] = {kSwitchMode,       kSwitchStatePath,  kSwitchOwnerPid,
                                           kSwitchOwnerToken, kSwitchWebviewPid, kSwitchOwnerStartTicks};
  std::map<std::string, std::string, std::less<>> values;
  // Arguments are taken in pairs. Example: {-Mode, Serve, -StatePath} fails because -StatePath has
  // no value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool is_known = false;
    for (auto k : known) is_known = is_known || name == k;
    if (!is_known) return std::unexpected("unknown argument " + name);
    if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
    // emplace keeps the first value and reports false for a second one, which turns a repeated
    // switch into an error.
    if (!values.emplace(name, args[i + 1]).second) return std::unexpected(name + " given twice");
  }
  auto take = [&](std::string_view name) -> const std::string* {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  };

  HelperArgs out;
  const std::string* mode = take(kSwitchMode);
  if (mode == nullptr) return std::unexpected("missing -Mode");
  if (*mode == kModeServe) {
    out.mode = HelperMode::serve;
  } else if (*mode == kModeWatch) {
    out.mode = HelperMode::watch;
  } else {
    return std::unexpected("unknown mode " + *mode);
  }
  const std::string* state = take(kSwitchStatePath);
  if (state == nullptr || state->empty()) return std::unexpected("missing -StatePath");
  out.state_path = path_from_utf8(*state);
  const std::string* owner = take(kSwitchOwnerPid);
  std::uint32_t owner_pid = 0;
  // The owner pid is parsed as 32-bit and must be nonzero, which keeps it within 1 to 2^32-1
  // before it widens into the int64 field.
  if (owner == nullptr || !parse_decimal_into(*owner, owner_pid) || owner_pid == 0) {
    return std::unexpected("missing or bad -OwnerPid");
  }
  out.owner_pid = owner_pid;
  const std::string* token = take(kSwitchOwnerToken);
  if (token == nullptr || token->empty()) return std::unexpected("missing -OwnerToken");
  out.owner_token = *token;
  const std::string* webview = take(kSwitchWebviewPid);
  // -WebviewPid is required, but 0 is accepted.
  if (webview == nullptr || !parse_decimal_into(*webview, out.webview_pid)) {
    return std::unexpected("missing or bad -WebviewPid");
  }
  if (const std::string* ticks = take(kSwitchOwnerStartTicks)) {
    // An empty value is accepted. Any non-digit, such as a sign or a space, is refused.
    if (!ticks->empty() && ticks->find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected("bad -OwnerStartTicks");
    }
    out.owner_start_ticks = *ticks;
  }
  // Serve may omit the start ticks, but Watch needs the switch present, even if its value is
  // empty.
  if (out.mode == HelperMode::watch && !out.owner_start_ticks) return std::unexpected("Watch needs -OwnerStartTicks");
  return out;
}

}  // namespace velmora::audio
