// What the ducking helper does on every platform (helper/): its arguments,
// Serve's command lines, the process rule, and Duck, Restore and Watch over
// an audio system held in memory. Built into the Linux and the Windows tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/audio/helper/duck_plan.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::audio {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// A minimal accepted Serve argument list; Refusals overwrites single positions, so 1 is the mode,
// 3 the state path, 5 the owner pid, 7 the token and 9 the webview pid.
Args valid_serve() {
  return {"-Mode", "Serve", "-StatePath", "/p/s.json", "-OwnerPid", "12", "-OwnerToken", "tok", "-WebviewPid", "0"};
}

// Without -OwnerStartTicks the field is empty (nullopt); in the Watch case an empty value is
// accepted and kept as "", which is not the same as absent.
TEST(HelperArguments, ServeAndWatch) {
  auto serve = parse_helper_args(valid_serve());
  ASSERT_TRUE(serve.has_value()) << serve.error();
  EXPECT_EQ(serve->mode, HelperMode::serve);
  EXPECT_EQ(serve->state_path, "/p/s.json");
  EXPECT_EQ(serve->owner_pid, 12);
  EXPECT_EQ(serve->owner_token, "tok");
  EXPECT_EQ(serve->webview_pid, 0u);
  EXPECT_FALSE(serve->owner_start_ticks.has_value());

  Args watch = valid_serve();
  watch[1] = "Watch";
  watch[5] = "4294967295";  // a Windows process id may use all 32 bits
  watch.insert(watch.end(), {"-OwnerStartTicks", ""});
  auto parsed = parse_helper_args(watch);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->mode, HelperMode::watch);
  EXPECT_EQ(parsed->owner_pid, 4294967295LL);
  EXPECT_EQ(parsed->owner_start_ticks, "");
}

// Each case breaks one rule: lowercase mode, an owner pid that is zero, negative, fractional or
// above 32 bits, a webview pid above 32 bits or not a number, an empty token or state path, an
// unknown flag, Watch without -OwnerStartTicks, a repeated flag, a flag with no value, ticks with
// a non-digit, and no arguments. A webview pid of 0 stays valid while an owner pid of 0 is
// refused.
TEST(HelperArguments, Refusals) {
  auto with = [](std::size_t index, std::string value) {
    Args a = valid_serve();
    a[index] = std::move(value);
    return a;
  };
  Args watch_without_ticks = with(1, "Watch");
  Args twice = valid_serve();
  twice.insert(twice.end(), {"-OwnerPid", "13"});
  Args dangling = valid_serve();
  dangling.push_back("-OwnerStartTicks");
  Args bad_ticks = valid_serve();
  bad_ticks.insert(bad_ticks.end(), {"-OwnerStartTicks", "12x"});
  const std::vector<Args> refused = {
      with(1, "serve"),   with(5, "0"),  with(5, "-3"),   with(5, "1.5"), with(5, "4294967296"), with(9, "4294967296"),
      with(9, "x"),       with(7, ""),   with(3, ""),     with(0, "-Bogus"), watch_without_ticks,
      twice,              dangling,      bad_ticks,       Args{}};
  for (const auto& args : refused) {
    std::string joined;
    // Brackets make empty arguments visible in the failure message.
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_FALSE(parse_helper_args(args).has_value()) << joined;
  }
}

// Binary mode writes the bytes exactly, so tests can plant damaged or non-object state files.
void put_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The answer without the owner's start ticks (whether a process of a test's
// made-up id runs here is not the test's business).
Json without_ticks(Json answer) {
  answer.erase("ownerStartTicks");
  return answer;
}

