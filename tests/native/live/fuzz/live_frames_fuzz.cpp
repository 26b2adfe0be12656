// libFuzzer target: push frames, payload unpacking, batches and Webcast
// message decoding. Besides crashes it checks two invariants:
// - a decoded batch encodes and decodes back to itself;
// - the direct wire-to-JSON decoder agrees with protobuf's parser followed by
//   the reflection walk (same accept/reject, same JSON).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <google/protobuf/message.h>

#include "native/live/gift_streaks.hpp"
#include "native/live/live_event.hpp"
#include "native/live/support/reflection_json.hpp"
#include "native/live/push_frame.hpp"
#include "native/live/webcast_schema.hpp"
#include "native/live/wire_json.hpp"

namespace {

using namespace velmora::live;

// Printing and then aborting makes libFuzzer report the current input as a crash.
[[noreturn]] void invariant_broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Compares the messages in order, field by field, then the batch-level fields; a different message
// count is an immediate mismatch.
bool same_batch(const Batch& a, const Batch& b) {
  if (a.messages.size() != b.messages.size()) return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    const auto& x = a.messages[i];
    const auto& y = b.messages[i];
    if (x.method != y.method || x.payload != y.payload || x.msg_id != y.msg_id || x.history != y.history) return false;
  }
  return a.cursor == b.cursor && a.internal_ext == b.internal_ext && a.route_params == b.route_params &&
         a.need_ack == b.need_ack && a.push_server == b.push_server;
}

void check_batch(const Batch& batch) {
  // Encodes the batch and decodes it again; a failed decode or any difference breaks the
  // round-trip invariant.
  auto again = decode_batch(encode_batch(batch));
  if (!again || !same_batch(batch, *again)) invariant_broken("batch round trip");
  // What follows runs only to find crashes: a fresh tracker and the clock's epoch are used and the
  // results are discarded.
  StreakTracker tracker;
  (void)batch_has_known_message(batch);
  auto items = decode_live_events(tracker, batch, std::chrono::steady_clock::time_point{});
  (void)items;
}

// The first input byte picks an entry by index modulo the table size, so reordering or adding
// names changes which type a stored corpus input exercises.
constexpr std::string_view kTypes[] = {
    "WebcastChatMessage",         "WebcastGiftMessage",           "WebcastLikeMessage",
    "WebcastMemberMessage",       "WebcastSocialMessage",         "WebcastLinkMicBattle",
    "WebcastLinkMicArmies",       "WebcastRoomPinMessage",        "WebcastBarrageMessage",
    "WebcastControlMessage",      "WebcastEnvelopeMessage",       "WebcastBoostCardMessage",
    "WebcastRoomUserSeqMessage",  "WebcastLinkMicBattleItemCard", "WebcastLinkmicBattleTaskMessage",
    "WebcastLinkMicBattlePunishFinish"};

void check_message(std::uint8_t selector, std::string_view bytes) {
  const auto& schema = load_webcast_schema();
  // Every name in the table has to be in the schema, since type and its plan are used without a
  // null check.
  const auto* type = schema.find(kTypes[selector % std::size(kTypes)]);
  auto direct = decode_wire_json(*schema.plan(type), bytes);
  std::unique_ptr<google::protobuf::Message> m(testing::prototype(type)->New());
  std::optional<velmora::Json> reference;
  // A failed protobuf parse leaves reference empty, which stands for rejection.
  if (m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) reference = testing::message_to_json(*m);
  if (direct.has_value() != reference.has_value()) invariant_broken("wire decoder accepts what protobuf refuses");
  // The JSON is compared only when both decoders accept.
  if (direct && *direct != *reference) invariant_broken("wire decoder JSON differs");
  // wire_parses, the check that only accepts or rejects, must agree with the full decoder.
  if (wire_parses(*schema.plan(type), bytes) != direct.has_value()) invariant_broken("validation differs");
}

}  // namespace

// The same bytes go down every path: as a push frame and its payload, as a frame over a shared
// string copy, as a bare batch, as a selector byte plus a message, and through gunzip with a cap
// of 1 << 16, that is 65536 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto frame = decode_push_frame(bytes)) {
    if (auto batch = decode_push_payload(*frame)) check_batch(*batch);
  }
  auto shared = std::make_shared<const std::string>(bytes);
  (void)decode_push_frame(shared);
  if (auto batch = decode_batch(bytes)) check_batch(*batch);
  // An empty input has no selector byte, so the message check is skipped.
  if (!bytes.empty()) check_message(static_cast<std::uint8_t>(bytes[0]), bytes.substr(1));
  (void)gunzip_capped(bytes, 1 << 16);
  return 0;
}
