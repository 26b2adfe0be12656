/*
 * Merges a posted LIVE snapshot into a user's State. ingest_live_snapshot first decides whether
 * the sender may write, resets the state when it is stale or belongs to another creator, records
 * the sender, and rebuilds the interaction panels when the body carries them. Each posted entry
 * then goes through build_event, a duplicate-id check against the bounded `state.ids` list, and
 * merge_event, which feeds runtime counters, rankings, the gift battle, the wheel and the
 * my-actions rules before appending to the bounded event lists. The clock is only `now`, and wheel
 * spins draw through `draw`.
 */
#include "native/overlay/engine/ingest.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/net/url.hpp"
#include "native/overlay/engine/config.hpp"

namespace velmora::overlay {

namespace {

// The first `max_chars` scalar values of a string, untrimmed; "" for other types.
std::string cut_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return {};
  return std::string(truncate_utf8(value.get_ref<const std::string&>(), max_chars));
}

// After the append the list holds at most `limit` items, oldest dropped first. For example, a
// stored list of 105 with limit 100 loses six from the front, leaving 99, and the append brings it
// to 100.
template <class T>
void push_bounded(std::deque<T>& list, T item, std::size_t limit) {
  // A stored list may exceed the bound; drop down to it before appending.
  while (list.size() >= limit) list.pop_front();
  list.push_back(std::move(item));
}

std::string normalize_avatar(const Json& value) {
  if (!value.is_string()) return {};
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() < 8 || text.size() > 1000 || !text.starts_with("https://")) return {};
  auto serialized = net::serialize_https_url(text);
  return serialized ? std::move(*serialized) : std::string();
}

// Gives null when the question is not a string, or when fewer than two options come out of the
// first five entries. Entries past the fifth are ignored.
Json build_poll(const Json& poll) {
  const Json& question = json_field(poll, "question");
  if (!question.is_string()) return nullptr;
  const Json& options_in = json_field(poll, "options");
  Json options = Json::array();
  if (options_in.is_array()) {
    const std::size_t taken = std::min<std::size_t>(options_in.size(), 5);
    for (std::size_t i = 0; i < taken; ++i) {
      auto option = normalize_poll_option(i, options_in[i]);
      // A single option without a string label drops the whole poll, not just that option.
      if (!option) return nullptr;
      options.push_back(std::move(*option));
    }
  }
  // This also covers an "options" value that is not an array: the list stays empty and the poll is
  // dropped.
  if (options.size() < 2) return nullptr;
  const Json& status = json_field(poll, "status");
  Json out = Json::object();
  out["id"] = cut_text(json_field(poll, "id"), 100);
  out["question"] = cut_text(question, 180);
  // Any status other than exactly "active", including a missing one, is stored as "closed".
  out["status"] = status.is_string() && status.get_ref<const std::string&>() == "active" ? "active" : "closed";
  out["endsAt"] = clamp_number(json_field(poll, "endsAt"), 0, 0, 9000000000000000000);
  out["options"] = std::move(options);
  return out;
}

// Gives null when the title is not a string, when any of the first six phases lacks a string
// label, or when no phase is left. Phases past the sixth are ignored.
Json build_goal(const Json& goal) {
  const Json& title = json_field(goal, "title");
  if (!title.is_string()) return nullptr;
  const Json& phases_in = json_field(goal, "phases");
  Json phases = Json::array();
  if (phases_in.is_array()) {
    const std::size_t taken = std::min<std::size_t>(phases_in.size(), 6);
    for (std::size_t i = 0; i < taken; ++i) {
      auto phase = normalize_goal(phases_in[i]);
      if (!phase) return nullptr;
      phases.push_back(std::move(*phase));
    }
  }
  if (phases.empty()) return nullptr;
  const Json& active = json_field(goal, "active");
  Json out = Json::object();
  out["id"] = cut_text(json_field(goal, "id"), 100);
  out["title"] = cut_text(title, 120);
  out["active"] = active.is_boolean() && active.get<bool>();
  // The stage may equal the phase count, so three phases allow a stage from 0 to 3.
  out["stage"] = clamp_number(json_field(goal, "stage"), 0, 0, static_cast<std::int64_t>(phases.size()));
  out["progress"] = clamp_number(json_field(goal, "progress"), 0, 0, 1000000000);
  out["phases"] = std::move(phases);
  return out;
}

