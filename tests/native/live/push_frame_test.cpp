/*
 * Tests the push-frame wire codec and payload unpacking. Written frames, enter-room payloads,
 * heartbeats and batches from encode_push_frame, encode_enter_room, encode_heartbeat and
 * encode_batch are compared byte for byte with hand-worked hex vectors. Decoding is checked with
 * records built by the Wire helper: decode_push_frame and decode_batch must read known fields,
 * skip others, keep the later of a repeated scalar and, on bad input, fail naming the record and
 * field. decode_push_payload and PayloadDecoder then pick plain or gzip bytes by the frame's
 * encoding label, inflate through a capped gunzip, and refuse anything past kMaxPayloadBytes or
 * the frame's decoding budget.
 */
#include "native/live/push_frame.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "support/protobuf_wire.hpp"

namespace velmora::live {
namespace {

using testing::hex_bytes;
using testing::Wire;

// Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer rather than the zlib wrapper.
// The output buffer is deflateBound plus slack so one Z_FINISH call is expected to finish the
// stream, and the string is then cut to the bytes written.
std::string gzip(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Lets a decoding test give a frame any encoding label and payload, including mismatched or
// corrupt ones.
PushFrame frame_with(std::string encoding, std::string payload) {
  PushFrame f;
  f.encoding = std::move(encoding);
  f.payload = SharedBytes(std::move(payload));
  return f;
}

// A batch holding one chat message, in wire form.
std::string one_message_batch(std::string_view cursor = "c1") {
  // A RawMessage with method, payload and msg_id 5 inside field 1, and the cursor as field 2;
  // decoded, it gives one chat message.
  return Wire().message(1, Wire().bytes(1, "WebcastChatMessage").bytes(2, "\x08\x01").varint(3, 5)).bytes(2, cursor).str();
}

// ---- Frames the program writes, against vectors worked out by hand. ----

struct FrameVector {
  const char* name;
  std::string bytes;
  const char* expected_hex;
};
// PrintTo lets gtest name a failing parameter rather than dump its bytes.
void PrintTo(const FrameVector& c, std::ostream* os) { *os << c.name; }

class WrittenFrames : public ::testing::TestWithParam<FrameVector> {};

TEST_P(WrittenFrames, AreByteExact) { EXPECT_EQ(GetParam().bytes, hex_bytes(GetParam().expected_hex)); }

// Fixed ids keep the encoded bytes stable; new_enter_room chooses its own unique id, so it cannot
// feed a byte vector.
EnterRoom fixed_enter_room() {
  EnterRoom m;
  m.room_id = 1234567890123456789;
  m.enter_unique_id = 100'000'000'000'000'000;
  return m;
}

// Sets a message, cursor, route parameter and need_ack so the vector covers each of those
// encodings.
Batch fixture_batch() {
  Batch b;
  b.messages.push_back(RawMessage{"WebcastChatMessage", std::string("\x08\x01", 2), 5, false});
  b.cursor = "c1";
  b.route_params["a"] = "1";
  b.need_ack = true;
  return b;
}

// The vector names state rules the bytes keep: a zero heartbeat gives no payload field at all, a
// negative log id takes a ten-byte varint like any negative 64-bit value, and a default Batch
// encodes to no bytes. Each test is named after its vector.
INSTANTIATE_TEST_SUITE_P(
    Vectors, WrittenFrames,
    ::testing::Values(
        FrameVector{"shortest", encode_push_frame("", "", 0), "32 02 70 62"},
        FrameVector{"message_frame", encode_push_frame("msg", std::string("\x0a\x00", 2), 1),
                    "10 01 32 02 70 62 3A 03 6D 73 67 42 02 0A 00"},
        FrameVector{"enter_room_payload", encode_enter_room(fixed_enter_room()),
                    "08 95 82 A6 EF C7 9E 84 91 11  20 0C  2A 08 61 75 64 69 65 6E 63 65"
                    "  40 80 80 A8 EC 85 AF D1 B1 01  4A 01 30"},
        FrameVector{"enter_room_frame", encode_push_frame("im_enter_room", encode_enter_room(fixed_enter_room()), 0),
                    "32 02 70 62 3A 0D 69 6D 5F 65 6E 74 65 72 5F 72 6F 6F 6D 42 23"
                    " 08 95 82 A6 EF C7 9E 84 91 11  20 0C  2A 08 61 75 64 69 65 6E 63 65"
                    "  40 80 80 A8 EC 85 AF D1 B1 01  4A 01 30"},
        FrameVector{"heartbeat_frame", encode_push_frame("hb", encode_heartbeat(7208123456789012345, 3), 0),
                    "32 02 70 62 3A 02 68 62 42 0C 08 F9 BE C7 D8 FF C2 99 84 64 10 03"},
        FrameVector{"empty_heartbeat_has_no_payload", encode_push_frame("hb", encode_heartbeat(0, 0), 0),
                    "32 02 70 62 3A 02 68 62"},
        FrameVector{"acknowledgement", encode_push_frame("ack", "ext", 300),
                    "10 AC 02 32 02 70 62 3A 03 61 63 6B 42 03 65 78 74"},
        FrameVector{"negative_log_id_takes_ten_bytes", encode_push_frame("", "", -1),
                    "10 FF FF FF FF FF FF FF FF FF 01 32 02 70 62"},
        FrameVector{"fixture_batch", encode_batch(fixture_batch()),
                    "0A 1A 0A 12 57 65 62 63 61 73 74 43 68 61 74 4D 65 73 73 61 67 65 12 02 08 01 18 05"
                    " 12 02 63 31  3A 06 0A 01 61 12 01 31  48 01"},
        FrameVector{"fixture_frame", encode_push_frame("msg", encode_batch(fixture_batch()), 1),
                    "10 01 32 02 70 62 3A 03 6D 73 67 42 2A"
                    " 0A 1A 0A 12 57 65 62 63 61 73 74 43 68 61 74 4D 65 73 73 61 67 65 12 02 08 01 18 05"
                    " 12 02 63 31  3A 06 0A 01 61 12 01 31  48 01"},
        FrameVector{"batch_history_and_negative_id",
                    encode_batch(Batch{{RawMessage{"", "", -1, true}}, "", "", {}, false, "wss://p"}),
                    "0A 0D 18 FF FF FF FF FF FF FF FF FF 01 30 01  52 07 77 73 73 3A 2F 2F 70"},
        FrameVector{"empty_batch", encode_batch(Batch{}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The four fixed cases fit taking the input modulo 9e18 and adding 1e17: for ~0ull,
// 18446744073709551615 less twice 9e18 is 446744073709551615, plus 1e17 gives 546744073709551615,
// while 9e18 itself wraps to 0 and so to 1e17. Ids thus stay in [1e17, 9.1e18).
TEST(EnterRoom, UniqueIdStaysInRange) {
  EXPECT_EQ(enter_unique_id_from(0), 100'000'000'000'000'000);
  EXPECT_EQ(enter_unique_id_from(~0ull), 546'744'073'709'551'615);
  EXPECT_EQ(enter_unique_id_from(8'999'999'999'999'999'999ull), 9'099'999'999'999'999'999);
  EXPECT_EQ(enter_unique_id_from(9'000'000'000'000'000'000ull), 100'000'000'000'000'000);
  // new_enter_room is called repeatedly to check that every id it picks stays in range while the
  // other fields stay fixed.
  for (int i = 0; i < 20; ++i) {
    auto m = new_enter_room(42);
    ASSERT_TRUE(m);
    EXPECT_GE(m->enter_unique_id, 100'000'000'000'000'000);
    EXPECT_LT(m->enter_unique_id, 9'100'000'000'000'000'000);
    EXPECT_EQ(m->live_id, 12);
    EXPECT_EQ(m->identity, "audience");
    EXPECT_EQ(m->filter_welcome_msg, "0");
    EXPECT_EQ(m->room_id, 42);
  }
}

// ---- Decoding. ----

TEST(DecodePushFrame, ReadsEveryFieldAndSkipsTheTwinsOtherFields) {
  // Fields 1, 3 and 5 and an unknown fixed32 field are present but must be skipped; only log_id,
  // encoding, payload_type and payload are kept.
  std::string bytes = Wire()
                          .varint(1, 99)                 // seq_id: skipped
                          .varint(2, 777)                // log_id
                          .varint(3, 5)                  // service: skipped
                          .message(5, Wire().bytes(1, "k").bytes(2, "v"))  // headers: skipped
                          .bytes(6, "gzip")
                          .bytes(7, "msg")
                          .bytes(8, "payload")
                          .fixed32(15, 1)                // unknown 32-bit
                          .str();
  auto f = decode_push_frame(bytes);
  ASSERT_TRUE(f) << f.error().record << "." << f.error().field;
  EXPECT_EQ(f->log_id, 777);
  EXPECT_EQ(f->encoding, "gzip");
  EXPECT_EQ(f->payload_type, "msg");
  EXPECT_EQ(f->payload.view(), "payload");
}

// The payload must point into the shared buffer rather than a copy, and must keep that buffer
// alive after the caller drops its own pointer.
TEST(DecodePushFrame, SharedBufferIsNotCopied) {
  auto buffer = std::make_shared<const std::string>(encode_push_frame("msg", "abcdef", 3));
  auto f = decode_push_frame(buffer);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.view(), "abcdef");
  EXPECT_GE(f->payload.view().data(), buffer->data());
  EXPECT_LE(f->payload.view().data() + 6, buffer->data() + buffer->size());
  std::weak_ptr<const std::string> weak = buffer;
  buffer.reset();
  EXPECT_FALSE(weak.expired());  // the frame keeps the buffer alive
  EXPECT_EQ(f->payload.view(), "abcdef");
}

// As in protobuf, a scalar or string field that appears twice takes the later value.
TEST(DecodePushFrame, ScalarSeenTwiceKeepsTheLast) {
  auto f = decode_push_frame(Wire().varint(2, 1).bytes(7, "a").varint(2, 2).bytes(7, "b").str());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->log_id, 2);
  EXPECT_EQ(f->payload_type, "b");
}

struct BadFrame {
  const char* name;
  std::string bytes;
  const char* field;
};
void PrintTo(const BadFrame& c, std::ostream* os) { *os << c.name; }

class BadFrames : public ::testing::TestWithParam<BadFrame> {};

// Every bad frame fails with record PushFrame; the field is the one whose wire type, text or
// length was wrong, and empty when the fault lies in a key or in framing rather than in a known
// field.
TEST_P(BadFrames, FailNamingTheField) {
  auto f = decode_push_frame(GetParam().bytes);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().record, "PushFrame");
  EXPECT_EQ(f.error().field, GetParam().field);
}

// A known field with the wrong wire type, invalid UTF-8 in a text field, a length or varint
// running past the end, or a varint longer than ten bytes names its field; a zero field number,
// wire types 6 and 7, a key above 32 bits, group mismatches and truncation inside a key or unknown
// field name none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrames,
    ::testing::Values(
        BadFrame{"log_id_as_bytes", Wire().bytes(2, "x").str(), "log_id"},
        BadFrame{"encoding_as_varint", Wire().varint(6, 1).str(), "encoding"},
        BadFrame{"payload_type_as_fixed32", Wire().fixed32(7, 1).str(), "payload_type"},
        BadFrame{"payload_as_varint", Wire().varint(8, 1).str(), "payload"},
        BadFrame{"encoding_invalid_utf8", Wire().bytes(6, "\xC3\x28").str(), "encoding"},
        BadFrame{"payload_length_past_end", hex_bytes("42 05 61 62"), "payload"},
        BadFrame{"truncated_varint", hex_bytes("10 80"), "log_id"},
        BadFrame{"eleven_byte_varint", hex_bytes("10 80 80 80 80 80 80 80 80 80 80 01"), "log_id"},
        BadFrame{"field_number_zero", hex_bytes("00 01"), ""},
        BadFrame{"wire_type_six", hex_bytes("0E 01"), ""},
        BadFrame{"wire_type_seven", hex_bytes("0F"), ""},
        BadFrame{"key_above_32_bits", hex_bytes("80 80 80 80 20 00"), ""},
        BadFrame{"stray_end_group", hex_bytes("0C"), ""},
        BadFrame{"unclosed_group", hex_bytes("0B 08 01"), ""},
        BadFrame{"truncated_key", hex_bytes("32 02 70 62 80"), ""},
        BadFrame{"truncated_unknown_fixed64", hex_bytes("09 01 02 03"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodePushFrame, SkipsUnknownGroupsButLimitsTheirNesting) {
  // field 9 group holding a varint and a nested group, then a known field.
  auto ok = decode_push_frame(hex_bytes("4B 08 01 53 54 4C 3A 02 68 62"));
  // The unknown group is skipped with its contents, so the field after it is still read.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload_type, "hb");
  // Builds the given number of opening group tags followed by as many closing tags; 100 levels are
  // accepted and 101 refused.
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += hex_bytes("4B");
    for (int i = 0; i < levels; ++i) s += hex_bytes("4C");
    return s;
  };
  EXPECT_TRUE(decode_push_frame(nested(100)));
  EXPECT_FALSE(decode_push_frame(nested(101)));
}

TEST(DecodeBatch, ReadsEveryFieldInOrder) {
  // Inside a message, fields 4, 5 and 7 are ignored and only field 6 sets history, which is why
  // the first message stays false. A msg_id of ~0ull reads back as -1, so the varint is taken as
  // signed 64-bit.
  std::string bytes = Wire()
                          .message(1, Wire().bytes(1, "WebcastChatMessage").bytes(2, "p1").varint(3, 11).varint(4, 9)
                                          .varint(5, 1).varint(7, 1))
                          .message(1, Wire().bytes(1, "WebcastGiftMessage").varint(3, ~0ull).varint(6, 1))
                          .bytes(2, "cursor-1")
                          .varint(3, 1000)  // fetch_interval: skipped
                          .varint(4, 1)     // now: skipped
                          .bytes(5, "internal")
                          .message(7, Wire().bytes(1, "k").bytes(2, "first"))
                          .message(7, Wire().bytes(1, "k").bytes(2, "second"))
                          .message(7, Wire().bytes(2, "no-key"))
                          .message(7, Wire().bytes(1, "no-value"))
                          .varint(9, 1)
                          .bytes(10, "wss://push")
                          .varint(11, 1)  // is_first: skipped
                          .str();
  auto b = decode_batch(bytes);
  ASSERT_TRUE(b) << b.error().record << "." << b.error().field;
  ASSERT_EQ(b->messages.size(), 2u);
  EXPECT_EQ(b->messages[0].method, "WebcastChatMessage");
  EXPECT_EQ(b->messages[0].payload, "p1");
  EXPECT_EQ(b->messages[0].msg_id, 11);
  EXPECT_FALSE(b->messages[0].history);
  EXPECT_EQ(b->messages[1].method, "WebcastGiftMessage");
  EXPECT_EQ(b->messages[1].msg_id, -1);
  EXPECT_TRUE(b->messages[1].history);
  EXPECT_EQ(b->cursor, "cursor-1");
  EXPECT_EQ(b->internal_ext, "internal");
  // A repeated route key keeps its later value, and a missing key or value reads as an empty
  // string.
  EXPECT_EQ(b->route_params, (std::map<std::string, std::string>{{"k", "second"}, {"", "no-key"}, {"no-value", ""}}));
  EXPECT_TRUE(b->need_ack);
  EXPECT_EQ(b->push_server, "wss://push");
}

TEST(DecodeBatch, EncodeThenDecodeGivesTheSameBatch) {
  Batch b = fixture_batch();
  b.messages.push_back(RawMessage{"WebcastLikeMessage", "xyz", -7, true});
  b.internal_ext = "ext";
  b.push_server = "wss://host/x";
  // Every field encode_batch writes, including a negative msg_id and history, must decode back
  // equal.
  auto d = decode_batch(encode_batch(b));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->messages[1].msg_id, -7);
  EXPECT_TRUE(d->messages[1].history);
  EXPECT_EQ(d->cursor, b.cursor);
  EXPECT_EQ(d->internal_ext, b.internal_ext);
  EXPECT_EQ(d->route_params, b.route_params);
  EXPECT_EQ(d->need_ack, b.need_ack);
  EXPECT_EQ(d->push_server, b.push_server);
}

struct BadBatch {
  const char* name;
  std::string bytes;
  const char* record;
  const char* field;
};
void PrintTo(const BadBatch& c, std::ostream* os) { *os << c.name; }

class BadBatches : public ::testing::TestWithParam<BadBatch> {};

// Faults inside a message name RawMessage and its field; faults in the batch's own fields name
// Batch.
TEST_P(BadBatches, FailNamingRecordAndField) {
  auto b = decode_batch(GetParam().bytes);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().record, GetParam().record);
  EXPECT_EQ(b.error().field, GetParam().field);
}

// truncated_message cuts the outer message field short, so Batch.messages is blamed;
// truncated_inside_message keeps the outer length whole but lets the inner method length run past
// it, so RawMessage.method is blamed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBatches,
    ::testing::Values(
        BadBatch{"method_invalid_utf8", Wire().message(1, Wire().bytes(1, "Webcast\xFF")).str(), "RawMessage", "method"},
        BadBatch{"method_as_varint", Wire().message(1, Wire().varint(1, 3)).str(), "RawMessage", "method"},
        BadBatch{"payload_as_varint", Wire().message(1, Wire().varint(2, 3)).str(), "RawMessage", "payload"},
        BadBatch{"msg_id_as_bytes", Wire().message(1, Wire().bytes(3, "1")).str(), "RawMessage", "msg_id"},
        BadBatch{"history_as_bytes", Wire().message(1, Wire().bytes(6, "1")).str(), "RawMessage", "history"},
        BadBatch{"messages_as_varint", Wire().varint(1, 1).str(), "Batch", "messages"},
        BadBatch{"cursor_as_varint", Wire().varint(2, 1).str(), "Batch", "cursor"},
        BadBatch{"cursor_invalid_utf8", Wire().bytes(2, "\xED\xA0\x80").str(), "Batch", "cursor"},
        BadBatch{"internal_ext_as_fixed32", Wire().fixed32(5, 1).str(), "Batch", "internal_ext"},
        BadBatch{"route_params_as_varint", Wire().varint(7, 1).str(), "Batch", "route_params"},
        BadBatch{"route_param_value_invalid_utf8", Wire().message(7, Wire().bytes(1, "k").bytes(2, "\x80")).str(),
                 "Batch", "route_params"},
        BadBatch{"need_ack_as_bytes", Wire().bytes(9, "").str(), "Batch", "need_ack"},
        BadBatch{"push_server_as_varint", Wire().varint(10, 1).str(), "Batch", "push_server"},
        BadBatch{"truncated_message", one_message_batch().substr(0, 10), "Batch", "messages"},
        BadBatch{"truncated_inside_message", hex_bytes("0A 03 0A 05 61"), "RawMessage", "method"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Unpacking payloads. ----

struct PayloadCase {
  const char* name;
  std::string encoding;
  std::string payload;
  bool gives_batch;
};
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, GiveABatchOrNothing) {
  auto b = decode_push_payload(frame_with(GetParam().encoding, GetParam().payload));
  EXPECT_EQ(b.has_value(), GetParam().gives_batch);
  // Contents are checked only for cases that give a batch, and every such case here carries
  // one_message_batch.
  if (b && GetParam().gives_batch && !GetParam().payload.empty()) {
    ASSERT_EQ(b->messages.size(), 1u);
    EXPECT_EQ(b->messages[0].method, "WebcastChatMessage");
  }
}

// Only the exact lowercase labels pb and gzip are accepted; gzip bytes are inflated under either
// label, while plain bytes under gzip are read as they are. An empty payload gives nothing even
// though an empty Batch encodes to no bytes, and two gzip magic bytes alone are not inflated but
// fail as a batch.
INSTANTIATE_TEST_SUITE_P(
    Cases, Payloads,
    ::testing::Values(PayloadCase{"pb_plain", "pb", one_message_batch(), true},
                      PayloadCase{"gzip_compressed", "gzip", gzip(one_message_batch()), true},
                      PayloadCase{"pb_label_with_gzip_bytes_is_inflated", "pb", gzip(one_message_batch()), true},
                      PayloadCase{"gzip_label_with_plain_bytes", "gzip", one_message_batch(), true},
                      PayloadCase{"upper_case_label", "PB", one_message_batch(), false},
                      PayloadCase{"mixed_case_gzip_label", "Gzip", gzip(one_message_batch()), false},
                      PayloadCase{"empty_label", "", one_message_batch(), false},
                      PayloadCase{"other_label", "deflate", one_message_batch(), false},
                      PayloadCase{"empty_payload", "pb", "", false},
                      PayloadCase{"corrupt_gzip", "gzip", hex_bytes("1F 8B 08 00 00 00 00 00 00 03 FF FF FF FF"), false},
                      PayloadCase{"truncated_gzip", "gzip", gzip(one_message_batch()).substr(0, 20), false},
                      PayloadCase{"gzip_bad_crc", "gzip",
                                  [] {
                                    auto g = gzip(one_message_batch());
                                    // A gzip stream ends with a four-byte CRC-32 and a four-byte
                                    // length, so the byte six from the end lies in the CRC;
                                    // flipping it must get the payload refused.
                                    g[g.size() - 6] ^= 0x55;
                                    return g;
                                  }(),
                                  false},
                      PayloadCase{"not_a_batch", "pb", hex_bytes("08 01"), false},
                      PayloadCase{"two_magic_bytes_only_go_to_the_decoder", "pb", hex_bytes("1F 8B"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A batch whose encoded size is exactly `size`: one cursor field padded out.
std::string batch_of_size(std::size_t size) {
  // key (1) + length varint (4 bytes for sizes around 8 MiB) + text.
  std::size_t text = size - 1 - 4;
  // For kMaxPayloadBytes of 8 MiB, 8,388,608 less 5 leaves 8,388,603 bytes of text, a length
  // between 2^21 and 2^28 that takes a four-byte varint; the check below confirms the total.
  std::string s = Wire().bytes(2, std::string(text, 'a')).str();
  EXPECT_EQ(s.size(), size);
  return s;
}

// Two-byte records that each become a whole record in memory are held to
// the frame's decoding budget; ordinary batches leave most of it for their
// messages' JSON.
TEST(DecodeBatch, RecordsPastTheFramesBudgetRefuseTheBatch) {
  // Nearly kMaxPayloadBytes of two-byte empty records turn into that many whole records in memory,
  // far past the frame's budget, so the batch is refused with over_budget set and messages named.
  std::string empties;
  while (empties.size() < kMaxPayloadBytes - 2) empties.append("\x0A\x00", 2);
  auto refused = decode_batch(empties);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().over_budget);
  EXPECT_EQ(refused.error().field, "messages");

  std::string params;  // empty entries of route_params
  while (params.size() < kMaxPayloadBytes - 2) params.append("\x3A\x00", 2);
  // Empty route_params entries are held to the same budget.
  auto map_refused = decode_batch(params);
  ASSERT_FALSE(map_refused);
  EXPECT_TRUE(map_refused.error().over_budget);

  const std::string ordinary = one_message_batch();
  auto fine = decode_batch(ordinary);
  ASSERT_TRUE(fine);
  // A one-message batch spends some but less than 1024 of the budget frame_decode_budget gives its
  // size, so decode_budget reports what is left for the messages' JSON.
  EXPECT_GT(fine->decode_budget, frame_decode_budget(ordinary.size()) - 1024);
  EXPECT_LT(fine->decode_budget, frame_decode_budget(ordinary.size()));
  EXPECT_FALSE(DecodeError{}.over_budget);
}

TEST(DecodePushPayload, PlainPayloadLimitIsEightMebibytes) {
  // Exactly kMaxPayloadBytes is accepted, the cursor five bytes shorter for its key and length;
  // one byte more is refused.
  auto exact = decode_push_payload(frame_with("pb", batch_of_size(kMaxPayloadBytes)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->cursor.size(), kMaxPayloadBytes - 5);
  EXPECT_FALSE(decode_push_payload(frame_with("pb", batch_of_size(kMaxPayloadBytes + 1))));
}

TEST(DecodePushPayload, InflatedPayloadLimitIsEightMebibytes) {
  // The same limit holds on the inflated size, whatever the compressed size.
  auto exact = decode_push_payload(frame_with("gzip", gzip(batch_of_size(kMaxPayloadBytes))));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->cursor.size(), kMaxPayloadBytes - 5);
  EXPECT_FALSE(decode_push_payload(frame_with("gzip", gzip(batch_of_size(kMaxPayloadBytes + 1)))));
}

TEST(GunzipCapped, CompressedBombStopsOneByteAfterTheCap) {
  // 64 MiB of zeros compress to about 64 KiB; inflating stops at the cap.
  std::string zeros(64u * 1024u * 1024u, '\0');
  std::string bomb = gzip(zeros, 9);
  // Freeing the zeros before inflating leaves only the small compressed copy in memory.
  zeros.clear();
  zeros.shrink_to_fit();
  EXPECT_LT(bomb.size(), 100u * 1024u);
  // Both the bare gunzip and the full payload path refuse the bomb.
  EXPECT_FALSE(gunzip_capped(bomb, kMaxPayloadBytes));
  EXPECT_FALSE(decode_push_payload(frame_with("gzip", bomb)));
  // The cap is inclusive: 1000 bytes inflate under a cap of 1000, 1001 do not.
  auto small = gunzip_capped(gzip(std::string(1000, 'z')), 1000);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, std::string(1000, 'z'));
  EXPECT_FALSE(gunzip_capped(gzip(std::string(1001, 'z')), 1000));
}

TEST(PayloadDecoder, OneDecoderServesEveryFrameAfterFailuresAndLargeOnes) {
  std::string zeros(64u * 1024u * 1024u, '\0');
  const std::string bomb = gzip(zeros, 9);
  zeros.clear();
  zeros.shrink_to_fit();
  const std::string good = gzip(one_message_batch());
  struct Step {
    PushFrame frame;
    bool gives_batch;
    std::size_t cursor_size;  // checked when a batch comes
  };
  // One decoder must keep working after a truncated stream, an exact-cap batch, a bomb and an
  // over-cap batch, and across a switch to plain bytes; a nonzero cursor_size selects the
  // padded-batch check, zero the one-message check.
  const std::vector<Step> steps = {
      {frame_with("gzip", good), true, 0},
      {frame_with("gzip", good.substr(0, 20)), false, 0},
      {frame_with("gzip", good), true, 0},
      {frame_with("gzip", gzip(batch_of_size(kMaxPayloadBytes))), true, kMaxPayloadBytes - 5},
      {frame_with("gzip", bomb), false, 0},
      {frame_with("gzip", gzip(batch_of_size(kMaxPayloadBytes + 1))), false, 0},
      {frame_with("pb", one_message_batch()), true, 0},
      {frame_with("gzip", good), true, 0},
  };
  PayloadDecoder decoder;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto b = decoder.decode(steps[i].frame);
    ASSERT_EQ(b.has_value(), steps[i].gives_batch) << "step " << i;
    if (!b) continue;
    if (steps[i].cursor_size != 0) {
      EXPECT_EQ(b->cursor, std::string(steps[i].cursor_size, 'a')) << "step " << i;
    } else {
      ASSERT_EQ(b->messages.size(), 1u) << "step " << i;
      EXPECT_EQ(b->messages[0].method, "WebcastChatMessage") << "step " << i;
    }
  }
}

TEST(GunzipCapped, ReadsInputLargerThanOneChunk) {
  // Incompressible-ish input spanning several 32 KiB input chunks.
  std::string data;
  // A linear congruential sequence, keeping the top byte of each state, barely compresses; the
  // size check ensures the stream spans more than three 32 KiB chunks, and the output must match
  // the input byte for byte.
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  std::string packed = gzip(data);
  EXPECT_GT(packed.size(), 3u * 32u * 1024u);
  auto out = gunzip_capped(packed, kMaxPayloadBytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, data);
}

}  // namespace
}  // namespace velmora::live
