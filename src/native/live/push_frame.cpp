/*
 * Reads and writes the protobuf wire records of the push socket. These are the PushFrame envelope,
 * a Batch with its RawMessages and route_params map, and the enter-room and heartbeat bodies. All
 * decoding goes through WireReader, which checks keys, lengths and group nesting. Unknown fields
 * are skipped, while a wrong wire type or text that is not UTF-8 fails the whole record with a
 * DecodeError naming the record and field. PayloadDecoder turns a frame's payload into a Batch,
 * inflating gzip data through one z_stream kept for the session and capped at kMaxPayloadBytes.
 * Encoders omit zero and empty fields, so decoding the result gives back the same values.
 */
#include "native/live/push_frame.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <zlib.h>

#include "platform/random.hpp"
#include "base/text.hpp"
#include "native/live/wire_format.hpp"

namespace velmora::live {

// view_ is taken from the string that owner_ now holds, so it stays valid for as long as owner_
// keeps that string alive.
SharedBytes::SharedBytes(std::string owned)
    : owner_(std::make_shared<const std::string>(std::move(owned))), view_(*owner_) {}

// The slice must lie inside *buffer; owner_ keeps that buffer alive for the view.
SharedBytes::SharedBytes(std::shared_ptr<const std::string> buffer, std::string_view slice)
    : owner_(std::move(buffer)), view_(slice) {}

namespace {

// Cursor over one record's bytes.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool done() const { return p_ == end_; }

  // Advances p_ past the varint and fails instead of reading past end_.
  bool read_varint(std::uint64_t& out) { return live::read_varint(p_, end_, out); }

  // A key: field number above 0, wire type at most 5, value within 32 bits.
  bool read_key(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    // Example: key 10 (0x0A) splits into wire type 10 & 7 = 2 and field 10 >> 3 = 1.
    if (key > 0xFFFFFFFFull) return false;
    wire = static_cast<std::uint32_t>(key & 7);
    field = static_cast<std::uint32_t>(key >> 3);
    // Field 0 and wire types 6 and 7 have no meaning on the wire, so they fail here before any
    // value is read.
    return field != 0 && wire <= 5;
  }

  bool read_len(std::string_view& out) {
    std::uint64_t len = 0;
    if (!read_varint(len)) return false;
    // The length is compared with the bytes left before p_ moves, so a huge length can never move
    // the pointer past end_.
    if (len > static_cast<std::uint64_t>(end_ - p_)) return false;
    out = std::string_view(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  bool skip_bytes(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // Skips an unknown field's value. A group is skipped up to its matching
  // end marker; groups nest and count toward the nesting limit.
  bool skip(std::uint32_t field, std::uint32_t wire, int depth) {
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored;
        return read_varint(ignored);
      }
      case kFixed64:
        return skip_bytes(8);
      case kFixed32:
        return skip_bytes(4);
      case kLen: {
        std::string_view ignored;
        return read_len(ignored);
      }
      case kStartGroup: {
        // Each group level adds one to depth, so a run of nested start markers fails at
        // kMaxNesting instead of recursing without limit.
        if (depth + 1 > kMaxNesting) return false;
        for (;;) {
          std::uint32_t f = 0, w = 0;
          if (!read_key(f, w)) return false;
          // The end marker must carry the group's own field number; a different one fails the
          // whole skip.
          if (w == kEndGroup) return f == field;
          if (!skip(f, w, depth + 1)) return false;
        }
      }
      default:
        return false;  // an end marker with no group open
    }
  }

 private:
  const char* p_;
  const char* end_;
};

// An empty field name blames the record as a whole, such as a bad key.
std::unexpected<DecodeError> fail(const char* record, const char* field = "") {
  return std::unexpected(DecodeError{record, field});
}

// Reads a length-delimited text that must be valid UTF-8.
bool read_text(WireReader& r, std::string& out) {
  std::string_view v;
  // Text that is not UTF-8 fails the field just as a bad length does, and `out` is then left
  // unchanged.
  if (!r.read_len(v) || !is_valid_utf8(v)) return false;
  out.assign(v);
  return true;
}

// Field 1 is the key and field 2 the value. A missing one stays empty, and a repeated one keeps
// its last value. Every failure is reported as the Batch's route_params field.
std::expected<std::pair<std::string, std::string>, DecodeError> decode_map_entry(std::string_view bytes, int depth) {
  if (depth > kMaxNesting) return fail("Batch", "route_params");
  WireReader r(bytes);
  std::pair<std::string, std::string> entry;
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.read_key(field, wire)) return fail("Batch", "route_params");
    if (field == 1 || field == 2) {
      if (wire != kLen || !read_text(r, field == 1 ? entry.first : entry.second)) return fail("Batch", "route_params");
    } else if (!r.skip(field, wire, depth)) {
      return fail("Batch", "route_params");
    }
  }
  return entry;
}