// Keeps a request only when its status is exactly "live" and its text is a string; otherwise the
// panel is null. Any kind other than "challenge" becomes "idea".
Json build_request(const Json& request) {
  const Json& status = json_field(request, "status");
  const Json& text = json_field(request, "text");
  if (!status.is_string() || status.get_ref<const std::string&>() != "live" || !text.is_string()) return nullptr;
  const Json& kind = json_field(request, "kind");
  Json out = Json::object();
  out["id"] = cut_text(json_field(request, "id"), 100);
  out["kind"] = kind.is_string() && kind.get_ref<const std::string&>() == "challenge" ? "challenge" : "idea";
  out["viewer"] = cut_text(json_field(request, "viewer"), 100);
  out["text"] = cut_text(text, 240);
  out["status"] = "live";
  return out;
}

// The event of a posted entry, or nothing when the entry fails a check.
std::optional<Event> build_event(const Json& entry, const State& state, std::uint64_t now) {
  // Unlike the other fields, the id is never cut. An id longer than 100 scalar values rejects the
  // entry, so two long ids cannot collapse into one.
  const Json& id = json_field(entry, "id");
  if (!id.is_string() || utf8_length(id.get_ref<const std::string&>()) > 100) return std::nullopt;
  const Json& kind = json_field(entry, "kind");
  if (!kind.is_string()) return std::nullopt;
  const auto& kind_text = kind.get_ref<const std::string&>();
  if (!is_event_kind(kind_text)) return std::nullopt;
  const Json& creator = json_field(entry, "creator");
  // The caller stores the body's creator in `state.creator` before building events, so an entry
  // naming a different non-empty creator is dropped. An absent or empty creator passes.
  if (creator.is_string() && !creator.get_ref<const std::string&>().empty() &&
      creator.get_ref<const std::string&>() != state.creator) {
    return std::nullopt;
  }

  // Past the checks above, every field is repaired instead of rejected. Repeat and likeCount
  // default to 1 and never go below 1, and coins default to 0.
  Event e;
  e.id = id.get<std::string>();
  e.kind = kind_text;
  e.avatar = normalize_avatar(json_field(entry, "avatar"));
  e.name = cut_text(json_field(entry, "name"), 80);
  e.unique_id = cut_text(json_field(entry, "uniqueId"), 80);
  e.text = cut_text(json_field(entry, "text"), 500);
  e.sound = normalize_sound_ref(json_field(entry, "sound"));
  e.gift_id = normalize_gift_id(json_field(entry, "giftId"));
  e.repeat = clamp_number(json_field(entry, "repeat"), 1, 1, 1000000);
  e.gift_name = cut_text(json_field(entry, "giftName"), 100);
  e.coins = clamp_number(json_field(entry, "coins"), 0, 0, 100000000);
  e.like_count = clamp_number(json_field(entry, "likeCount"), 1, 1, 1000000);
  // This is one past the state's current number, saturating. The caller stores it back only for an
  // entry that is not a duplicate, so accepted events get consecutive numbers.
  e.sequence = saturating_add(state.sequence, std::uint64_t{1});
  e.timestamp = now;
  return e;
}

// Only gifts whose id equals the configured leftGift or rightGift string count. Left is checked
// first, so an id configured on both sides counts for left. The score grows by `repeat`, not by
// coins.
void count_in_battle(Battle& battle, const Event& e, const Json& settings) {
  if (e.gift_id.empty()) return;
  const Json& left_gift = json_field(settings, "leftGift");
  const Json& right_gift = json_field(settings, "rightGift");
  auto is_gift = [&](const Json& configured) {
    return configured.is_string() && configured.get_ref<const std::string&>() == e.gift_id;
  };
  std::int64_t* score;
  const char* side;
  if (is_gift(left_gift)) {
    score = &battle.left, side = "left";
  } else if (is_gift(right_gift)) {
    score = &battle.right, side = "right";
  } else {
    return;
  }
  // Once there is a winner, later gifts are ignored unless autoRound is true. In that case the
  // scores clear and the round advances, and this gift is the first one counted in the new round.
  if (!battle.winner.empty()) {
    const Json& auto_round = json_field(settings, "autoRound");
    if (!(auto_round.is_boolean() && auto_round.get<bool>())) return;
    battle.winner.clear();
    battle.left = 0;
    battle.right = 0;
    battle.round = saturating_add(battle.round, std::uint64_t{1});
  }
  *score = saturating_add(*score, e.repeat);
  const std::int64_t target = json_signed_integer(&json_field(settings, "target")).value_or(100);
  // The target defaults to 100 when it is not an integer. For example, left at 95 plus a gift with
  // repeat 5 reaches 100, and "left" wins.
  if (*score >= target) battle.winner = side;
}

