#include "platform/tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <mutex>

#include "platform/win_util.hpp"

namespace velmora::platform::tray {

namespace {

// What the shell sends the icon's window, with the mouse message in lParam.
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
// The timer that offers a refused icon again.
constexpr UINT_PTR kRetryTimer = 1;
constexpr const wchar_t* kWindowClass = L"VelmoraTrayWindow";

// What Explorer broadcasts to every top-level window once its task bar is
// (again) there: the icons it had are gone and must be added anew.
UINT taskbar_created() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

void show_menu(TrayIcon& icon, HWND window) {
  HMENU menu = ::CreatePopupMenu();
  if (menu == nullptr) return;
  const auto& items = icon.options().menu;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const UINT flags = MF_STRING | (items[i].enabled ? MF_ENABLED : MF_GRAYED);
    ::AppendMenuW(menu, flags, static_cast<UINT_PTR>(i + 1), win::widen(items[i].text).c_str());
  }
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its window is in front.
  ::SetForegroundWindow(window);
  // The chosen item comes back as WM_COMMAND.
  ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, window, nullptr);
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
}

void icon_message(TrayIcon& icon, HWND window, UINT mouse) {
  IconEvent e;
  switch (mouse) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      e.button = MouseButton::left;
      e.state = mouse == WM_LBUTTONUP ? ButtonState::up : ButtonState::down;
      break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      e.button = MouseButton::right;
      e.state = mouse == WM_RBUTTONUP ? ButtonState::up : ButtonState::down;
      break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      e.button = MouseButton::middle;
      e.state = mouse == WM_MBUTTONUP ? ButtonState::up : ButtonState::down;
      break;
    case WM_LBUTTONDBLCLK:
      e.kind = IconEvent::Kind::double_click;
      break;
    case WM_RBUTTONDBLCLK:
      e.kind = IconEvent::Kind::double_click;
      e.button = MouseButton::right;
      break;
    case WM_MOUSEMOVE:
      e.kind = IconEvent::Kind::move;
      break;
    default:
      return;
  }
  icon.click_icon(e);
  if (e.kind == IconEvent::Kind::click && icon.opens_menu(e.button, e.state)) show_menu(icon, window);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* icon = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (icon != nullptr) {
    if (const UINT created = taskbar_created(); created != 0 && message == created) {
      icon->offer();
      return 0;
    }
    if (message == WM_TIMER && wparam == kRetryTimer) {
      icon->offer();
      return 0;
    }
    if (message == kIconMessage && LOWORD(lparam) != 0) {
      icon_message(*icon, window, LOWORD(lparam));
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      const std::size_t item = LOWORD(wparam);
      const auto& items = icon->options().menu;
      if (item >= 1 && item <= items.size()) icon->click_menu_item(items[item - 1].id);
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

bool register_class() {
  static const bool registered = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = window_proc;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&c) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = kIconId;
  return d;
}

bool add_icon(const TrayIconOptions& options, HWND window, HICON picture) {
  NOTIFYICONDATAW d = icon_data(window);
  d.uFlags = NIF_MESSAGE | NIF_TIP | (picture != nullptr ? NIF_ICON : 0);
  d.uCallbackMessage = kIconMessage;
  d.hIcon = picture;
  const std::wstring tip = win::widen(options.tooltip);
  std::wcsncpy(d.szTip, tip.c_str(), std::size(d.szTip) - 1);
  return ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
}

// The program's first icon group (the icon Explorer shows for it), at the
// size of the notification area's icons; null when the program has none.
HICON program_icon() {
  HMODULE module = ::GetModuleHandleW(nullptr);
  const wchar_t* first = nullptr;
  ::EnumResourceNamesW(
      module, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        *reinterpret_cast<const wchar_t**>(found) = name;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&first));
  // Only numbered groups: a named one's text would need copying out of the callback.
  if (first == nullptr || !IS_INTRESOURCE(first)) return nullptr;
  return static_cast<HICON>(::LoadImageW(module, first, IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                         ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
}

}  // namespace

std::expected<void, TrayFailure> TrayIcon::show() {
  if (!register_class()) return std::unexpected(TrayFailure{TrayFailure::Kind::window, win::last_error(), {}});
  // Top-level and never shown: a message-only window would not hear the
  // shell's broadcast that it started again.
  HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return std::unexpected(TrayFailure{TrayFailure::Kind::window, win::last_error(), {}});
  // A program started with more rights than Explorer (by an installer) still hears it.
  ::ChangeWindowMessageFilterEx(window, taskbar_created(), MSGFLT_ALLOW, nullptr);
  icon_ = options_.program_icon ? program_icon() : nullptr;
  window_ = window;
  // From here on the window's messages reach this icon.
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  offer();
  return {};
}

bool TrayIcon::offer() {
  HWND window = static_cast<HWND>(window_);
  if (window == nullptr) return false;
  NOTIFYICONDATAW d = icon_data(window);
  // A shell that still holds the icon refuses to add it twice: it changes
  // only an icon it holds.
  const bool refused = options_.refuse_add && options_.refuse_add();
  in_area_ = !refused && (add_icon(options_, window, static_cast<HICON>(icon_)) ||
                          ::Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE);
  // A notification area that is not up yet (a logon still starting the task
  // bar) hears of the icon again on the timer, or on TaskbarCreated.
  if (in_area_) {
    ::KillTimer(window, kRetryTimer);
  } else {
    const auto every = std::clamp<long long>(options_.retry_interval.count(), USER_TIMER_MINIMUM, 60 * 60 * 1000);
    ::SetTimer(window, kRetryTimer, static_cast<UINT>(every), nullptr);
  }
  return in_area_;
}

TrayIcon::~TrayIcon() {
  if (window_ == nullptr) return;
  HWND window = static_cast<HWND>(window_);
  NOTIFYICONDATAW d = icon_data(window);
  ::Shell_NotifyIconW(NIM_DELETE, &d);
  ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  ::DestroyWindow(window);
  if (icon_ != nullptr) ::DestroyIcon(static_cast<HICON>(icon_));
}

}  // namespace velmora::platform::tray
