/*
 * Turns the raw messages of a decoded push batch into LIVE items. Each message whose method is in
 * kMethods is decoded from its wire bytes into JSON with the Webcast schema's plan. refine then
 * maps it to zero, one or two items: plain events named by the table's kind, gift streaks through
 * the StreakTracker, follow or share, super fan and envelope events, or RoomEnded.
 * decode_live_events first releases due streaks, so those events come before the batch's own, and
 * it shares one JSON budget across the whole batch.
 */
#include "native/live/live_event.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <memory>

#include "base/json_fields.hpp"
#include "base/text.hpp"
#include "native/live/gift_streaks.hpp"
#include "native/live/wire_json.hpp"
#include "native/live/webcast_schema.hpp"

namespace velmora::live {
namespace {

enum class Refine { none, gift, social, control, barrage, envelope, item_card };

struct MethodEntry {
  std::string_view method;
  std::string_view kind;
  Refine refine;
};

constexpr std::array<MethodEntry, 16> kMethods{{
    {"WebcastChatMessage", "chat", Refine::none},
    {"WebcastGiftMessage", "gift", Refine::gift},
    {"WebcastLikeMessage", "like", Refine::none},
    {"WebcastMemberMessage", "member", Refine::none},
    {"WebcastSocialMessage", "social", Refine::social},
    {"WebcastLinkMicBattle", "linkMicBattle", Refine::none},
    {"WebcastLinkMicArmies", "linkMicArmies", Refine::none},
    {"WebcastRoomPinMessage", "roomPin", Refine::none},
    {"WebcastBarrageMessage", "barrage", Refine::barrage},
    {"WebcastControlMessage", "control", Refine::control},
    {"WebcastEnvelopeMessage", "envelope", Refine::envelope},
    {"WebcastBoostCardMessage", "boostCard", Refine::none},
    {"WebcastRoomUserSeqMessage", "roomUser", Refine::none},
    {"WebcastLinkMicBattleItemCard", "linkMicBattleItemCard", Refine::item_card},
    {"WebcastLinkmicBattleTaskMessage", "linkMicBattleTask", Refine::none},
    {"WebcastLinkMicBattlePunishFinish", "linkMicBattlePunishFinish", Refine::none},
}};

// These bounds are the shortest and longest method names in kMethods. A new entry outside them
// needs the bounds changed, or find_method never matches it.
constexpr std::size_t kShortestMethod = 18;
constexpr std::size_t kLongestMethod = 32;

const MethodEntry* find_method(std::string_view method) {
  if (method.size() < kShortestMethod || method.size() > kLongestMethod) return nullptr;
  for (const auto& e : kMethods) {
    if (e.method.size() == method.size() && e.method == method) return &e;
  }
  return nullptr;
}

std::string key_text(const Json& data) {
  const Json& key = json_path(data, {"common", "displayText", "key"});
  return key.is_string() ? key.get<std::string>() : std::string();
}

// The needles are ASCII, and no character outside ASCII lower-cases into one
// of their letters without a combining mark after it, so lower-casing A-Z
// gives the same matches as full Unicode lower-casing.
std::string lowered(const Json& value) { return value.is_string() ? ascii_lower(value.get<std::string>()) : std::string(); }

void refine(const MethodEntry& entry, const RawMessage& raw, Json data, StreakTracker& tracker,
            std::chrono::steady_clock::time_point now, std::vector<LiveItem>& out) {
  switch (entry.refine) {
    case Refine::none:
      out.emplace_back(LiveEvent{std::string(entry.kind), std::move(data)});
      return;
    case Refine::gift:
      // Only gift.type 1 goes through the streak tracker, and it may emit nothing yet. Any other
      // type, including a missing one read as 0, is emitted at once.
      if (json_i64(json_path(data, {"gift", "type"})) == 1) {
        gift_streak_step(tracker, std::move(data), now, out);
      } else {
        out.emplace_back(LiveEvent{"gift", std::move(data)});
      }
      return;
    case Refine::social: {
      std::string key = key_text(data);
      // "follow" is tested first, so a key holding both words yields follow. A key with neither
      // emits nothing.
      if (key.find("follow") != std::string::npos) {
        out.emplace_back(LiveEvent{"follow", std::move(data)});
      } else if (key.find("share") != std::string::npos) {
        out.emplace_back(LiveEvent{"share", std::move(data)});
      }
      return;
    }
    case Refine::control: {
      auto action = json_i64(json_path(data, {"action"}));
      // Any other action, or a missing one, emits nothing, so no "control" event is ever produced.
      if (action == 3 || action == 4) out.emplace_back(RoomEnded{});
      return;
    }
    case Refine::barrage: {
      std::array<std::string, 2> candidates{lowered(json_path(data, {"content", "key"})),
                                            lowered(json_path(data, {"commonBarrageContent", "key"}))};
      auto any_contains = [&](std::string_view needle) {
        for (const auto& c : candidates) {
          if (c.find(needle) != std::string::npos) return true;
        }
        return false;
      };
      std::string kind;
      // The join needle begins with the broader "ttlive_superfan", so it must be tested first. A
      // barrage matching neither is dropped.
      if (any_contains("ttlive_superfan_commentnotif_superfanjoined")) {
        kind = "superFanJoin";
      } else if (any_contains("ttlive_superfan")) {
        kind = "superFan";
      } else {
        return;
      }
      data["isSuperFan"] = true;
      // A missing or non-object user is replaced by an empty object so the flag can be set on it.
      if (!data.contains("user") || !data["user"].is_object()) data["user"] = Json::object();
      data["user"]["isSuperFan"] = true;
      out.emplace_back(LiveEvent{std::move(kind), std::move(data)});
      return;
    }
    case Refine::envelope: {
      std::string key = ascii_lower(key_text(data));
      if (key.find("ttlive_superfanbox") != std::string::npos ||
          json_i64(json_path(data, {"envelopeInfo", "businessType"})) == 19) {
        // The box event takes a copy, because the same data is then emitted as "envelope" too.
        out.emplace_back(LiveEvent{"superFanBox", data});
      }
      out.emplace_back(LiveEvent{"envelope", std::move(data)});
      return;
    }
    case Refine::item_card:
      // msg_id is written as a decimal string.
      data["sourceMsgId"] = std::to_string(raw.msg_id);
      out.emplace_back(LiveEvent{std::string(entry.kind), std::move(data)});
      return;
  }
}

}  // namespace

// When json_signed_or_digits yields nothing, the value reads as 0, so missing fields compare as 0.
std::int64_t json_i64(const Json& value) { return json_signed_or_digits(value).value_or(0); }

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Numbers keep their JSON text, for example 123 gives "123". Other types give an empty string.
  if (value.is_number()) return value.dump();
  return {};
}

