#include "native/overlay/engine/state.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "base/text.hpp"

namespace velmora::overlay {

// ---------------------------------------------------------------- writing

namespace {

void put_string(std::string& out, std::string_view text) {
  // Most texts are plain ASCII: skip over them eight bytes at a time.
  std::size_t plain = json_plain_run(text);
  bool ascii = true;
  for (std::size_t i = plain; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string repaired;
  if (!ascii && !is_valid_utf8(text)) {
    repaired = sanitize_utf8(text);
    text = repaired;
    plain = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = plain; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

template <class Int>
void put_int(std::string& out, Int value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Keys are literals: the token (`,"key":`) has a size known at compile time,
// which lets the append copy it in a few moves. The writer spends much of
// its time here.
template <std::size_t N>
void put_key(std::string& out, const char (&key)[N], bool first = false) {
  char token[N + 3];
  token[0] = ',';
  token[1] = '"';
  std::memcpy(token + 2, key, N - 1);
  token[N + 1] = '"';
  token[N + 2] = ':';
  if (first) {
    out.append(token + 1, N + 2);
  } else {
    out.append(token, N + 3);
  }
}

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void put_json(std::string& out, const Json& value) { out += dump_json(value); }

void put_event(std::string& out, const Event& e) {
  put_key(out, "id", true);
  put_string(out, e.id);
  put_key(out, "sequence");
  put_int(out, e.sequence);
  put_key(out, "timestamp");
  put_int(out, e.timestamp);
  put_key(out, "kind");
  put_string(out, e.kind);
  put_key(out, "name");
  put_string(out, e.name);
  put_key(out, "uniqueId");
  put_string(out, e.unique_id);
  put_key(out, "text");
  put_string(out, e.text);
  put_key(out, "sound");
  put_string(out, e.sound);
  put_key(out, "giftId");
  put_string(out, e.gift_id);
  put_key(out, "repeat");
  put_int(out, e.repeat);
  put_key(out, "giftName");
  put_string(out, e.gift_name);
  put_key(out, "coins");
  put_int(out, e.coins);
  put_key(out, "likeCount");
  put_int(out, e.like_count);
  put_key(out, "avatar");
  put_string(out, e.avatar);
}

void put_rank(std::string& out, const Rank& r) {
  out += '{';
  put_key(out, "key", true);
  put_string(out, r.key);
  put_key(out, "name");
  put_string(out, r.name);
  put_key(out, "avatar");
  put_string(out, r.avatar);
  if (r.likes != 0) {
    put_key(out, "likes");
    put_int(out, r.likes);
  }
  if (r.coins != 0) {
    put_key(out, "coins");
    put_int(out, r.coins);
  }
  out += '}';
}

template <class List, class Put>
void put_list(std::string& out, const List& list, Put put) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    put(out, item);
  }
  out += ']';
}

void put_event_object(std::string& out, const Event& e) {
  out += '{';
  put_event(out, e);
  out += '}';
}

void put_runtime(std::string& out, const Runtime& r) {
  out += '{';
  put_key(out, "battle", true);
  out += '{';
  put_key(out, "left", true);
  put_int(out, r.battle.left);
  put_key(out, "right");
  put_int(out, r.battle.right);
  put_key(out, "round");
  put_int(out, r.battle.round);
  put_key(out, "winner");
  put_string(out, r.battle.winner);
  out += '}';
  put_key(out, "wins");
  put_int(out, r.wins);
  put_key(out, "jar");
  put_int(out, r.jar);
  put_key(out, "custom");
  put_int(out, r.custom);
  put_key(out, "match");
  out += '{';
  put_key(out, "active", true);
  put_bool(out, r.match.active);
  put_key(out, "ended");
  put_bool(out, r.match.ended);
  put_key(out, "ranking");
  put_list(out, r.match.ranking, put_rank);
  out += '}';
  put_key(out, "timer");
  out += '{';
  put_key(out, "remaining", true);
  put_int(out, r.timer.remaining);
  put_key(out, "endsAt");
  put_int(out, r.timer.ends_at);
  out += '}';
  put_key(out, "likes");
  put_list(out, r.likes, put_rank);
  put_key(out, "actions");
  put_list(out, r.actions, put_json);
  put_key(out, "wheel");
  put_json(out, r.wheel);
  put_key(out, "nextAction");
  put_int(out, r.next_action);
  out += '}';
}

}  // namespace

void write_overlay_state_to(const State& s, std::string& out) {
  out += '{';
  put_key(out, "creator", true);
  put_string(out, s.creator);
  put_key(out, "source");
  put_string(out, s.source);
  put_key(out, "seen");
  put_int(out, s.seen);
  put_key(out, "connected");
  put_bool(out, s.connected);
  put_key(out, "sequence");
  put_int(out, s.sequence);
  put_key(out, "events");
  put_list(out, s.events, put_event_object);
  put_key(out, "chatEvents");
  put_list(out, s.chat_events, put_event_object);
  put_key(out, "giftEvents");
  put_list(out, s.gift_events, put_event_object);
  put_key(out, "totals");
  out += '{';
  put_key(out, "like", true);
  put_int(out, s.totals.like);
  put_key(out, "follow");
  put_int(out, s.totals.follow);
  put_key(out, "share");
  put_int(out, s.totals.share);
  put_key(out, "coins");
  put_int(out, s.totals.coins);
  out += '}';
  put_key(out, "ranking");
  put_list(out, s.ranking, [](std::string& o, const RankingPair& pair) {
    o += '[';
    put_string(o, pair.first);
    o += ',';
    put_rank(o, pair.second);
    o += ']';
  });
  put_key(out, "ids");
  put_list(out, s.ids, [](std::string& o, const std::string& id) { put_string(o, id); });
  put_key(out, "runtime");
  put_runtime(out, s.runtime);
  put_key(out, "interactions");
  put_json(out, s.interactions);
  out += '}';
}

std::string write_overlay_state(const State& state) {
  std::string out;
  out.reserve(4096);
  write_overlay_state_to(state, out);
  return out;
}

// ---------------------------------------------------------------- value form

Json event_value(const Event& e) {
  Json out = Json::object();
  out["avatar"] = e.avatar;
  out["coins"] = e.coins;
  out["giftId"] = e.gift_id;
  out["giftName"] = e.gift_name;
  out["id"] = e.id;
  out["kind"] = e.kind;
  out["likeCount"] = e.like_count;
  out["name"] = e.name;
  out["repeat"] = e.repeat;
  out["sequence"] = e.sequence;
  out["sound"] = e.sound;
  out["text"] = e.text;
  out["timestamp"] = e.timestamp;
  out["uniqueId"] = e.unique_id;
  return out;
}

Json rank_value(const Rank& r) {
  Json out = Json::object();
  out["avatar"] = r.avatar;
  if (r.coins != 0) out["coins"] = r.coins;
  out["key"] = r.key;
  if (r.likes != 0) out["likes"] = r.likes;
  out["name"] = r.name;
  return out;
}

namespace {

Json rank_list_value(const std::vector<Rank>& rows) {
  Json out = Json::array();
  for (const Rank& r : rows) out.push_back(rank_value(r));
  return out;
}

}  // namespace

Json match_value(const Match& m) {
  Json out = Json::object();
  out["active"] = m.active;
  out["ended"] = m.ended;
  out["ranking"] = rank_list_value(m.ranking);
  return out;
}

Json timer_value(const Timer& t) {
  Json out = Json::object();
  out["endsAt"] = t.ends_at;
  out["remaining"] = t.remaining;
  return out;
}

Json battle_value(const Battle& b) {
  Json out = Json::object();
  out["left"] = b.left;
  out["right"] = b.right;
  out["round"] = b.round;
  out["winner"] = b.winner;
  return out;
}

Json totals_value(const Totals& t) {
  Json out = Json::object();
  out["coins"] = t.coins;
  out["follow"] = t.follow;
  out["like"] = t.like;
  out["share"] = t.share;
  return out;
}

Json runtime_value(const Runtime& r) {
  Json out = Json::object();
  Json actions = Json::array();
  for (const Json& a : r.actions) actions.push_back(a);
  out["actions"] = std::move(actions);
  out["battle"] = battle_value(r.battle);
  out["custom"] = r.custom;
  out["jar"] = r.jar;
  out["likes"] = rank_list_value(r.likes);
  out["match"] = match_value(r.match);
  out["nextAction"] = r.next_action;
  out["timer"] = timer_value(r.timer);
  out["wheel"] = r.wheel;
  out["wins"] = r.wins;
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Walks the parsed text into the records; the first mismatch ends the read
// with a message naming the field.
class Reader {
 public:
  std::string error;

  bool fail(std::string_view what) {
    if (error.empty()) error = "invalid " + std::string(what);
    return false;
  }

  bool text(const Json& v, std::string& out, std::string_view what) {
    if (!v.is_string()) return fail(what);
    out = v.get<std::string>();
    return true;
  }
  bool u64(const Json& v, std::uint64_t& out, std::string_view what) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
      return true;
    }
    return fail(what);
  }
  bool i64(const Json& v, std::int64_t& out, std::string_view what) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(what);
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
      return true;
    }
    return fail(what);
  }
  bool boolean(const Json& v, bool& out, std::string_view what) {
    if (!v.is_boolean()) return fail(what);
    out = v.get<bool>();
    return true;
  }

