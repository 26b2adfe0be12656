/*
 * Applies the overlay's control actions and builds the public snapshot. apply_overlay_action looks
 * up the action name, changes the Runtime inside State, and replies with the runtime and the
 * server time. Wheel spins and test actions go through spin_wheel and run_overlay_action, which
 * push action objects onto the bounded queue in Runtime. public_snapshot builds what overlay pages
 * read and cuts every ranking to kSnapshotRows with top_rows. The saturating_add overloads keep
 * counters and timestamps from wrapping.
 */
#include "native/overlay/engine/actions.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/random.hpp"
#include "native/overlay/engine/config.hpp"

namespace velmora::overlay {

// On overflow the result is pinned to the end the sum ran past. Only a positive b can overflow
// upwards, so INT64_MAX + 1 gives INT64_MAX and INT64_MIN + (-1) gives INT64_MIN.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Unsigned addition can only overflow upwards, so the result pins to the largest value: UINT64_MAX
// + 1 stays UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

const WheelDraw& system_wheel_draw() {
  // Built once on first call and shared by every caller. A failed random_below becomes nothing,
  // which spin_wheel treats as a refused spin.
  static const WheelDraw draw = [](std::uint64_t segments) -> std::optional<std::uint64_t> {
    auto value = velmora::random_below(segments);
    if (!value) return std::nullopt;
    return *value;
  };
  return draw;
}

namespace {

// A non-string or an empty string gives the fallback; text made only of white space is not empty
// here, so it wins.
std::string non_empty_text_or(const Json& value, const std::string& fallback) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
  return fallback;
}

// The first `limit` rows of a stable sort by `key`, descending. `rows` point
// into one contiguous list in stored order, so comparing the pointers breaks
// ties by that order and a partial sort is enough.
template <class Key>
Json top_rows(std::vector<const Rank*> rows, Key key, std::size_t limit) {
  // With fewer rows than the limit, every row is sorted and kept. For ties, keys 5, 9, 5 on rows
  // a, b, c in stored order come out as b, a, c.
  const std::size_t count = std::min(limit, rows.size());
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end(),
                    [&](const Rank* a, const Rank* b) {
                      const auto ka = key(*a);
                      const auto kb = key(*b);
                      return ka != kb ? ka > kb : std::less<const Rank*>()(a, b);
                    });
  rows.resize(count);
  Json out = Json::array();
  for (const Rank* r : rows) out.push_back(rank_value(*r));
  return out;
}

// The pointers are taken in the vector's order, which makes the pointer tie-break follow stored
// order.
Json top_rows(const std::vector<Rank>& rows, std::int64_t Rank::*field) {
  std::vector<const Rank*> pointers;
  pointers.reserve(rows.size());
  for (const Rank& r : rows) pointers.push_back(&r);
  return top_rows(std::move(pointers), [field](const Rank& r) { return r.*field; }, kSnapshotRows);
}

Json event_list_value(const std::deque<Event>& events) {
  Json out = Json::array();
  for (const Event& e : events) out.push_back(event_value(e));
  return out;
}

// Paired with the twelve-action limit of the configuration normaliser, so valid test indexes run
// from 0 to 11.
constexpr std::int64_t kMaxTestIndex = 11;  // at most 12 configured actions

enum class Action {
  ranking_reset, jar_reset, match_start, match_end, match_reset, likes_reset, wins_reset, wins_add,
  goal_reset, goal_add, timer_reset, timer_start, timer_pause, battle_reset, wheel_spin, action_test,
};

// The table is built once. Any name outside it, including a differently cased one, gives nothing.
std::optional<Action> find_action(const std::string& name) {
  static const std::unordered_map<std::string, Action> kActions = {
      {"ranking-reset", Action::ranking_reset}, {"jar-reset", Action::jar_reset},
      {"match-start", Action::match_start},     {"match-end", Action::match_end},
      {"match-reset", Action::match_reset},     {"likes-reset", Action::likes_reset},
      {"wins-reset", Action::wins_reset},       {"wins-add", Action::wins_add},
      {"goal-reset", Action::goal_reset},       {"goal-add", Action::goal_add},
      {"timer-reset", Action::timer_reset},     {"timer-start", Action::timer_start},
      {"timer-pause", Action::timer_pause},     {"battle-reset", Action::battle_reset},
      {"wheel-spin", Action::wheel_spin},       {"action-test", Action::action_test},
  };
  const auto it = kActions.find(name);
  if (it == kActions.end()) return std::nullopt;
  return it->second;
}

// The sign of the rounded `value`; +1 when it is missing or not a finite number.
std::int64_t wins_step(const Json& value) {
  const auto number = json_number_value(value);
  if (!number || !std::isfinite(*number)) return 1;
  const double rounded = std::round(*number);
  return rounded > 0 ? 1 : rounded < 0 ? -1 : 0;
}

}  // namespace

