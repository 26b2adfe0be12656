/*
 * Checks the built-in Webcast schema and the JSON form decoded from it. The schema tests read the
 * carried descriptor set both raw and through the loaded pool. They check the name map, proto3
 * rules, package scope, single definitions and the number, type and JSON name of chosen fields.
 * The JSON tests build wire bytes with the Wire helper and parse them with protobuf. They convert
 * the result through the reflection walk and compare it with the pumps' own decoder and with
 * protobuf's JSON printer. A last group checks that a broken descriptor set ends the process with
 * a fixed message.
 */
#include "native/live/webcast_schema.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "native/live/message_json.hpp"
#include "native/live/support/reflection_json.hpp"
#include "support/webcast_builders.hpp"

namespace velmora::live {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using testing::Wire;

// The expected set of Webcast type names. Because a set drops duplicates, the count check in the
// first test also catches a name listed twice.
const std::set<std::string> kWebcastNames = {
    "WebcastLinkMicLayoutStateMessage", "WebcastLinkStateMessage", "WebcastAccessRecallMessage",
    "WebcastGoalUpdateMessage", "WebcastAccessControlMessage", "WebcastBarrageMessage", "WebcastBoostCardMessage",
    "WebcastBottomMessage", "WebcastCapsuleMessage", "WebcastCaptionMessage", "WebcastChatMessage",
    "WebcastControlMessage", "WebcastEmoteChatMessage", "WebcastGameRankNotifyMessage",
    "WebcastGiftBroadcastMessage", "WebcastGiftDynamicRestrictionMessage", "WebcastGiftMessage",
    "WebcastGiftPanelUpdateMessage", "WebcastGiftPromptMessage", "WebcastGuideMessage",
    "WebcastHourlyRankRewardMessage", "WebcastImDeleteMessage", "WebcastInRoomBannerMessage", "WebcastLikeMessage",
    "WebcastLinkMessage", "WebcastLinkMicArmies", "WebcastLinkMicBattle", "WebcastLinkMicBattleItemCard",
    "WebcastLinkMicBattlePunishFinish", "WebcastLinkMicFanTicketMethod", "WebcastLinkMicMethod",
    "WebcastLinkmicBattleTaskMessage", "WebcastLiveGameIntroMessage", "WebcastLiveIntroMessage",
    "WebcastMarqueeAnnouncementMessage", "WebcastMemberMessage", "WebcastMsgDetectMessage", "WebcastNoticeMessage",
    "WebcastPartnershipDropsUpdateMessage", "WebcastPartnershipGameOfflineMessage",
    "WebcastPartnershipPunishMessage", "WebcastPerceptionMessage", "WebcastPollMessage",
    "WebcastQuestionNewMessage", "WebcastRankTextMessage", "WebcastRankUpdateMessage", "WebcastRoomMessage",
    "WebcastRoomNotifyMessage", "WebcastRoomPinMessage", "WebcastRoomUserSeqMessage", "WebcastRoomVerifyMessage",
    "WebcastSocialMessage", "WebcastSpeakerMessage", "WebcastSubNotifyMessage", "WebcastSubPinEventMessage",
    "WebcastToastMessage", "WebcastUnauthorizedMemberMessage", "WebcastViewerPicksUpdateMessage",
    "WebcastOecLiveShoppingMessage", "WebcastLinkLayerMessage", "WebcastEnvelopeMessage", "WebcastPushFrame",
    "WebcastSystemMessage", "WebcastImEnterRoomMessage"};

// Parses the raw bytes separately from the pool so file-level facts, such as syntax, package and
// dependencies, can be checked. A parse failure is reported, but the test goes on with whatever
// was read.
google::protobuf::FileDescriptorSet carried_set() {
  google::protobuf::FileDescriptorSet set;
  auto bytes = webcast_descriptor_set();
  EXPECT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return set;
}

// Every entry of the name map must point at a type whose simple name equals its key.
TEST(WebcastSchema, NameMapHoldsExactlyTheSixtyFourWebcastNames) {
  EXPECT_EQ(kWebcastNames.size(), 64u);
  std::set<std::string> names;
  for (const auto& [name, type] : load_webcast_schema().names()) {
    names.insert(name);
    EXPECT_EQ(type->name(), name);
  }
  EXPECT_EQ(names, kWebcastNames);
}

// Counts simple names starting with "Webcast" through all nesting levels, so a nested duplicate is
// caught too.
void count_webcast(const Descriptor* d, std::map<std::string, int>& seen) {
  if (d->name().starts_with("Webcast")) ++seen[d->name()];
  for (int i = 0; i < d->nested_type_count(); ++i) count_webcast(d->nested_type(i), seen);
}

TEST(WebcastSchema, IsPlainProto3WithinItsOwnPackages) {
  auto set = carried_set();
  std::set<std::string> files;
  for (const auto& f : set.file()) files.insert(f.name());
  const auto& pool = load_webcast_schema().pool();
  std::map<std::string, int> webcast_seen;
  std::map<std::string, std::set<std::string>> enum_values_by_package;
  for (const auto& proto : set.file()) {
    SCOPED_TRACE(proto.name());
    EXPECT_EQ(proto.syntax(), "proto3");
    EXPECT_TRUE(proto.package().starts_with("webcast.")) << proto.package();
    // Every dependency must be another file of the same set, so the pool can be built from the
    // carried bytes alone.
    for (const auto& dep : proto.dependency()) EXPECT_TRUE(files.contains(dep)) << dep;
    const auto* file = pool.FindFileByName(proto.name());
    ASSERT_NE(file, nullptr);
    std::function<void(const Descriptor*)> check = [&](const Descriptor* d) {
      // Checking both counts rules out real oneofs as well as the synthetic ones that proto3
      // `optional` fields create.
      EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
      EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
      for (int i = 0; i < d->field_count(); ++i) {
        EXPECT_FALSE(d->field(i)->has_optional_keyword()) << d->field(i)->full_name();
        // The JSON name has to be stored in the descriptor, since the JSON walk uses it as the
        // object key.
        EXPECT_TRUE(d->field(i)->has_json_name()) << d->field(i)->full_name();
      }
      for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i) {
      check(file->message_type(i));
      count_webcast(file->message_type(i), webcast_seen);
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const auto* e = file->enum_type(i);
      for (int v = 0; v < e->value_count(); ++v) {
        // Top-level enum value names must be unique within a package across all its files. Proto
        // scopes them beside their enum, not inside it.
        EXPECT_TRUE(enum_values_by_package[proto.package()].insert(e->value(v)->name()).second)
            << e->value(v)->full_name();
      }
    }
  }
  // No simple name beginning with "Webcast" appears twice or outside the list.
  for (const auto& [name, count] : webcast_seen) {
    EXPECT_EQ(count, 1) << name;
    EXPECT_TRUE(kWebcastNames.contains(name)) << name;
  }
  // 64 distinct names, each counted once and each in the list, together make the two sets equal.
  EXPECT_EQ(webcast_seen.size(), 64u);
}

struct FieldFact {
  const char* message;
  const char* field;
  int number;
  FieldDescriptor::Type type;
  const char* json_name;
  const char* type_name;  // message or enum type of the field, when it has one
};
// Lets googletest name a failing row as message.field instead of printing the struct's bytes.
void PrintTo(const FieldFact& c, std::ostream* os) { *os << c.message << "." << c.field; }

class FieldFacts : public ::testing::TestWithParam<FieldFact> {};

TEST_P(FieldFacts, Hold) {
  const auto& f = GetParam();
  const auto* d = load_webcast_schema().pool().FindMessageTypeByName(f.message);
  ASSERT_NE(d, nullptr) << f.message;
  const auto* field = d->FindFieldByName(f.field);
  ASSERT_NE(field, nullptr) << f.field;
  EXPECT_EQ(field->number(), f.number);
  EXPECT_EQ(field->type(), f.type);
  EXPECT_EQ(field->json_name(), f.json_name);
  // An empty type_name skips the type check, which is how scalar fields are listed.
  if (f.type_name[0] != '\0') {
    // The message type's full name, else the enum type's, else empty for a scalar that was wrongly
    // expected to have one.
    std::string actual = field->message_type()   ? field->message_type()->full_name()
                         : field->enum_type()    ? field->enum_type()->full_name()
                                                 : std::string();
    EXPECT_EQ(actual, f.type_name);
  }
}

constexpr auto I64 = FieldDescriptor::TYPE_INT64;
constexpr auto I32 = FieldDescriptor::TYPE_INT32;
constexpr auto STR = FieldDescriptor::TYPE_STRING;
constexpr auto MSG = FieldDescriptor::TYPE_MESSAGE;
constexpr auto ENUM = FieldDescriptor::TYPE_ENUM;
constexpr auto BOOL = FieldDescriptor::TYPE_BOOL;

// Each row pins one field's number, wire type, JSON name and, where given, its message or enum
// type. A schema change that moves or renames any of them fails here by name.
INSTANTIATE_TEST_SUITE_P(
    Anchors, FieldFacts,
    ::testing::Values(
        FieldFact{"webcast.shared.message.CommonMessageData", "msg_id", 2, I64, "msgId", ""},
        FieldFact{"webcast.shared.message.CommonMessageData", "display_text", 8, MSG, "displayText",
                  "webcast.model.message.common.Text"},
        FieldFact{"webcast.model.message.common.Text", "key", 1, STR, "key", ""},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "common", 1, MSG, "common",
                  "webcast.shared.message.CommonMessageData"},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "gift_id", 2, I64, "giftId", ""},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "user", 7, MSG, "user", "webcast.model.base.user.User"},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "repeat_end", 9, I32, "repeatEnd", ""},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "group_id", 11, I64, "groupId", ""},
        FieldFact{"webcast.model.message.WebcastGiftMessage", "gift", 15, MSG, "gift", "webcast.model.Gift"},
        FieldFact{"webcast.model.Gift", "id", 5, I64, "id", ""},
        FieldFact{"webcast.model.Gift", "type", 11, I32, "type", ""},
        FieldFact{"webcast.model.base.user.User", "id", 1, I64, "id", ""},
        FieldFact{"webcast.model.base.user.User", "display_id", 38, STR, "displayId", ""},
        FieldFact{"webcast.model.message.WebcastSocialMessage", "common", 1, MSG, "common",
                  "webcast.shared.message.CommonMessageData"},
        FieldFact{"webcast.model.message.WebcastControlMessage", "action", 2, ENUM, "action",
                  "webcast.im.ControlAction"},
        FieldFact{"webcast.model.message.WebcastBarrageMessage", "content", 5, MSG, "content",
                  "webcast.model.message.common.Text"},
        FieldFact{"webcast.model.message.WebcastBarrageMessage", "common_barrage_content", 24, MSG,
                  "commonBarrageContent", "webcast.model.message.common.Text"},
        FieldFact{"webcast.model.message.WebcastBarrageMessage", "user", 50, MSG, "user",
                  "webcast.model.base.user.User"},
        FieldFact{"webcast.model.message.redenvelope.WebcastEnvelopeMessage", "common", 1, MSG, "common",
                  "webcast.shared.message.CommonMessageData"},
        FieldFact{"webcast.model.message.redenvelope.WebcastEnvelopeMessage", "envelope_info", 2, MSG, "envelopeInfo",
                  "webcast.model.message.redenvelope.MessageRedEnvelopInfo"},
        FieldFact{"webcast.model.message.redenvelope.MessageRedEnvelopInfo", "business_type", 2, ENUM,
                  "businessType", "webcast.model.data.EnvelopeBusinessType"},
        FieldFact{"webcast.im.WebcastImEnterRoomMessage", "room_id", 1, I64, "roomId", ""},
        FieldFact{"webcast.im.WebcastImEnterRoomMessage", "live_id", 4, I64, "liveId", ""},
        FieldFact{"webcast.im.WebcastImEnterRoomMessage", "identity", 5, STR, "identity", ""},
        FieldFact{"webcast.im.WebcastImEnterRoomMessage", "enter_unique_id", 8, I64, "enterUniqueId", ""},
        FieldFact{"webcast.im.WebcastImEnterRoomMessage", "filter_welcome_msg", 9, STR, "filterWelcomeMsg", ""},
        FieldFact{"webcast.im.HeartBeatMessage", "send_packet_seq_id", 2, I64, "sendPacketSeqId", ""},
        FieldFact{"webcast.model.message.WebcastMemberMessage", "operator", 4, MSG, "operator",
                  "webcast.model.base.user.User"},
        FieldFact{"webcast.model.message.WebcastRoomUserSeqMessage", "total", 3, I64, "total", ""},
        FieldFact{"webcast.model.message.WebcastLinkMicBattle", "anchors_info", 10, MSG, "anchorsInfo",
                  "webcast.model.message.battle.BattleUserInfoWrapper"},
        FieldFact{"webcast.model.message.WebcastBoostCardMessage", "cards", 3, MSG, "cards",
                  "webcast.model.message.BoostCard"},
        FieldFact{"webcast.model.base.user.User", "fans_club", 24, MSG, "fansClub", "webcast.model.FansClubMember"},
        FieldFact{"webcast.model.base.user.User", "is_following", 1030, BOOL, "isFollowing", ""}),
    [](const auto& info) {
      // Row names come from the last part of the message name plus the field, for example
      // WebcastGiftMessage_gift_id.
      std::string m = info.param.message;
      return m.substr(m.rfind('.') + 1) + "_" + info.param.field;
    });

