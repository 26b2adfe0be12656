// The tray icon in the notification area and the event loop that pumps its
// window's messages. The shell's notifications are sent to the icon's window
// as the shell would send them.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/tray.hpp"

namespace velmora::platform::tray {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;

// The shell's notification area as the icon's owner finds it: a top-level
// window of the class "Shell_TrayWnd" that takes what Shell_NotifyIconW sends
// (WM_COPYDATA). Under wine without a display there is none; on Windows the
// real one may be found first, which is as good.
class NotificationArea {
 public:
  NotificationArea() {
    thread_ = std::thread([this] {
      WNDCLASSEXW c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        if (m == WM_COPYDATA) return TRUE;
        return ::DefWindowProcW(w, m, wp, lp);
      };
      c.hInstance = ::GetModuleHandleW(nullptr);
      c.lpszClassName = L"Shell_TrayWnd";
      ::RegisterClassExW(&c);
      HWND w = ::CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
      {
        std::lock_guard lk(mutex_);
        window_ = w;
        thread_id_ = ::GetCurrentThreadId();
        ready_ = true;
      }
      cv_.notify_all();
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      if (w != nullptr) ::DestroyWindow(w);
    });
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~NotificationArea() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  HWND window_ = nullptr;
  bool ready_ = false;
};

struct Seen {
  std::vector<std::string> items;
  std::vector<std::string> clicks;
};

TrayIconOptions options(Seen& seen, const std::shared_ptr<EventLoop>& loop) {
  TrayIconOptions o;
  o.id = "velmora-tray";
  o.tooltip = "VelmoraTT 1.1.2 \u2022 Orvane";
  o.menu = {{"show", "Otw\u00f3rz Velmora TT", true, std::nullopt}, {"quit", "Zako\u0144cz", true, std::nullopt},
            {"off", "Wy\u0142\u0105czone", false, std::nullopt}};
  o.menu_on_left_click = false;
  o.on_menu_event = [&seen, loop](const std::string& id) {
    seen.items.push_back(id);
    if (id == "quit") loop->request_exit(0);
  };
  o.on_icon_event = [&seen](const IconEvent& e) {
    seen.clicks.push_back(std::string(e.button == MouseButton::left ? "left" : "right") +
                          (e.state == ButtonState::up ? " up" : " down"));
  };
  return o;
}

// From another thread, while the loop waits with nothing queued: the pump
// delivers the shell's notifications and the menu's commands to the icon.
TEST(WindowsTray, NotificationsAndMenuCommandsReachTheHandlersOnTheLoop) {
  NotificationArea shell_tray;
  auto loop = EventLoop::create();
  auto registry = std::make_unique<Registry>(loop);
  Seen seen;
  std::thread shell;
  HWND window = nullptr;
  const int code = loop->run([&] {
    auto icon = registry->build(options(seen, loop));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    window = static_cast<HWND>((*icon)->native_window());
    ASSERT_NE(window, nullptr);
    shell = std::thread([window] {
      ::PostMessageW(window, kIconMessage, 1, WM_LBUTTONDOWN);
      ::PostMessageW(window, kIconMessage, 1, WM_LBUTTONUP);
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(3, 0), 0);  // disabled: nothing
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0);
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0);
    });
  });
  if (shell.joinable()) shell.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.clicks, (std::vector<std::string>{"left down", "left up"}));
  EXPECT_EQ(seen.items, (std::vector<std::string>{"show", "quit"}));
  // The icon leaves the notification area with its owner.
  registry.reset();
  EXPECT_FALSE(::IsWindow(window));
}

}  // namespace
}  // namespace velmora::platform::tray
