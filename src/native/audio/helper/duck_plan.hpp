// What the helper does, on any audio system: Duck, Restore, the Serve loop's
// command lines and the Watch process. The audio system itself is a Mixer
// (PulseAudio's playback streams, Windows' audio sessions).
//
// - Duck lowers every playback item except those of the owner process and
//   of the webview's process tree (so the web client's own sounds stay
//   audible). The state file (owner token, pid and start ticks, each item's
//   original volume) is written durably before anything is lowered. A state
//   file left from earlier is merged: its originals are kept.
// - Restore puts every recorded item back, whoever recorded it, then
//   deletes the file.
// - Watch waits for the owner to end (its id and start ticks, so a reused id
//   is not mistaken for it) and then restores, but only a file that still
//   carries its own owner token.
//
// A Mixer has:
//   Item, a playback item now, with `std::optional<ProcessNumber> pid`;
//   Entry, its state-file record (see duck_state.hpp); Change, one volume to set;
//   std::expected<std::vector<Item>, std::string> list();   the error is the reason
//   std::expected<std::vector<bool>, std::string> apply(const std::vector<Change>&);
//       all at once; for each, whether the system took it
//   static bool same(const Entry&, const Item&);
//   static bool adjustable(const Item&);               its volume can be set
//   static bool restorable(const Entry&, const Item&); the entry's volume still fits it
//   static Entry record(const Item&);                  the item's volume now as original
//   static void lower(Entry&);                         sets ducked from original
//   static Change change(const Entry&, bool original); to its original (or ducked) volume
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "native/audio/helper/duck_state.hpp"
#include "native/audio/helper/helper_args.hpp"
#include "native/audio/helper/process_facts.hpp"

namespace velmora::audio {

// Amplitude left to a ducked item (about -14 dB).
inline constexpr double kDuckLinearFactor = 0.2;
// The longest command line Serve accepts.
inline constexpr std::size_t kMaxCommandLine = 1024;

// {"ok":false,"reason":reason}
Json helper_failure(std::string_view reason);

// Serve's input, split into command lines.
class CommandLines {
 public:
  void append(std::string_view bytes) { input_.append(bytes); }
  // Whether a whole line, or the start of one longer than kMaxCommandLine, waits.
  bool ready() const;
  // Answers every waiting line in order through `run` and writes each answer
  // as one line; an over-long line is answered "unknown-command" once and
  // dropped up to its end. False when a write failed.
  bool answer(const std::function<Json(std::string_view line)>& run,
              const std::function<bool(std::string_view bytes)>& write);