// Builds a ParentLookup from a fixed child-to-parent map; a pid not in the map yields nullopt,
// which the process rule treats as an unknown process.
ParentLookup table_lookup(std::map<ProcessNumber, ProcessNumber> parents) {
  return [parents = std::move(parents)](ProcessNumber pid) -> std::optional<ProcessNumber> {
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
}

// in_process_tree(pid, root, lookup) holds when root is pid itself or one of its ancestors: 50
// climbs to 40, then to 30. From 30 the chain goes 1, then 0, and never meets 40.
TEST(ProcessRule, TreeFollowsParents) {
  const auto lookup = table_lookup({{50, 40}, {40, 30}, {30, 1}, {1, 0}, {60, 60}});
  EXPECT_TRUE(in_process_tree(50, 30, lookup));
  EXPECT_TRUE(in_process_tree(30, 30, lookup));
  EXPECT_FALSE(in_process_tree(30, 40, lookup));
  EXPECT_FALSE(in_process_tree(60, 30, lookup));  // its own parent: no loop
  EXPECT_FALSE(in_process_tree(99, 30, lookup));  // unknown process
  EXPECT_FALSE(in_process_tree(50, 0, lookup));   // no webview yet
}

// Arguments are the stream's pid, the owner pid and the webview pid: 502 climbs through 501 to the
// webview 500, while 700's parent is 1. With webview 0 its tree is no longer exempt, and a stream
// with no pid is never exempt.
TEST(ProcessRule, OwnerAndWebviewTreeAreExempt) {
  const auto lookup = table_lookup({{501, 500}, {502, 501}, {700, 1}, {500, 1}});
  EXPECT_TRUE(process_exempt(900, 900, 500, lookup));   // the program itself
  EXPECT_TRUE(process_exempt(502, 900, 500, lookup));   // the webview's audio process
  EXPECT_TRUE(process_exempt(500, 900, 500, lookup));
  EXPECT_FALSE(process_exempt(700, 900, 500, lookup));  // someone else's music
  EXPECT_FALSE(process_exempt(502, 900, 0, lookup));    // webview not known yet
  EXPECT_FALSE(process_exempt(std::nullopt, 900, 500, lookup));
}

// Start ticks for this process are a non-empty digit string that stays the same between calls; pid
// 0 has none.
TEST(ProcessRule, OwnStartTicksAreKnownAndStable) {
  const auto self = platform::current_process_id();
  auto ticks = process_start_ticks(self);
  ASSERT_TRUE(ticks.has_value());
  EXPECT_FALSE(ticks->empty());
  EXPECT_EQ(ticks->find_first_not_of("0123456789"), std::string::npos) << *ticks;
  EXPECT_EQ(process_start_ticks(self), ticks);
  EXPECT_FALSE(process_start_ticks(0).has_value());
  // Another start time: a process that reused our id has "ended" already.
  wait_for_process_exit(self, *ticks + "1");
}

// append buffers raw bytes, ready reports a complete line or an overflow waiting, and each answer
// call runs one line through run and writes its JSON followed by a line feed.
TEST(CommandLines, SplitsAnswersAndBoundsLines) {
  CommandLines lines;
  std::vector<std::string> seen;
  std::string written;
  const auto run = [&](std::string_view line) {
    seen.emplace_back(line);
    return Json{{"line", line}};
  };
  const auto write = [&](std::string_view bytes) {
    written += bytes;
    return true;
  };
  lines.append("Du");
  EXPECT_FALSE(lines.ready());
  // "Rest" stays buffered after "Duck\n" and joins the next append.
  lines.append("ck\nRest");
  ASSERT_TRUE(lines.ready());
  ASSERT_TRUE(lines.answer(run, write));
  EXPECT_EQ(written, "{\"line\":\"Duck\"}\n");
  lines.append("ore\r\n");
  ASSERT_TRUE(lines.answer(run, write));
  // The line feed is stripped but the CR is left, so run sees "Restore\r".
  EXPECT_EQ(seen, (std::vector<std::string>{"Duck", "Restore\r"}));

  // An over-long line is answered once, when it overflows, and dropped up to its end.
  written.clear();
  // kMaxCommandLine + 1 bytes with no line feed already make ready true; that answer writes
  // unknown-command without calling run. The next 3000 y's and "yyy" up to its line feed are then
  // dropped with no output, so seen only grows from 2 to 3 with Duck.
  lines.append(std::string(kMaxCommandLine + 1, 'x'));
  ASSERT_TRUE(lines.ready());
  ASSERT_TRUE(lines.answer(run, write));
  lines.append(std::string(3000, 'y'));
  ASSERT_TRUE(lines.answer(run, write));
  lines.append("yyy\nDuck\n");
  ASSERT_TRUE(lines.answer(run, write));
  EXPECT_EQ(written, "{\"ok\":false,\"reason\":\"unknown-command\"}\n{\"line\":\"Duck\"}\n");
  EXPECT_EQ(seen.size(), 3u);

  lines.append("Duck\n");
  // A failed write makes answer return false.
  EXPECT_FALSE(lines.answer(run, [](std::string_view) { return false; }));
}

// The helper program built for this platform.
TEST(HelperProgramArguments, BadArgumentsExitWithTwo) {
  // Only -Mode Serve, with the other required flags left out, must make the real helper exit with
  // code 2; null stdio keeps its output out of the test log.
  platform::SpawnOptions o;
  o.argv = {VELMORA_AUDIO_HELPER, "-Mode", "Serve"};
  o.null_stdio = true;
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), (platform::ExitStatus{2, 0}));
}

