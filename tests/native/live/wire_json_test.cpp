/*
 * Checks the hand-written wire decoder against protobuf's own parser. Each input is decoded two
 * ways: by decode_wire_json with the schema's plan, and by parsing into a protobuf message that
 * message_to_json then walks. The two must agree on whether the input is accepted and, when both
 * accept, must give the same JSON; wire_parses must agree on acceptance too. Inputs come from
 * hand-built seed messages, from random mutations of those seeds, from chains of nested users on
 * both sides of the nesting bound, and from a table of malformed byte strings.
 */
#include "native/live/wire_json.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "native/live/message_json.hpp"
#include "native/live/support/reflection_json.hpp"
#include "support/webcast_builders.hpp"
#include "native/live/webcast_schema.hpp"

namespace velmora::live {
namespace {

using namespace testing;

// protobuf's parser followed by the reflection walk: the reference result.
std::optional<Json> reference(const google::protobuf::Descriptor* type, std::string_view bytes) {
  // New() on the message returned for this descriptor makes a fresh empty message of that type,
  // owned by the unique_ptr, so no state carries over from one call to the next.
  std::unique_ptr<google::protobuf::Message> m(prototype(type)->New());
  // A parse failure becomes nullopt, so expect_same can compare both verdicts with has_value().
  // The cast to int matches the size parameter of ParseFromArray.
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  // The reflection walk runs only on a message protobuf accepted.
  return message_to_json(*m);
}

// ASSERT_* inside this helper only returns from the helper, not from the calling test. Callers
// that must stop early check HasFailure themselves. The hex dump in each message is what lets a
// mutated failure be rebuilt.
void expect_same(std::string_view type_name, std::string_view bytes) {
  const auto& schema = load_webcast_schema();
  // A type name missing from the schema stops the helper here, before plan() is asked about a null
  // type.
  const auto* type = schema.find(type_name);
  ASSERT_NE(type, nullptr);
  auto ours = decode_wire_json(*schema.plan(type), bytes);
  auto ref = reference(type, bytes);
  ASSERT_EQ(ours.has_value(), ref.has_value()) << type_name << " " << hex_lower(bytes);
  EXPECT_EQ(wire_parses(*schema.plan(type), bytes), ref.has_value()) << hex_lower(bytes);
  // JSON is compared only when both sides accepted, since the assertion above has already matched
  // the verdicts; both dumps are printed so a difference can be read.
  if (ours && ref) {
    EXPECT_EQ(*ours, *ref) << dump_json(*ours) << "\n" << dump_json(*ref);
  }
}

// One schema type name, passed to find(), and the encoded bytes to decode as that type.
struct Seed {
  const char* type;
  std::string bytes;
};

// Each seed packs in cases a decoder can get wrong: negative integers, non-ASCII text, raw bytes,
// repeated fields sent both packed and unpacked, entries lacking a part, repeated occurrences of a
// singular message, scalars set back to their default, and unknown field numbers and wire types.
std::vector<Seed> seeds() {
  std::vector<Seed> s;
  s.push_back({"WebcastGiftMessage", gift_message(GiftArgs{})});
  // Field 20 arrives first as one varint and then as a length-delimited run, and field 27 the
  // other way round. The decoder must therefore take both encodings for one repeated field and
  // combine them as protobuf does.
  s.push_back({"WebcastChatMessage", Wire()
                                         .message(1, common("WebcastChatMessage", -5, "k"))
                                         .message(2, user(-42, "Zoë", "zoe"))
                                         .bytes(3, "cześć")
                                         .message(19, Wire().bytes(1, "v1").sint(2, -9))
                                         .varint(20, 1)
                                         .bytes(20, "\x01\x02")  // packed enums
                                         .message(26, Wire().bytes(1, "s").fixed32(2, 0x3DCCCCCD))
                                         .bytes(27, Wire().raw_varint(1).raw_varint(~0ull).str())
                                         .sint(27, 5)  // unpacked element of a packed field
                                         .str()});
  // Field 13 carries a zero byte and a 0xFF byte. Field 25 repeats entries: two share the same
  // field-1 value, one lacks field 1, and one is empty. Duplicates and missing parts must come out
  // exactly as protobuf gives them.
  s.push_back({"WebcastMemberMessage", Wire()
                                           .varint(10, 1)
                                           .bytes(13, std::string("\x00\xFF", 2))
                                           .message(25, Wire().varint(1, 3).varint(2, 7))
                                           .message(25, Wire().varint(2, 8))
                                           .message(25, Wire().varint(1, 3).varint(2, 9))
                                           .message(25, Wire())
                                           .str()});
  // Field 5 repeats with a differing inner message each time, including an empty one, and field 29
  // has an entry without its first part.
  s.push_back({"WebcastLinkMicBattle",
               Wire()
                   .message(5, Wire().sint(1, 11).message(2, Wire().sint(3, 900)))
                   .message(5, Wire().sint(1, 11).message(2, Wire().varint(2, 2)))
                   .message(5, Wire().message(2, Wire()))
                   .message(13, Wire().sint(1, 4))
                   .message(29, Wire().bytes(1, "k").bytes(2, "v"))
                   .message(29, Wire().bytes(2, "no key"))
                   .message(3, Wire().sint(1, 1).varint(5, 1))
                   .message(3, Wire().sint(2, 99))  // a second occurrence merges
                   .str()});
  // Field 6 likewise gets a value and then an empty string, so the later occurrence decides. Field
  // 99 is not in the schema and must be passed over the same way protobuf does.
  s.push_back({"WebcastLikeMessage", Wire()
                                         .varint(2, 5)
                                         .varint(2, 0)  // back to the default: absent
                                         .sint(3, 7)
                                         .bytes(6, "x")
                                         .bytes(6, "")
                                         .varint(99, 1)
                                         .bytes(3, "wrong wire type")  // unknown field
                                         .str()});
  return s;
}

TEST(WireJson, AgreesWithProtobufOnTheSeeds) {
  for (const auto& seed : seeds()) {
    SCOPED_TRACE(seed.type);
    // SCOPED_TRACE above tags any failure from this call with the seed's type.
    expect_same(seed.type, seed.bytes);
  }
}

// Mutated seeds: flipped, dropped, inserted and truncated bytes. Both paths
// must accept and reject the same inputs and give the same JSON.
TEST(WireJson, AgreesWithProtobufOnMutatedInput) {
  // A fixed seed makes every run produce the same mutations, so a reported failure can be
  // reproduced.
  std::mt19937 rng(20261214);
  for (const auto& seed : seeds()) {
    SCOPED_TRACE(seed.type);
    for (int i = 0; i < 1500; ++i) {
      std::string b = seed.bytes;
      // rng() % 3 is 0..2, so each input gets one to three edits.
      int edits = 1 + static_cast<int>(rng() % 3);
      // The emptiness check stops editing once erasure or truncation has emptied the string, since
      // rng() % b.size() would otherwise divide by zero.
      for (int e = 0; e < edits && !b.empty(); ++e) {
        std::size_t at = rng() % b.size();
        // The cases in order: overwrite a byte, erase it, insert a random byte before it, or
        // truncate at it. Because at is below the size, truncation always shortens, and at == 0
        // empties the string.
        switch (rng() % 4) {
          case 0:
            b[at] = static_cast<char>(rng());
            break;
          case 1:
            b.erase(at, 1);
            break;
          case 2:
            b.insert(at, 1, static_cast<char>(rng()));
            break;
          default:
            b.resize(at);
        }
      }
      expect_same(seed.type, b);
      // HasFailure also sees failures raised inside expect_same. The test therefore stops at the
      // first disagreement rather than reporting thousands.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// User.top_fans (45) nests users: protobuf accepts 100 levels below the
// top-level message and refuses the 101st.
TEST(WireJson, NestingLimitMatchesProtobuf) {
  // levels counts users: the innermost one plus levels - 1 wrappers through field 45, all inside
  // the member message's field 2. For example, 100 gives 100 users below the top-level message,
  // which the comment above says protobuf still accepts.
  for (int levels : {98, 99, 100, 101, 102}) {
    // The innermost user holds just field 1, so each level adds only a tag and a length.
    std::string inner = Wire().sint(1, 1).str();
    for (int i = 1; i < levels; ++i) inner = Wire().bytes(45, inner).str();
    std::string member = Wire().bytes(2, inner).str();  // WebcastMemberMessage.user
    SCOPED_TRACE(levels);
    expect_same("WebcastMemberMessage", member);
  }
  // Besides agreement, the bound itself is pinned directly: the same chain at 100 levels decodes
  // and at 101 is rejected, whatever protobuf's limit is.
  const auto& schema = load_webcast_schema();
  const auto* plan = schema.plan(schema.find("WebcastMemberMessage"));
  auto nested = [](int levels) {
    std::string inner = Wire().sint(1, 1).str();
    for (int i = 1; i < levels; ++i) inner = Wire().bytes(45, inner).str();
    return Wire().bytes(2, inner).str();
  };
  EXPECT_TRUE(decode_wire_json(*plan, nested(100)));
  EXPECT_FALSE(decode_wire_json(*plan, nested(101)));
}

// A readable case name plus the raw bytes; the name labels the test, so the bytes never need
// printing.
struct EdgeCase {
  const char* name;
  std::string bytes;
};
// gtest calls PrintTo to show a parameter. Printing only the name keeps binary bytes out of the
// output.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class WireEdges : public ::testing::TestWithParam<EdgeCase> {};

// Every edge case is decoded as WebcastLikeMessage, and protobuf must reach the same verdict and
// JSON.
TEST_P(WireEdges, AgreeWithProtobuf) { expect_same("WebcastLikeMessage", GetParam().bytes); }

// The last argument names each generated test after its case, so a failure reads as
// Cases/WireEdges.AgreeWithProtobuf/varint_ten_bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireEdges,
    ::testing::Values(EdgeCase{"empty", ""}, EdgeCase{"field_zero", hex_bytes("00")},
                      EdgeCase{"field_zero_varint_value", hex_bytes("02 00")},
                      EdgeCase{"wire_type_six", hex_bytes("0E 00")}, EdgeCase{"wire_type_seven", hex_bytes("0F")},
                      EdgeCase{"stray_end_group", hex_bytes("0C")},
                      EdgeCase{"group_skipped", hex_bytes("FB 0F 08 01 FC 0F 10 05")},
                      EdgeCase{"group_wrong_end", hex_bytes("FB 0F 08 01 84 10")},
                      EdgeCase{"tag_five_bytes", hex_bytes("90 80 80 80 00 05")},
                      EdgeCase{"tag_five_bytes_high", hex_bytes("90 80 80 80 10 05")},
                      EdgeCase{"tag_six_bytes", hex_bytes("90 80 80 80 80 00 05")},
                      EdgeCase{"varint_ten_bytes", hex_bytes("10 FF FF FF FF FF FF FF FF FF 01")},
                      EdgeCase{"varint_eleven_bytes", hex_bytes("10 FF FF FF FF FF FF FF FF FF FF 01")},
                      EdgeCase{"int32_from_large_varint", hex_bytes("10 FF FF FF FF 0F")},
                      EdgeCase{"length_past_end", hex_bytes("32 05 61")},
                      EdgeCase{"fixed32_truncated", hex_bytes("25 01 02")},
                      EdgeCase{"packed_wrong_for_string", hex_bytes("32 00")},
                      EdgeCase{"invalid_utf8_icon", hex_bytes("32 01 FF")},
                      EdgeCase{"big_field_number", hex_bytes("F8 FF FF FF 0F 01")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::live
