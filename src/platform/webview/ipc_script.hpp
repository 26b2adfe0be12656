// The page side of page→native calls and native→page events
// (resources/webview-ipc.js, embedded at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::platform::webview {

extern const unsigned char kIpcScript[];
extern const std::size_t kIpcScriptSize;

// The binding the script takes for itself and removes from the page.
inline constexpr const char* kIpcBinding = "__velmoraIpcPost";

inline std::string_view ipc_script() { return {reinterpret_cast<const char*>(kIpcScript), kIpcScriptSize}; }

}  // namespace velmora::platform::webview
