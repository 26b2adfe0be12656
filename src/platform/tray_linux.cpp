#include "platform/tray.hpp"

namespace velmora::platform::tray {

// Nothing is drawn on Linux: the model is the icon.
TrayIcon::~TrayIcon() = default;

std::expected<void, TrayFailure> TrayIcon::show() { return {}; }

bool TrayIcon::offer() { return true; }

}  // namespace velmora::platform::tray
