// The page scripts the desktop injects into its app windows, and the one
// script text per window that joins them.
//
// The three scripts are carried as they are in resources/injected/ (the
// features script is polish-tts.js followed by page-features.js). A window
// gets them through app_window_script, registered as a document-creation
// script of the top frame: it runs before the page's own scripts on every
// load, and does nothing on pages of any other origin.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

inline constexpr std::string_view kObsSettingsLabel = "velmora-obs";

// window.velmoraDesktop: native commands, the LIVE event stream, speech, smoke checks.
std::string_view bridge_script();
// Stored settings, the "System" group, Piper voices and speech; main window only.
std::string_view page_features_script();
// The update dialog; main window only, not in smoke mode.
std::string_view update_dialog_script();

struct AppWindowScriptInput {
  std::string_view label;          // "velmora", "velmora-obs" or another window
  std::string_view origin;         // the local server's origin
  std::string_view session_token;  // 64 hexadecimal digits
  bool smoke = false;
  // VELMORA_LAB_SMOKE_CREATOR as read (raw bytes), nothing when unset; only
  // the main window in smoke mode uses it.
  std::optional<std::string> smoke_creator;
};

// The script for one window:
//   if (window.top === window && location.origin === ORIGIN) {
//   BRIDGE
//   installBridge(TOKEN,ROLE,CREATOR);
//   FEATURES
//   UPDATE_DIALOG
//   }
// with no line feed after the brace. Every value is pasted as a JSON string
// (ASCII only) or null, never as raw text. ROLE is "main" or "obs" in smoke
// mode and null otherwise; CREATOR is the normalised nick for the main window
// in smoke mode, null when unset or not a valid nick. FEATURES is present in
// the main window only, UPDATE_DIALOG there outside smoke mode; an absent
// script leaves its line empty. Fails when the origin or the token is not
// valid UTF-8.
std::expected<std::string, std::string> app_window_script(const AppWindowScriptInput& input);

// VELMORA_LAB_SMOKE_CREATOR, or nothing when it is unset.
std::optional<std::string> smoke_creator_variable();

// `text` as a JSON string that holds only ASCII; nothing for invalid UTF-8.
std::optional<std::string> script_string_literal(std::string_view text);

}  // namespace velmora::desktop
