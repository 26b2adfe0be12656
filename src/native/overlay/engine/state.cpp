/*
 * Converts the overlay State to compact JSON text or to a Json value, and reads the text form
 * back. Each record has one Fields table listing its JSON names and member pointers. The writer
 * (put_record), the value form (record_value) and the reader (Reader::record) all walk these
 * tables through for_each_field, so a field added to a table appears in all three forms in the
 * same order. Reading parses strictly and then assigns fields by key: unknown keys are ignored,
 * absent keys keep their default, and the first mismatch stops the read with an "invalid ..."
 * message.
 */
#include "native/overlay/engine/state.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>

#include "base/json_fields.hpp"
#include "base/text.hpp"

namespace velmora::overlay {

// ---------------------------------------------------------------- writing

namespace {

// Writes a JSON string literal. Invalid UTF-8 is first replaced by sanitize_utf8's output, so the
// written text is valid UTF-8. The validity check runs only when a byte at or above 0x80 appears
// after the plain prefix.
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
  // Both loops start at `plain`, treating the prefix as needing neither the UTF-8 check nor
  // escapes.
  if (!ascii && !is_valid_utf8(text)) {
    repaired = sanitize_utf8(text);
    text = repaired;
    // The plain-prefix length was measured on the original text and does not apply to the repaired
    // copy.
    plain = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // `run` starts at 0, so the plain prefix is copied along with the first run.
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = plain; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x80, including multibyte UTF-8, and 0x7F are copied as they are. Only
    // quotes, backslashes and bytes below 0x20 are escaped.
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
  // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits plus a minus sign.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Keys are literals: the token (`,"key":`) has a size known at compile time,
// which lets the append copy it in a few moves. The writer spends much of
// its time here.
template <std::size_t N>
void put_key(std::string& out, const char (&key)[N], bool first = false) {
  // N counts the literal's terminator, so the key has N-1 characters and the token N+3 bytes. For
  // "id", N is 3 and the token is the six bytes ,"id": — the first key drops the comma and appends
  // five.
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

// Free-form Json members, such as interactions, go through dump_json rather than the hand-written
// writers.
void put_json(std::string& out, const Json& value) { out += dump_json(value); }

// ---------------------------------------------------------------- the fields

// One field of a record: its name in both JSON forms, its member, and
// whether it is left out of both while it is zero.
template <class Record, class Member, std::size_t N>
struct Field {
  // The name refers to a string literal, so every Field lives only in the constant tables.
  // omit_zero takes effect only for arithmetic members; see is_zero.
  const char (&name)[N];
  Member Record::*member;
  bool omit_zero = false;
};

template <class Record, class Member, std::size_t N>
constexpr Field<Record, Member, N> field(const char (&name)[N], Member Record::*member, bool omit_zero = false) {
  return {name, member, omit_zero};
}

// Each record's fields in declared order (the order of the text form), its
// name in read errors and the prefix of its fields' names there. This list
// is the one place a field is named: the writer, the value form and the
// reader all walk it.
template <class T>
struct Fields;

template <>
struct Fields<Event> {
  // `name` appears as "invalid event" when the value is not an object. `prefix` goes before field
  // names, as in "invalid event kind".
  static constexpr std::string_view name = "event";
  static constexpr std::string_view prefix = "event";
  static constexpr auto list = std::tuple{
      field("id", &Event::id),           field("sequence", &Event::sequence), field("timestamp", &Event::timestamp),
      field("kind", &Event::kind),       field("name", &Event::name),         field("uniqueId", &Event::unique_id),
      field("text", &Event::text),       field("sound", &Event::sound),       field("giftId", &Event::gift_id),
      field("repeat", &Event::repeat),   field("giftName", &Event::gift_name), field("coins", &Event::coins),
      field("likeCount", &Event::like_count), field("avatar", &Event::avatar)};
};

template <>
struct Fields<Rank> {
  static constexpr std::string_view name = "rank";
  static constexpr std::string_view prefix = "rank";
  // A rank row keeps only the counter it uses in both forms. A likes-only row has no "coins" key,
  // so reading it leaves coins at its default.
  static constexpr auto list =
      std::tuple{field("key", &Rank::key), field("name", &Rank::name), field("avatar", &Rank::avatar),
                 field("likes", &Rank::likes, true), field("coins", &Rank::coins, true)};
};

template <>
struct Fields<Match> {
  static constexpr std::string_view name = "match";
  static constexpr std::string_view prefix = "match";
  static constexpr auto list =
      std::tuple{field("active", &Match::active), field("ended", &Match::ended), field("ranking", &Match::ranking)};
};

template <>
struct Fields<Timer> {
  static constexpr std::string_view name = "timer";
  static constexpr std::string_view prefix = "timer";
  static constexpr auto list = std::tuple{field("remaining", &Timer::remaining), field("endsAt", &Timer::ends_at)};
};

template <>
struct Fields<Battle> {
  static constexpr std::string_view name = "battle";
  static constexpr std::string_view prefix = "battle";
  static constexpr auto list = std::tuple{field("left", &Battle::left), field("right", &Battle::right),
                                          field("round", &Battle::round), field("winner", &Battle::winner)};
};

template <>
struct Fields<Totals> {
  static constexpr std::string_view name = "totals";
  static constexpr std::string_view prefix = "totals";
  static constexpr auto list = std::tuple{field("like", &Totals::like), field("follow", &Totals::follow),
                                          field("share", &Totals::share), field("coins", &Totals::coins)};
};

template <>
struct Fields<Runtime> {
  static constexpr std::string_view name = "runtime";
  static constexpr std::string_view prefix = "runtime";
  static constexpr auto list = std::tuple{
      field("battle", &Runtime::battle), field("wins", &Runtime::wins),       field("jar", &Runtime::jar),
      field("custom", &Runtime::custom), field("match", &Runtime::match),     field("timer", &Runtime::timer),
      field("likes", &Runtime::likes),   field("actions", &Runtime::actions), field("wheel", &Runtime::wheel),
      field("nextAction", &Runtime::next_action)};
};

template <>
struct Fields<State> {
  static constexpr std::string_view name = "state";
  // With an empty prefix, top-level errors name the field alone, as in "invalid seen".
  static constexpr std::string_view prefix = "";
  static constexpr auto list = std::tuple{
      field("creator", &State::creator),      field("source", &State::source),
      field("seen", &State::seen),            field("connected", &State::connected),
      field("sequence", &State::sequence),    field("events", &State::events),
      field("chatEvents", &State::chat_events), field("giftEvents", &State::gift_events),
      field("totals", &State::totals),        field("ranking", &State::ranking),
      field("ids", &State::ids),              field("runtime", &State::runtime),
      field("interactions", &State::interactions)};
};

// Any type with a Fields specialisation counts as a record for the writer, the value form and the
// reader.
template <class T>
concept IsRecord = requires { Fields<T>::list; };

template <class T>
struct IsSequence : std::false_type {};
template <class T>
struct IsSequence<std::vector<T>> : std::true_type {};
// Only vectors and deques count as lists. Any other container falls into the record branch and
// fails the IsRecord check.
template <class T>
struct IsSequence<std::deque<T>> : std::true_type {};

template <class Member>
bool is_zero(const Member& value) {
  if constexpr (std::is_arithmetic_v<Member>) {
    return value == 0;
  } else {
    // Non-arithmetic members are never zero, so omit_zero on a text, list or record field has no
    // effect.
    return false;
  }
}

// Calls `f` with each field of the record's list.
template <class Record, class F>
void for_each_field(F&& f) {
  // The fold visits the fields strictly in list order, which fixes the key order of the text.
  std::apply([&](const auto&... each) { (f(each), ...); }, Fields<Record>::list);
}

template <class T>
void put_value(std::string& out, const T& value);

// A skipped field does not clear `first`, so the comma logic stays correct. For example, a rank
// with likes 0 and coins 5 writes key, name, avatar and "coins":5.
template <class Record>
void put_record(std::string& out, const Record& record) {
  out += '{';
  bool first = true;
  for_each_field<Record>([&](const auto& f) {
    const auto& value = record.*(f.member);
    if (f.omit_zero && is_zero(value)) return;
    put_key(out, f.name, first);
    first = false;
    put_value(out, value);
  });
  out += '}';
}

template <class T>
void put_value(std::string& out, const T& value) {
  // bool is tested before the integral branch because bool is itself an integral type and would
  // otherwise print as 0 or 1.
  if constexpr (std::is_same_v<T, std::string>) {
    put_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    put_bool(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    put_int(out, value);
  } else if constexpr (std::is_same_v<T, Json>) {
    put_json(out, value);
  } else if constexpr (std::is_same_v<T, RankingPair>) {
    out += '[';
    put_string(out, value.first);
    out += ',';
    put_record(out, value.second);
    out += ']';
  } else if constexpr (IsSequence<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      put_value(out, item);
    }
    out += ']';
  } else {
    // A member type without a branch here or a Fields table fails to compile.
    static_assert(IsRecord<T>);
    put_record(out, value);
  }
}

}  // namespace

// Appends to `out` without clearing it first.
void write_overlay_state_to(const State& s, std::string& out) { put_record(out, s); }

std::string write_overlay_state(const State& state) {
  std::string out;
  out.reserve(4096);
  write_overlay_state_to(state, out);
  return out;
}

// ---------------------------------------------------------------- value form

namespace {

template <class T>
Json to_value(const T& value);

template <class Record>
Json record_value(const Record& record) {
  Json out = Json::object();
  for_each_field<Record>([&](const auto& f) {
    const auto& value = record.*(f.member);
    if (f.omit_zero && is_zero(value)) return;
    out[f.name] = to_value(value);
  });
  return out;
}

template <class T>
Json to_value(const T& value) {
  // Records become objects and lists become arrays. Text, numbers, booleans and Json members go
  // through the Json constructor.
  if constexpr (IsRecord<T>) {
    return record_value(value);
  } else if constexpr (IsSequence<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_value(item));
    return out;
  } else {
    return Json(value);
  }
}

}  // namespace

// Each value form leaves out the same zero fields as the text form.
Json event_value(const Event& e) { return record_value(e); }
Json rank_value(const Rank& r) { return record_value(r); }
Json match_value(const Match& m) { return record_value(m); }
Json timer_value(const Timer& t) { return record_value(t); }
Json battle_value(const Battle& b) { return record_value(b); }
Json totals_value(const Totals& t) { return record_value(t); }
Json runtime_value(const Runtime& r) { return record_value(r); }

// ---------------------------------------------------------------- reading

namespace {

// Walks the parsed text into the records; the first mismatch ends the read
// with a message naming the field.
class Reader {
 public:
  // Holds only the first failure's message, because the fail overloads never overwrite it.
  std::string error;