// make_payload decides how field 8 is kept: as an owned copy or as a slice of a shared buffer. A
// repeated field keeps its last value, and unknown fields are skipped starting at depth 0.
template <class MakePayload>
std::expected<PushFrame, DecodeError> decode_frame_with(std::string_view bytes, MakePayload&& make_payload) {
  WireReader r(bytes);
  PushFrame frame;
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.read_key(field, wire)) return fail("PushFrame");
    switch (field) {
      case 2: {
        std::uint64_t v = 0;
        if (wire != kVarint || !r.read_varint(v)) return fail("PushFrame", "log_id");
        // Values above INT64_MAX wrap to negative numbers.
        frame.log_id = static_cast<std::int64_t>(v);
        break;
      }
      case 6:
        if (wire != kLen || !read_text(r, frame.encoding)) return fail("PushFrame", "encoding");
        break;
      case 7:
        if (wire != kLen || !read_text(r, frame.payload_type)) return fail("PushFrame", "payload_type");
        break;
      case 8: {
        std::string_view v;
        if (wire != kLen || !r.read_len(v)) return fail("PushFrame", "payload");
        frame.payload = make_payload(v);
        break;
      }
      default:
        if (!r.skip(field, wire, 0)) return fail("PushFrame");
    }
  }
  return frame;
}

// Seven bits per byte, lowest first, with the high bit set on every byte but the last. Example:
// 300 is written as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Counts the bytes that put_varint would write, for example 2 for 300 and 10 for any value of 2^63
// or more.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_key(std::string& out, std::uint32_t field, std::uint32_t wire) { put_varint(out, (field << 3) | wire); }

void put_int(std::string& out, std::uint32_t field, std::int64_t v) {
  // Zero is not written. A negative value becomes a 10-byte varint of its two's-complement bits.
  if (v == 0) return;
  put_key(out, field, kVarint);
  put_varint(out, static_cast<std::uint64_t>(v));
}

void put_bytes(std::string& out, std::uint32_t field, std::string_view v) {
  // An empty value is not written, so it decodes back to an empty string.
  if (v.empty()) return;
  put_key(out, field, kLen);
  put_varint(out, v.size());
  out.append(v);
}

}  // namespace

std::expected<PushFrame, DecodeError> decode_push_frame(std::string_view bytes) {
  // Each payload is copied into a string of its own, so `bytes` may be freed after the call.
  return decode_frame_with(bytes, [](std::string_view v) { return SharedBytes(std::string(v)); });
}

std::expected<PushFrame, DecodeError> decode_push_frame(std::shared_ptr<const std::string> buffer) {
  // A null buffer gives an empty frame, not an error.
  if (!buffer) return PushFrame{};
  std::string_view bytes(*buffer);
  // Each payload keeps a share of `buffer` and views into it, so the payload bytes are not copied.
  return decode_frame_with(bytes, [&](std::string_view v) { return SharedBytes(buffer, v); });
}

std::expected<RawMessage, DecodeError> decode_raw_message(std::string_view bytes, int depth) {
  // depth counts the enclosing records, so a message nested in a Batch starts at 1 and its groups
  // may go kMaxNesting - 1 deeper.
  if (depth > kMaxNesting) return fail("RawMessage");
  WireReader r(bytes);
  RawMessage m;
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.read_key(field, wire)) return fail("RawMessage");
    switch (field) {
      case 1:
        if (wire != kLen || !read_text(r, m.method)) return fail("RawMessage", "method");
        break;
      case 2: {
        std::string_view v;
        if (wire != kLen || !r.read_len(v)) return fail("RawMessage", "payload");
        m.payload.assign(v);
        break;
      }
      case 3: {
        std::uint64_t v = 0;
        if (wire != kVarint || !r.read_varint(v)) return fail("RawMessage", "msg_id");
        m.msg_id = static_cast<std::int64_t>(v);
        break;
      }
      case 6: {
        std::uint64_t v = 0;
        if (wire != kVarint || !r.read_varint(v)) return fail("RawMessage", "history");
        // Any nonzero varint counts as true.
        m.history = v != 0;
        break;
      }
      default:
        if (!r.skip(field, wire, depth)) return fail("RawMessage");
    }
  }
  return m;
}