// ---- Duck, Restore and Watch over an audio system held in memory ----

struct MemoryItem {
  // An item as the in-memory audio system lists it: an id, the owning process if there is one, a
  // volume starting at 100, and whether its volume can be changed.
  std::string id;
  std::optional<std::int64_t> pid;
  int volume = 100;
  bool adjustable = true;
};

// One saved entry: the volume before ducking and the lowered one. to_json writes a missing pid as
// null; from_json refuses an entry without a string id and integer volumes, and reads pid only
// when it is an integer, so null comes back as no pid.
struct MemoryEntry {
  std::string id;
  std::optional<std::int64_t> pid;
  int original = 0;
  int ducked = 0;
  bool operator==(const MemoryEntry&) const = default;
  static OrderedJson to_json(const MemoryEntry& e) {
    return OrderedJson{{"id", e.id}, {"pid", e.pid ? OrderedJson(*e.pid) : OrderedJson()}, {"original", e.original},
                       {"ducked", e.ducked}};
  }
  static std::optional<MemoryEntry> from_json(const Json& e) {
    if (!e.contains("id") || !e["id"].is_string() || !e.contains("original") || !e["original"].is_number_integer() ||
        !e.contains("ducked") || !e["ducked"].is_number_integer()) {
      return std::nullopt;
    }
    MemoryEntry out{e["id"].get<std::string>(), std::nullopt, e["original"].get<int>(), e["ducked"].get<int>()};
    if (e.contains("pid") && e["pid"].is_number_integer()) out.pid = e["pid"].get<std::int64_t>();
    return out;
  }
};

// The in-memory audio system handed to duck_items and restore_items. list and apply fail with
// down's reason while it is set; apply gives each change a bool that is true only for a listed,
// unrefused id. The static hooks tell the plan how to match, record, lower and re-apply entries.
struct MemoryMixer {
  using Item = MemoryItem;
  using Entry = MemoryEntry;
  using Change = std::pair<std::string, int>;

  std::vector<MemoryItem> items;
  std::optional<std::string> down;   // the reason list() and apply() fail with
  std::set<std::string> refused;     // ids whose change is refused
  fs::path state_path;
  // One flag per apply call: whether the state file already existed then, so a test can check that
  // the file is written before any volume changes.
  std::vector<bool> state_written_at_apply;

  std::expected<std::vector<Item>, std::string> list() {
    if (down) return std::unexpected(*down);
    return items;
  }
  std::expected<std::vector<bool>, std::string> apply(const std::vector<Change>& changes) {
    if (down) return std::unexpected(*down);
    state_written_at_apply.push_back(fs::exists(state_path));
    std::vector<bool> out;
    for (const auto& [id, volume] : changes) {
      auto it = std::find_if(items.begin(), items.end(), [&](const MemoryItem& i) { return i.id == id; });
      const bool ok = it != items.end() && !refused.contains(id);
      if (ok) it->volume = volume;
      out.push_back(ok);
    }
    return out;
  }
  // An entry matches only an item with the same id and the same pid, so an id now used by another
  // process does not match.
  static bool same(const Entry& e, const Item& i) { return e.id == i.id && e.pid == i.pid; }
  static bool adjustable(const Item& i) { return i.adjustable; }
  static bool restorable(const Entry&, const Item&) { return true; }
  // The current volume becomes both original and ducked; lower then changes only ducked.
  static Entry record(const Item& i) { return {i.id, i.pid, i.volume, i.volume}; }
  // Divides by 5: music 100 becomes 20, game 50 becomes 10, shared 60 becomes 12, new 30 becomes
  // 6.
  static void lower(Entry& e) { e.ducked = e.original / 5; }
  // true asks for the original volume, as restore does, and false for the lowered one, as duck
  // does.
  static Change change(const Entry& e, bool original) { return {e.id, original ? e.original : e.ducked}; }

