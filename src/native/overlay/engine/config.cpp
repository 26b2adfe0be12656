/*
 * Turns an overlay configuration of any shape into one where every known key is present and every
 * value has been checked. normalize_overlay_config builds the top-level fields, plus one object
 * per name in kWidgetNames through normalize_widget, which cuts and filters the socials and
 * actions lists. Each helper falls back to a default when a value has the wrong type, is not in
 * its list or cannot be read. The engine's action code also calls clamp_number, json_number_value
 * and widget_settings on request bodies and the stored configuration.
 */
#include "native/overlay/engine/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.hpp"

namespace velmora::overlay {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An allowed-value rule: the string equal byte for byte to one of `allowed`, else `fallback`.
template <std::size_t N>
std::string one_of(const Json& value, const std::string_view (&allowed)[N], std::string_view fallback) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::string_view candidate : allowed) {
      if (text == candidate) return text;
    }
  }
  return std::string(fallback);
}

bool bool_or(const Json& value, bool fallback) { return value.is_boolean() ? value.get<bool>() : fallback; }

constexpr std::string_view kLanguages[] = {"pl", "en", "de", "hu", "es", "tr", "vi", "sq", "pt-BR"};
constexpr std::string_view kTopGoalTypes[] = {"like", "follow", "share", "coins"};
constexpr std::string_view kWidgetGoalTypes[] = {"like", "follow", "share", "coins", "custom"};
constexpr std::string_view kTriggers[] = {"gift", "like", "chat", "share", "follow", "manual"};
constexpr std::string_view kEventKinds[] = {"chat",   "gift",   "like",   "share",
                                            "follow", "member", "repost", "envelope"};

constexpr std::size_t kMaxSocials = 8;
constexpr std::size_t kMaxActions = 12;

// Both label (at most 40) and handle (at most 100) must be non-empty after trimming; otherwise the
// entry becomes null and normalize_entries drops it.
Json normalize_social(const Json& entry) {
  std::string label = normalize_text(json_field(entry, "label"), 40);
  std::string handle = normalize_text(json_field(entry, "handle"), 100);
  if (label.empty() || handle.empty()) return nullptr;
  Json out = Json::object();
  out["handle"] = std::move(handle);
  out["label"] = std::move(label);
  return out;
}

// An action without a label is dropped. Every other field gets its default when unusable:
// goalDelta 0, threshold 1, trigger "gift".
Json normalize_action(const Json& entry) {
  std::string label = normalize_text(json_field(entry, "label"), 100);
  if (label.empty()) return nullptr;
  Json out = Json::object();
  out["command"] = normalize_text(json_field(entry, "command"), 50);
  out["giftId"] = normalize_gift_id(json_field(entry, "giftId"));
  out["goalDelta"] = clamp_number(json_field(entry, "goalDelta"), 0, -100000, 100000);
  out["label"] = std::move(label);
  out["sound"] = normalize_sound_ref(json_field(entry, "sound"));
  out["threshold"] = clamp_number(json_field(entry, "threshold"), 1, 1, 10000000);
  out["trigger"] = one_of(json_field(entry, "trigger"), kTriggers, "gift");
  return out;
}

// The first `limit` elements of an array through `rule`; dropped ones are not replaced.
template <class Rule>
Json normalize_entries(const Json& value, std::size_t limit, Rule rule) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  // The limit counts input elements, not kept ones. With ten socials where the second is invalid,
  // only the first eight are read and seven are kept.
  const std::size_t count = std::min(value.size(), limit);
  for (std::size_t i = 0; i < count; ++i) {
    Json entry = rule(value[i]);
    if (!entry.is_null()) out.push_back(std::move(entry));
  }
  return out;
}

Json normalize_widget(const Json& w, bool is_goal_widget, const Json& input) {
  Json out = Json::object();
  out["socials"] = normalize_entries(json_field(w, "socials"), kMaxSocials, normalize_social);
  out["actions"] = normalize_entries(json_field(w, "actions"), kMaxActions, normalize_action);

  // Presence counts, not validity: a goal widget whose own target is "abc" gets 100, not the
  // top-level goal.
  const bool has_target = w.is_object() && w.contains("target");
  const bool has_goal_type = w.is_object() && w.contains("goalType");
  if (is_goal_widget && !has_target) {
    out["target"] = clamp_number(json_field(input, "goal"), 100, 1, 10000000);
  } else {
    out["target"] = clamp_number(json_field(w, "target"), 100, 1, 10000000);
  }
  // A goal widget without its own goalType inherits the top-level one, checked against the widget
  // list with fallback "coins". So a missing top-level goalType gives "like" at the top but
  // "coins" here.
  if (is_goal_widget && !has_goal_type) {
    out["goalType"] = one_of(json_field(input, "goalType"), kWidgetGoalTypes, "coins");
  } else {
    out["goalType"] = one_of(json_field(w, "goalType"), kWidgetGoalTypes, "coins");
  }

  out["title"] = normalize_text(json_field(w, "title"), 120);
  const Json& color = json_field(w, "color");
  // An invalid widget colour becomes an empty string, not the top-level default colour.
  out["color"] = is_hex_color(color) ? color.get<std::string>() : std::string();
  out["rows"] = clamp_number(json_field(w, "rows"), 8, 1, 20);
  out["duration"] = clamp_number(json_field(w, "duration"), 6, 2, 30);
  out["giftId"] = normalize_gift_id(json_field(w, "giftId"));
  out["leftGift"] = normalize_gift_id(json_field(w, "leftGift"));
  out["rightGift"] = normalize_gift_id(json_field(w, "rightGift"));
  out["autoRound"] = bool_or(json_field(w, "autoRound"), false);
  out["sound"] = normalize_sound_ref(json_field(w, "sound"));
  out["seconds"] = clamp_number(json_field(w, "seconds"), 300, 1, 86400);
  out["interval"] = clamp_number(json_field(w, "interval"), 8, 3, 60);
  out["trigger"] = one_of(json_field(w, "trigger"), kTriggers, "gift");
  out["threshold"] = clamp_number(json_field(w, "threshold"), 1, 1, 10000000);
  out["command"] = normalize_text(json_field(w, "command"), 50);
  return out;
}