 private:
  std::string input_;
  bool discarding_ = false;  // inside an over-long line: drop up to its end
};

struct WatchOptions {
  int attempts = 30;  // restores tried once the owner has ended
  std::chrono::milliseconds retry_delay{1000};
};

namespace detail {
template <class Mixer>
const typename Mixer::Item* find_item(const std::vector<typename Mixer::Item>& items,
                                      const typename Mixer::Entry& entry) {
  for (const auto& item : items) {
    if (Mixer::same(entry, item)) return &item;
  }
  return nullptr;
}
}  // namespace detail

template <class Mixer>
Json duck_items(Mixer& mixer, const HelperArgs& args, const ParentLookup& parent_of = process_parent) {
  using Entry = typename Mixer::Entry;
  auto items = mixer.list();
  if (!items) return helper_failure(items.error());

  DuckState<Entry> state;
  LoadedState<Entry> earlier = load_duck_state<Entry>(args.state_path);
  if (earlier.status == StateFileStatus::unreadable) return helper_failure("state-unreadable");
  if (earlier.status == StateFileStatus::corrupt && !set_aside_corrupt_state(args.state_path)) {
    return helper_failure("state-unreadable");
  }
  if (earlier.status == StateFileStatus::loaded) {
    // Items still lowered by an earlier duck keep their true originals.
    for (auto& entry : earlier.state.entries) {
      if (detail::find_item<Mixer>(*items, entry) != nullptr) state.entries.push_back(std::move(entry));
    }
  }
  state.owner_token = args.owner_token;
  state.owner_pid = args.owner_pid;
  if (auto ticks = process_start_ticks(args.owner_pid)) state.owner_start_ticks = std::move(*ticks);

  std::vector<typename Mixer::Change> changes;
  for (const auto& item : *items) {
    if (!Mixer::adjustable(item)) continue;
    if (process_exempt(item.pid, args.owner_pid, args.webview_pid, parent_of)) continue;
    auto known = std::find_if(state.entries.begin(), state.entries.end(),
                              [&](const Entry& e) { return Mixer::same(e, item); });
    if (known == state.entries.end()) {
      state.entries.push_back(Mixer::record(item));
      known = state.entries.end() - 1;
    }
    Mixer::lower(*known);
    changes.push_back(Mixer::change(*known, false));
  }

  if (!store_duck_state(args.state_path, state)) return helper_failure("state-write-failed");
  auto applied = mixer.apply(changes);
  if (!applied) return helper_failure(applied.error());

  Json answer{{"ok", true},
              {"ducked", static_cast<std::size_t>(std::count(applied->begin(), applied->end(), true))}};
  if (!state.owner_start_ticks.empty()) answer["ownerStartTicks"] = state.owner_start_ticks;
  return answer;
}

template <class Mixer>
Json restore_items(Mixer& mixer, const std::filesystem::path& state_path) {
  using Entry = typename Mixer::Entry;
  LoadedState<Entry> loaded = load_duck_state<Entry>(state_path);
  switch (loaded.status) {
    case StateFileStatus::missing:
      return Json{{"ok", true}, {"restored", 0}};
    case StateFileStatus::unreadable:
      return helper_failure("state-unreadable");
    case StateFileStatus::corrupt:
      // Nothing in it can be restored; keep it for a person to look at.
      if (!set_aside_corrupt_state(state_path)) return helper_failure("state-unreadable");
      return Json{{"ok", true}, {"restored", 0}, {"warning", "state-corrupt"}};
    case StateFileStatus::loaded:
      break;
  }

  std::size_t restored = 0;
  if (!loaded.state.entries.empty()) {
    auto items = mixer.list();
    if (!items) return helper_failure(items.error());
    std::vector<typename Mixer::Change> changes;
    std::vector<const Entry*> changed;
    for (const auto& entry : loaded.state.entries) {
      const auto* item = detail::find_item<Mixer>(*items, entry);
      // An item that has gone, or changed its shape, has nothing to restore.
      if (item == nullptr || !Mixer::restorable(entry, *item)) continue;
      changes.push_back(Mixer::change(entry, true));
      changed.push_back(&entry);
    }
    auto applied = mixer.apply(changes);
    if (!applied) return helper_failure(applied.error());
    if (std::find(applied->begin(), applied->end(), false) != applied->end()) {
      // Refused because the item ended meanwhile is fine; a refusal for an
      // item that is still there keeps the file for a later try.
      auto now = mixer.list();
      if (!now) return helper_failure(now.error());
      for (std::size_t i = 0; i < changed.size(); ++i) {
        if (!(*applied)[i] && detail::find_item<Mixer>(*now, *changed[i]) != nullptr) {
          return helper_failure("restore-failed");
        }
      }
    }
    restored = static_cast<std::size_t>(std::count(applied->begin(), applied->end(), true));
  }
  if (!remove_duck_state(state_path)) return helper_failure("state-delete-failed");
  return Json{{"ok", true}, {"restored", restored}};
}

// One Serve command line (a trailing carriage return is dropped).
template <class Mixer>
Json answer_command(Mixer& mixer, const HelperArgs& args, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == kCommandDuck) return duck_items(mixer, args);
  if (line == kCommandRestore) return restore_items(mixer, args.state_path);
  return helper_failure("unknown-command");
}

// Watch: waits for the owner to end, then restores; the exit code.
template <class Mixer>
int restore_after_owner(Mixer& mixer, const HelperArgs& args, WatchOptions options) {
  wait_for_process_exit(args.owner_pid, args.owner_start_ticks.value_or(""));
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.retry_delay);  // the audio service may be restarting
    auto loaded = load_duck_state<typename Mixer::Entry>(args.state_path);
    // Restored already, or taken over by a later run: not ours to touch.
    if (loaded.status != StateFileStatus::loaded || loaded.state.owner_token != args.owner_token) return 0;
    const Json answer = restore_items(mixer, args.state_path);
    if (answer.value("ok", false)) return 0;
  }
  return 1;
}

// The helper program: parses the switches after the program's path and runs
// the mode; 2 (with a line on standard error) for bad arguments.
int run_helper(std::span<const std::string> args, int (*serve)(const HelperArgs&),
               int (*watch)(const HelperArgs&, WatchOptions));

}  // namespace velmora::audio