  // Returns -1 for an id that is no longer listed, a value that no volume set in these tests can
  // have.
  int volume_of(const std::string& id) const {
    for (const auto& i : items) {
      if (i.id == id) return i.volume;
    }
    return -1;
  }
};

class DuckPlan : public ::testing::Test {
 protected:
  DuckPlan() {
    mixer.state_path = state();
    // 10 is the owner, 20 the webview, 21 its child; 30 and 40 are others; a
    // session of no single process; one without a volume control.
    mixer.items = {{"owner", 10, 90},   {"webview", 20, 80}, {"webview-child", 21, 70}, {"music", 30, 100},
                   {"game", 40, 50},    {"shared", std::nullopt, 60}, {"fixed", 50, 40, false}};
    args.state_path = state();
    args.owner_pid = 10;
    args.owner_token = "tok";
    args.webview_pid = 20;
  }
  fs::path state() const { return tmp / "audio-duck-state.json"; }
  // In this table 21 is a child of 20, so webview-child is exempt through the webview's tree; 10
  // is exempt as the owner pid.
  Json duck() { return duck_items(mixer, args, table_lookup({{21, 20}, {20, 1}})); }
  std::map<std::string, int> volumes() const {
    std::map<std::string, int> out;
    for (const auto& i : mixer.items) out[i.id] = i.volume;
    return out;
  }

  testing::TempDir tmp;
  MemoryMixer mixer;
  HelperArgs args;
};

TEST_F(DuckPlan, DuckLowersTheOthersAfterTheFileAndRestorePutsThemBack) {
  // Owner, webview and webview-child are exempt and fixed is not adjustable, so three of the seven
  // items are lowered; the single apply already found the state file on disk.
  EXPECT_EQ(without_ticks(duck()), (Json{{"ok", true}, {"ducked", 3}}));
  EXPECT_EQ(volumes(), (std::map<std::string, int>{{"owner", 90}, {"webview", 80}, {"webview-child", 70},
                                                   {"music", 20}, {"game", 10}, {"shared", 12}, {"fixed", 40}}));
  EXPECT_EQ(mixer.state_written_at_apply, std::vector<bool>{true});
  auto saved = load_duck_state<MemoryEntry>(state());
  ASSERT_EQ(saved.status, StateFileStatus::loaded);
  EXPECT_EQ(saved.state.owner_token, "tok");
  EXPECT_EQ(saved.state.owner_pid, 10);
  EXPECT_EQ(saved.state.entries, (std::vector<MemoryEntry>{{"music", 30, 100, 20}, {"game", 40, 50, 10},
                                                          {"shared", std::nullopt, 60, 12}}));

  // Ducked again (lowered volumes now): the file keeps the true originals.
  mixer.items.push_back({"new", 60, 30});
  // Ducked counts 4: the three already saved plus new (30 becomes 6). Music stays at its saved 20
  // instead of dropping to 4, and its saved original stays 100.
  EXPECT_EQ(without_ticks(duck()), (Json{{"ok", true}, {"ducked", 4}}));
  EXPECT_EQ(mixer.volume_of("music"), 20);
  EXPECT_EQ(mixer.volume_of("new"), 6);

  // Restore: every recorded item back, a gone one skipped, the file removed.
  mixer.items.erase(mixer.items.begin() + 4);  // "game" ended
  // Restored counts 3, music, shared and new; the vanished game is skipped and not counted, and
  // the file is still removed.
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", true}, {"restored", 3}}));
  EXPECT_EQ(mixer.volume_of("music"), 100);
  EXPECT_EQ(mixer.volume_of("shared"), 60);
  EXPECT_EQ(mixer.volume_of("new"), 30);
  EXPECT_FALSE(fs::exists(state()));
  // A second restore with no file succeeds with zero.
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", true}, {"restored", 0}}));
}

