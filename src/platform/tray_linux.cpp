#include "platform/tray.hpp"

namespace velmora::platform::tray {

// Nothing is drawn on Linux: the model is the icon.
TrayIcon::~TrayIcon() = default;

std::expected<void, TrayFailure> TrayIcon::show() { return {}; }

}  // namespace velmora::platform::tray
