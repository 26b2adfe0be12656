// The busy overlay state the overlay benchmarks share: every ring and
// ranking at its bound, a configuration with actions and a wheel, and
// 100-event posts whose ids cycle out of the remembered-id ring.
#pragma once

#include <string>
#include <vector>

#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/ingest.hpp"
#include "native/overlay/engine/state.hpp"

namespace velmora::overlay::bench {

// Base time in milliseconds that the fixture's state and the engine benchmarks build on, so every
// run sees the same times.
inline constexpr std::uint64_t kNow = 1700000000000;

// Twelve actions whose trigger cycles gift, like, chat by i % 3; e.g. i = 4 gives a like rule with
// threshold 5, command "!cmd4" and goalDelta 4. The result is passed through
// normalize_overlay_config, so the benchmarks see the config in the form the engine takes.
inline Json busy_config() {
  Json actions = Json::array();
  for (int i = 0; i < 12; ++i) {
    actions.push_back({{"label", std::string("Action ") + std::to_string(i)},
                       {"trigger", i % 3 == 0 ? "gift" : i % 3 == 1 ? "like" : "chat"},
                       {"threshold", 1 + i},
                       {"command", std::string("!cmd") + std::to_string(i)},
                       {"goalDelta", i}});
  }
  Json segments = Json::array();
  for (int i = 0; i < 8; ++i) segments.push_back({{"label", std::string("Segment ") + std::to_string(i)}});
  Json input = {{"widgets",
                 {{"my-actions", {{"actions", actions}}},
                  {"wheel-of-actions", {{"trigger", "gift"}, {"threshold", 100}, {"actions", segments}}},
                  {"gift-battle", {{"leftGift", "5655"}, {"rightGift", "7934"}, {"target", 1000000}}}}}};
  return normalize_overlay_config(input);
}

// Ranking keys and post uniqueIds both come from this, so a post from viewer(n) matches an
// existing ranked row.
inline std::string viewer(int i) { return std::string("viewer_") + std::to_string(i); }

// Kind-dependent fields: a gift gets coins 1 + n % 50 (n = 73 gives 24), a like gets like_count 1
// + n % 15, other kinds 0 coins and a like_count of 1. The name holds a non-ASCII letter, so
// multi-byte UTF-8 is carried through serialization.
inline Event sample_event(const std::string& id, const std::string& kind, int n) {
  Event e;
  e.id = id;
  e.kind = kind;
  e.name = std::string("Viewer Name Łukasz ") + std::to_string(n);
  e.unique_id = viewer(n);
  e.text = kind == "chat" ? std::string("Hello from the chat, message number ") + std::to_string(n) : "";
  e.gift_id = kind == "gift" ? "5655" : "";
  e.gift_name = kind == "gift" ? "Rose" : "";
  e.repeat = 1;
  e.coins = kind == "gift" ? 1 + n % 50 : 0;
  e.like_count = kind == "like" ? 1 + n % 15 : 1;
  e.avatar = std::string("https://p16-sign.example-cdn.com/tos-maliva-avt-0068/") + std::to_string(n) + "~c5_100x100.jpeg";
  return e;
}

// Every ring and ranking at its bound.
inline State busy_state(const Json& config) {
  // Starts from a fresh state at kNow, then fills the rings: 2000 remembered ids and 100 events in
  // each of the three event rings.
  State s = new_overlay_state(config, kNow);
  s.creator = "creator_name";
  s.source = "tab_1";
  s.connected = true;
  s.sequence = 50000;
  for (int i = 0; i < 2000; ++i) s.ids.push_back(std::string("seed-") + std::to_string(i) + "-0123456789abcdef");
  for (int i = 0; i < 100; ++i) {
    s.events.push_back(sample_event(std::string("e") + std::to_string(i), i % 2 ? "gift" : "like", i));
    s.chat_events.push_back(sample_event(std::string("c") + std::to_string(i), "chat", i));
    s.gift_events.push_back(sample_event(std::string("g") + std::to_string(i), "gift", i));
  }
  // 2000 viewers, each put in the coin ranking, the like ranking and the match ranking under the
  // key viewer(i). Coins (i * 7919) % 10007 and likes (i * 104729) % 5003 scatter the values, e.g.
  // i = 2 gives 5831 coins and 4335 likes.
  for (int i = 0; i < 2000; ++i) {
    Rank r;
    r.name = std::string("Viewer Name ") + std::to_string(i);
    r.avatar = std::string("https://p16-sign.example-cdn.com/avatar/") + std::to_string(i) + ".jpeg";
    r.coins = (i * 7919) % 10007;
    s.ranking.emplace_back(viewer(i), r);
    Rank liker = r;
    liker.key = viewer(i);
    liker.likes = (i * 104729) % 5003;
    liker.coins = 0;
    s.runtime.likes.push_back(liker);
    Rank player = r;
    player.key = viewer(i);
    s.runtime.match.ranking.push_back(player);
  }
  s.runtime.match.active = true;
  Json rule = {{"label", "Queued action"}, {"giftId", "5655"}, {"sound", "builtin:airhorn"}};
  // Runs the same rule 25 times against the runtime at kNow, so the state also carries that
  // action's results.
  for (int i = 0; i < 25; ++i) run_overlay_action(s.runtime, rule, nullptr, kNow, "my-actions");
  s.interactions = Json::parse(R"({"goal":null,"poll":{"endsAt":0,"id":"p","options":[{"id":1,"label":"A","votes":3},
      {"id":2,"label":"B","votes":5}],"question":"Which one?","status":"active"},"request":null})");
  s.totals = Totals{123456, 789, 456, 987654};
  return s;
}

