// The window layer against the stand-in browser on Windows, whose windows
// are real ones there: what the layer asks of the browser's own window.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/eventually.hpp"
#include "webview_stage.hpp"

namespace velmora::platform::webview {
namespace {

// The stand-in's own top-level window in process `pid` (it makes one a page).
HWND standin_window(ProcessId pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{static_cast<DWORD>(pid)};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || std::wstring_view(name) != L"VelmoraStandinPage") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A window asked for without decorations loses its browser window's title
// bar and borders, one that is not resizable its sizing border and maximise
// box; the outer size stays. The stand-in's windows are real ones, framed
// and resizable as a browser's are.
TEST(StandinWebview, WindowsWithoutFrameOrResizingLoseThemOnTheBrowsersWindow) {
  struct Case {
    bool decorations;
    bool resizable;
    bool caption;  // WS_CAPTION kept
    bool sizing;   // WS_THICKFRAME and WS_MAXIMIZEBOX kept
  };
  for (const Case c : {Case{false, false, false, false}, Case{true, false, true, false}, Case{false, true, false, false},
                       Case{true, true, true, true}}) {
    SCOPED_TRACE(std::string("decorations ") + (c.decorations ? "on" : "off") + ", resizable " +
                 (c.resizable ? "on" : "off"));
    Probe p;
    Stage stage(Json{{"windows", true}}, [](Options& o) { o.headless = false; });
    auto o = p.options(stage, "startup", "http://127.0.0.1:9/startup");
    o.visible = true;
    o.width = 340;
    o.height = 260;
    o.decorations = c.decorations;
    o.resizable = c.resizable;
    auto w = stage.host().create_window(std::move(o));
    ASSERT_TRUE(w.has_value()) << w.error();
    const auto pid = w->browser_pid();
    ASSERT_TRUE(pid.has_value()) << pid.error();
    HWND native = nullptr;
    ASSERT_TRUE(eventually([&] { return (native = standin_window(*pid)) != nullptr; }));
    auto bits = [&](LONG_PTR which) { return ::GetWindowLongPtrW(native, GWL_STYLE) & which; };
    const LONG_PTR caption = c.caption ? WS_CAPTION : 0;
    const LONG_PTR sizing = c.sizing ? WS_THICKFRAME | WS_MAXIMIZEBOX : 0;
    // The change does not wait for the browser: wait for it.
    EXPECT_TRUE(eventually([&] {
      return bits(WS_CAPTION) == caption && bits(WS_THICKFRAME | WS_MAXIMIZEBOX) == sizing;
    }));
    EXPECT_EQ(bits(WS_CAPTION), caption);  // title bar and border both
    EXPECT_EQ(bits(WS_THICKFRAME | WS_MAXIMIZEBOX), sizing);
    RECT r{};
    ASSERT_TRUE(::GetWindowRect(native, &r));
    EXPECT_EQ(r.right - r.left, 340);
    EXPECT_EQ(r.bottom - r.top, 260);
  }
}
}  // namespace
}  // namespace velmora::platform::webview