std::string_view method_kind(std::string_view method) {
  const MethodEntry* e = find_method(method);
  if (e == nullptr) return {};
  switch (e->refine) {
    case Refine::social:
    case Refine::barrage:
    case Refine::control:
      return {};  // only refined kinds come out of these
    default:
      return e->kind;
  }
}

bool batch_has_known_message(const Batch& batch) {
  // Unlike decode_live_events, this checks the schema rather than kMethods and keeps no JSON. It
  // answers true at the first non-history message whose payload parses.
  const WebcastSchema& schema = load_webcast_schema();
  for (const auto& raw : batch.messages) {
    if (raw.history) continue;
    const auto* type = schema.find(raw.method);
    if (type == nullptr) continue;
    if (wire_parses(*schema.plan(type), raw.payload)) return true;
  }
  return false;
}

std::vector<LiveItem> decode_live_events(StreakTracker& tracker, const Batch& batch,
                                         std::chrono::steady_clock::time_point now, bool* over_budget) {
  std::vector<LiveItem> out;
  release_streaks(tracker, now, out);
  const WebcastSchema* schema = nullptr;
  JsonBudget budget{batch.decode_budget};
  for (const auto& raw : batch.messages) {
    const MethodEntry* entry = find_method(raw.method);
    if (entry == nullptr || raw.history) continue;
    // The schema is loaded only once a message with a method from kMethods is seen.
    if (schema == nullptr) schema = &load_webcast_schema();
    const auto* type = schema->find(raw.method);
    if (type == nullptr) continue;
    // Straight from the wire to JSON: the same result as parsing into a
    // protobuf message and converting that, at a fraction of the cost.
    auto data = decode_wire_json(*schema->plan(type), raw.payload, &budget);
    // Once the shared budget is spent, the rest of the batch is skipped. Items decoded so far are
    // still returned, and the flag is set only when a pointer is given.
    if (budget.spent) {
      if (over_budget != nullptr) *over_budget = true;
      break;
    }
    // A payload that fails to decode is skipped on its own.
    if (!data) continue;
    refine(*entry, raw, std::move(*data), tracker, now, out);
  }
  return out;
}

std::vector<LiveItem> decode_live_events(StreakTracker& tracker, const Batch& batch, const SteadyClock& clock) {
  // The clock is read once, so releasing streaks and refining messages see the same time.
  return decode_live_events(tracker, batch, clock.now());
}

}  // namespace velmora::live