  template <class List, class ReadOne>
  bool list(const Json& v, List& out, std::string_view what, ReadOne read_one) {
    if (!v.is_array()) return fail(what);
    out.clear();
    for (const Json& element : v) {
      typename List::value_type item{};
      if (!read_one(element, item)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }

  bool event(const Json& v, Event& e) {
    if (!v.is_object()) return fail("event");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "id") ok = text(value, e.id, "event id");
      else if (key == "sequence") ok = u64(value, e.sequence, "event sequence");
      else if (key == "timestamp") ok = u64(value, e.timestamp, "event timestamp");
      else if (key == "kind") ok = text(value, e.kind, "event kind");
      else if (key == "name") ok = text(value, e.name, "event name");
      else if (key == "uniqueId") ok = text(value, e.unique_id, "event uniqueId");
      else if (key == "text") ok = text(value, e.text, "event text");
      else if (key == "sound") ok = text(value, e.sound, "event sound");
      else if (key == "giftId") ok = text(value, e.gift_id, "event giftId");
      else if (key == "repeat") ok = i64(value, e.repeat, "event repeat");
      else if (key == "giftName") ok = text(value, e.gift_name, "event giftName");
      else if (key == "coins") ok = i64(value, e.coins, "event coins");
      else if (key == "likeCount") ok = i64(value, e.like_count, "event likeCount");
      else if (key == "avatar") ok = text(value, e.avatar, "event avatar");
      if (!ok) return false;
    }
    return true;
  }