TEST_F(DuckPlan, OwnersStartTicksGoIntoTheFileAndTheAnswer) {
  // With this process as owner there are real start ticks to read, and they must show up in the
  // answer and in the saved file.
  args.owner_pid = platform::current_process_id();
  const auto ticks = process_start_ticks(args.owner_pid);
  ASSERT_TRUE(ticks.has_value());
  const Json answer = duck();
  EXPECT_EQ(answer.value("ownerStartTicks", ""), *ticks) << answer.dump();
  EXPECT_EQ(answer.value("ducked", 0), 4);  // "owner" (10) is another process now
  EXPECT_EQ(load_duck_state<MemoryEntry>(state()).state.owner_start_ticks, *ticks);
}

TEST_F(DuckPlan, FailuresLeaveNothingOwedOrKeepTheFile) {
  // The audio system cannot be asked: nothing written, its reason answered.
  mixer.down = "sessions-unavailable";
  EXPECT_EQ(duck(), (Json{{"ok", false}, {"reason", "sessions-unavailable"}}));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", true}, {"restored", 0}}));
  mixer.down.reset();

  // A refused restore of an item still there keeps the file for a later try.
  ASSERT_EQ(duck().value("ok", false), true);
  mixer.refused = {"music"};
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", false}, {"reason", "restore-failed"}}));
  EXPECT_TRUE(fs::exists(state()));
  // The audio system being down gives its own reason and also keeps the file.
  mixer.down = "audio-unavailable";
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", false}, {"reason", "audio-unavailable"}}));
  EXPECT_TRUE(fs::exists(state()));
  mixer.down.reset();
  mixer.refused.clear();
  // Once changes are allowed again, all three recorded items come back, so the kept file let the
  // retry succeed.
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", true}, {"restored", 3}}));
  EXPECT_EQ(mixer.volume_of("music"), 100);
}

TEST_F(DuckPlan, ADamagedFileIsSetAside) {
  put_file(state(), "{damaged");
  // An unparseable file is moved to the ".corrupt" name, and restore still succeeds with zero plus
  // a state-corrupt warning.
  EXPECT_EQ(restore_items(mixer, state()), (Json{{"ok", true}, {"restored", 0}, {"warning", "state-corrupt"}}));
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_EQ(velmora::testing::read_file(tmp / "audio-duck-state.json.corrupt"), "{damaged");

  // "[]" is valid JSON but no state object; duck still succeeds and writes a fresh file holding
  // the three lowerable items.
  put_file(state(), "[]");
  EXPECT_EQ(duck().value("ok", false), true);
  EXPECT_EQ(load_duck_state<MemoryEntry>(state()).state.entries.size(), 3u);
}

TEST_F(DuckPlan, WatchRestoresOnlyItsOwnOwnersFile) {
  const auto self = platform::current_process_id();
  args.owner_pid = self;
  // Start ticks that are not ours: the owner has "ended" already.
  args.owner_start_ticks = *process_start_ticks(self) + "7";
  ASSERT_EQ(duck().value("ok", false), true);
  HelperArgs other = args;
  other.owner_token = "someone-else";
  // The token in the file differs from the one given, so restore_after_owner returns 0 and leaves
  // both the file and music's lowered volume alone.
  EXPECT_EQ(restore_after_owner(mixer, other, {}), 0);
  EXPECT_TRUE(fs::exists(state()));
  EXPECT_EQ(mixer.volume_of("music"), 20);

  // The audio system down for every try: the file stays, exit code 1.
  mixer.down = "sessions-unavailable";
  // Two attempts 1 ms apart both fail, so it returns 1 and the file stays.
  EXPECT_EQ(restore_after_owner(mixer, args, {.attempts = 2, .retry_delay = std::chrono::milliseconds(1)}), 1);
  EXPECT_TRUE(fs::exists(state()));
  mixer.down.reset();
  // With the matching token and the audio system back, the owner already counts as ended, so music
  // returns to 100 and the file is removed.
  EXPECT_EQ(restore_after_owner(mixer, args, {}), 0);
  EXPECT_EQ(mixer.volume_of("music"), 100);
  EXPECT_FALSE(fs::exists(state()));
}

}  // namespace
}  // namespace velmora::audio