// `state.ranking` is keyed by uniqueId, or by name when uniqueId is empty. An existing row gains
// coins only and keeps the name and avatar of its first gift. A new row is refused at
// kRankRowLimit. An empty key is used like any other key here, so gifts with neither uniqueId nor
// name share one row.
void count_in_ranking(State& state, const Event& e) {
  const std::string& key = e.unique_id.empty() ? e.name : e.unique_id;
  const auto it = std::find_if(state.ranking.begin(), state.ranking.end(),
                               [&](const RankingPair& pair) { return pair.first == key; });
  if (it != state.ranking.end()) {
    it->second.coins = saturating_add(it->second.coins, e.coins);
    return;
  }
  if (state.ranking.size() >= kRankRowLimit) return;
  Rank row;
  row.name = e.name;
  row.avatar = e.avatar;
  row.coins = e.coins;
  state.ranking.emplace_back(key, std::move(row));
}

// Order matters. Runtime counters come first, then the wheel and my-actions rules, which receive a
// pointer to `e`, then totals and copies into the chat and gift lists. The move into
// `state.events` must stay last, because every earlier step reads `e`.
void merge_event(State& state, Event e, const Json& config, std::uint64_t now, const WheelDraw& draw) {
  Runtime& rt = state.runtime;
  if (e.kind == "like") update_rank(rt.likes, e, RankField::likes);
  if (e.kind == "gift") {
    rt.jar = saturating_add(rt.jar, e.coins);
    if (rt.match.active) update_rank(rt.match.ranking, e, RankField::coins);
    count_in_battle(rt.battle, e, widget_settings(config, "gift-battle"));
  }

  const Json& wheel = widget_settings(config, "wheel-of-actions");
  // The wheel settings object is itself the rule: its trigger, giftId, threshold and command
  // decide whether a spin happens.
  if (action_matches_event(wheel, e)) spin_wheel(rt, wheel, &e, now, draw);
  const Json& rules = json_field(widget_settings(config, "my-actions"), "actions");
  if (rules.is_array()) {
    // Every rule is checked independently, so one event can run several actions.
    for (const Json& rule : rules) {
      if (action_matches_event(rule, e)) run_overlay_action(rt, rule, &e, now, "my-actions");
    }
  }

  if (e.kind == "follow") state.totals.follow = saturating_add(state.totals.follow, std::int64_t{1});
  if (e.kind == "share") state.totals.share = saturating_add(state.totals.share, std::int64_t{1});
  if (e.kind == "like") state.totals.like = saturating_add(state.totals.like, e.like_count);
  if (e.kind == "chat") push_bounded(state.chat_events, e, kEventListLimit);
  if (e.kind == "gift") {
    push_bounded(state.gift_events, e, kEventListLimit);
    state.totals.coins = saturating_add(state.totals.coins, e.coins);
    count_in_ranking(state, e);
  }
  push_bounded(state.events, std::move(e), kEventListLimit);
}

}  // namespace

// The id is the one-based position, so the first option gets id 1. Without a string label there is
// no option. Votes default to 0 and are clamped to [0, 1000000].
std::optional<Json> normalize_poll_option(std::uint64_t position, const Json& option) {
  const Json& label = json_field(option, "label");
  if (!label.is_string()) return std::nullopt;
  Json out = Json::object();
  out["id"] = saturating_add(position, std::uint64_t{1});
  out["label"] = cut_text(label, 80);
  out["votes"] = clamp_number(json_field(option, "votes"), 0, 0, 1000000);
  return out;
}

// The target defaults to 1 and never goes below 1, so a phase never has a zero target.
std::optional<Json> normalize_goal(const Json& phase) {
  const Json& label = json_field(phase, "label");
  if (!label.is_string()) return std::nullopt;
  Json out = Json::object();
  out["label"] = cut_text(label, 100);
  out["target"] = clamp_number(json_field(phase, "target"), 1, 1, 1000000000);
  return out;
}

// The key is uniqueId, or name when uniqueId is empty, and events with neither are ignored. Each
// hit refreshes the row's name and avatar from the latest event.
void update_rank(std::vector<Rank>& rows, const Event& event, RankField which) {
  const std::string& key = event.unique_id.empty() ? event.name : event.unique_id;
  if (key.empty()) return;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const Rank& row) { return row.key == key; });
  if (it == rows.end()) {
    if (rows.size() >= kRankRowLimit) return;
    Rank row;
    row.key = key;
    rows.push_back(std::move(row));
    // The iterator is taken after push_back, because push_back may reallocate and would invalidate
    // an earlier iterator.
    it = rows.end() - 1;
  }
  it->name = event.name;
  it->avatar = event.avatar;
  if (which == RankField::likes) {
    it->likes = saturating_add(it->likes, event.like_count);
  } else {
    it->coins = saturating_add(it->coins, event.coins);
  }
}