// 100 events with ids never seen before: gifts and likes from viewers already
// at the end of the rankings (longest searches), gifts from new viewers (refused
// rows), chats that fire a command rule.
inline Json post_body(int serial) {
  // n = 1900 + (serial * 37 + i) % 100 picks viewers 1900 to 1999, the last 100 ranked; e.g.
  // serial 1, i = 5 gives viewer_1942. By i % 4: 0 gift, 1 like, 2 chat, and 3 a gift from a
  // newcomer_ id that no ranking holds. giftId is 5655 when i % 8 == 0, else 7934, both gifts of
  // the config's gift battle; the "!cmd2" text matches action 2, a chat rule.
  Json events = Json::array();
  for (int i = 0; i < 100; ++i) {
    const int n = 1900 + (serial * 37 + i) % 100;
    const char* kind = i % 4 == 0 ? "gift" : i % 4 == 1 ? "like" : i % 4 == 2 ? "chat" : "gift";
    Json e = {{"id", std::string("post-") + std::to_string(serial) + std::string("-") + std::to_string(i) + "-7f3a9c"},
              {"kind", kind},
              {"creator", "creator_name"},
              {"name", std::string("Viewer Name ") + std::to_string(n)},
              {"uniqueId", i % 4 == 3 ? std::string("newcomer_") + std::to_string(serial * 100 + i) : viewer(n)},
              {"avatar", std::string("https://p16-sign.example-cdn.com/tos-maliva-avt-0068/") + std::to_string(n) + ".jpeg?x=1"},
              {"giftId", i % 8 == 0 ? "5655" : "7934"},
              {"giftName", "Rose"},
              {"coins", 1 + i % 30},
              {"repeat", 1 + i % 3},
              {"likeCount", 1 + i % 15},
              {"text", std::string("!cmd2 hello number ") + std::to_string(i)}};
    events.push_back(e);
  }
  // Source and creator match those of busy_state.
  return {{"source", "tab_1"}, {"creator", "creator_name"}, {"connected", true}, {"events", events}};
}

// Members initialize in declaration order: config before state, which is built from it, and state
// before text, which is written from it; reordering them would build from members not yet set.
struct Fixture {
  Json config = busy_config();
  State state = busy_state(config);
  std::string text = write_overlay_state(state);
  std::vector<Json> bodies;

  Fixture() {
    // 64 posts of 100 ids cycle through 6,400 ids, so a post's ids have left
    // the 2,000-id ring by the time it comes round again.
    for (int i = 0; i < 64; ++i) bodies.push_back(post_body(i));
  }
};

// Built once on first use and shared by every benchmark in the process; the benchmarks that ingest
// work on copies, so the shared state stays as built.
inline Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace velmora::overlay::bench
