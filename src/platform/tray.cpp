/*
 * Decides whether a click on a tray icon opens its menu, and passes menu and icon clicks to the
 * program's handlers by posting them onto the event loop. Registry builds icons under its mutex,
 * rejecting an empty or taken id and repeated menu item ids, shows each icon before keeping it,
 * and finds icons by id.
 */
#include "platform/tray.hpp"

#include <algorithm>

namespace velmora::platform::tray {

// Only a release opens the menu: the right button whenever there are items, the left one only with
// menu_on_left_click, the middle one never.
bool TrayIcon::opens_menu(MouseButton button, ButtonState state) const {
  if (options_.menu.empty()) return false;
  if (button == MouseButton::right) return state == ButtonState::up;
  return button == MouseButton::left && options_.menu_on_left_click && state == ButtonState::up;
}

bool TrayIcon::click_menu_item(const std::string& item_id) {
  auto it = std::find_if(options_.menu.begin(), options_.menu.end(), [&](const MenuItem& m) { return m.id == item_id; });
  // An unknown or disabled id fires nothing and returns false.
  if (it == options_.menu.end() || !it->enabled) return false;
  if (options_.on_menu_event) {
    // The handler and id are copied into the task, which runs later on the event loop rather than
    // inside this call.
    auto handler = options_.on_menu_event;
    loop_->post([handler, item_id] { handler(item_id); });
  }
  return true;
}

void TrayIcon::click_icon(const IconEvent& event) {
  if (options_.on_icon_event) {
    auto handler = options_.on_icon_event;
    loop_->post([handler, event] { handler(event); });
  }
}

std::expected<std::shared_ptr<TrayIcon>, TrayFailure> Registry::build(TrayIconOptions options) {
  const auto invalid = [](std::string detail) {
    return std::unexpected(TrayFailure{TrayFailure::Kind::invalid_options, {}, std::move(detail)});
  };
  if (options.id.empty()) return invalid("a tray icon needs an id");
  // The lock covers both the id check and the push, so two builds with one id cannot both succeed.
  std::lock_guard lk(mutex_);
  for (const auto& i : icons_) {
    if (i->options().id == options.id) return invalid("a tray icon \"" + options.id + "\" already exists");
  }
  for (std::size_t a = 0; a < options.menu.size(); ++a) {
    for (std::size_t b = a + 1; b < options.menu.size(); ++b) {
      if (options.menu[a].id == options.menu[b].id) {
        return invalid("the menu item \"" + options.menu[a].id + "\" appears twice");
      }
    }
  }
  auto icon = std::make_shared<TrayIcon>(loop_, std::move(options));
  // An icon whose show fails is dropped and never registered.
  if (auto shown = icon->show(); !shown) return std::unexpected(shown.error());
  icons_.push_back(icon);
  return icon;
}

std::shared_ptr<TrayIcon> Registry::find(const std::string& id) const {
  std::lock_guard lk(mutex_);
  for (const auto& i : icons_) {
    if (i->options().id == id) return i;
  }
  return nullptr;
}

std::size_t Registry::size() const {
  std::lock_guard lk(mutex_);
  return icons_.size();
}

}  // namespace velmora::platform::tray
