// Runs the built executable as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <boost/asio/ip/tcp.hpp>

#include "main/cli.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/own_network.hpp"
#include "support/processes.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

using testing::run_process;

const std::string kUsage = std::string(kUsageLine) + "\n" + kModesLine + "\n";

TEST(CommandLine, UsageErrorsExitWithCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--APP-SMOKE"}, {"-app-smoke"}, {"--app-smoke=1"}, {"--live"}, {"--live", "a", "b"},
      {"--smoke-test", "x"}, {"--lab", "x"}, {"--standard"}, {"--unknown"}, {""},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{VELMORA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, kUsage) << args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, NativeSmokeWithoutAUsableNick) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--native-live-smoke"}, {"--native-live-smoke", "@"}, {"--native-live-smoke", "   "},
           {"--native-live-smoke", "ab-c"}}) {
    std::vector<std::string> argv{VELMORA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "Provide a public TikTok username.\nPodaj nick tw\u00f3rcy TikTok, np. --native-live-smoke @nick.\n");
  }
}

using Env = std::map<std::string, std::string>;

// A folder of the run's own and nothing of a display.
Env base_env(const testing::TempDir& dir) {
  return {{"VELMORA_LAB_PROFILE_DIR", (dir / "profile").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"DISPLAY", "\x01unset"},
          {"WAYLAND_DISPLAY", "\x01unset"},
          {"VELMORA_HEADLESS", "\x01unset"}};
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// An X display number no server serves: its socket is not in the X folder
// (the abstract one lives in the test's own network namespace, if any).
std::string unserved_display() {
  int n = 77;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  return ":" + std::to_string(n);
}

// Every mode of the usage line, bad arguments, no display, no network: each
// ends with its documented line and exit code.
TEST(CommandLine, EachModeEndsWithItsLineAndCode) {
  testing::TempDir dir;
  const std::string offline = "https://127.0.0.1:" + std::to_string(closed_port());
  Env no_network = base_env(dir);
  for (const char* name : {"VELMORA_TIKTOK_WEB_BASE", "VELMORA_TIKTOK_WEBCAST_BASE", "VELMORA_SIGN_DEFAULT_BASE"}) {
    no_network[name] = offline;
  }
  no_network["VELMORA_TIKTOK_MAIN_DOMAIN"] = "127.0.0.1";
  no_network["SIGN_API_URL"] = "\x01unset";
  const std::string unreachable =
      " Nie uda\u0142o si\u0119 po\u0142\u0105czy\u0107 z us\u0142ug\u0105 podpisu " + offline +
      ": sprawd\u017a po\u0142\u0105czenie z internetem i spr\u00f3buj ponownie.";
  const std::string no_display = std::string(kNoDisplayLine) + "\n";
  Env dead_display = base_env(dir);
  dead_display["DISPLAY"] = unserved_display();
  const std::string unreachable_screen =
      "Velmora TT Nevri: nie mo\u017cna po\u0142\u0105czy\u0107 si\u0119 z ekranem " + dead_display["DISPLAY"] +
      " (zmienna DISPLAY). Sprawd\u017a, czy sesja graficzna dzia\u0142a i czy DISPLAY wskazuje jej ekran; bez "
      "ekranu dzia\u0142aj\u0105 --smoke-test, --live, --standard, --app-smoke i --native-live-smoke.\n";
  struct Case {
    std::vector<std::string> args;
    Env env;
    int code;
    std::string err;  // the whole of standard error, when `out` is empty
    std::string out;  // a line standard output must hold
  };
  const std::vector<Case> cases = {
      {{}, base_env(dir), 1, no_display, ""},
      {{"--updated"}, base_env(dir), 1, no_display, ""},
      {{"--lab"}, base_env(dir), 1, no_display, ""},
      {{}, dead_display, 1, unreachable_screen, ""},
      {{"--updated"}, dead_display, 1, unreachable_screen, ""},
      {{"--lab"}, dead_display, 1, unreachable_screen, ""},
      {{"--lab", "x"}, base_env(dir), 2, kUsage, ""},
      {{"--smoke-test", "x"}, base_env(dir), 2, kUsage, ""},
      {{"--native-live-smoke"}, base_env(dir), 2,
       std::string(kNoNickLine) + "\n" + kNickHintLine + "\n", ""},
      {{"--native-live-smoke", "@creator"}, no_network, 1, "Native LIVE: room-request (1011)" + unreachable + "\n", ""},
      {{"--live", "ab-c"}, base_env(dir), 1, "Wpisz poprawny nick TikTok.\n", ""},
      {{"--standard", ""}, base_env(dir), 1, "Wpisz poprawny nick TikTok.\n", ""},
      {{"--standard", "@creator"}, no_network, 1, "", "failed LIVE: room-request (1011)." + unreachable},
      {{"--live", "@creator"}, no_network, 1, "",
       "status Uruchomienie nas\u0142uchu CDP: nie mo\u017cna otworzy\u0107 strony " + offline +
           "/@creator/live (net::ERR_CONNECTION_REFUSED). Sprawd\u017a po\u0142\u0105czenie z internetem i "
           "spr\u00f3buj ponownie."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VELMORA_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto r = run_process(argv, c.env, std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, c.code) << name << "\n" << r.err << r.out;
    if (c.out.empty()) {
      EXPECT_EQ(r.err, c.err) << name;
    } else {
      EXPECT_NE(r.out.find(c.out + "\n"), std::string::npos) << name << "\n" << r.out << r.err;
    }
  }
}

// The desktop's port held by another program (or another copy of ours):
// the case holds 47931 itself, in a network namespace of its own.
TEST(CommandLine, PortTakenSaysWhichPortAndWhatToDo) {
  if (!testing::in_own_network()) return testing::run_again_in_own_network();
  testing::TempDir dir;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  // As the program binds: else a closed connection of an earlier test still
  // in TIME_WAIT on the port keeps us out and lets the program in.
  holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
  holder.bind({boost::asio::ip::make_address("127.0.0.1"), 47931}, ec);
  ASSERT_FALSE(ec) << ec.message();
  holder.listen(1, ec);
  ASSERT_FALSE(ec) << ec.message();
  Env env = base_env(dir);
  env["VELMORA_HEADLESS"] = "1";
  auto r = run_process({VELMORA_EXE}, env, std::chrono::seconds(90));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err,
            "Velmora TT Nevri: port 47931 na 127.0.0.1 jest zaj\u0119ty. Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij "
            "drug\u0105 kopi\u0119 programu (albo program, kt\u00f3ry zaj\u0105\u0142 ten port) i uruchom ponownie.\n");
}

// A second copy on the same data folder is told who holds it: the first
// copy, the process to end, not its browser.
TEST(CommandLine, ProfileInUseSaysSoAndEnds) {
  testing::TempDir dir;
  Env env = base_env(dir);
  env["VELMORA_HEADLESS"] = "1";
  // The first copy is killed: what its browser keeps in the temporary
  // folder stays in the test's own.
  env["TMPDIR"] = (dir / "tmp").string();
  std::filesystem::create_directory(dir / "tmp");
  std::vector<std::string> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) envp.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v != "\x01unset") envp.push_back(k + "=" + v);
  }
  platform::SpawnOptions spawn;
  spawn.argv = {VELMORA_EXE, "--lab"};
  spawn.env = envp;
  spawn.null_stdio = true;
  auto first = platform::spawn_process(spawn);
  ASSERT_TRUE(first.has_value());
  const auto folder = dir / "data" / "com.orvane.velmoratt" / "webview";
  std::error_code ec;
  const bool up = testing::eventually(
      [&] { return std::filesystem::is_symlink(folder / "SingletonLock", ec); }, std::chrono::seconds(60));
  auto r = run_process({VELMORA_EXE, "--lab"}, env, std::chrono::seconds(90));
  first->kill();
  (void)first->wait();
  EXPECT_TRUE(up);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string start = "folder przegl\u0105darki " + folder.string() + " jest w u\u017cyciu przez inny proces (pid ";
  const std::string end = "). Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij drug\u0105 kopi\u0119 programu i spr\u00f3buj ponownie.\n";
  EXPECT_EQ(r.err, start + std::to_string(first->pid()) + end);
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_naming(folder.string()).empty(); },
                                  std::chrono::seconds(60)));
}

