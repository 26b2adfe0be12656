// A realistic Webcast batch for the LIVE benchmarks: chat, gift, like,
// member and room-user messages with full users, 13 messages in all.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/live/push_frame.hpp"
#include "support/webcast_builders.hpp"

namespace velmora::live::testing {

// Builds one fully populated user message, which every message in the batch embeds at least once,
// so decoding always walks deep nesting. Only the id argument changes the content: it goes in
// field 1 and again as decimal text in field 1028, so id 6812345678901234500 also appears as the
// text "6812345678901234500".
inline Wire full_user(std::int64_t id, std::string_view nick, std::string_view handle) {
  // Built once and appended twice under field 64, which gives a repeated field with two identical
  // entries.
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

// Returns a new Batch on each call. Its content is the same every time, because every id comes
// from a fixed base plus a loop index or the local counter.
inline Batch realistic_batch() {
  Batch b;
  std::int64_t id = 7441234567890120000;
  // next pre-increments the shared counter, so the first message gets 7441234567890120001 and each
  // later message gets the next value, in the order the loops run.
  auto next = [&] { return ++id; };
  // Four chat messages whose senders differ only in id: the base plus i.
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
  // Two gift messages. The sender ids are the base plus 0 and plus 1, and the field 11 value is
  // offset by i. The field 8 user has the same fixed id in both.
  for (int i = 0; i < 2; ++i) {
    // Built fresh in each iteration. Its gift id 5655 matches the value written in field 2.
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
  // Three like messages, each with its own user id.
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
  // Three member messages, each with its own user id.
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
  // Built step by step because field 2 repeats once for each ranked entry, and the trailing fields
  // are written after those entries.
  Wire seq;
  seq.message(1, common("WebcastRoomUserSeqMessage", next()));
  // For r = 0, 1, 2, field 1 gets 5000, 4000, 3000 and field 3 gets 1, 2, 3.
  for (int r = 0; r < 3; ++r) {
    seq.message(2, Wire().sint(1, 5000 - r * 1000).message(2, full_user(6812345678901234900 + r, "Top", "top.fan")).sint(3, r + 1));
  }
  seq.sint(3, 1520).bytes(4, "1.5K").sint(7, 48211);
  // Appended last, so it is always the final message of the batch.
  b.messages.push_back(raw("WebcastRoomUserSeqMessage", seq.str(), id));
  return b;
}

}  // namespace velmora::live::testing