std::expected<Batch, DecodeError> decode_batch(std::string_view bytes) {
  WireReader r(bytes);
  Batch b;
  // The budget depends only on the size of the bytes given; every message and map entry below is
  // charged against it.
  std::size_t budget = frame_decode_budget(bytes.size());
  // A record's estimated memory; false once the budget is spent.
  auto charge = [&budget](std::size_t cost) {
    if (cost > budget) return false;
    budget -= cost;
    return true;
  };
  auto over_budget = [](const char* field) {
    return std::unexpected(DecodeError{"Batch", field, true});
  };
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.read_key(field, wire)) return fail("Batch");
    switch (field) {
      case 1: {
        std::string_view v;
        if (wire != kLen || !r.read_len(v)) return fail("Batch", "messages");
        auto m = decode_raw_message(v, 1);
        if (!m) return std::unexpected(std::move(m.error()));
        // The vector's spare room counted too: it may be twice what is used.
        if (!charge(2 * sizeof(RawMessage) + m->method.size() + m->payload.size())) return over_budget("messages");
        b.messages.push_back(std::move(*m));
        break;
      }
      case 2:
        if (wire != kLen || !read_text(r, b.cursor)) return fail("Batch", "cursor");
        break;
      case 5:
        if (wire != kLen || !read_text(r, b.internal_ext)) return fail("Batch", "internal_ext");
        break;
      case 7: {
        std::string_view v;
        if (wire != kLen || !r.read_len(v)) return fail("Batch", "route_params");
        auto entry = decode_map_entry(v, 1);
        if (!entry) return std::unexpected(std::move(entry.error()));
        // Each map entry is charged a fixed node estimate plus its key and value bytes.
        constexpr std::size_t kMapNode = 48 + 2 * sizeof(std::string);
        if (!charge(kMapNode + entry->first.size() + entry->second.size())) return over_budget("route_params");
        // A repeated key replaces the earlier value, but both entries have already been charged.
        b.route_params.insert_or_assign(std::move(entry->first), std::move(entry->second));
        break;
      }
      case 9: {
        std::uint64_t v = 0;
        if (wire != kVarint || !r.read_varint(v)) return fail("Batch", "need_ack");
        b.need_ack = v != 0;
        break;
      }
      case 10:
        if (wire != kLen || !read_text(r, b.push_server)) return fail("Batch", "push_server");
        break;
      default:
        if (!r.skip(field, wire, 0)) return fail("Batch");
    }
  }
  // The unspent part is kept with the batch for later decoding steps to charge against.
  b.decode_budget = budget;
  return b;
}

namespace {

// Inflates one gzip stream through `zs` (freshly initialised or reset) into
// `out`, reading at most max_output + 1 bytes of output. `out` keeps its
// allocation between calls; its bytes beyond the result are left as they
// were. The length inflated, or nothing on a format failure or when the
// output is longer than max_output.
std::optional<std::size_t> inflate_capped(z_stream& zs, std::string_view compressed, std::size_t max_output,
                                          std::string& out) {
  // Input is fed in 32 KiB slices, which keeps avail_in, a uInt, in range for any input size.
  constexpr std::size_t kInputChunk = 32 * 1024;
  const std::size_t read_limit = max_output + 1;  // one byte more tells "too long"
  // Example: with an 8 MiB cap, 10 KiB of input starts at 64 KiB of room, and 100 KiB of input
  // starts at 400 KiB. The room then doubles up to max_output + 1.
  const std::size_t first = std::min<std::size_t>(read_limit, std::max<std::size_t>(compressed.size() * 4, 64 * 1024));
  // Sized without zero-filling: inflate writes every byte that is kept.
  auto grow = [&out](std::size_t size) { out.resize_and_overwrite(size, [size](char*, std::size_t) { return size; }); };
  // `out` only grows here, so a larger buffer left from an earlier frame is used as it is.
  if (out.size() < first) grow(first);
  // A reset keeps the stream's buffer fields: a stream left at the cap still
  // points into the previous frame's input.
  zs.next_in = nullptr;
  zs.avail_in = 0;
  std::size_t produced = 0;
  std::size_t consumed = 0;
  for (;;) {
    if (zs.avail_in == 0 && consumed < compressed.size()) {
      std::size_t n = std::min(kInputChunk, compressed.size() - consumed);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
      zs.avail_in = static_cast<uInt>(n);
      consumed += n;
    }
    const std::size_t room = std::min(out.size(), read_limit);
    // Once the room is full, it doubles, capped at read_limit. A full read_limit means the output
    // is already too long, so reading stops.
    if (produced == room) {
      if (room >= read_limit) break;  // cap reached: stop reading
      grow(std::min(read_limit, out.size() * 2));
    }
    const std::size_t end = std::min(out.size(), read_limit);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(end - produced);
    const uInt before_in = zs.avail_in;
    const uInt before_out = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // produced is the end of the written bytes, taken from the output room that inflate left
    // unused.
    produced = end - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) {
      // No progress possible: more input is needed but there is none left.
      if (zs.avail_in == 0 && consumed >= compressed.size() && zs.avail_out != 0) return std::nullopt;
      continue;
    }
    if (rc != Z_OK) return std::nullopt;
    // A call that moved no bytes in or out, with all input already handed over, fails here instead
    // of looping forever.
    if (zs.avail_in == before_in && zs.avail_out == before_out && consumed >= compressed.size()) return std::nullopt;
  }
  // Example: with max_output 8 MiB, produced can reach 8 MiB + 1 only when the data goes on past
  // the cap, and that gives nothing.
  if (produced > max_output) return std::nullopt;
  return produced;
}

