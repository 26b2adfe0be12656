/*
 * Puts up the tray icon and routes its events into the App, and turns a failed build into the line
 * the user reads. The "show" menu item and a left-button release on the icon both go to
 * show_main_window, which prefers the start-up window while it exists; "quit" asks the App to exit
 * with code 0. The callbacks capture the App by reference, so the App must outlive the tray icon.
 */
#include "desktop/tray_menu.hpp"

#include "desktop/startup_window.hpp"
#include "platform/files.hpp"

namespace velmora::desktop {

std::string main_window_title() { return std::string("VelmoraTT ") + kVersion + " \u2022 Orvane"; }

std::expected<void, std::string> build_tray(App& app) {
  platform::tray::TrayIconOptions o;
  o.id = kTrayId;
  o.tooltip = main_window_title();
  o.menu = {{"show", "Otw\u00f3rz Velmora TT", true, std::nullopt}, {"quit", "Zako\u0144cz", true, std::nullopt}};
  o.menu_on_left_click = false;
  // Item ids here must match the ids handled in on_tray_menu_event; any other id is ignored there.
  o.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  o.on_icon_event = [&app](const platform::tray::IconEvent& e) { on_tray_icon_event(app, e); };
  // The application's default window icon: the program's own, where it has one.
  o.program_icon = true;
  auto icon = app.trays().build(std::move(o));
  if (!icon) return std::unexpected(tray_failure_line(icon.error()));
  return {};
}

std::string tray_failure_line(const platform::tray::TrayFailure& failure) {
  using Kind = platform::tray::TrayFailure::Kind;
  // Kind::invalid_options, and any kind not listed, leaves the switch and gets the generic line
  // carrying failure.detail.
  switch (failure.kind) {
    case Kind::refused:
      return "obszar powiadomień nie przyjął ikony VelmoraTT.";
    case Kind::window:
      return "nie można utworzyć ikony w obszarze powiadomień: " + error_text(failure.code) + ".";
    case Kind::invalid_options:
      break;
  }
  return "nie można utworzyć ikony w obszarze powiadomień (" + failure.detail + ").";
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app.request_exit(0);
  }
}

void on_tray_icon_event(App& app, const platform::tray::IconEvent& event) {
  using platform::tray::IconEvent;
  // Only the release of a left click counts, so a press, a right click or any other event kind
  // does nothing.
  if (event.kind == IconEvent::Kind::click && event.button == platform::tray::MouseButton::left &&
      event.state == platform::tray::ButtonState::up) {
    show_main_window(app);
  }
}

void show_main_window(App& app) {
  // While the start-up window exists the main window has not been handed over yet, so only the
  // start-up window is focused and the main one stays hidden.
  if (auto startup = app.window(kStartupLabel)) {
    (void)startup->focus();
    return;
  }
  if (auto main = app.window(kMainLabel)) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->focus();
  }
}

}  // namespace velmora::desktop