// The trigger must equal the event kind exactly. Gifts may be narrowed by a non-empty giftId
// string. Gifts and likes compare against an integer threshold; without one they need coins or
// likes above 0. Chats may need a command prefix of the trimmed text. Any other kind matches on
// the trigger alone.
bool action_matches_event(const Json& rule, const Event& event) {
  const Json& trigger = json_field(rule, "trigger");
  if (!trigger.is_string() || trigger.get_ref<const std::string&>() != event.kind) return false;
  if (event.kind == "gift") {
    const Json& gift_id = json_field(rule, "giftId");
    if (gift_id.is_string() && !gift_id.get_ref<const std::string&>().empty() &&
        gift_id.get_ref<const std::string&>() != event.gift_id) {
      return false;
    }
    const auto threshold = json_signed_integer(&json_field(rule, "threshold"));
    // Without a threshold, a gift worth 0 coins never fires. A threshold of 0 or below lets it
    // through.
    return threshold ? event.coins >= *threshold : event.coins > 0;
  }
  if (event.kind == "like") {
    const auto threshold = json_signed_integer(&json_field(rule, "threshold"));
    // build_event keeps likeCount at 1 or more, so a like rule without a threshold fires for every
    // like.
    return threshold ? event.like_count >= *threshold : event.like_count > 0;
  }
  if (event.kind == "chat") {
    const Json& command = json_field(rule, "command");
    if (!command.is_string()) return true;
    // For example, command "!spin" matches the text "  !spin now" after trimming. An empty command
    // matches every chat.
    return trim_white_space(event.text).starts_with(command.get_ref<const std::string&>());
  }
  return true;
}

// Returns true whenever the sender is accepted, even when the body has no events.
bool ingest_live_snapshot(State& state, const Json& body, const Json& config, std::uint64_t now,
                          const WheelDraw& draw) {
  const Json& source_value = json_field(body, "source");
  // A non-string source becomes "", so such a sender matches a state whose stored source is also
  // "".
  const std::string source = source_value.is_string() ? source_value.get<std::string>() : std::string();
  const std::string creator = cut_text(json_field(body, "creator"), 64);
  const Json& connected_value = json_field(body, "connected");
  const bool connected = connected_value.is_boolean() && connected_value.get<bool>();

  // The sender that wrote last owns the state; another one takes over only
  // while connected and when the owner is disconnected or has gone quiet.
  const bool accepted = state.sequence == 0 || source == state.source ||
                        (connected && (!state.connected || elapsed_since(now, state.seen) >= kOwnerSilenceMs));
  if (!accepted) return false;

  // This uses the previous `seen`, which is read before it is overwritten below. A state silent
  // for more than an hour is replaced by a fresh one.
  const bool stale = state.seen != 0 && elapsed_since(now, state.seen) > kStaleStateMs;
  // A creator change also resets the state, but an empty stored creator adopts the new one without
  // a reset.
  if (stale || (!state.creator.empty() && state.creator != creator)) state = new_overlay_state(config, now);

  state.creator = creator;
  state.source = source;
  state.seen = now;
  state.connected = connected;

  // Panels change only when the body has the key. A non-object value clears them, and each invalid
  // panel becomes null on its own.
  if (body.is_object() && body.contains("interactions")) {
    const Json& panels = body["interactions"];
    if (panels.is_object()) {
      Json out = Json::object();
      out["poll"] = build_poll(json_field(panels, "poll"));
      out["goal"] = build_goal(json_field(panels, "goal"));
      out["request"] = build_request(json_field(panels, "request"));
      state.interactions = std::move(out);
    } else {
      state.interactions = nullptr;
    }
  }

  const Json& events = json_field(body, "events");
  if (!events.is_array()) return true;
  for (const Json& entry : events) {
    auto event = build_event(entry, state, now);
    if (!event) continue;
    // Ids are compared linearly against up to kRememberedIds entries. An evicted id can be
    // accepted again.
    if (std::find(state.ids.begin(), state.ids.end(), event->id) != state.ids.end()) continue;
    // A duplicate is skipped before this step, so it never uses up a sequence number.
    state.sequence = event->sequence;
    push_bounded(state.ids, event->id, kRememberedIds);
    merge_event(state, std::move(*event), config, now, draw);
  }
  return true;
}

}  // namespace velmora::overlay