bool is_gzip(std::string_view payload) {
  return payload.size() >= 3 && static_cast<std::uint8_t>(payload[0]) == 0x1F &&
         static_cast<std::uint8_t>(payload[1]) == 0x8B && static_cast<std::uint8_t>(payload[2]) == 0x08;
}

// An inflated payload larger than this is not kept for the next frame, so
// one huge frame does not hold its memory for the rest of the session.
constexpr std::size_t kKeptInflateBuffer = 1024 * 1024;

}  // namespace

std::optional<std::string> gunzip_capped(std::string_view compressed, std::size_t max_output) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip wrapper with the largest window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  struct End {
    z_stream* s;
    // Ends the stream on every return after a successful init.
    ~End() { inflateEnd(s); }
  } end{&zs};
  std::string out;
  auto produced = inflate_capped(zs, compressed, max_output, out);
  if (!produced) return std::nullopt;
  // Cuts off the unused room that inflate_capped left at the end.
  out.resize(*produced);
  return out;
}

// ready records that zs was initialised, so inflateEnd runs only on a live stream.
struct PayloadDecoder::Inflater {
  z_stream zs{};
  bool ready = false;
  std::string out;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

PayloadDecoder::PayloadDecoder() = default;
PayloadDecoder::~PayloadDecoder() = default;
PayloadDecoder::PayloadDecoder(PayloadDecoder&&) noexcept = default;
PayloadDecoder& PayloadDecoder::operator=(PayloadDecoder&&) noexcept = default;

std::optional<Batch> PayloadDecoder::decode(const PushFrame& frame, DecodeError* error) {
  // Only "pb" and "gzip" frames are decoded. The choice to inflate comes from the payload's first
  // bytes, not from the encoding name. An empty or too-large plain payload gives nothing and
  // leaves *error unchanged.
  if (frame.encoding != "pb" && frame.encoding != "gzip") return std::nullopt;
  std::string_view payload = frame.payload.view();
  if (payload.empty()) return std::nullopt;
  if (!is_gzip(payload)) {
    if (payload.size() > kMaxPayloadBytes) return std::nullopt;
    auto batch = decode_batch(payload);
    if (!batch) {
      if (error != nullptr) *error = std::move(batch.error());
      return std::nullopt;
    }
    return std::move(*batch);
  }
  // The inflater is built on the first gzip payload only, so sessions without gzip never allocate
  // a z_stream.
  if (!inflater_) inflater_ = std::make_unique<Inflater>();
  Inflater& in = *inflater_;
  // One z_stream for the whole session: a reset instead of a new window per frame.
  const int rc = in.ready ? inflateReset2(&in.zs, 16 + MAX_WBITS) : inflateInit2(&in.zs, 16 + MAX_WBITS);
  if (rc != Z_OK) {
    // After a failed init or reset, the stream is torn down and cleared, so the next gzip frame
    // initialises a fresh one.
    if (in.ready) inflateEnd(&in.zs);
    in.zs = z_stream{};
    in.ready = false;
    return std::nullopt;
  }
  in.ready = true;
  // A format failure or output over kMaxPayloadBytes gives nothing, with *error left unchanged.
  auto produced = inflate_capped(in.zs, payload, kMaxPayloadBytes, in.out);
  std::optional<Batch> result;
  if (produced) {
    // The batch copies what it keeps, so the buffer can be reused.
    auto batch = decode_batch(std::string_view(in.out).substr(0, *produced));
    if (batch) {
      result = std::move(*batch);
    } else if (error != nullptr) {
      *error = std::move(batch.error());
    }
  }
  // The buffer is freed instead of trimmed: swapping with an empty string drops its allocation.
  if (in.out.size() > kKeptInflateBuffer) std::string().swap(in.out);
  return result;
}

// One-shot decoding with its own z_stream; the reason for a failure is not reported.
std::optional<Batch> decode_push_payload(const PushFrame& frame) {
  PayloadDecoder decoder;
  return decoder.decode(frame);
}

std::string encode_push_frame(std::string_view payload_type, std::string_view payload, std::int64_t log_id) {
  std::size_t size = 4;  // 32 02 'p' 'b'
  // Every field number here is at most 15, so each key is one byte: field 8, for example, gives (8
  // << 3) | 2 = 66.
  if (log_id != 0) size += 1 + varint_size(static_cast<std::uint64_t>(log_id));
  if (!payload_type.empty()) size += 1 + varint_size(payload_type.size()) + payload_type.size();
  if (!payload.empty()) size += 1 + varint_size(payload.size()) + payload.size();
  std::string out;
  out.reserve(size);
  put_int(out, 2, log_id);
  // 0x32 is (6 << 3) | 2, the key that decode_frame_with reads as the encoding field, followed by
  // a length of 2. Writing it between log_id and payload_type keeps the fields in number order.
  out.append("\x32\x02pb", 4);
  put_bytes(out, 7, payload_type);
  put_bytes(out, 8, payload);
  return out;
}

std::int64_t enter_unique_id_from(std::uint64_t random_bits) {
  constexpr std::uint64_t kBase = 100'000'000'000'000'000ull;       // 10^17
  constexpr std::uint64_t kSpan = 9'000'000'000'000'000'000ull;     // 9 * 10^18
  // Example: random_bits 0 gives 10^17. The largest result is 10^17 + 9 * 10^18 - 1, which is
  // still below INT64_MAX, so the cast never turns negative.
  return static_cast<std::int64_t>(kBase + random_bits % kSpan);
}

std::optional<EnterRoom> new_enter_room(std::int64_t room_id) {
  std::array<std::uint8_t, 8> bytes{};
  // A true result from fill_random gives nothing rather than a weak id.
  if (velmora::fill_random(bytes)) return std::nullopt;
  std::uint64_t r = 0;
  // bytes[0] ends up in the lowest byte of r.
  for (int i = 7; i >= 0; --i) r = (r << 8) | bytes[static_cast<std::size_t>(i)];  // little-endian
  EnterRoom m;
  m.room_id = room_id;
  m.enter_unique_id = enter_unique_id_from(r);
  return m;
}

std::string encode_enter_room(const EnterRoom& m) {
  std::string out;
  // Zero numbers and empty texts are left out, as in every encoder here.
  put_int(out, 1, m.room_id);
  put_int(out, 4, m.live_id);
  put_bytes(out, 5, m.identity);
  put_int(out, 8, m.enter_unique_id);
  put_bytes(out, 9, m.filter_welcome_msg);
  return out;
}

std::string encode_heartbeat(std::int64_t room_id, std::int64_t sequence) {
  std::string out;
  put_int(out, 1, room_id);
  put_int(out, 2, sequence);
  return out;
}

// Uses the same field numbers that decode_batch reads. Each message and map entry is built in
// `item` and then written as one length-delimited field. history is written as 1 only when it is
// set.
std::string encode_batch(const Batch& batch) {
  std::string out;
  std::string item;
  for (const auto& m : batch.messages) {
    item.clear();
    put_bytes(item, 1, m.method);
    put_bytes(item, 2, m.payload);
    put_int(item, 3, m.msg_id);
    if (m.history) put_int(item, 6, 1);
    put_key(out, 1, kLen);
    put_varint(out, item.size());
    out.append(item);
  }
  put_bytes(out, 2, batch.cursor);
  put_bytes(out, 5, batch.internal_ext);
  for (const auto& [key, value] : batch.route_params) {
    item.clear();
    put_bytes(item, 1, key);
    put_bytes(item, 2, value);
    put_key(out, 7, kLen);
    put_varint(out, item.size());
    out.append(item);
  }
  if (batch.need_ack) put_int(out, 9, 1);
  put_bytes(out, 10, batch.push_server);
  return out;
}

}  // namespace velmora::live