TEST(ChooseInvocation, Table) {
  using Args = std::vector<std::string>;
  auto desktop = [](const Args& a) {
    auto inv = choose_invocation(a);
    auto* d = std::get_if<RunDesktop>(&inv);
    return d ? std::optional<bool>(d->smoke) : std::nullopt;
  };
  EXPECT_EQ(desktop({}), false);
  EXPECT_EQ(desktop({"--updated"}), false);
  EXPECT_EQ(desktop({"--updated", "x", "y"}), false);
  EXPECT_EQ(desktop({"--app-smoke"}), true);
  EXPECT_EQ(desktop({"--app-smoke", "extra"}), true);

  auto smoke = [](const Args& a) { return std::get<RunNativeSmoke>(choose_invocation(a)).nick; };
  EXPECT_EQ(smoke({"--native-live-smoke", "@@Some.User"}), "Some.User");
  EXPECT_EQ(smoke({"--native-live-smoke", " nick ", "ignored"}), "nick");
  EXPECT_EQ(smoke({"--native-live-smoke"}), std::nullopt);

  auto lab = [](const Args& a) { return std::get<RunLab>(choose_invocation(a)).preset; };
  EXPECT_EQ(lab({"--smoke-test"}), (LabPreset{Mode::fixture, ""}));
  EXPECT_EQ(lab({"--live", "@nick"}), (LabPreset{Mode::browser, "@nick"}));  // kept as typed
  EXPECT_EQ(lab({"--standard", " x "}), (LabPreset{Mode::standard, " x "}));
  EXPECT_EQ(lab({"--lab"}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<UsageError>(choose_invocation(Args{"--lab", "x"})));
}

}  // namespace
}  // namespace velmora::cli

namespace velmora::cli {
namespace {

// A signing address of the wrong form is not a network fault: the line says
// what the variable must hold.
TEST(CommandLine, SignOriginSaysWhatSignApiUrlMustHold) {
  const std::string hint = network_hint("sign-origin");
  EXPECT_NE(hint.find("SIGN_API_URL"), std::string::npos) << hint;
  EXPECT_NE(hint.find("https"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("internet"), std::string::npos) << hint;
}

}  // namespace
}  // namespace velmora::cli
