// What the window manager is told about each top-level window of a display,
// from the moment the window exists: its title, size, place and class when it
// is first mapped, and every later change. A thread of its own reads the X
// server's events; nothing is polled. Link X11::X11.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

struct XWindowLook {
  std::string title;  // _NET_WM_NAME, else WM_NAME
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const XWindowLook&) const = default;
};

struct XWindowRecord {
  unsigned long id = 0;
  std::string instance, klass;  // WM_CLASS
  // What it looked like when it was first mapped, and every change after.
  std::optional<XWindowLook> first_mapped;
  std::chrono::steady_clock::time_point first_mapped_at;
  std::vector<XWindowLook> later;
  bool mapped = false;  // mapped now
  XWindowLook now() const { return later.empty() ? first_mapped.value_or(XWindowLook{}) : later.back(); }
};

class XWindowLog {
 public:
  explicit XWindowLog(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_) return;
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~XWindowLog() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  XWindowLog(const XWindowLog&) = delete;
  XWindowLog& operator=(const XWindowLog&) = delete;

  bool ok() const { return display_ != nullptr; }

  // As the close button of the window's frame does: asks the window manager
  // to close the client window.
  static bool ask_to_close(const std::string& display, unsigned long id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // a pager or task bar, i.e. the user
    const bool sent = XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    return sent;
  }

  // Client windows of class `klass` that have been mapped, in creation order.
  std::vector<XWindowRecord> mapped_of_class(const std::string& klass) const {
    std::lock_guard lk(mutex_);
    std::vector<XWindowRecord> out;
    for (unsigned long id : order_) {
      const auto& r = records_.at(id);
      if (r.klass == klass && r.first_mapped) out.push_back(r);
    }
    return out;
  }

 private:
  static int ignore_errors(Display*, XErrorEvent*) { return 0; }

  std::string title_of(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, w, net_wm_name_, 0, 4096, False, utf8_, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      title.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
      return title;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      title = name;
      XFree(name);
    }
    return title;
  }

  // Size of the window itself (the page's inner size, for our windows) and its
  // place on the screen.
  std::optional<XWindowLook> look_of(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return XWindowLook{title_of(w), x, y, a.width, a.height};
  }

  void changed(Window w) {
    std::lock_guard lk(mutex_);
    auto it = records_.find(w);
    if (it == records_.end() || !it->second.first_mapped || !it->second.mapped) return;
    auto look = look_of(w);
    if (look && !(*look == it->second.now())) it->second.later.push_back(*look);
  }

  void run() {
    XSetErrorHandler(ignore_errors);
    const int fd = ConnectionNumber(display_);
    while (!stop_) {
      if (!XPending(display_)) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(display_) &&
          !e.xcreatewindow.override_redirect) {
        const Window w = e.xcreatewindow.window;
        XSelectInput(display_, w, PropertyChangeMask | StructureNotifyMask);
        std::lock_guard lk(mutex_);
        if (!records_.contains(w)) order_.push_back(w);
        records_[w].id = w;
      } else if (e.type == MapNotify && !e.xmap.override_redirect) {
        const Window w = e.xmap.window;
        XClassHint hint{};
        std::string instance, klass;
        if (XGetClassHint(display_, w, &hint)) {
          if (hint.res_name) instance = hint.res_name, XFree(hint.res_name);
          if (hint.res_class) klass = hint.res_class, XFree(hint.res_class);
        }
        auto look = look_of(w);
        std::lock_guard lk(mutex_);
        auto it = records_.find(w);
        if (it == records_.end() || !look) continue;
        it->second.instance = instance;
        it->second.klass = klass;
        it->second.mapped = true;
        if (!it->second.first_mapped) {
          it->second.first_mapped = *look;
          it->second.first_mapped_at = std::chrono::steady_clock::now();
        } else if (!(*look == it->second.now())) {
          it->second.later.push_back(*look);
        }
      } else if (e.type == UnmapNotify) {
        std::lock_guard lk(mutex_);
        if (auto it = records_.find(e.xunmap.window); it != records_.end()) it->second.mapped = false;
      } else if (e.type == PropertyNotify) {
        if (e.xproperty.atom == net_wm_name_ || e.xproperty.atom == XA_WM_NAME) changed(e.xproperty.window);
      } else if (e.type == ConfigureNotify) {
        changed(e.xconfigure.window);
      }
    }
  }

  Display* display_ = nullptr;
  Atom net_wm_name_ = 0, utf8_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<unsigned long, XWindowRecord> records_;
  std::vector<unsigned long> order_;
};

}  // namespace velmora::testing