// The values at numbers 3 and 4 of ControlAction and 19 of EnvelopeBusinessType must keep these
// names.
TEST(WebcastSchema, EnumValuesTheDecoderReads) {
  const auto& pool = load_webcast_schema().pool();
  const auto* control = pool.FindEnumTypeByName("webcast.im.ControlAction");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->FindValueByNumber(3)->name(), "CONTROL_ACTION_STREAM_ENDED");
  EXPECT_EQ(control->FindValueByNumber(4)->name(), "CONTROL_ACTION_STREAM_SUSPENDED");
  const auto* business = pool.FindEnumTypeByName("webcast.model.data.EnvelopeBusinessType");
  ASSERT_NE(business, nullptr);
  EXPECT_EQ(business->FindValueByNumber(19)->name(), "BUSINESS_TYPE_SUPER_FAN_BOX");
}

// ---- The JSON form. ----

std::unique_ptr<google::protobuf::Message> parse(std::string_view type, const std::string& bytes) {
  const auto& schema = load_webcast_schema();
  // A failed lookup is reported, and the next line then has no type to build from.
  const auto* d = schema.find(type);
  EXPECT_NE(d, nullptr);
  // New() on the dynamic prototype gives an empty message of that type, owned by the returned
  // pointer.
  std::unique_ptr<google::protobuf::Message> m(testing::prototype(d)->New());
  // A parse failure is reported, but the message is still returned for the test to inspect.
  EXPECT_TRUE(m->ParseFromString(bytes));
  return m;
}