  bool fail(std::string_view what) {
    if (error.empty()) error = "invalid " + std::string(what);
    return false;
  }

  bool fail(std::string_view prefix, std::string_view name) {
    // For example, prefix "battle" and name "left" give "invalid battle left".
    if (error.empty()) error = "invalid " + (prefix.empty() ? std::string(name) : std::string(prefix) + " " + std::string(name));
    return false;
  }

  template <class Record>
  bool record(const Json& v, Record& r) {
    if (!v.is_object()) return fail(Fields<Record>::name);
    // Keys may come in any order. Each key is compared with every field name, and a key matching
    // none is skipped.
    for (const auto& [key, value] : v.items()) {
      bool ok = true;
      for_each_field<Record>([&](const auto& f) {
        if (key == f.name) ok = field_value(value, r.*(f.member), Fields<Record>::prefix, f.name);
      });
      if (!ok) return false;
    }
    return true;
  }

  // One field's value; `prefix` and `name` say which in an error.
  template <class T>
  bool field_value(const Json& v, T& out, std::string_view prefix, std::string_view name) {
    if constexpr (std::is_same_v<T, std::string>) {
      return text(v, out, prefix, name);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return fail(prefix, name);
      out = v.get<bool>();
      return true;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      // Unsigned fields accept only non-negative integers and signed fields only signed integers.
      // When number() yields false, fail() records the message and also yields false.
      return number(json_non_negative_integer(&v), out) || fail(prefix, name);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return number(json_signed_integer(&v), out) || fail(prefix, name);
    } else if constexpr (std::is_same_v<T, Json>) {
      out = v;
      return true;
    } else if constexpr (IsSequence<T>::value) {
      if (!v.is_array()) return fail(prefix, name);
      // A list is rebuilt from scratch, and a single bad element fails the whole read.
      out.clear();
      for (const Json& element : v) {
        typename T::value_type item{};
        if (!item_value(element, item)) return false;
        out.push_back(std::move(item));
      }
      return true;
    } else {
      // A nested record reports errors under its own name and prefix, not the enclosing field's.
      return record(v, out);
    }
  }

