/*
 * Tests for run_inbox_loop. It runs a work coroutine that sends into a channel while the loop
 * passes each inbox item to the on_item hook. It returns an InboxExit holding the work's result in
 * end and whether a hook stopped the loop in stopped. scripted_work plays out a Script and bumps a
 * shared counter when its frame is destroyed. run_loop builds the channel, the hooks and an
 * optional deadline, runs the loop, and then drains whatever stayed in the inbox. A table of cases
 * checks each way the loop can end, and a second test checks that the work runs on the loop's
 * strand.
 */
#include "base/async/inbox_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/change_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/strand_call.hpp"
#include "test_util.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A work that sends `count` items, then ends with "done" unless `hang`; it
// counts itself out when its frame goes (an abort included).
struct Script {
  // Number of items sent, valued 0..count-1.
  int count = 0;
  // After sending, wait on a signal that is never notified.
  bool hang = false;
  // After sending, throw instead of returning.
  bool throws = false;
};

// Leave's destructor runs when this frame is destroyed, whether the work returned, threw or was
// torn down mid-wait, so gone counts one per frame.
asio::awaitable<std::string> scripted_work(Sender<int> tx, Script script, std::shared_ptr<std::atomic<int>> gone) {
  struct Leave {
    std::shared_ptr<std::atomic<int>> gone;
    ~Leave() { gone->fetch_add(1); }
  } leave{gone};
  for (int i = 0; i < script.count; ++i) {
    auto send = tx.send(i);
    co_await std::move(send);
  }
  if (script.throws) throw std::runtime_error("work failed");
  if (script.hang) {
    // Nothing ever notifies it: the work waits until it is aborted.
    ChangeSignal never;
    auto watch = never.watch();
    auto wait = watch.changed_wait();
    co_await std::move(wait);
  }
  co_return std::string("done");
}

struct LoopRun {
  InboxExit<std::string> exit;
  std::vector<int> seen;
  std::vector<int> left;  // still in the inbox after the loop
};

LoopRun run_loop(Runtime& rt, Script script, int stop_at, std::optional<Clock::duration> stop_after,
             const std::shared_ptr<std::atomic<int>>& gone) {
  auto body = [&]() -> asio::awaitable<LoopRun> {
    auto [tx, inbox] = make_channel<int>(4);
    // The work owns the only sender.
    auto work = [tx = std::move(tx), script, gone]() mutable { return scripted_work(std::move(tx), script, gone); };
    LoopRun run;
    InboxHooks<int> hooks;
    // The loop stops when this returns true. Items are non-negative, so stop_at = -1 never stops
    // it.
    hooks.on_item = [&](int& item) {
      run.seen.push_back(item);
      return item == stop_at;
    };
    const auto deadline = stop_after ? Clock::now() + *stop_after : Clock::time_point::max();
    if (stop_after) {
      // next_time tells the loop when to consult on_time, and on_time reports true once the
      // deadline has passed, which stops the loop.
      hooks.next_time = [deadline] { return deadline; };
      hooks.on_time = [deadline] { return Clock::now() >= deadline; };
    }
    auto loop = run_inbox_loop<std::string>(rt.executor(), std::move(work), inbox, std::move(hooks));
    run.exit = co_await std::move(loop);
    while (auto item = inbox.try_receive()) run.left.push_back(*item);
    co_return run;
  };
  return rt.block_on(body());
}

TEST(InboxLoop, HandsOnItemsAndEndsWithTheWork) {
  struct Case {
    const char* name;
    Script script;
    int stop_at;
    std::optional<Clock::duration> stop_after;
    std::optional<std::string> end;
    bool stopped;
  };
  // For example, in "an item stops the loop" the loop sees 0 and 1, stops, and end stays empty
  // because the hanging work never returns.
  const Case cases[] = {
      {"the work ends", {.count = 3}, -1, std::nullopt, "done", false},
      {"the work sends nothing", {.count = 0}, -1, std::nullopt, "done", false},
      {"an item stops the loop", {.count = 5, .hang = true}, 1, std::nullopt, std::nullopt, true},
      {"the clock stops the loop", {.count = 2, .hang = true}, -1, 50ms, std::nullopt, true},
      {"the work throws", {.count = 2, .throws = true}, -1, std::nullopt, std::nullopt, false},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gone = std::make_shared<std::atomic<int>>(0);
    LoopRun run = run_loop(rt, c.script, c.stop_at, c.stop_after, gone);
    EXPECT_EQ(run.exit.end, c.end);
    EXPECT_EQ(run.exit.stopped, c.stopped);
    // Every item is seen once, in order, either by the loop or left in the inbox.
    std::vector<int> all = run.seen;
    all.insert(all.end(), run.left.begin(), run.left.end());
    // Seen items followed by leftovers must read 0, 1, 2, ... with no gap, duplicate or
    // reordering.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<int>(i));
    if (c.stop_at >= 0) {
      EXPECT_EQ(run.seen.back(), c.stop_at);
    }
    // Only a work that returned normally is sure to have sent all count items.
    if (!c.script.hang && !c.script.throws) {
      EXPECT_EQ(static_cast<int>(all.size()), c.script.count);
    }
    // However the loop was left, the work is gone with it.
    EXPECT_TRUE(testing::eventually([&] { return gone->load() == 1; }));
  }
}

// The work takes turns with the loop on the loop's strand, so what it sends
// is handed on without a second thread.
TEST(InboxLoop, TheWorkRunsOnTheLoopsStrand) {
  Runtime rt(4);
  auto body = [&]() -> asio::awaitable<std::vector<bool>> {
    const auto executor = co_await asio::this_coro::executor;
    const auto loop_strand = strand_of(executor);
    if (!loop_strand) co_return std::vector<bool>{};
    auto [tx, inbox] = make_channel<int>(2);
    std::vector<bool> on_loop_strand;
    auto work = [tx = std::move(tx), strand = *loop_strand, &on_loop_strand]() mutable -> asio::awaitable<std::string> {
      for (int i = 0; i < 20; ++i) {
        // Records, before each send, whether the work is executing on the loop's strand.
        on_loop_strand.push_back(strand.running_in_this_thread());
        auto send = tx.send(i);
        co_await std::move(send);
      }
      co_return std::string("done");
    };
    InboxHooks<int> hooks;
    // The hook never stops the loop, so the work runs all 20 sends and returns "done".
    hooks.on_item = [](int&) { return false; };
    auto loop = run_inbox_loop<std::string>(rt.executor(), std::move(work), inbox, std::move(hooks));
    InboxExit<std::string> exit = co_await std::move(loop);
    EXPECT_EQ(exit.end, std::optional<std::string>("done"));
    co_return on_loop_strand;
  };
  const std::vector<bool> seen = rt.block_on(body());
  EXPECT_EQ(seen, std::vector<bool>(20, true));
}

}  // namespace
}  // namespace velmora
