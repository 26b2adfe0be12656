// A display of the test's own for headed browser tests: Xvfb (its number found
// with -displayfd, so parallel tests never collide) and a small window manager
// (openbox) on it, as a user's desktop would have. Both are killed with the
// test process. screenshot_png() saves the whole screen, window frames and
// all, for a person to look at. Link velmora_platform and ZLIB::ZLIB.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/run_process.hpp"
#include "support/xvfb.hpp"

namespace velmora::testing {

class HeadedDisplay {
 public:
  HeadedDisplay(int width = 1920, int height = 1200) : width_(width), height_(height) {}
  ~HeadedDisplay() {
    for (auto* child : {&wm_, &xvfb_}) {
      if (*child && !child->try_wait()) {
        child->kill();
        child->wait();
      }
    }
  }
  HeadedDisplay(const HeadedDisplay&) = delete;
  HeadedDisplay& operator=(const HeadedDisplay&) = delete;

  // Empty on success, else what is missing or failed.
  std::string start() {
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/xwd", "/usr/bin/xprop"}) {
      if (::access(program, X_OK) != 0) {
        return std::string(program) + " is missing (scripts/install-deps.sh installs xvfb, openbox, x11-apps, x11-utils)";
      }
    }
    auto server = start_xvfb("/usr/bin/Xvfb", std::to_string(width_) + "x" + std::to_string(height_) + "x24",
                             std::chrono::seconds(60));
    if (!server) return server.error();
    xvfb_ = std::move(server->process);
    display_ = ":" + std::to_string(server->display);

    platform::SpawnOptions wm;
    wm.argv = {"/usr/bin/openbox", "--sm-disable"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env.emplace_back(*e);
    }
    env.push_back("DISPLAY=" + display_);
    wm.env = env;
    wm.null_stdio = true;
    wm.kill_with_parent = true;
    auto started = platform::spawn_process(wm);
    if (!started) return "cannot start openbox: " + started.error().message();
    wm_ = std::move(*started);
    // The window manager is up once it has claimed the screen.
    const bool managed = eventually(
        [&] {
          auto r = run_process({"/usr/bin/xprop", "-display", display_, "-root", "_NET_SUPPORTING_WM_CHECK"});
          return r.exit_code == 0 && r.out.find("window id") != std::string::npos;
        },
        std::chrono::seconds(60));
    return managed ? std::string() : "openbox did not take the screen";
  }