Json normalize_event_list(const Json& value) {
  // Only a non-array falls back to the three default kinds; an array with no valid kinds gives an
  // empty list. Duplicates are dropped in first-seen order, so ["like","chat","like"] gives
  // ["like","chat"].
  if (!value.is_array()) return Json::array({"gift", "follow", "share"});
  Json out = Json::array();
  for (const Json& element : value) {
    if (!element.is_string()) continue;
    const auto& text = element.get_ref<const std::string&>();
    if (!is_event_kind(text)) continue;
    if (std::find(out.begin(), out.end(), element) != out.end()) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

bool is_event_kind(std::string_view kind) {
  return std::find(std::begin(kEventKinds), std::end(kEventKinds), kind) != std::end(kEventKinds);
}

// Checks the 8-4-4-4-12 layout: 36 bytes, dashes at positions 8, 13, 18 and 23, and hex digits
// everywhere else.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Strings are trimmed and parsed as decimals, so " 12.5 " gives 12.5. Booleans, null, arrays and
// objects give nothing.
std::optional<double> json_number_value(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal_double(trim_white_space(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::int64_t clamp_number(const Json& value, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const auto number = json_number_value(value);
  if (!number || !std::isfinite(*number)) return fallback;
  // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN, infinities and
  // unreadable values give the fallback.
  const double rounded = std::round(*number);
  std::int64_t whole;
  // 9223372036854775808.0 is 2^63, the first double above INT64_MAX. Casting it or anything larger
  // to int64 is undefined, so the value saturates first: "1e30" clamps to max.
  if (rounded >= 9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (rounded < -9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(rounded);
  }
  return std::clamp(whole, min, max);
}

std::string normalize_sound_ref(const Json& value) {
  if (!value.is_string()) return {};
  const std::string_view text = trim_white_space(value.get_ref<const std::string&>());
  constexpr std::string_view kBuiltin = "builtin:";
  constexpr std::string_view kUpload = "upload:";
  // The trimmed text is returned, so " builtin:bell-2 " gives "builtin:bell-2". An empty or
  // upper-case name, or "upload:" followed by anything but a UUID, gives an empty string.
  if (text.starts_with(kBuiltin)) {
    const std::string_view name = text.substr(kBuiltin.size());
    if (name.empty() || name.size() > 80) return {};
    const bool ok = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
    });
    return ok ? std::string(text) : std::string();
  }
  if (text.starts_with(kUpload) && is_uuid_text(text.substr(kUpload.size()))) return std::string(text);
  return {};
}

// Only strings and non-negative integers are accepted: a float 12.0, -1 and true give empty. A
// string's leading zeros stay, as in "007", and more than 16 digits gives empty.
std::string normalize_gift_id(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    text = std::to_string(value.get<std::int64_t>());
  } else {
    return {};
  }
  if (text.empty() || text.size() > 16) return {};
  if (!std::all_of(text.begin(), text.end(), is_digit)) return {};
  return text;
}

// Exactly "#" and six hex digits, such as "#5865f2"; the three-digit short form is refused.
bool is_hex_color(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

// Non-strings give an empty string. Text is trimmed before truncate_utf8 cuts it to max_chars, so
// leading spaces never use up the limit.
std::string normalize_text(const Json& value, std::size_t max_chars) {
  if (!value.is_string()) return {};
  return std::string(truncate_utf8(trim_white_space(value.get_ref<const std::string&>()), max_chars));
}

const Json& widget_settings(const Json& config, std::string_view name) {
  return json_field(json_field(config, "widgets"), name);
}

Json normalize_overlay_config(const Json& input) {
  const Json& widgets_in = json_field(input, "widgets");
  Json widgets = Json::object();
  // Every name in kWidgetNames gets a normalised widget even when the input lacks it, and widgets
  // under any other name are dropped.
  for (std::string_view name : kWidgetNames) {
    widgets[std::string(name)] = normalize_widget(json_field(widgets_in, name), name == "goal", input);
  }

  Json out = Json::object();
  out["language"] = one_of(json_field(input, "language"), kLanguages, "pl");
  const Json& color = json_field(input, "color");
  out["color"] = is_hex_color(color) ? color.get<std::string>() : std::string("#5865f2");
  out["fontSize"] = clamp_number(json_field(input, "fontSize"), 24, 14, 48);
  out["rows"] = clamp_number(json_field(input, "rows"), 8, 1, 20);
  // The top-level duration tops out at 20, while a widget's goes up to 30.
  out["duration"] = clamp_number(json_field(input, "duration"), 6, 2, 20);
  out["goal"] = clamp_number(json_field(input, "goal"), 100, 1, 10000000);
  out["goalType"] = one_of(json_field(input, "goalType"), kTopGoalTypes, "like");
  out["events"] = normalize_event_list(json_field(input, "events"));
  out["avatars"] = bool_or(json_field(input, "avatars"), true);
  out["widgets"] = std::move(widgets);
  return out;
}

}  // namespace velmora::overlay
