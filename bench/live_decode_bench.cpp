// decode_live_events on a realistic batch (chat, gift, like, member and room
// user messages with full users) against parse-only into protobuf objects.
#include <memory>

#include <benchmark/benchmark.h>
#include <google/protobuf/message.h>

#include "native/live/gift_streaks.hpp"
#include "native/live/live_event.hpp"
#include "native/live/message_json.hpp"
#include "native/live/webcast_builders.hpp"
#include "native/live/webcast_schema.hpp"

namespace {

using namespace velmora::live;
using namespace velmora::live::testing;

Wire full_user(std::int64_t id, std::string_view nick, std::string_view handle) {
  Wire badge = Wire().varint(1, 1).varint(3, 8).message(20, Wire().varint(1, 1).message(2, image("https://p16-webcast.example/badge/level_17.png~tplv-obj.image")));
  return Wire()
      .sint(1, id)
      .bytes(3, nick)
      .message(9, image("https://p16-sign-va.example/tos-maliva-avt-0068/abc123~tplv-tiktokx-cropcenter:100:100.webp?dr=14579&x-expires=1765900800&x-signature=abc",
                        "https://p16-sign-va.example/tos-maliva-avt-0068/abc123~tplv-tiktokx-cropcenter:100:100.jpeg?dr=14579&x-expires=1765900800&x-signature=abc",
                        "tos-maliva-avt-0068/abc123"))
      .message(10, image("https://p16-sign-va.example/tos-maliva-avt-0068/abc123~tplv-tiktokx-cropcenter:720:720.webp"))
      .message(11, image("https://p16-sign-va.example/tos-maliva-avt-0068/abc123~tplv-tiktokx-cropcenter:1080:1080.webp"))
      .message(22, Wire().sint(1, 312).sint(2, 15400).sint(3, 1))
      .message(23, Wire().varint(6, 17).bytes(3, "Level 17").message(4, image("https://p16-webcast.example/grade/17.png")))
      .bytes(38, handle)
      .bytes(46, "MS4wLjABAAAAv7iSuuXDJGDvJkmH2vz1qgOk1BFE8Tg0XgRdZy5O9Yn8")
      .message(64, badge)
      .message(64, badge)
      .message(66, Wire().sint(2, 3).bytes(6, "Fam"))
      .bytes(1028, std::to_string(id));
}

Batch realistic_batch() {
  Batch b;
  std::int64_t id = 7441234567890120000;
  auto next = [&] { return ++id; };
  for (int i = 0; i < 4; ++i) {
    b.messages.push_back(raw("WebcastChatMessage",
                             Wire()
                                 .message(1, common("WebcastChatMessage", next(), "pm_mt_msg_viewer"))
                                 .message(2, full_user(6812345678901234500 + i, "Ania 🌸", "ania.live"))
                                 .bytes(3, "Hej! Świetny live, pozdrawiam z Krakowa 👋")
                                 .bytes(14, "pl")
                                 .str(),
                             id));
  }
  for (int i = 0; i < 2; ++i) {
    Wire gift_record = gift(5655, 1, "Rose", 1);
    b.messages.push_back(raw("WebcastGiftMessage",
                             Wire()
                                 .message(1, common("WebcastGiftMessage", next(), "live_gift_send_message_to_guest"))
                                 .sint(2, 5655)
                                 .varint(4, 1)
                                 .varint(5, 3)
                                 .varint(6, 3)
                                 .message(7, full_user(6812345678901234600 + i, "Kuba", "kuba_gra"))
                                 .message(8, full_user(7000000000000000042, "Host", "the.host"))
                                 .varint(9, 1)
                                 .sint(11, 1765700000123 + i)
                                 .message(15, gift_record)
                                 .str(),
                             id));
  }
  for (int i = 0; i < 3; ++i) {
    b.messages.push_back(raw("WebcastLikeMessage",
                             Wire()
                                 .message(1, common("WebcastLikeMessage", next(), "pm_mt_msg_viewer_like"))
                                 .varint(2, 15)
                                 .sint(3, 123456)
                                 .message(5, full_user(6812345678901234700 + i, "Ola", "ola.k"))
                                 .str(),
                             id));
  }
  for (int i = 0; i < 3; ++i) {
    b.messages.push_back(raw("WebcastMemberMessage",
                             Wire()
                                 .message(1, common("WebcastMemberMessage", next(), "live_room_enter_toast"))
                                 .message(2, full_user(6812345678901234800 + i, "Nowy widz", "nowy.widz"))
                                 .varint(3, 1520)
                                 .varint(10, 1)
                                 .str(),
                             id));
  }
  Wire seq;
  seq.message(1, common("WebcastRoomUserSeqMessage", next()));
  for (int r = 0; r < 3; ++r) {
    seq.message(2, Wire().sint(1, 5000 - r * 1000).message(2, full_user(6812345678901234900 + r, "Top", "top.fan")).sint(3, r + 1));
  }
  seq.sint(3, 1520).bytes(4, "1.5K").sint(7, 48211);
  b.messages.push_back(raw("WebcastRoomUserSeqMessage", seq.str(), id));
  return b;
}

void BM_DecodeLiveEvents(benchmark::State& state) {
  const Batch batch = realistic_batch();
  load_webcast_schema();
  const auto now = std::chrono::steady_clock::now();
  std::size_t events = 0;
  for (auto _ : state) {
    StreakTracker tracker;  // fresh, so the ended gift streaks are emitted every round
    auto items = decode_live_events(tracker, batch, now);
    events += items.size();
    benchmark::DoNotOptimize(items);
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(batch.messages.size());
}
BENCHMARK(BM_DecodeLiveEvents);

void BM_ParseOnly(benchmark::State& state) {
  const Batch batch = realistic_batch();
  const auto& schema = load_webcast_schema();
  std::size_t parsed = 0;
  for (auto _ : state) {
    for (const auto& m : batch.messages) {
      const auto* type = schema.find(m.method);
      std::unique_ptr<google::protobuf::Message> msg(schema.prototype(type)->New());
      bool ok = msg->ParseFromArray(m.payload.data(), static_cast<int>(m.payload.size()));
      parsed += ok ? 1 : 0;
      benchmark::DoNotOptimize(msg);
    }
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseOnly);

// The reference path: protobuf's parser, then the reflection walk to JSON.
void BM_ParseThenReflectJson(benchmark::State& state) {
  const Batch batch = realistic_batch();
  const auto& schema = load_webcast_schema();
  std::size_t converted = 0;
  for (auto _ : state) {
    for (const auto& m : batch.messages) {
      const auto* type = schema.find(m.method);
      std::unique_ptr<google::protobuf::Message> msg(schema.prototype(type)->New());
      if (!msg->ParseFromArray(m.payload.data(), static_cast<int>(m.payload.size()))) continue;
      auto json = message_to_json(*msg);
      converted += json ? 1 : 0;
      benchmark::DoNotOptimize(json);
    }
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(converted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseThenReflectJson);

// Deep copy of the decoded events: the cost of building their JSON alone.
void BM_JsonCopyFloor(benchmark::State& state) {
  StreakTracker tracker;
  auto items = decode_live_events(tracker, realistic_batch(), std::chrono::steady_clock::now());
  for (auto _ : state) {
    auto copy = items;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_JsonCopyFloor);

}  // namespace

BENCHMARK_MAIN();