  const std::string& display() const { return display_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The title of the window that has the input focus ("" when none).
  std::string active_window_title() const {
    auto r = run_process({"/usr/bin/xprop", "-display", display_, "-root", "_NET_ACTIVE_WINDOW"});
    const auto hash = r.out.find('#');
    if (hash == std::string::npos) return {};
    std::string id = r.out.substr(hash + 1);
    id.erase(0, id.find_first_not_of(' '));
    id = id.substr(0, id.find_first_of(", \n"));
    auto name = run_process({"/usr/bin/xprop", "-display", display_, "-id", id, "_NET_WM_NAME"});
    const auto quote = name.out.find('"');
    if (quote == std::string::npos) return {};
    return name.out.substr(quote + 1, name.out.rfind('"') - quote - 1);
  }

  // Titles of the top-level windows that are mapped (on screen, not minimised).
  std::vector<std::string> mapped_window_titles() const {
    std::vector<std::string> titles;
    auto list = run_process({"/usr/bin/xprop", "-display", display_, "-root", "_NET_CLIENT_LIST"});
    std::size_t at = 0;
    while ((at = list.out.find("0x", at)) != std::string::npos) {
      const auto end = list.out.find_first_of(", \n", at);
      const std::string id = list.out.substr(at, end - at);
      at = end;
      auto state = run_process({"/usr/bin/xprop", "-display", display_, "-id", id, "WM_STATE", "_NET_WM_NAME"});
      if (state.out.find("Normal") == std::string::npos) continue;
      const auto quote = state.out.find('"');
      titles.push_back(quote == std::string::npos
                           ? std::string("?")
                           : state.out.substr(quote + 1, state.out.rfind('"') - quote - 1));
    }
    return titles;
  }

  // How many different colours the screen shows in a rectangle (nothing when
  // the screen cannot be read): a blank window has one or two, a page with
  // text and a picture many.
  std::optional<std::size_t> colours_in(int x, int y, int w, int h) const {
    auto r = run_process({"/usr/bin/xwd", "-display", display_, "-root", "-silent"}, {}, std::chrono::seconds(30));
    const std::string& xwd = r.out;
    if (r.exit_code != 0 || xwd.size() < 100) return std::nullopt;
    const std::uint32_t header = be32(xwd, 0), width = be32(xwd, 16), height = be32(xwd, 20);
    const std::uint32_t bits = be32(xwd, 44), line = be32(xwd, 48), colors = be32(xwd, 76);
    const std::size_t pixels = header + std::size_t(colors) * 12;
    if (bits != 32 || xwd.size() < pixels + std::size_t(line) * height) return std::nullopt;
    std::set<std::uint32_t> seen;
    for (int row = std::max(y, 0); row < std::min<int>(y + h, static_cast<int>(height)); ++row) {
      for (int col = std::max(x, 0); col < std::min<int>(x + w, static_cast<int>(width)); ++col) {
        const auto* px = reinterpret_cast<const unsigned char*>(xwd.data() + pixels + std::size_t(row) * line + col * 4);
        seen.insert((std::uint32_t(px[0]) << 16) | (std::uint32_t(px[1]) << 8) | px[2]);
      }
    }
    return seen.size();
  }

  // The whole screen as a PNG file.
  std::string screenshot_png(const std::filesystem::path& file) const {
    // xwd reads the windows on the screen one by one: one that closes
    // meanwhile (a page's own window going away) fails that pass only.
    auto r = run_process({"/usr/bin/xwd", "-display", display_, "-root", "-silent"}, {}, std::chrono::seconds(30));
    for (int again = 0; again < 5 && r.exit_code != 0 && r.err.find("BadWindow") != std::string::npos; ++again) {
      r = run_process({"/usr/bin/xwd", "-display", display_, "-root", "-silent"}, {}, std::chrono::seconds(30));
    }
    if (r.exit_code != 0) return "xwd failed: " + r.err;
    auto png = xwd_to_png(r.out);
    if (png.empty()) return "unexpected xwd image";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << png;
    return {};
  }

 private:
  static std::uint32_t be32(const std::string& s, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  }
  static void put32(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
  }
  static void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  }
  // A 24-bit TrueColor ZPixmap dump (what xwd makes of Xvfb's screen) as RGB PNG.
  static std::string xwd_to_png(const std::string& xwd) {
    if (xwd.size() < 100) return {};
    const std::uint32_t header = be32(xwd, 0), width = be32(xwd, 16), height = be32(xwd, 20);
    const std::uint32_t byte_order = be32(xwd, 28), bits = be32(xwd, 44), line = be32(xwd, 48);
    const std::uint32_t colors = be32(xwd, 76);
    const std::size_t pixels = header + std::size_t(colors) * 12;
    if (bits != 32 || xwd.size() < pixels + std::size_t(line) * height) return {};
    std::string raw;
    raw.reserve((std::size_t(width) * 3 + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      raw += '\0';
      const auto* row = reinterpret_cast<const unsigned char*>(xwd.data() + pixels + std::size_t(y) * line);
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned char* px = row + x * 4;
        if (byte_order == 0) {  // least significant byte first: B G R x
          raw += static_cast<char>(px[2]);
          raw += static_cast<char>(px[1]);
          raw += static_cast<char>(px[0]);
        } else {  // x R G B
          raw += static_cast<char>(px[1]);
          raw += static_cast<char>(px[2]);
          raw += static_cast<char>(px[3]);
        }
      }
    }
    uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                    static_cast<uLong>(raw.size()), 6) != Z_OK) {
      return {};
    }
    packed.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", {});
    return png;
  }

  int width_, height_;
  std::string display_;
  platform::ChildProcess xvfb_;
  platform::ChildProcess wm_;
};

}  // namespace velmora::testing