// When json_non_negative_integer yields nothing, the default is 300,000 ms. Otherwise seconds ×
// 1000, e.g. 90 gives 90,000, and a product too large for 64 bits gives the largest value instead
// of wrapping.
std::uint64_t widget_timer_ms(const Json& config) {
  const auto seconds = json_non_negative_integer(&json_field(widget_settings(config, "timer"), "seconds"));
  if (!seconds) return 300000;
  std::uint64_t ms;
  if (__builtin_mul_overflow(*seconds, std::uint64_t{1000}, &ms)) return std::numeric_limits<std::uint64_t>::max();
  return ms;
}

// A fresh state starts at battle round 1, with the configured timer duration left, marked as
// coming from the controls and seen at now.
State new_overlay_state(const Json& config, std::uint64_t now) {
  State state;
  state.source = "controls";
  state.seen = now;
  state.runtime.battle.round = 1;
  state.runtime.timer.remaining = widget_timer_ms(config);
  return state;
}

Json run_overlay_action(Runtime& runtime, const Json& rule, const Event* event, std::uint64_t timestamp,
                        std::string_view origin) {
  // The counter is bumped before use, so each queued action gets a new id. At the 64-bit maximum
  // it stops growing and ids repeat.
  runtime.next_action = saturating_add(runtime.next_action, std::uint64_t{1});
  const std::string no_text;
  Json action = Json::object();
  action["id"] = runtime.next_action;
  action["timestamp"] = timestamp;
  action["label"] = json_field(rule, "label");
  // The rule's own non-empty giftId and sound win; otherwise the event's values are used, and
  // without an event an empty string.
  action["gift"] = non_empty_text_or(json_field(rule, "giftId"), event ? event->gift_id : no_text);
  action["sound"] = non_empty_text_or(json_field(rule, "sound"), event ? event->sound : no_text);
  action["name"] = event ? event->name : no_text;
  action["origin"] = std::string(origin);

  // A stored queue may be longer than the bound; trim it back down.
  while (runtime.actions.size() >= kActionQueueLimit) runtime.actions.pop_front();
  // push_back copies an lvalue, so changes the caller makes to the returned object do not reach
  // the queued one.
  runtime.actions.push_back(action);

  // goalDelta applies only when it reads as a signed integer, and the total never drops below
  // zero: custom 3 with a delta of -10 gives 0.
  if (const auto delta = json_signed_integer(&json_field(rule, "goalDelta"))) {
    runtime.custom = std::max<std::int64_t>(saturating_add(runtime.custom, *delta), 0);
  }
  return action;
}

bool spin_wheel(Runtime& runtime, const Json& wheel, const Event* event, std::uint64_t now, const WheelDraw& draw) {
  const Json& segments = json_field(wheel, "actions");
  // Every refusal happens before run_overlay_action, so a refused spin leaves the runtime
  // untouched.
  if (!segments.is_array() || segments.empty()) return false;
  // A spin is refused until kWheelSpinMs (6000 ms) have passed since the last spin's timestamp; a
  // wheel record without a timestamp does not block.
  if (const auto last = json_non_negative_integer(&json_field(runtime.wheel, "timestamp"))) {
    if (elapsed_since(now, *last) < kWheelSpinMs) return false;
  }
  const auto drawn = draw(segments.size());
  if (!drawn) return false;
  // The modulo keeps a draw outside [0, segments) inside the list.
  const std::size_t index = static_cast<std::size_t>(*drawn % segments.size());

  // The queued action is stamped 6000 ms ahead. The wheel record built from the returned copy gets
  // its timestamp reset to now, and the next spin's wait is measured from that.
  Json spin = run_overlay_action(runtime, segments[index], event, saturating_add(now, kWheelSpinMs),
                                 "wheel-of-actions");
  spin["timestamp"] = now;
  spin["index"] = index;
  Json labels = Json::array();
  for (const Json& segment : segments) labels.push_back(json_field(segment, "label"));
  spin["labels"] = std::move(labels);
  runtime.wheel = std::move(spin);
  return true;
}