TEST(MessageJson, RealisticGiftDecodesFieldByField) {
  using namespace testing;
  // The numbers are User field numbers; for example 38 is display_id, as pinned in the field table
  // above.
  Wire sender = Wire()
                    .sint(1, 6812345678901234567)
                    .bytes(3, "Ania 🌸")
                    .message(9, image("https://p16-sign.example/avatar~100x100.webp",
                                      "https://p16-sign.example/avatar~100x100.jpeg", "tos-avatar/abc"))
                    .message(11, image("https://p16-sign.example/avatar~1080x1080.webp"))
                    .message(22, Wire().sint(1, 120).sint(2, 5400))                 // follow_info
                    .message(23, Wire().varint(6, 17).bytes(3, "Level 17"))           // pay_grade
                    .bytes(38, "ania.live")
                    .bytes(46, "MS4wLjABAAAA")
                    .message(64, Wire().varint(1, 1).varint(3, 8).message(20, Wire().varint(1, 1).message(
                                                                               2, image("https://badge.example/l17.png"))))
                    .bytes(1028, "6812345678901234567");
  Wire host = Wire().sint(1, 7000000000000000042).bytes(3, "Host").bytes(38, "the.host");
  Wire gift_record = Wire()
                         .message(1, image("https://p19.example/webcast/rose~tplv.png"))
                         .bytes(2, "sent Rose")
                         .varint(4, 1000)
                         .sint(5, 5655)
                         .varint(10, 1)
                         .varint(11, 1)
                         .varint(12, 1)
                         .bytes(16, "Rose")
                         .message(21, image("https://p19.example/webcast/rose-icon.png"));
  // The outer fields follow the pinned WebcastGiftMessage layout: 1 common, 2 gift_id, 7 user, 11
  // group_id, 15 gift.
  std::string bytes = Wire()
                          .message(1, Wire()
                                          .bytes(1, "WebcastGiftMessage")
                                          .sint(2, 7441234567890123456)
                                          .sint(3, 7440000000000000000)
                                          .sint(4, 1765700000000)
                                          .message(8, Wire().bytes(1, "live_gift_send_message_to_guest").bytes(
                                                          2, "{0:user} sent {1:gift} {2:string}")))
                          .sint(2, 5655)
                          .varint(4, 1)
                          .varint(5, 3)
                          .varint(6, 3)
                          .message(7, sender)
                          .message(8, host)
                          .sint(11, 1765700000123)
                          .message(15, gift_record)
                          .varint(25, 0)  // is_first_sent false: default, left out
                          .str();
  auto message = parse("WebcastGiftMessage", bytes);
  auto json = testing::message_to_json(*message);
  ASSERT_TRUE(json);
  const Json& j = *json;
  // The decoder the pumps use gives the same object.
  const auto& schema = load_webcast_schema();
  // The pumps' plan-driven decoder reads the same bytes, and the two decoding paths must give
  // equal objects.
  auto direct = decode_wire_json(*schema.plan(schema.find("WebcastGiftMessage")), bytes);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, j);
  // Common header: ids as strings, display text key.
  EXPECT_EQ(j["common"]["method"], "WebcastGiftMessage");
  EXPECT_EQ(j["common"]["msgId"], "7441234567890123456");
  EXPECT_EQ(j["common"]["roomId"], "7440000000000000000");
  EXPECT_EQ(j["common"]["createTime"], "1765700000000");
  EXPECT_EQ(j["common"]["displayText"]["key"], "live_gift_send_message_to_guest");
  EXPECT_EQ(j["common"]["displayText"]["defaultPattern"], "{0:user} sent {1:gift} {2:string}");
  // Counts: 32-bit numbers; ids: strings.
  EXPECT_EQ(j["giftId"], "5655");
  EXPECT_EQ(j["groupCount"], 1);
  EXPECT_EQ(j["repeatCount"], 3);
  EXPECT_EQ(j["comboCount"], 3);
  EXPECT_EQ(j["groupId"], "1765700000123");
  // Field 9, repeat_end, is never written, so it stays default and is left out.
  EXPECT_FALSE(j.contains("repeatEnd"));
  EXPECT_FALSE(j.contains("isFirstSent"));
  EXPECT_FALSE(j.contains("fanTicketCount"));
  // The sender.
  const Json& u = j["user"];
  // 64-bit ids come out as strings, the 32-bit counts below as numbers.
  EXPECT_EQ(u["id"], "6812345678901234567");
  EXPECT_EQ(u["nickname"], "Ania 🌸");
  EXPECT_EQ(u["displayId"], "ania.live");
  EXPECT_EQ(u["secUid"], "MS4wLjABAAAA");
  EXPECT_EQ(u["idStr"], "6812345678901234567");
  EXPECT_EQ(u["avatarThumb"]["urlList"],
            Json::array({"https://p16-sign.example/avatar~100x100.webp", "https://p16-sign.example/avatar~100x100.jpeg"}));
  EXPECT_EQ(u["avatarThumb"]["uri"], "tos-avatar/abc");
  EXPECT_EQ(u["avatarLarge"]["urlList"], Json::array({"https://p16-sign.example/avatar~1080x1080.webp"}));
  // Follow counts are 64-bit, so they are strings even when small.
  EXPECT_EQ(u["followInfo"]["followingCount"], "120");
  EXPECT_EQ(u["followInfo"]["followerCount"], "5400");
  EXPECT_EQ(u["payGrade"]["level"], 17);
  EXPECT_EQ(u["payGrade"]["name"], "Level 17");
  ASSERT_EQ(u["badgeList"].size(), 1u);
  EXPECT_EQ(u["badgeList"][0]["displayType"], 1);  // enum as its number
  EXPECT_EQ(u["badgeList"][0]["sceneType"], 8);
  EXPECT_EQ(u["badgeList"][0]["image"]["image"]["urlList"][0], "https://badge.example/l17.png");
  EXPECT_FALSE(u.contains("verified"));
  // The receiver.
  EXPECT_EQ(j["toUser"]["nickname"], "Host");
  EXPECT_EQ(j["toUser"]["displayId"], "the.host");
  // The gift.
  const Json& g = j["gift"];
  EXPECT_EQ(g["id"], "5655");
  EXPECT_EQ(g["type"], 1);
  EXPECT_EQ(g["name"], "Rose");
  EXPECT_EQ(g["diamondCount"], 1);
  EXPECT_EQ(g["combo"], true);
  EXPECT_EQ(g["duration"], 1000);
  EXPECT_EQ(g["describe"], "sent Rose");
  EXPECT_EQ(g["image"]["urlList"][0], "https://p19.example/webcast/rose~tplv.png");
  EXPECT_EQ(g["icon"]["urlList"][0], "https://p19.example/webcast/rose-icon.png");
  // Keys come out in ascending byte order when dumped.
  std::string dumped = dump_json(j["gift"]);
  EXPECT_LT(dumped.find("\"combo\""), dumped.find("\"describe\""));
  // 'i' sorts before 'u', so diamondCount precedes duration though both start with "d".
  EXPECT_LT(dumped.find("\"diamondCount\""), dumped.find("\"duration\""));
}

