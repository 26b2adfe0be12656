// The notification-area icon and its menu: it holds the icon, tooltip and
// menu and calls the program's handlers on the event loop. On Windows the
// icon is in the notification area, with the program's own icon: a release
// of the left button is a click, a release of the right one opens the menu,
// and an Explorer that starts again gets the icon again. On Linux nothing is
// drawn; the program (and tests) trigger items through `click_menu_item` and
// `click_icon`.
#pragma once

#include <chrono>
#include <expected>
#include <system_error>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.hpp"

namespace velmora::platform::tray {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct IconEvent {
  enum class Kind { click, double_click, enter, leave, move };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  // The program's own icon (Windows: its first icon resource), when it has
  // one; else the icon has no picture.
  bool program_icon = false;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;  // event loop
  std::function<void(const IconEvent&)> on_icon_event;            // event loop
  // Windows: an icon the notification area refuses (its task bar is not up
  // yet, as at logon) is offered again this often, and at once when Explorer
  // says its task bar is there; the program goes on without it meanwhile.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(5)};
  // Tests: answers true where the notification area is to refuse an
  // addition, as a shell without one does.
  std::function<bool()> refuse_add;
};

// Why an icon could not be put up: options that cannot work (`detail` says
// which), the hidden window it needs (the system's error), or a notification
// area that refused it.
struct TrayFailure {
  enum class Kind { invalid_options, window, refused };
  Kind kind = Kind::refused;
  std::error_code code;
  std::string detail;
};

class TrayIcon {
 public:
  TrayIcon(std::shared_ptr<EventLoop> loop, TrayIconOptions options)
      : loop_(std::move(loop)), options_(std::move(options)) {}
  // Takes the icon out of the notification area (Windows).
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  const TrayIconOptions& options() const { return options_; }
  // Whether a click with this button opens the menu.
  bool opens_menu(MouseButton button, ButtonState state) const;
  // What the desktop would do on a click of a menu item (only enabled items fire).
  bool click_menu_item(const std::string& item_id);
  // What the desktop would do on a mouse event over the icon.
  void click_icon(const IconEvent& event);

  // Windows: the hidden window that gets the icon's notifications and the
  // shell's broadcasts (what the shell sends it can be sent by a test too);
  // null elsewhere.
  void* native_window() const { return window_; }
  // Windows: the picture handed to the notification area; null without one.
  void* native_icon() const { return icon_; }
  // Windows: whether the notification area took the icon (the last time it
  // was offered); always true elsewhere.
  bool in_notification_area() const { return in_area_; }
  // Windows: offers the icon to the notification area (again); true once it is there.
  bool offer();

 private:
  friend class Registry;
  // Puts the icon into the notification area (Windows: Shell_NotifyIconW on a
  // hidden top-level window of the calling thread, which must be the event
  // loop's; a refused icon is offered again, see retry_interval); nothing to
  // do on Linux.
  std::expected<void, TrayFailure> show();

  std::shared_ptr<EventLoop> loop_;
  TrayIconOptions options_;
  void* window_ = nullptr;
  void* icon_ = nullptr;
  bool in_area_ = true;
};

// The icons registered with the application; they live until it ends.
class Registry {
 public:
  explicit Registry(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  std::expected<std::shared_ptr<TrayIcon>, TrayFailure> build(TrayIconOptions options);
  std::shared_ptr<TrayIcon> find(const std::string& id) const;
  std::size_t size() const;

 private:
  std::shared_ptr<EventLoop> loop_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TrayIcon>> icons_;
};

}  // namespace velmora::platform::tray
