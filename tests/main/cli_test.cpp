// Runs the built executable as a user would.
#include <gtest/gtest.h>

#include "main/cli.hpp"
#include "support/run_process.hpp"

namespace velmora::cli {
namespace {

using testing::run_process;

constexpr const char* kUsage = "Użycie: --smoke-test | --live @nick | --standard @nick\n";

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
    EXPECT_EQ(r.err, "Provide a public TikTok username.\n");
  }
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