TEST(MessageJson, PresentEmptyMessageIsAnObjectAndAbsentOneIsLeftOut) {
  // ControlMessage with an empty common (field 1, length 0) and no extra.
  auto m = parse("WebcastControlMessage", Wire().bytes(1, "").varint(2, 3).str());
  auto j = testing::message_to_json(*m);
  ASSERT_TRUE(j);
  // The empty common, present on the wire, shows as {}; action keeps its number 3.
  EXPECT_EQ(*j, Json::parse(R"({"common":{},"action":3})"));
}

TEST(MessageJson, UnknownFieldsAreDropped) {
  // Fields 998 and 999 are not in the schema. Protobuf keeps them as unknown fields, but
  // reflection does not list them, so only count remains.
  auto m = parse("WebcastLikeMessage", Wire().varint(2, 5).varint(999, 1).bytes(998, "x").str());
  auto j = testing::message_to_json(*m);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, Json::parse(R"({"count":5})"));
}

// The direct walk gives what protobuf's own JSON printer gives with the
// same settings (json names, enums as numbers, defaults left out).
TEST(MessageJson, MatchesProtobufJsonPrinter) {
  using namespace testing;
  // Covers negative ids, non-ASCII text, a nested emote, a repeated varint, float scores including
  // special values, and an all-ones varint in a packed field.
  std::string chat =
      Wire()
          .message(1, common("WebcastChatMessage", -5, "chat_key"))
          .message(2, user(-42, "Zoë", "zoe"))
          .bytes(3, "cześć 👋")
          .message(13, Wire().varint(1, 2).message(2, Wire().bytes(1, "emote-1").varint(3, 1).varint(7, 101)))
          .message(19, Wire().bytes(1, "v1").sint(2, -9))
          .varint(20, 1)
          .varint(20, 2)
          .message(26, Wire().bytes(1, "spam").fixed32(2, 0x3DCCCCCD))         // 0.1f
          .message(26, Wire().bytes(1, "nan").fixed32(2, 0x7FC00000))          // NaN
          .message(26, Wire().bytes(1, "inf").fixed32(2, 0xFF800000))          // -Infinity
          .bytes(27, Wire().raw_varint(1).raw_varint(~0ull).str())             // packed int64
          .str();
  // Adds a bytes field whose content is not UTF-8 and map entries with a repeated key.
  std::string member = Wire()
                           .message(1, common("WebcastMemberMessage", 9))
                           .varint(10, 1)
                           .bytes(13, std::string("\x00\xFF\x10", 3))
                           .message(25, Wire().varint(1, 3).varint(2, 7))
                           .message(25, Wire().varint(1, 4).varint(2, 8))
                           .message(25, Wire().varint(1, 3).varint(2, 9))  // repeated key: last wins
                           .str();
  std::string armies =
      Wire()
          .sint(2, 77)
          .message(3, Wire().sint(1, 7000000000000000042).message(2, Wire().sint(2, 1500).message(
                                                                       1, Wire().sint(1, 5).bytes(3, "fan"))))
          .varint(7, 1)
          .str();
  std::string battle = Wire()
                           .message(5, Wire().sint(1, 11).message(2, Wire().sint(1, 11).varint(2, 2).sint(3, 900)))
                           .message(29, Wire().bytes(1, "k").bytes(2, "v"))
                           .str();
  struct Case {
    const char* type;
    std::string bytes;
  };
  for (const Case& c : {Case{"WebcastChatMessage", chat}, Case{"WebcastMemberMessage", member},
                        Case{"WebcastLinkMicArmies", armies}, Case{"WebcastLinkMicBattle", battle},
                        Case{"WebcastGiftMessage", gift_message(GiftArgs{})}}) {
    SCOPED_TRACE(c.type);
    auto m = parse(c.type, c.bytes);
    auto ours = testing::message_to_json(*m);
    ASSERT_TRUE(ours);
    // Enums as numbers matches value_json. The printer's other defaults, JSON names as keys and
    // default values left out, already match.
    google::protobuf::util::JsonPrintOptions options;
    options.always_print_enums_as_ints = true;
    std::string printed;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*m, &printed, options).ok());
    // Both sides are compared as parsed JSON, so key order in the printed text does not matter.
    EXPECT_EQ(*ours, Json::parse(printed)) << dump_json(*ours) << "\n" << printed;
  }
}

