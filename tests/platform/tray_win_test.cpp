// The event loop pumps its thread's window messages, and the tray icon lives
// in the notification area. Under wine without a display there is no
// notification area: there the icon is refused and offered again later
// (the program goes on without it); with one (Windows) the shell's notifications, sent to
// the icon's window as the shell sends them, reach the handlers on the loop,
// the icon shows the program's own picture (this test program carries the
// program's icon resource), and a task bar that starts again gets it again.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/tray.hpp"
#include "support/eventually.hpp"

namespace velmora::platform::tray {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kPing = WM_APP + 7;

// A message-only window whose messages end the loop with their wParam.
LRESULT CALLBACK exit_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kPing) {
    auto* loop = reinterpret_cast<EventLoop*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    loop->request_exit(static_cast<int>(wparam));
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST(WindowsEventLoop, MessagesToTheLoopsWindowsAreHandledWhileItWaits) {
  auto loop = EventLoop::create();
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = exit_proc;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = L"VelmoraLoopTestWindow";
  ASSERT_NE(::RegisterClassExW(&c), 0);
  std::thread sender;
  const int code = loop->run([&] {
    HWND window = ::CreateWindowExW(0, c.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, c.hInstance, nullptr);
    if (window == nullptr) return loop->request_exit(-1);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
    // Sent from elsewhere once the loop waits with nothing queued.
    sender = std::thread([window] { ::PostMessageW(window, kPing, 7, 0); });
  });
  if (sender.joinable()) sender.join();
  EXPECT_EQ(code, 7);
}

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

TEST(WindowsTray, TheIconIsInTheNotificationAreaOrWaitsForOne) {
  const bool has_area = ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
  auto loop = EventLoop::create();
  auto registry = std::make_unique<Registry>(loop);
  Seen seen;
  std::thread shell;
  HWND window = nullptr;
  std::optional<TrayFailure> refusal;
  bool in_area = false;
  const int code = loop->run([&] {
    auto icon = registry->build(options(seen, loop));
    if (!icon) {
      refusal = icon.error();
      return loop->request_exit(1);
    }
    in_area = (*icon)->in_notification_area();
    window = static_cast<HWND>((*icon)->native_window());
    if (window == nullptr) return loop->request_exit(2);
    // What the shell sends on a left click, then the menu's commands.
    shell = std::thread([window] {
      ::PostMessageW(window, kIconMessage, 1, WM_LBUTTONDOWN);
      ::PostMessageW(window, kIconMessage, 1, WM_LBUTTONUP);
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(3, 0), 0);  // disabled: nothing
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(1, 0), 0);
      ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(2, 0), 0);
    });
  });
  if (shell.joinable()) shell.join();
  // Without a notification area the icon waits for one; its menu works all the same.
  ASSERT_EQ(code, 0) << (refusal ? static_cast<int>(refusal->kind) : -1);
  EXPECT_EQ(in_area, has_area);
  EXPECT_EQ(registry->size(), 1u);
  EXPECT_EQ(seen.clicks, (std::vector<std::string>{"left down", "left up"}));
  EXPECT_EQ(seen.items, (std::vector<std::string>{"show", "quit"}));
  // The icon leaves the notification area with its owner.
  registry.reset();
  EXPECT_FALSE(::IsWindow(window));
}

// What the picture of an icon holds: its size, how many of its pixels are
// not transparent and how many colours those have.
struct Picture {
  int width = 0;
  int height = 0;
  int opaque = 0;
  std::size_t colours = 0;
};

Picture picture_of(HICON icon) {
  Picture p;
  ICONINFO info{};
  if (icon == nullptr || !::GetIconInfo(icon, &info)) return p;
  BITMAP bitmap{};
  if (info.hbmColor != nullptr && ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) != 0) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = bitmap.bmWidth;
    format.bmiHeader.biHeight = -bitmap.bmHeight;  // top row first
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(bitmap.bmWidth) * bitmap.bmHeight);
    HDC screen = ::GetDC(nullptr);
    const int rows = ::GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(bitmap.bmHeight), pixels.data(), &format,
                                 DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    if (rows == bitmap.bmHeight) {
      p.width = bitmap.bmWidth;
      p.height = bitmap.bmHeight;
      std::set<std::uint32_t> colours;
      for (const std::uint32_t px : pixels) {
        if ((px >> 24) == 0) continue;
        ++p.opaque;
        colours.insert(px & 0xFFFFFF);
      }
      p.colours = colours.size();
    }
  }
  if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
  return p;
}

