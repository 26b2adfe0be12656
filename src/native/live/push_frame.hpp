// The three records of the Webcast push socket (PushFrame, Batch, RawMessage),
// their exact binary encoding, and the frames this program writes itself.
//
// The codec is written by hand rather than generated so that every failure
// rule is ours: a wrong wire type on a known field, a key beyond 32 bits,
// invalid UTF-8 in a text and nesting past 100 levels all fail the record.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::live {

// Byte string that either owns its bytes or shares a slice of a larger
// buffer (the socket's receive buffer) without copying.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string owned);
  SharedBytes(std::shared_ptr<const std::string> buffer, std::string_view slice);

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string to_string() const { return std::string(view_); }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

struct PushFrame {
  std::int64_t log_id = 0;    // 0 means none
  std::string encoding;       // "pb" or "gzip"
  std::string payload_type;   // "msg", "im_enter_room", "hb", "ack"
  SharedBytes payload;
};

struct RawMessage {
  std::string method;
  std::string payload;
  std::int64_t msg_id = 0;
  bool history = false;
};

// Memory the decoded form of one frame may take (its batch, the messages
// and their LIVE events' JSON), estimated as it is built: a small multiple of
// the payload's size. Records of two bytes each can otherwise make a few
// hundred megabytes out of one 8 MiB payload; a frame past its budget is
// refused (from the record that passed it on) instead.
inline constexpr std::size_t kDecodeBudgetPerByte = 16;
inline constexpr std::size_t kDecodeBudgetFloor = 1u << 20;
constexpr std::size_t frame_decode_budget(std::size_t payload_bytes) {
  return kDecodeBudgetFloor + kDecodeBudgetPerByte * payload_bytes;
}

struct Batch {
  std::vector<RawMessage> messages;
  std::string cursor;
  std::string internal_ext;
  std::map<std::string, std::string> route_params;
  bool need_ack = false;
  std::string push_server;
  // What is left of the decoding budget of the frame the batch came from
  // (decode_batch sets it); the decoding of its messages draws on it.
  std::size_t decode_budget = std::numeric_limits<std::size_t>::max();
};

// Which record and field failed; field is empty when the failure is not tied
// to one field (a broken key, truncated data, an unknown field that cannot be
// skipped). No caller shows it.
struct DecodeError {
  std::string record;
  std::string field;
  // The record was well formed, but its decoded form would pass the frame's
  // decoding budget.
  bool over_budget = false;
};

// Deepest nesting of embedded records (and groups) a decoder accepts.
inline constexpr int kMaxNesting = 100;
// Largest payload, before or after inflating, that becomes a batch.
inline constexpr std::size_t kMaxPayloadBytes = 8u * 1024u * 1024u;

std::expected<PushFrame, DecodeError> decode_push_frame(std::string_view bytes);
// The frame's payload shares `buffer` instead of copying it.
std::expected<PushFrame, DecodeError> decode_push_frame(std::shared_ptr<const std::string> buffer);
// Within frame_decode_budget of the bytes' size; the rest of the budget is
// left in the batch.
std::expected<Batch, DecodeError> decode_batch(std::string_view bytes);
// One embedded RawMessage; `depth` is the nesting level of the record itself.
std::expected<RawMessage, DecodeError> decode_raw_message(std::string_view bytes, int depth = 1);

// Unpacks a frame's payload (inflating gzip when its first bytes say so) and
// decodes the Batch; nothing when any step fails. Ignores payload_type.
std::optional<Batch> decode_push_payload(const PushFrame& frame);

// decode_push_payload for a stream of frames: one inflater and one output
// buffer serve every frame instead of new ones per frame.
class PayloadDecoder {
 public:
  PayloadDecoder();
  ~PayloadDecoder();
  PayloadDecoder(PayloadDecoder&&) noexcept;
  PayloadDecoder& operator=(PayloadDecoder&&) noexcept;
  // Why a frame was refused goes to `error` when given.
  std::optional<Batch> decode(const PushFrame& frame, DecodeError* error = nullptr);

 private:
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
};

// Inflates one gzip stream, reading at most max_output + 1 bytes of output;
// nothing on a format failure or when the output is longer than max_output.
std::optional<std::string> gunzip_capped(std::string_view compressed, std::size_t max_output);

std::string encode_push_frame(std::string_view payload_type, std::string_view payload, std::int64_t log_id);

struct EnterRoom {
  std::int64_t room_id = 0;
  std::int64_t live_id = 12;
  std::string identity = "audience";
  std::int64_t enter_unique_id = 0;
  std::string filter_welcome_msg = "0";
};

// 10^17 + (r mod 9*10^18): always in [10^17, 9.1*10^18).
std::int64_t enter_unique_id_from(std::uint64_t random_bits);
// An enter-room record for `room_id` with a fresh unique id from the
// operating system's random source; nothing when that source fails.
std::optional<EnterRoom> new_enter_room(std::int64_t room_id);

std::string encode_enter_room(const EnterRoom& message);
std::string encode_heartbeat(std::int64_t room_id, std::int64_t sequence);
std::string encode_batch(const Batch& batch);

}  // namespace velmora::live
