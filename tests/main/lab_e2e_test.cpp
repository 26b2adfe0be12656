// The lab's preset modes run as a user would: the built executable, headless,
// with a profile folder of its own; LIVE pages on loopback https peers that
// the browser trusts through a certificate database in the test's HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "main/lab/fixture_server.hpp"
#include "native/live/push_frame.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/live_peers.hpp"
#include "support/processes.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/ws_test_server.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace velmora::cli {
namespace {

using testing::run_process;
using Env = std::map<std::string, std::string>;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<pid_t> wait_until_none_naming(const std::string& needle) {
  (void)testing::eventually([&] { return testing::live_processes_naming(needle).empty(); }, std::chrono::seconds(60));
  return testing::live_processes_naming(needle);
}

// A headless run with its own profile folder and nothing of a display.
Env lab_env(const testing::TempDir& dir) {
  return {{"VELMORA_LAB_PROFILE_DIR", (dir / "profile").string()},
          {"DISPLAY", "\x01unset"},
          {"WAYLAND_DISPLAY", "\x01unset"}};
}

std::string chat_frame(std::string_view text) {
  live::Batch batch;
  batch.messages.push_back(live::RawMessage{"WebcastChatMessage", lab::encode_fixture_chat(text), 9, false});
  return live::encode_push_frame("msg", live::encode_batch(batch), 9);
}

// Loopback stand-ins for TikTok: the LIVE page over https and its push socket
// over wss, both as "localhost", with a HOME whose certificate database
// trusts the test CA (how Chromium on Linux takes a local root).
struct CapturePeers {
  explicit CapturePeers(testing::WsScript script) : push(std::move(script), {.tls = true}), web({.tls = true}) {
    const std::string socket = "wss://localhost:" + std::to_string(push.port()) + "/webcast/im/push/v2/?room_id=7";
    web.route("/@creator.one/live", [socket](const testing::TestRequest&) {
      return testing::TestReply::text(
          200, "<!doctype html><title>LIVE</title><script>new WebSocket(" + dump_json(Json(socket)) + ");</script>",
          "text/html; charset=utf-8");
    });
    const auto db = dir / "home" / ".pki" / "nssdb";
    std::filesystem::create_directories(db);
    const auto ca = dir / "ca.pem";
    std::ofstream(ca) << testing::TestPki::shared().ca().ca_pem();
    auto made = run_process({"/usr/bin/certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"});
    EXPECT_EQ(made.exit_code, 0) << "certutil (libnss3-tools) is needed: " << made.err;
    auto added = run_process({"/usr/bin/certutil", "-A", "-d", "sql:" + db.string(), "-n", "velmora-test-ca", "-t",
                              "C,,", "-i", ca.string()});
    EXPECT_EQ(added.exit_code, 0) << added.err;
  }
  Env env() const {
    Env e = lab_env(dir);
    e["HOME"] = (dir / "home").string();
    e["VELMORA_TIKTOK_WEB_BASE"] = web.base_url("localhost");
    e["VELMORA_TIKTOK_MAIN_DOMAIN"] = "localhost";
    return e;
  }
  testing::TempDir dir;
  testing::WsTestServer push;
  testing::HttpTestServer web;
};

constexpr const char* kListening = "status Nasłuch CDP WebView2 aktywny.";
constexpr const char* kSocketSeen = "status Wykryto WebSocket LIVE.";
constexpr const char* kPageLoaded = "status WebView2 nawigacja: HTTP 200, wynik true.";

// The capture window's lines come between the start line and the decoded
// line: the listener first, the socket and the page in either order.
void expect_probe_lines(const std::vector<std::string>& lines, const std::string& mode, const std::string& done) {
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "status Uruchomiono próbę " + mode + ".");
  EXPECT_EQ(lines[1], kListening);
  std::vector<std::string> middle = {lines[2], lines[3]};
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{kPageLoaded, kSocketSeen}));
  EXPECT_EQ(lines[4], "decoded Odebrano zdarzenie chat.");
  EXPECT_EQ(lines[5], done);
}

TEST(LabExecutable, SmokeTestPrintsTheFixtureProbeAndPasses) {
  testing::TempDir dir;
  // Every TikTok address points nowhere: the fixture needs no network.
  Env env = lab_env(dir);
  env["VELMORA_TIKTOK_WEB_BASE"] = "https://unreachable.invalid";
  const auto r = run_process({VELMORA_EXE, "--smoke-test"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  expect_probe_lines(lines_of(r.out), "fixture",
                     "done Test lokalny zaliczony: zdarzenie z WebView2 przeszło przez natywny dekoder protobuf.");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "profile" / "fixture"));
  EXPECT_EQ(wait_until_none_naming((dir / "profile").string()), std::vector<pid_t>{});
}

