// Wire-form Webcast messages for tests, built from the field numbers of
// TikTok's format (not from the schema under test).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/live/push_frame.hpp"
#include "support/protobuf_wire.hpp"

namespace velmora::live::testing {

// Pattern (field 2) is written only when non-empty.
inline Wire text(std::string_view key, std::string_view pattern = {}) {
  Wire t;
  t.bytes(1, key);
  if (!pattern.empty()) t.bytes(2, pattern);
  return t;
}

// CommonMessageData: method 1, msg_id 2, room_id 3, create_time 4, display_text 8.
inline Wire common(std::string_view method, std::int64_t msg_id, std::string_view key = {}) {
  Wire c;
  // Room id and create time are fixed, so every built message reports the same room and time.
  c.bytes(1, method).sint(2, msg_id).sint(3, 7300000000000000001).sint(4, 1765000000000);
  // Display text goes in field 8 only when a key is given.
  if (!key.empty()) c.message(8, text(key));
  return c;
}

// ImageModel: url_list 1 (repeated), uri 2.
inline Wire image(std::string_view url1, std::string_view url2 = {}, std::string_view uri = {}) {
  Wire i;
  i.bytes(1, url1);
  // A second URL is another occurrence of repeated field 1. The uri is written only when given.
  if (!url2.empty()) i.bytes(1, url2);
  if (!uri.empty()) i.bytes(2, uri);
  return i;
}

// User: id 1, nickname 3, avatar_thumb 9, display_id 38, sec_uid 46, id_str 1028.
inline Wire user(std::int64_t id, std::string_view nickname, std::string_view display_id) {
  Wire u;
  // The avatar is fixed and sec_uid (46) is never written. id_str (1028) is the decimal text of
  // id, for example 42 gives "42".
  u.sint(1, id).bytes(3, nickname).message(9, image("https://p16.example/a~100x100.webp", "https://p16.example/a~100x100.jpeg", "avatar/a"));
  if (!display_id.empty()) u.bytes(38, display_id);
  u.bytes(1028, std::to_string(id));
  return u;
}

// Gift: image 1, describe 2, duration 4, id 5, combo 10, type 11, diamond_count 12, name 16, icon 21.
inline Wire gift(std::int64_t id, std::int32_t type, std::string_view name = "Rose", std::int32_t diamonds = 1) {
  Wire g;
  // The image, description and duration are fixed whatever the name. The combo flag (10) is 1 only
  // for type 1.
  g.message(1, image("https://p19.example/rose.png"))
      .bytes(2, "sent Rose")
      .varint(4, 1000)
      .sint(5, id)
      .varint(10, type == 1 ? 1 : 0)
      .varint(11, static_cast<std::uint64_t>(type))
      .varint(12, static_cast<std::uint64_t>(diamonds))
      .bytes(16, name)
      .message(21, image("https://p19.example/rose-icon.png"));
  return g;
}

// Defaults describe one type-1 gift with repeat_count 1, no repeat_end and a set group id.
struct GiftArgs {
  std::int64_t msg_id = 1;
  std::int64_t gift_id = 5655;
  std::int32_t gift_type = 1;
  std::int32_t repeat_count = 1;
  std::int32_t repeat_end = 0;
  std::int64_t group_id = 1765000000123;
  std::int64_t user_id = 6900000000000000001;
  std::string display_id = "viewer_one";
};

// WebcastGiftMessage: common 1, gift_id 2, repeat_count 5, user 7, repeat_end 9, group_id 11, gift 15.
inline std::string gift_message(const GiftArgs& a) {
  Wire m;
  m.message(1, common("WebcastGiftMessage", a.msg_id)).sint(2, a.gift_id);
  // Zero-valued fields are left out entirely, so tests can check how the decoder handles their
  // absence.
  if (a.repeat_count != 0) m.varint(5, static_cast<std::uint64_t>(a.repeat_count));
  m.message(7, user(a.user_id, "Viewer", a.display_id));
  if (a.repeat_end != 0) m.varint(9, static_cast<std::uint64_t>(a.repeat_end));
  if (a.group_id != 0) m.sint(11, a.group_id);
  m.message(15, gift(a.gift_id, a.gift_type));
  return m.str();
}

// WebcastChatMessage: common 1, user 2, content 3.
inline std::string chat_message(std::int64_t msg_id, std::string_view content, std::string_view display_id = "viewer_one") {
  // The user id comes from msg_id: for example msg_id 1234 gives 6900000000000000234, so ids
  // repeat every 1000 messages.
  return Wire()
      .message(1, common("WebcastChatMessage", msg_id))
      .message(2, user(6900000000000000000 + msg_id % 1000, "Viewer", display_id))
      .bytes(3, content)
      .str();
}

// WebcastControlMessage: common 1, action 2 (3 and 4 end the room).
inline std::string control_message(std::int64_t msg_id, std::int32_t action) {
  return Wire().message(1, common("WebcastControlMessage", msg_id)).varint(2, static_cast<std::uint64_t>(action)).str();
}

// Wraps a method name and payload as one pushed message; history marks it as a backlog entry.
inline RawMessage raw(std::string method, std::string payload, std::int64_t msg_id = 1, bool history = false) {
  return RawMessage{std::move(method), std::move(payload), msg_id, history};
}

inline Batch batch_of(std::vector<RawMessage> messages) {
  Batch b;
  b.messages = std::move(messages);
  return b;
}

}  // namespace velmora::live::testing
