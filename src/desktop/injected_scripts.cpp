/*
 * Exposes the three generated script byte arrays as text views and joins them into one script per
 * app window. app_window_script turns the origin and token into string literals, picks the role
 * and creator for smoke mode, chooses the feature and update scripts by label, and wraps the
 * result in a top-frame and origin guard.
 */
#include "desktop/injected_scripts.hpp"

#include <cstddef>
#include <cstdlib>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/tray_menu.hpp"
#include "platform/process.hpp"

namespace velmora::desktop {

// Generated at build time from resources/injected/.
extern const unsigned char kBridgeScript[];
extern const std::size_t kBridgeScriptSize;
extern const unsigned char kPageFeaturesScript[];
extern const std::size_t kPageFeaturesScriptSize;
extern const unsigned char kUpdateDialogScript[];
extern const std::size_t kUpdateDialogScriptSize;

namespace {

// A view over the bytes, not a copy; it stays valid because the extern arrays have static storage.
std::string_view text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::string_view bridge_script() { return text_of(kBridgeScript, kBridgeScriptSize); }
std::string_view page_features_script() { return text_of(kPageFeaturesScript, kPageFeaturesScriptSize); }
std::string_view update_dialog_script() { return text_of(kUpdateDialogScript, kUpdateDialogScriptSize); }

std::optional<std::string> script_string_literal(std::string_view text) {
  // Invalid UTF-8 gives nothing: app_window_script turns that into an error for the origin or
  // token, and skips the nick for the smoke creator.
  if (!is_valid_utf8(text)) return std::nullopt;
  // ASCII only: nothing in the value can end the literal or the script early.
  return Json(std::string(text)).dump(-1, ' ', true);
}

std::expected<std::string, std::string> app_window_script(const AppWindowScriptInput& input) {
  const auto origin = script_string_literal(input.origin);
  if (!origin) return std::unexpected(std::string("the origin is not valid UTF-8"));
  const auto token = script_string_literal(input.session_token);
  if (!token) return std::unexpected(std::string("the session token is not valid UTF-8"));

  // Exact label comparisons. Any other label gets no role and neither main-window script.
  const bool main = input.label == kMainLabel;
  const bool obs = input.label == kObsSettingsLabel;
  std::string role = "null";
  std::string creator = "null";
  // Outside smoke mode both stay the literal null. For example, smoke mode with label
  // "velmora-obs" gives role "obs" and creator null.
  if (input.smoke && main) {
    role = *script_string_literal("main");
    if (input.smoke_creator && is_valid_utf8(*input.smoke_creator)) {
      if (auto nick = normalize_tiktok_nick(*input.smoke_creator)) creator = *script_string_literal(*nick);
    }
  } else if (input.smoke && obs) {
    role = *script_string_literal("obs");
  }
  const std::string_view features = main ? page_features_script() : std::string_view();
  const std::string_view updates = main && !input.smoke ? update_dialog_script() : std::string_view();

  std::string out;
  // The 256 extra bytes hold the guard text and the pasted literals, so the output does not regrow
  // when they fit.
  out.reserve(bridge_script().size() + features.size() + updates.size() + 256);
  out += "if (window.top === window && location.origin === ";
  out += *origin;
  out += ") {\n";
  out += bridge_script();
  out += "\ninstallBridge(";
  out += *token;
  out += ",";
  out += role;
  out += ",";
  out += creator;
  out += ");\n";
  out += features;
  out += "\n";
  out += updates;
  out += "\n}";
  return out;
}

// Read from the environment on every call, not cached.
std::optional<std::string> smoke_creator_variable() { return platform::environment_value("VELMORA_LAB_SMOKE_CREATOR"); }

}  // namespace velmora::desktop