TEST(LabExecutable, LiveProbeConfirmsAnEventFromTheLoopbackPage) {
  CapturePeers peers([](testing::WsTestPeer& peer) -> asio::awaitable<void> {
    co_await peer.send_binary(chat_frame("cześć z LIVE"));
    while (co_await peer.read()) {
    }
  });
  const auto r = run_process({VELMORA_EXE, "--live", "@creator.one"}, peers.env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_probe_lines(lines_of(r.out), "browser", "done Potwierdzono zdarzenie z transmisji LIVE.");
  EXPECT_EQ(peers.web.requests().front().path(), "/@creator.one/live");
  EXPECT_EQ(wait_until_none_naming((peers.dir / "profile").string()), std::vector<pid_t>{});
}

TEST(LabExecutable, RefusedPresetStartsEndWithCodeOne) {
  testing::TempDir dir;
  for (const char* mode : {"--live", "--standard"}) {
    const auto r = run_process({VELMORA_EXE, mode, "ab-c"}, lab_env(dir));
    EXPECT_EQ(r.exit_code, 1) << mode;
    EXPECT_EQ(r.err, "Wpisz poprawny nick TikTok.\n") << mode;
    EXPECT_EQ(r.out, "") << mode;
  }
}

// The standard probe over the native connection, against loopback stand-ins
// for TikTok's hosts, the signing service and the push socket.
TEST(LabExecutable, StandardProbeConfirmsAnEventOfTheNativeConnection) {
  testing::LivePeers peers;
  peers.push.set_script([](testing::PushPeer& p) -> asio::awaitable<void> {
    co_await p.read_frame();  // the enter-room frame
    p.queue_batch(testing::chat_batch(1, 1), {.gzip = true});
    if (!co_await p.flush()) co_return;
    co_await p.read_until_closed();
  });
  testing::TempDir dir;
  Env env = peers.environment();
  for (auto& [k, v] : lab_env(dir)) env[k] = v;
  const auto r = run_process({VELMORA_EXE, "--standard", "@creator"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "status Uruchomiono próbę standard.\n"
            "decoded Odebrano zdarzenie chat.\n"
            "done Potwierdzono zdarzenie z transmisji LIVE.\n");
}

TEST(LabExecutable, StandardProbeOfAnOfflineCreatorFails) {
  testing::LivePeers peers;
  peers.web.live_page("creator", testing::TikTokWebPeer::page_state(1, 4));
  testing::TempDir dir;
  Env env = peers.environment();
  for (auto& [k, v] : lab_env(dir)) env[k] = v;
  const auto r = run_process({VELMORA_EXE, "--standard", "creator"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "status Uruchomiono próbę standard.\nfailed LIVE: offline (4404).\n");
}

// The executable started with the environment changed by `overrides` ("\x01unset"
// removes a name); its standard output comes through the returned pipe end.
struct Started {
  platform::ChildProcess child;
  int out = -1;
};
Started start_lab(const std::vector<std::string>& argv, const Env& overrides) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  platform::SpawnOptions spawn;
  spawn.argv = argv;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) {
    if (v != "\x01unset") env.push_back(k + "=" + v);
  }
  spawn.env = env;
  spawn.descriptors = {{1, out[1]}};
  auto child = platform::spawn_process(spawn);
  ::close(out[1]);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return Started{{}, out[0]};
  }
  return Started{std::move(*child), out[0]};
}

// The lab killed while its probe's browser runs takes the browser with it.
TEST(LabExecutable, KilledLabLeavesNoBrowser) {
  CapturePeers peers([](testing::WsTestPeer& peer) -> asio::awaitable<void> {
    while (co_await peer.read()) {  // silent: the probe waits
    }
  });
  // Killed, the lab ends nothing in order: what its browser keeps in the
  // temporary folder stays in the test's own.
  Env env = peers.env();
  env["TMPDIR"] = (peers.dir / "tmp").string();
  std::filesystem::create_directory(peers.dir / "tmp");
  auto lab = start_lab({VELMORA_EXE, "--live", "@creator.one"}, env);
  ASSERT_TRUE(lab.child);
  // Read until the page's socket was seen: the browser is up and capturing.
  std::string seen;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find(kSocketSeen) == std::string::npos && std::chrono::steady_clock::now() < limit) {
    pollfd p{lab.out, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(lab.out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(lab.out);
  ASSERT_NE(seen.find(kSocketSeen), std::string::npos) << seen;
  ASSERT_FALSE(testing::live_processes_naming((peers.dir / "profile").string()).empty());
  lab.child.kill();
  (void)lab.child.wait();
  EXPECT_EQ(wait_until_none_naming((peers.dir / "profile").string()), std::vector<pid_t>{});
}

// "--lab" opens the dashboard (its browser runs in the shell's data folder)
// and stays until its window goes; killed, it leaves no browser.
TEST(LabExecutable, DashboardRunsUntilKilledAndLeavesNoBrowser) {
  testing::TempDir dir;
  Env env = lab_env(dir);
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["VELMORA_HEADLESS"] = "1";  // the dashboard needs a screen unless told to run without
  env["TMPDIR"] = (dir / "tmp").string();  // killed: its browser's temporary files stay here
  std::filesystem::create_directory(dir / "tmp");
  auto lab = start_lab({VELMORA_EXE, "--lab"}, env);
  ASSERT_TRUE(lab.child);
  const std::string data = (dir / "data").string();
  const bool browser_up =
      testing::eventually([&] { return !testing::live_processes_naming(data).empty(); }, std::chrono::seconds(60));
  const bool lab_running = !lab.child.try_wait().has_value();
  lab.child.kill();
  EXPECT_TRUE(browser_up);
  EXPECT_TRUE(lab_running);
  (void)lab.child.wait();
  ::close(lab.out);
  EXPECT_EQ(wait_until_none_naming(data), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velmora::cli
