/*
 * Tests tray icons built through a Registry that is tied to an EventLoop. Menu callbacks are
 * checked only after run() returns, and a click on a disabled or unknown item is refused. The menu
 * opens on right-button release when menu_on_left_click is false. Icon ids and item ids within one
 * menu must be unique. A run-event handler can refuse a codeless exit request but not one that
 * carries a code.
 */
#include "platform/tray.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::platform::tray {
namespace {

// The callback holds seen by reference, so seen must outlive the icon. Item "a" is enabled and "b"
// is disabled.
TrayIconOptions two_items(std::vector<std::string>& seen) {
  TrayIconOptions o;
  o.id = "icon";
  o.tooltip = "tip";
  o.menu = {{"a", "A", true, std::nullopt}, {"b", "B", false, std::nullopt}};
  o.menu_on_left_click = false;
  o.on_menu_event = [&seen](const std::string& id) { seen.push_back(id); };
  return o;
}

TEST(Tray, MenuItemsFireOnTheLoopOnlyWhenEnabled) {
  auto loop = EventLoop::create();
  Registry registry(loop);
  std::vector<std::string> seen;
  auto icon = registry.build(two_items(seen));
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE((*icon)->click_menu_item("a"));
  EXPECT_FALSE((*icon)->click_menu_item("b"));
  EXPECT_FALSE((*icon)->click_menu_item("zzz"));
  // Queued before run(), so run() returns 0 after the pending callback has run.
  loop->request_exit(0);
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(Tray, MenuOpensOnRightReleaseOnlyWhenLeftMenuIsOff) {
  auto loop = EventLoop::create();
  Registry registry(loop);
  std::vector<std::string> seen;
  auto icon = registry.build(two_items(seen));
  ASSERT_TRUE(icon.has_value());
  EXPECT_TRUE((*icon)->opens_menu(MouseButton::right, ButtonState::up));
  EXPECT_FALSE((*icon)->opens_menu(MouseButton::right, ButtonState::down));
  EXPECT_FALSE((*icon)->opens_menu(MouseButton::left, ButtonState::up));
}

TEST(Tray, DuplicateIdsAreRefused) {
  auto loop = EventLoop::create();
  Registry registry(loop);
  std::vector<std::string> seen;
  ASSERT_TRUE(registry.build(two_items(seen)).has_value());
  // The same icon id "icon" is refused a second time.
  EXPECT_FALSE(registry.build(two_items(seen)).has_value());
  auto o = two_items(seen);
  o.id = "other";
  o.menu.push_back({"a", "again", true, std::nullopt});
  // A new icon id still fails, because its menu repeats item id "a". Only the first icon stays
  // registered.
  EXPECT_FALSE(registry.build(o).has_value());
  EXPECT_EQ(registry.size(), 1u);
}

TEST(EventLoop, ExitWithoutCodeCanBeRefusedButACodeAlwaysPasses) {
  auto loop = EventLoop::create();
  std::vector<std::string> events;
  loop->set_run_event_handler([&](RunEvent& e) {
    if (e.kind == RunEvent::Kind::exit_requested) {
      events.push_back(e.code ? "request " + std::to_string(*e.code) : "request none");
      // prevent() refuses the codeless request. The request for code 3 still ends the loop, and
      // the handler hears "request 3" then "exit 3".
      e.prevent();
    } else {
      events.push_back("exit " + std::to_string(e.code.value_or(-1)));
    }
  });
  loop->request_exit_without_code();
  loop->request_exit(3);
  EXPECT_EQ(loop->run(), 3);
  EXPECT_EQ(events, (std::vector<std::string>{"request none", "request 3", "exit 3"}));
  EXPECT_TRUE(loop->ended());
}

}  // namespace
}  // namespace velmora::platform::tray