  // One item of a list field.
  template <class T>
  bool item_value(const Json& v, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      // A text item is reported as "id" whatever list it came from.
      return text(v, out, "", "id");  // the only list of texts is "ids"
    } else if constexpr (std::is_same_v<T, Json>) {
      out = v;
      return true;
    } else if constexpr (std::is_same_v<T, RankingPair>) {
      // Anything other than a two-element array, with a string key and an object record, fails the
      // read.
      if (!v.is_array() || v.size() != 2) return fail("ranking entry");
      if (!text(v[0], out.first, "ranking", "key")) return false;
      return record(v[1], out.second);
    } else {
      return record(v, out);
    }
  }

  bool text(const Json& v, std::string& out, std::string_view prefix, std::string_view name) {
    if (!v.is_string()) return fail(prefix, name);
    out = v.get<std::string>();
    return true;
  }
  template <class Number>
  static bool number(std::optional<Number> read, Number& out) {
    if (!read) return false;
    out = *read;
    return true;
  }
};

}  // namespace

// A parse failure passes the parser's message through. Otherwise the reader fills a
// default-constructed State, so fields absent from the text keep their defaults.
std::expected<State, StateReadError> read_overlay_state(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(StateReadError{parsed.error().message});
  Reader reader;
  State state;
  if (!reader.record(*parsed, state)) return std::unexpected(StateReadError{std::move(reader.error)});
  return state;
}

}  // namespace velmora::overlay
