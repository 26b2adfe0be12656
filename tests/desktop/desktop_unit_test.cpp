/*
 * Unit tests of the desktop pieces that need no browser window: how the profile base and the app
 * root folder are found, the pages built into the program, the app context made on a large-stack
 * thread, the Desktop state and its named locks, and the shell's state registry and exit handling.
 * Environment variables are changed only under ScopedEnv guards, and the two platforms differ only
 * where their environment or stack calls differ.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/desktop.hpp"
#include "desktop/embedded_pages.hpp"
#include "platform/folders.hpp"
#include "png_info.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::desktop {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using velmora::testing::read_file;

std::filesystem::path source_dir() { return VELMORA_TEST_SOURCE_DIR; }

TEST(ProfileBase, LabVariableIsUsedUnchangedWhateverItHolds) {
  ScopedEnv guard("VELMORA_LAB_PROFILE_DIR");
#ifdef _WIN32
  // Windows keeps no variable of an empty value: setting one removes it.
  const auto values = {"relative/profile", "/abs/with space/"};
#else
  // On POSIX an empty value still counts as set: profile_base returns it as an empty path rather
  // than using the local data folder.
  const auto values = {"", "relative/profile", "/abs/with space/"};
#endif
  for (const char* value : values) {
    testing::set_env("VELMORA_LAB_PROFILE_DIR", value);
    auto base = profile_base();
    ASSERT_TRUE(base.has_value());
    // No value is normalised: "/abs/with space/" comes back with its trailing slash, and a
    // relative value stays relative.
    EXPECT_EQ(base->string(), value);
  }
}

TEST(ProfileBase, OtherwiseTheLocalDataFolderAndTheIdentifier) {
  ScopedEnv lab("VELMORA_LAB_PROFILE_DIR");
  ScopedEnv xdg("XDG_DATA_HOME");
  testing::unset_env("VELMORA_LAB_PROFILE_DIR");
  testing::set_env("XDG_DATA_HOME", "/data/home");
  // With the lab variable unset and XDG_DATA_HOME at "/data/home", the result is "/data/home"
  // joined with kAppIdentifier.
  EXPECT_EQ(profile_base(), std::filesystem::path("/data/home") / kAppIdentifier);
}

TEST(AppRoot, ExecutableBesideItsResourcesIsTheRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir / "resources/web-client");
  std::ofstream(dir / "resources/web-client/index.html") << "<p>";
  EXPECT_EQ(app_root_dir_for(dir / "velmora-tt", "/dev/root"), dir.path());
}

// The checkout stands in only where it holds a web client; else the root is
// the program's own folder, the one a user is told to fill.
TEST(AppRoot, ExecutableCopiedAwayFallsBackToACheckoutWithTheWebClient) {
  TempDir dir;
  TempDir checkout;
  // Neither folder holds the page, so the root is the executable's folder.
  EXPECT_EQ(app_root_dir_for(dir / "velmora-tt", checkout.path()), dir.path());
  // A folder named like the page is not the page.
  std::filesystem::create_directories(checkout / "resources/web-client/index.html");
  EXPECT_EQ(app_root_dir_for(dir / "velmora-tt", checkout.path()), dir.path());
  std::filesystem::remove(checkout / "resources/web-client/index.html");
  // The empty folder can be removed, and writing a real file in its place is what makes the
  // checkout the root.
  std::ofstream(checkout / "resources/web-client/index.html") << "<p>";
  EXPECT_EQ(app_root_dir_for(dir / "velmora-tt", checkout.path()), checkout.path());
  // This test program lives in the build folder; the source checkout has no web client.
  auto root = app_root_dir();
  ASSERT_TRUE(root.has_value());
  // Both sides go through weakly_canonical so that links or relative forms in the build path still
  // compare equal.
  EXPECT_EQ(std::filesystem::weakly_canonical(*root),
            std::filesystem::weakly_canonical(platform::executable_path()->parent_path()));
}

TEST(EmbeddedPages, PagesAreCompressedAndComeBackExactly) {
  for (const char* name :
       {"startup.html", "startup.css", "startup.js", "startup-logo.png", "index.html", "style.css",
        "polish-plural.js", "dashboard.js"}) {
    const std::string path = std::string("/") + name;
    auto body = embedded_page(path);
    ASSERT_TRUE(body.has_value()) << path;
    // Names are looked up with a leading slash, and each body must match the file under the source
    // tree's resources folder byte for byte.
    EXPECT_EQ(*body, read_file(source_dir() / "resources" / name)) << path;
  }
  for (const auto& page : embedded_pages()) {
    // Only text types must shrink; a PNG is already compressed, so it may not.
    if (std::string(page.content_type).starts_with("text/")) {
      EXPECT_LT(page.compressed_size, page.size) << page.path;
    }
  }
  EXPECT_EQ(embedded_page_type("/startup.html"), "text/html; charset=utf-8");
  EXPECT_EQ(embedded_page_type("/startup-logo.png"), "image/png");
  // Lookup is exact: a near name, a name without its leading slash, or a path climbing with ".."
  // all miss.
  EXPECT_FALSE(embedded_page("/startup.htm").has_value());
  EXPECT_FALSE(embedded_page("startup.html").has_value());
  EXPECT_FALSE(embedded_page("/../resources/startup.html").has_value());
}

TEST(EmbeddedPages, LogoIs192SquareRgba) {
  auto png = embedded_page("/startup-logo.png");
  ASSERT_TRUE(png.has_value());
  auto info = testing::png_info(*png);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 192u);
  EXPECT_EQ(info->height, 192u);
  EXPECT_EQ(info->bit_depth, 8);
  // Colour type 6 in a PNG header is truecolour with alpha, so with bit depth 8 this is 8-bit
  // RGBA.
  EXPECT_EQ(info->color_type, 6);
}

// The size of the stack of the thread that asks.
std::size_t current_stack_size() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  // The difference between the limits is the span reserved for the current thread's stack.
  return static_cast<std::size_t>(high - low);
#else
  std::size_t stack = 0;
  // pthread_getattr_np fills the attributes of a running thread; they must be destroyed after use.
  pthread_attr_t attr;
  ::pthread_getattr_np(::pthread_self(), &attr);
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  return stack;
#endif
}

TEST(AppContext, IsMadeOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  auto ctx = create_context_on_large_stack([&] {
    // Measured inside the callback, because the callback runs on the thread that
    // create_context_on_large_stack makes.
    stack = current_stack_size();
    return builtin_app_context();
  });
  ASSERT_TRUE(ctx.has_value());
  // 8u << 20 is 8 × 1048576 = 8388608 bytes; GE because the platform may round the stack size up.
  EXPECT_GE(stack, 8u << 20);
  EXPECT_EQ(ctx->version, "1.1.2");
  EXPECT_EQ(ctx->product_name, "Velmora TT");
  EXPECT_TRUE(ctx->content_security_policy.starts_with("default-src 'self'; script-src 'self'; style-src 'self'; connect-src"));
  ASSERT_TRUE(ctx->assets("/startup.js").has_value());
  EXPECT_EQ(ctx->assets("/startup.js")->content_type, "text/javascript; charset=utf-8");
}

TEST(AppContext, AFailureWhileMakingItEndsTheRunWith101) {
  DesktopRunOptions run;
  run.make_context = []() -> AppContext { throw std::runtime_error("broken"); };
  ::testing::internal::CaptureStderr();
  // A throwing make_context must end the run with 101 and write exactly kContextFailedLine and a
  // line feed to stderr, nothing else.
  const int code = desktop_run_with(run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, std::string(kContextFailedLine) + "\n");
}

TEST(DesktopState, StartsFromTheSmokeFlag) {
  Desktop normal(false), smoke(true);
  EXPECT_TRUE(normal.minimize_to_tray);
  EXPECT_FALSE(normal.smoke);
  EXPECT_FALSE(smoke.minimize_to_tray);
  EXPECT_TRUE(smoke.smoke);
  EXPECT_FALSE(normal.live_session.lock()->has_value());
  EXPECT_EQ(*normal.native_context.lock(), nullptr);
  // These labels are the names that a fatal lock failure prints, as the death test below expects.
  EXPECT_STREQ(normal.native_context.label(), "desktop state");
  EXPECT_STREQ(normal.live_session.label(), "LIVE state");
}

TEST(DesktopStateDeathTest, APoisonedMutexIsFatalAndNamed) {
  EXPECT_DEATH(
      {
        Desktop d(false);
        try {
          auto g = d.live_session.lock();
          // Leaving the try by an exception while g holds the lock poisons the mutex; the next
          // lock must end the process with a message matching "LIVE state".
          throw std::runtime_error("failed while holding it");
        } catch (const std::exception&) {
        }
        (void)d.live_session.lock();
      },
      "LIVE state");
}

TEST(Shell, StatesRegisterOnceAndMustExist) {
  App app(platform::EventLoop::create(), builtin_app_context(), platform::webview::Options{});
  // state<T> throws before manage has registered a T, and a second manage of the same type throws
  // too.
  EXPECT_THROW(app.state<Desktop>(), std::logic_error);
  app.manage(std::make_shared<Desktop>(true));
  EXPECT_TRUE(app.state<Desktop>().smoke);
  EXPECT_THROW(app.manage(std::make_shared<Desktop>(false)), std::logic_error);
}

TEST(Shell, SmokeModeRefusesAnExitWithoutCodeOnly) {
  for (bool smoke : {false, true}) {
    auto loop = platform::EventLoop::create();
    App app(loop, builtin_app_context(), platform::webview::Options{});
    app.manage(std::make_shared<Desktop>(smoke));
    std::vector<std::string> seen;
    loop->set_run_event_handler([&](platform::RunEvent& e) {
      on_desktop_run_event(app, e);
      seen.push_back(e.prevented() ? "refused" : "passed");
    });
    // The codeless request comes first: in smoke mode the handler prevents it, the loop keeps
    // running, and the later request ends it with 5; in normal mode it passes and the loop ends
    // with 0.
    loop->request_exit_without_code();
    loop->request_exit(5);
    const int code = loop->run();
    if (smoke) {
      EXPECT_EQ(code, 5);
      EXPECT_EQ(seen, (std::vector<std::string>{"refused", "passed", "passed"}));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(seen, (std::vector<std::string>{"passed", "passed"}));
    }
  }
}

}  // namespace
}  // namespace velmora::desktop