  bool rank(const Json& v, Rank& r) {
    if (!v.is_object()) return fail("rank");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "key") ok = text(value, r.key, "rank key");
      else if (key == "name") ok = text(value, r.name, "rank name");
      else if (key == "avatar") ok = text(value, r.avatar, "rank avatar");
      else if (key == "likes") ok = i64(value, r.likes, "rank likes");
      else if (key == "coins") ok = i64(value, r.coins, "rank coins");
      if (!ok) return false;
    }
    return true;
  }

  bool ranks(const Json& v, std::vector<Rank>& out, std::string_view what) {
    return list(v, out, what, [this](const Json& element, Rank& r) { return rank(element, r); });
  }

  bool match(const Json& v, Match& m) {
    if (!v.is_object()) return fail("match");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "active") ok = boolean(value, m.active, "match active");
      else if (key == "ended") ok = boolean(value, m.ended, "match ended");
      else if (key == "ranking") ok = ranks(value, m.ranking, "match ranking");
      if (!ok) return false;
    }
    return true;
  }

  bool timer(const Json& v, Timer& t) {
    if (!v.is_object()) return fail("timer");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "remaining") ok = u64(value, t.remaining, "timer remaining");
      else if (key == "endsAt") ok = u64(value, t.ends_at, "timer endsAt");
      if (!ok) return false;
    }
    return true;
  }

  bool battle(const Json& v, Battle& b) {
    if (!v.is_object()) return fail("battle");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "left") ok = i64(value, b.left, "battle left");
      else if (key == "right") ok = i64(value, b.right, "battle right");
      else if (key == "round") ok = u64(value, b.round, "battle round");
      else if (key == "winner") ok = text(value, b.winner, "battle winner");
      if (!ok) return false;
    }
    return true;
  }

  bool totals(const Json& v, Totals& t) {
    if (!v.is_object()) return fail("totals");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "like") ok = i64(value, t.like, "totals like");
      else if (key == "follow") ok = i64(value, t.follow, "totals follow");
      else if (key == "share") ok = i64(value, t.share, "totals share");
      else if (key == "coins") ok = i64(value, t.coins, "totals coins");
      if (!ok) return false;
    }
    return true;
  }

  bool runtime(const Json& v, Runtime& r) {
    if (!v.is_object()) return fail("runtime");
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "battle") ok = battle(value, r.battle);
      else if (key == "wins") ok = i64(value, r.wins, "runtime wins");
      else if (key == "jar") ok = i64(value, r.jar, "runtime jar");
      else if (key == "custom") ok = i64(value, r.custom, "runtime custom");
      else if (key == "match") ok = match(value, r.match);
      else if (key == "timer") ok = timer(value, r.timer);
      else if (key == "likes") ok = ranks(value, r.likes, "runtime likes");
      else if (key == "actions") {
        ok = list(value, r.actions, "runtime actions", [](const Json& element, Json& out) {
          out = element;
          return true;
        });
      } else if (key == "wheel") r.wheel = value;
      else if (key == "nextAction") ok = u64(value, r.next_action, "runtime nextAction");
      if (!ok) return false;
    }
    return true;
  }

  bool ranking_pair(const Json& v, RankingPair& pair) {
    if (!v.is_array() || v.size() != 2) return fail("ranking entry");
    if (!text(v[0], pair.first, "ranking key")) return false;
    return rank(v[1], pair.second);
  }

  bool state(const Json& v, State& s) {
    if (!v.is_object()) return fail("state");
    auto read_event = [this](const Json& element, Event& e) { return event(element, e); };
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      if (key == "creator") ok = text(value, s.creator, "creator");
      else if (key == "source") ok = text(value, s.source, "source");
      else if (key == "seen") ok = u64(value, s.seen, "seen");
      else if (key == "connected") ok = boolean(value, s.connected, "connected");
      else if (key == "sequence") ok = u64(value, s.sequence, "sequence");
      else if (key == "events") ok = list(value, s.events, "events", read_event);
      else if (key == "chatEvents") ok = list(value, s.chat_events, "chatEvents", read_event);
      else if (key == "giftEvents") ok = list(value, s.gift_events, "giftEvents", read_event);
      else if (key == "totals") ok = totals(value, s.totals);
      else if (key == "ranking") {
        ok = list(value, s.ranking, "ranking",
                  [this](const Json& element, RankingPair& pair) { return ranking_pair(element, pair); });
      } else if (key == "ids") {
        ok = list(value, s.ids, "ids",
                  [this](const Json& element, std::string& id) { return text(element, id, "id"); });
      } else if (key == "runtime") ok = runtime(value, s.runtime);
      else if (key == "interactions") s.interactions = value;
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

std::expected<State, StateReadError> read_overlay_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(StateReadError{parsed.error().message});
  Reader reader;
  State state;
  if (!reader.state(*parsed, state)) return std::unexpected(StateReadError{std::move(reader.error)});
  return state;
}

}  // namespace velmora::overlay