std::optional<Json> apply_overlay_action(State& state, const Json& body, const Json& config, std::uint64_t now,
                                         const WheelDraw& draw) {
  // A missing or non-string action and an unknown name both give nothing and change no state.
  const Json& name = json_field(body, "action");
  if (!name.is_string()) return std::nullopt;
  const auto action = find_action(name.get_ref<const std::string&>());
  if (!action) return std::nullopt;

  Runtime& rt = state.runtime;
  switch (*action) {
    case Action::ranking_reset:
      state.ranking.clear();
      break;
    case Action::jar_reset:
      rt.jar = 0;
      break;
    case Action::match_start:
      rt.match.ranking.clear();
      rt.match.active = true;
      rt.match.ended = false;
      break;
    case Action::match_end:
      rt.match.active = false;
      rt.match.ended = true;
      break;
    case Action::match_reset:
      rt.match.ranking.clear();
      rt.match.active = false;
      rt.match.ended = false;
      break;
    case Action::likes_reset:
      rt.likes.clear();
      break;
    case Action::wins_reset:
      rt.wins = 0;
      break;
    case Action::wins_add:
      // The step of +1, -1 or 0 is added, and the result is held within 0..10,000,000.
      rt.wins = std::clamp<std::int64_t>(saturating_add(rt.wins, wins_step(json_field(body, "value"))), 0,
                                         10000000);
      break;
    case Action::goal_reset:
      rt.custom = 0;
      break;
    case Action::goal_add:
      // value defaults to 1 and is clamped to ±100,000 before it is added; the total stays within
      // 0..10,000,000.
      rt.custom = std::clamp<std::int64_t>(
          saturating_add(rt.custom, clamp_number(json_field(body, "value"), 1, -100000, 100000)), 0, 10000000);
      break;
    case Action::timer_reset:
      rt.timer.remaining = widget_timer_ms(config);
      rt.timer.ends_at = 0;
      break;
    case Action::timer_start:
      // ends_at 0 means the timer is stopped, so starting a running timer does nothing. With
      // 60,000 ms left at now 1,000, ends_at becomes 61,000.
      if (rt.timer.ends_at == 0) rt.timer.ends_at = saturating_add(now, rt.timer.remaining);
      break;
    case Action::timer_pause:
      if (rt.timer.ends_at != 0) {
        // The time left is kept for the next start: ends_at 10,000 paused at 4,000 leaves 6,000. A
        // timer already past its end keeps 0.
        rt.timer.remaining = rt.timer.ends_at > now ? rt.timer.ends_at - now : 0;
        rt.timer.ends_at = 0;
      }
      break;
    case Action::battle_reset:
      rt.battle.winner.clear();
      rt.battle.left = 0;
      rt.battle.right = 0;
      // Clears the winner and both scores, then moves to the next round.
      rt.battle.round = saturating_add(rt.battle.round, std::uint64_t{1});
      break;
    case Action::wheel_spin:
      // A spin from the controls carries no event, so the spun action takes gift and sound only
      // from its own rule.
      if (!spin_wheel(rt, widget_settings(config, "wheel-of-actions"), nullptr, now, draw)) return std::nullopt;
      break;
    case Action::action_test: {
      // Clamping at 11 would turn index 12 (or 1e9) into a test of the 12th
      // action; an index beyond the last slot is refused instead.
      const std::int64_t index = clamp_number(json_field(body, "index"), -1, -1, kMaxTestIndex + 1);
      const Json& rules = json_field(widget_settings(config, "my-actions"), "actions");
      // The index must also name an existing rule: index 3 with only two configured actions is
      // refused.
      if (index < 0 || index > kMaxTestIndex || !rules.is_array() ||
          rules.size() <= static_cast<std::size_t>(index)) {
        return std::nullopt;
      }
      run_overlay_action(rt, rules[static_cast<std::size_t>(index)], nullptr, now, "my-actions");
      break;
    }
  }

  // Every accepted action replies with the whole runtime and the server time, including actions
  // that changed nothing, such as starting a running timer.
  Json reply = Json::object();
  reply["runtime"] = runtime_value(rt);
  reply["serverTime"] = now;
  return reply;
}

// Each ranking is cut to kSnapshotRows (20): the match ranking and the viewer ranking by coins,
// the likes ranking by likes.
Json public_snapshot(const State& state, const Json& config, std::uint64_t now) {
  // Built field by field rather than through runtime_value, so the full
  // 2,000-row lists are never turned into JSON only to be cut.
  const Runtime& rt = state.runtime;
  Json match = Json::object();
  match["active"] = rt.match.active;
  match["ended"] = rt.match.ended;
  match["ranking"] = top_rows(rt.match.ranking, &Rank::coins);
  Json actions = Json::array();
  for (const Json& a : rt.actions) actions.push_back(a);
  Json runtime = Json::object();
  runtime["actions"] = std::move(actions);
  runtime["battle"] = battle_value(rt.battle);
  runtime["custom"] = rt.custom;
  runtime["jar"] = rt.jar;
  runtime["likes"] = top_rows(rt.likes, &Rank::likes);
  runtime["match"] = std::move(match);
  runtime["nextAction"] = rt.next_action;
  runtime["timer"] = timer_value(rt.timer);
  runtime["wheel"] = rt.wheel;
  runtime["wins"] = rt.wins;

  std::vector<const Rank*> viewers;
  viewers.reserve(state.ranking.size());
  for (const RankingPair& pair : state.ranking) viewers.push_back(&pair.second);

  Json out = Json::object();
  out["config"] = config;
  // Shown as connected only while the state says so and the last sign of life is less than 15,000
  // ms old.
  out["connected"] = state.connected && elapsed_since(now, state.seen) < kConnectedWindowMs;
  out["interactions"] = state.interactions;
  out["serverTime"] = now;
  out["creator"] = state.creator;
  out["events"] = event_list_value(state.events);
  out["chatEvents"] = event_list_value(state.chat_events);
  out["giftEvents"] = event_list_value(state.gift_events);
  out["totals"] = totals_value(state.totals);
  out["ranking"] = top_rows(std::move(viewers), [](const Rank& r) { return r.coins; }, kSnapshotRows);
  out["runtime"] = std::move(runtime);
  return out;
}

}  // namespace velmora::overlay