TEST(MessageJson, FloatsAndBytesTakeTheirJsonForms) {
  using namespace testing;
  auto chat = parse("WebcastChatMessage",
                    Wire()
                        .message(26, Wire().fixed32(2, 0x3DCCCCCD))
                        .message(26, Wire().fixed32(2, 0x7FC00000))
                        .message(26, Wire().fixed32(2, 0x7F800000))
                        .message(26, Wire().fixed32(2, 0xFF800000))
                        .str());
  auto j = testing::message_to_json(*chat);
  ASSERT_TRUE(j);
  // The float 0.1f prints as 0.1, not as its widened double 0.10000000149011612. Positive infinity
  // becomes "Infinity".
  EXPECT_EQ(dump_json((*j)["commentLabelScores"]),
            R"([{"score":0.1},{"score":"NaN"},{"score":"Infinity"},{"score":"-Infinity"}])");
  auto member = parse("WebcastMemberMessage", Wire().bytes(13, std::string("\x00\xFF\x10", 3)).str());
  auto mj = testing::message_to_json(*member);
  ASSERT_TRUE(mj);
  // The three raw bytes become four base64 characters with no padding.
  EXPECT_EQ((*mj)["effectConfig"], "AP8Q");
}

}  // namespace
}  // namespace velmora::live