// Whether the notification area holds the icon of `window`: it changes only
// an icon it holds.
bool in_notification_area(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = 1;
  return ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
}

TEST(WindowsTray, TheIconShowsTheProgramsPictureAndComesBackWithTheTaskBar) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) GTEST_SKIP() << "no notification area (wine without a display)";
  auto loop = EventLoop::create();
  Registry registry(loop);
  Seen seen;
  std::shared_ptr<TrayIcon> icon;
  int refusal = -1;
  Picture picture;
  bool added = false, lost = false, back = false;
  std::thread shell;
  const int code = loop->run([&] {
    auto o = options(seen, loop);
    o.program_icon = true;
    auto built = registry.build(std::move(o));
    if (!built) {
      refusal = static_cast<int>(built.error().kind);
      return loop->request_exit(1);
    }
    icon = *built;
    HWND window = static_cast<HWND>(icon->native_window());
    picture = picture_of(static_cast<HICON>(icon->native_icon()));
    // Explorer that starts again has lost every icon, then tells every
    // top-level window so; the shell's side is played from another thread.
    shell = std::thread([&, window] {
      added = in_notification_area(window);
      NOTIFYICONDATAW d{};
      d.cbSize = sizeof d;
      d.hWnd = window;
      d.uID = 1;
      ::Shell_NotifyIconW(NIM_DELETE, &d);
      lost = !in_notification_area(window);
      ::SendNotifyMessageW(HWND_BROADCAST, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      back = testing::eventually([&] { return in_notification_area(window); });
      loop->request_exit(0);
    });
  });
  if (shell.joinable()) shell.join();
  ASSERT_EQ(code, 0) << refusal;
  // The small icon's size, mostly covered by the logo's tile, in more than a
  // few colours: not an empty slot, not a blank square.
  EXPECT_EQ(picture.width, ::GetSystemMetrics(SM_CXSMICON));
  EXPECT_EQ(picture.height, ::GetSystemMetrics(SM_CYSMICON));
  EXPECT_GT(picture.opaque, picture.width * picture.height / 2);
  EXPECT_GE(picture.colours, 8u);
  EXPECT_TRUE(added);
  EXPECT_TRUE(lost);
  EXPECT_TRUE(back);
}

// A notification area that refuses the icon (its task bar not up yet, as at
// logon) does not end the program: the icon is offered again on the timer,
// or at once when the task bar says it is there, and shows once it is taken.
TEST(WindowsTray, ARefusedIconIsOfferedAgainUntilTheNotificationAreaTakesIt) {
  if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) GTEST_SKIP() << "no notification area (wine without a display)";
  struct Case {
    const char* what;
    std::chrono::milliseconds interval;
    int refusals;
    bool task_bar_says_so;
  };
  const Case cases[] = {
      {"on the timer", std::chrono::milliseconds(50), 3, false},
      {"when the task bar is there", std::chrono::hours(1), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loop = EventLoop::create();
    Registry registry(loop);
    Seen seen;
    std::atomic<int> refusals{c.refusals};
    std::atomic<int> offers{0};
    int refusal = -1;
    bool refused_first = false, shown = false;
    std::thread shell;
    const int code = loop->run([&] {
      auto o = options(seen, loop);
      o.retry_interval = c.interval;
      o.refuse_add = [&] {
        ++offers;
        return refusals.fetch_sub(1) > 0;
      };
      auto built = registry.build(std::move(o));
      if (!built) {
        refusal = static_cast<int>(built.error().kind);
        return loop->request_exit(1);
      }
      HWND window = static_cast<HWND>((*built)->native_window());
      refused_first = !(*built)->in_notification_area() && !in_notification_area(window);
      shell = std::thread([&, window, icon = *built] {
        if (c.task_bar_says_so) ::PostMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        shown = testing::eventually([&] { return in_notification_area(window); });
        loop->post([&, icon] {
          shown = shown && icon->in_notification_area();
          loop->request_exit(0);
        });
      });
    });
    if (shell.joinable()) shell.join();
    ASSERT_EQ(code, 0) << refusal;
    EXPECT_TRUE(refused_first);
    EXPECT_TRUE(shown);
    EXPECT_EQ(offers.load(), c.refusals + 1);
  }
}

}  // namespace
}  // namespace velmora::platform::tray
