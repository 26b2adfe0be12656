// The per-user overlay state and its two JSON forms.
//
// The text form (stored between requests) keeps the declared field order; the
// value form (snapshot, control reply) is a key-sorted JSON object. Reading is
// strict about types and duplicate keys, and caps nothing: bounds are the
// engine's business.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace velmora::overlay {

struct Event {
  std::string id;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp = 0;
  std::string kind;
  std::string name;
  std::string unique_id;
  std::string text;
  std::string sound;
  std::string gift_id;
  std::int64_t repeat = 0;
  std::string gift_name;
  std::int64_t coins = 0;
  std::int64_t like_count = 0;
  std::string avatar;

  bool operator==(const Event&) const = default;
};

struct Rank {
  std::string key;
  std::string name;
  std::string avatar;
  std::int64_t likes = 0;
  std::int64_t coins = 0;

  bool operator==(const Rank&) const = default;
};

struct Match {
  bool active = false;
  bool ended = false;
  std::vector<Rank> ranking;

  bool operator==(const Match&) const = default;
};

struct Timer {
  std::uint64_t remaining = 0;
  std::uint64_t ends_at = 0;

  bool operator==(const Timer&) const = default;
};

struct Battle {
  std::int64_t left = 0;
  std::int64_t right = 0;
  std::uint64_t round = 0;
  std::string winner;

  bool operator==(const Battle&) const = default;
};

struct Totals {
  std::int64_t like = 0;
  std::int64_t follow = 0;
  std::int64_t share = 0;
  std::int64_t coins = 0;

  bool operator==(const Totals&) const = default;
};

struct Runtime {
  Battle battle;
  std::int64_t wins = 0;
  std::int64_t jar = 0;
  std::int64_t custom = 0;
  Match match;
  Timer timer;
  std::vector<Rank> likes;
  std::deque<Json> actions;
  Json wheel;  // null before the first spin
  std::uint64_t next_action = 0;

  bool operator==(const Runtime&) const = default;
};

// A viewer key and its coins; the Rank's own key stays empty.
using RankingPair = std::pair<std::string, Rank>;

struct State {
  std::string creator;
  std::string source;
  std::uint64_t seen = 0;
  bool connected = false;
  std::uint64_t sequence = 0;
  std::deque<Event> events;
  std::deque<Event> chat_events;
  std::deque<Event> gift_events;
  Totals totals;
  std::vector<RankingPair> ranking;
  std::deque<std::string> ids;
  Runtime runtime;
  Json interactions;  // null, or {poll, goal, request}

  bool operator==(const State&) const = default;
};

struct StateReadError {
  std::string message;
};

// Reads the stored text form. Fails on invalid JSON, duplicate keys, a value
// of the wrong JSON type (null included) or a malformed ranking pair; unknown
// keys are skipped.
std::expected<State, StateReadError> read_overlay_state(std::string_view text);

// The compact text form in declared field order.
std::string write_overlay_state(const State& state);
void write_overlay_state_to(const State& state, std::string& out);

// Value forms (key-sorted objects).
Json event_value(const Event& event);
Json rank_value(const Rank& rank);
Json match_value(const Match& match);
Json timer_value(const Timer& timer);
Json battle_value(const Battle& battle);
Json totals_value(const Totals& totals);
Json runtime_value(const Runtime& runtime);

}  // namespace velmora::overlay