namespace velmora::live {
namespace {

// The DeathTest suffix makes googletest run these tests before the others.
TEST(WebcastSchemaDeathTest, BrokenDescriptorSetIsAFatalProgrammingError) {
  // Bytes that do not parse as a descriptor set end the process with this message.
  EXPECT_DEATH(WebcastSchema("\x0a\x03garbage"), "the built-in Webcast schema is invalid");
  // A file that refers to a type nobody defines.
  google::protobuf::FileDescriptorSet set;
  // The set holds only this file, so nothing in it defines the referenced type.
  auto* file = set.add_file();
  file->set_name("broken.proto");
  file->set_package("webcast.broken");
  file->set_syntax("proto3");
  auto* message = file->add_message_type();
  message->set_name("WebcastBroken");
  auto* field = message->add_field();
  field->set_name("user");
  field->set_number(1);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
  // The leading dot makes the name fully qualified, so no lookup relative to the package applies.
  field->set_type_name(".webcast.missing.User");
  std::string bytes = set.SerializeAsString();
  // The set parses but cannot be built into a pool. The message must name the missing type.
  EXPECT_DEATH(WebcastSchema{bytes}, "the built-in Webcast schema is invalid: .*webcast.missing.User");
}

}  // namespace
}  // namespace velmora::live
