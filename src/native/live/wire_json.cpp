/*
 * Decodes protobuf wire bytes into JSON by walking them against precomputed plans, never building
 * protobuf message objects. JsonPlans turns every message descriptor into a MessagePlan that maps
 * each field number to a FieldPlan. Decoder reads tags, looks each field up in the plan and either
 * builds JSON members or, when build_ is false, only checks that the bytes would parse. While
 * building, each placed value is charged against an optional JsonBudget. decode_wire_json and
 * wire_parses are the two entry points, and both start at depth 0 on a top-level object.
 */
#include "native/live/wire_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/encoding.hpp"
#include "native/live/message_json.hpp"
#include "native/live/wire_format.hpp"
#include "base/text.hpp"

namespace velmora::live {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Each sub-message and each skipped group adds one level; depth 100 is allowed and a step to 101
// fails the whole message.
constexpr int kRecursionLimit = 100;  // protobuf's default

// The wire type a field of this declared type arrives with; enums, bools and all varint integers
// fall to the default case.
std::uint32_t wire_type_of(FieldDescriptor::Type t) {
  switch (t) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return kLen;
    default:
      return kVarint;
  }
}

// These types appear in the JSON as decimal strings, so their defaults and their cost differ from
// the 32-bit types.
bool is_64bit_integer(FieldDescriptor::Type t) {
  return t == FieldDescriptor::TYPE_INT64 || t == FieldDescriptor::TYPE_UINT64 || t == FieldDescriptor::TYPE_SINT64 ||
         t == FieldDescriptor::TYPE_FIXED64 || t == FieldDescriptor::TYPE_SFIXED64;
}

// The JSON of a scalar's default, as a map value prints it.
Json default_json(const FieldPlan& f) {
  // Used only by map_entry when an entry lacks its key or value; for example, a missing int64
  // value gives "0" and a missing int32 value gives 0.
  switch (f.type) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      return "";
    case FieldDescriptor::TYPE_BOOL:
      return false;
    case FieldDescriptor::TYPE_MESSAGE:
      return Json::object();
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
      return 0.0;
    default:
      return is_64bit_integer(f.type) ? Json("0") : Json(0);
  }
}

// Estimated memory of one placed value: a member of an object (tree node,
// key, value) or an element with its share of the array's spare room; a
// sub-object adds its tree, a text its own allocation.
constexpr std::size_t kValueCost = 96;
constexpr std::size_t kObjectCost = 48;
constexpr std::size_t kTextCost = 32;

// With build_ false, obj is null throughout, nothing is allocated and no budget is charged; only
// the accept-or-reject result counts.
class Decoder {
 public:
  explicit Decoder(bool build, JsonBudget* budget = nullptr) : build_(build), budget_(budget) {}

  // Parses a message's fields into `obj` (merging, as protobuf does).
  bool message(const MessagePlan& plan, const char* p, const char* end, Json::object_t* obj, int depth) {
    while (p < end) {
      std::uint32_t tag = 0;
      if (!read_tag(p, end, tag)) return false;
      // A tag is number << 3 | wire type; for example, tag 0x12 (18) is field 2 with wire type 2
      // (kLen).
      const std::uint32_t number = tag >> 3, wire = tag & 7;
      // Field number 0 is never valid, and an end-group tag here has no open group to close.
      if (number == 0 || wire == kEndGroup) return false;
      const FieldPlan* f = plan.find(number);
      if (f == nullptr) {
        if (!skip(p, end, number, wire, depth)) return false;
        continue;
      }
      const std::uint32_t expected = wire_type_of(f->type);
      if (wire == expected) {
        if (!field_value(*f, p, end, obj, depth)) return false;
      } else if (f->repeated && wire == kLen && expected != kLen) {
        if (!packed(*f, p, end, obj)) return false;
      } else if (!skip(p, end, number, wire, depth)) {  // a wrong wire type is an unknown field
        return false;
      }
    }
    return true;
  }

 private:
  static bool read_tag(const char*& p, const char* end, std::uint32_t& tag) {
    std::uint64_t v = 0;
    // At most five bytes are read, since a tag fits in 32 bits; a single byte 0x08 gives tag 8
    // (field 1, varint).
    for (int i = 0; i < 5; ++i) {
      if (p == end) return false;
      auto b = static_cast<std::uint8_t>(*p++);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        tag = static_cast<std::uint32_t>(v);  // protobuf drops bits past 32 in a fifth byte
        return true;
      }
    }
    return false;
  }

  static bool read_len(const char*& p, const char* end, std::string_view& out) {
    std::uint64_t n = 0;
    if (!read_varint(p, end, n)) return false;
    // The length must fit in 2^31-1 and within the bytes left, so a truncated buffer fails before
    // any byte is viewed.
    if (n > 0x7FFFFFFFull || n > static_cast<std::uint64_t>(end - p)) return false;
    out = std::string_view(p, static_cast<std::size_t>(n));
    p += n;
    return true;
  }

  template <std::size_t N>
  static bool read_fixed(const char*& p, const char* end, std::uint64_t& out) {
    if (static_cast<std::size_t>(end - p) < N) return false;
    std::uint64_t v = 0;
    // Fixed values are little-endian: the bytes 01 00 00 00 give 1.
    for (std::size_t i = 0; i < N; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p[i])) << (8 * i);
    p += N;
    out = v;
    return true;
  }

  bool skip(const char*& p, const char* end, std::uint32_t number, std::uint32_t wire, int depth) {
    std::uint64_t ignored = 0;
    std::string_view bytes;
    switch (wire) {
      case kVarint:
        return read_varint(p, end, ignored);
      case kFixed64:
        return read_fixed<8>(p, end, ignored);
      case kFixed32:
        return read_fixed<4>(p, end, ignored);
      case kLen:
        return read_len(p, end, bytes);
      // A group is skipped by skipping every field inside it until an end-group tag; that tag must
      // carry the group's own number, otherwise the message is refused.
      case kStartGroup: {
        if (depth + 1 > kRecursionLimit) return false;
        for (;;) {
          std::uint32_t tag = 0;
          if (!read_tag(p, end, tag)) return false;
          const std::uint32_t n = tag >> 3, w = tag & 7;
          if (n == 0) return false;
          if (w == kEndGroup) return n == number;
          if (!skip(p, end, n, w, depth + 1)) return false;
        }
      }
      default:
        return false;
    }
  }

  // Decodes one scalar of `f` from the raw value; false for invalid UTF-8.
  bool scalar_json(const FieldPlan& f, std::uint64_t raw, std::string_view bytes, Json& out) {
    switch (f.type) {
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_ENUM:
        // A negative int32 arrives as a sign-extended 64-bit varint, so keeping the low 32 bits
        // restores it; a raw value of 0xFFFFFFFFFFFFFFFF gives -1.
        out = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
        return true;
      case FieldDescriptor::TYPE_SINT32: {
        auto u = static_cast<std::uint32_t>(raw);
        // Zigzag decoding: raw 3 gives (1) ^ 0xFFFFFFFF = -2, and raw 4 gives 2 ^ 0 = 2.
        out = static_cast<std::int32_t>((u >> 1) ^ (~(u & 1) + 1));
        return true;
      }
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
        out = static_cast<std::uint32_t>(raw);
        return true;
      case FieldDescriptor::TYPE_INT64:
      case FieldDescriptor::TYPE_SFIXED64:
        // 64-bit integers become strings so that they keep their exact value in JSON.
        out = std::to_string(static_cast<std::int64_t>(raw));
        return true;
      case FieldDescriptor::TYPE_SINT64:
        out = std::to_string(static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1)));
        return true;
      case FieldDescriptor::TYPE_UINT64:
      case FieldDescriptor::TYPE_FIXED64:
        out = std::to_string(raw);
        return true;
      case FieldDescriptor::TYPE_BOOL:
        out = raw != 0;
        return true;
      case FieldDescriptor::TYPE_FLOAT: {
        float v;
        auto u = static_cast<std::uint32_t>(raw);
        std::memcpy(&v, &u, sizeof v);
        out = float_json(v);
        return true;
      }
      case FieldDescriptor::TYPE_DOUBLE: {
        double v;
        std::memcpy(&v, &raw, sizeof v);
        out = float_json(v);
        return true;
      }
      case FieldDescriptor::TYPE_STRING:
        // A single invalid string refuses the whole message, not just this field.
        if (!is_valid_utf8(bytes)) return false;
        out = std::string(bytes);
        return true;
      case FieldDescriptor::TYPE_BYTES:
        out = base64_encode(bytes);
        return true;
      default:
        return false;
    }
  }

  // Whether a singular proto3 scalar holds its default (and so is absent).
  static bool is_default(const FieldPlan& f, std::uint64_t raw, std::string_view bytes) {
    switch (f.type) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        return bytes.empty();
      case FieldDescriptor::TYPE_INT32:
      case FieldDescriptor::TYPE_SINT32:
      case FieldDescriptor::TYPE_UINT32:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_ENUM:
      case FieldDescriptor::TYPE_FLOAT:
        // Only the low 32 bits are compared. A float -0.0 has its sign bit set, so it is not
        // treated as a default and is kept.
        return static_cast<std::uint32_t>(raw) == 0;
      default:
        return raw == 0;
    }
  }

  // One walk of the tree: the lower bound is also the exact hint for a new key.
  static Json& slot(Json::object_t& obj, const std::string& name) {
    // Reuses the member if it exists; otherwise the same lower bound serves as the hint for
    // emplace_hint, avoiding a second tree walk.
    auto it = obj.lower_bound(name);
    if (it != obj.end() && it->first == name) return it->second;
    return obj.emplace_hint(it, name, Json())->second;
  }

  static Json::array_t& array_slot(Json::object_t& obj, const std::string& name) {
    Json& s = slot(obj, name);
    // A member that holds a non-array value, for example from an earlier singular write of the
    // same name, is replaced by an empty array.
    if (!s.is_array()) s = Json::array();
    return s.get_ref<Json::array_t&>();
  }

  // Reads one raw scalar of the field's own wire type.
  static bool read_raw(const FieldPlan& f, const char*& p, const char* end, std::uint64_t& raw, std::string_view& bytes) {
    switch (wire_type_of(f.type)) {
      case kVarint:
        return read_varint(p, end, raw);
      case kFixed64:
        return read_fixed<8>(p, end, raw);
      case kFixed32:
        return read_fixed<4>(p, end, raw);
      default:
        return read_len(p, end, bytes);
    }
  }

  // Takes `cost` from the budget; false (and the budget marked spent) when
  // it does not fit.
  bool charge(std::size_t cost) {
    // Without a budget, or in check mode, every value is free.
    if (budget_ == nullptr || !build_) return true;
    if (cost > budget_->left) {
      budget_->spent = true;
      return false;
    }
    budget_->left -= cost;
    return true;
  }

  static std::size_t text_cost(const FieldPlan& f, std::string_view bytes) {
    if (f.type == FieldDescriptor::TYPE_STRING) return kTextCost + bytes.size();
    // Bytes are charged at their base64 length; 5 bytes give (5+2)/3*4 = 8 characters.
    if (f.type == FieldDescriptor::TYPE_BYTES) return kTextCost + (bytes.size() + 2) / 3 * 4;
    // 64-bit integers are written as text.
    return is_64bit_integer(f.type) ? kTextCost : 0;
  }

  bool field_value(const FieldPlan& f, const char*& p, const char* end, Json::object_t* obj, int depth) {
    if (f.type == FieldDescriptor::TYPE_MESSAGE) {
      std::string_view bytes;
      if (!read_len(p, end, bytes)) return false;
      // The length is read before the depth test, so a truncated sub-message fails as a read error
      // whatever the depth.
      if (depth + 1 > kRecursionLimit) return false;
      // The charge is taken before descending, so an over-budget message stops before any of its
      // fields are decoded.
      if (!charge(kValueCost + kObjectCost)) return false;
      if (f.is_map) return map_entry(f, bytes, obj, depth + 1);
      Json::object_t* target = nullptr;
      if (build_) {
        if (f.repeated) {
          auto& arr = array_slot(*obj, f.json_name);
          // Each occurrence of a repeated message appends a new object. A singular message merges
          // into the object already present, which is how protobuf merges repeated occurrences of
          // a singular message field.
          arr.emplace_back(Json::object());
          target = &arr.back().get_ref<Json::object_t&>();
        } else {
          Json& s = slot(*obj, f.json_name);
          if (!s.is_object()) s = Json::object();
          target = &s.get_ref<Json::object_t&>();
        }
      }
      return message(*f.message, bytes.data(), bytes.data() + bytes.size(), target, depth + 1);
    }
    std::uint64_t raw = 0;
    std::string_view bytes;
    if (!read_raw(f, p, end, raw, bytes)) return false;
    // In check mode only strings need more than a successful read, because UTF-8 validity is the
    // only scalar rule that can fail.
    if (!build_) return f.type != FieldDescriptor::TYPE_STRING || is_valid_utf8(bytes);
    if (!charge(kValueCost + text_cost(f, bytes))) return false;
    Json value;
    // In build mode, the string case is the only one that can fail here.
    if (!scalar_json(f, raw, bytes, value)) return false;
    if (f.repeated) {
      array_slot(*obj, f.json_name).push_back(std::move(value));
    } else if (is_default(f, raw, bytes)) {
      auto it = obj->find(f.json_name);
      if (it != obj->end()) obj->erase(it);
    } else {
      slot(*obj, f.json_name) = std::move(value);
    }
    return true;
  }

  bool packed(const FieldPlan& f, const char*& p, const char* end, Json::object_t* obj) {
    std::string_view bytes;
    if (!read_len(p, end, bytes)) return false;
    const char* q = bytes.data();
    const char* qend = q + bytes.size();
    const std::uint32_t wire = wire_type_of(f.type);
    // Packed fixed-width values must fill the run exactly; a leftover partial element refuses the
    // message.
    if (wire == kFixed32 && bytes.size() % 4 != 0) return false;
    if (wire == kFixed64 && bytes.size() % 8 != 0) return false;
    Json::array_t* arr = nullptr;
    while (q < qend) {
      std::uint64_t raw = 0;
      std::string_view unused;
      if (!read_raw(f, q, qend, raw, unused)) return false;
      if (!build_) continue;
      if (!charge(kValueCost + text_cost(f, unused))) return false;
      Json value;
      // Packed fields are never strings, so scalar_json cannot fail here and its result is
      // ignored.
      scalar_json(f, raw, unused, value);
      // The array is created on the first element, so an empty packed run adds no member.
      if (arr == nullptr) arr = &array_slot(*obj, f.json_name);
      arr->push_back(std::move(value));
    }
    return true;
  }

  // One map entry: key 1 and value 2, either missing counts as its default;
  // the entry replaces an earlier one of the same key.
  bool map_entry(const FieldPlan& f, std::string_view bytes, Json::object_t* obj, int depth) {
    const MessagePlan& entry = *f.message;
    // Map entry types always declare field 1 as the key and field 2 as the value, so both lookups
    // are dereferenced without a check.
    const FieldPlan* kf = entry.find(1);
    const FieldPlan* vf = entry.find(2);
    Json::object_t fields;
    // The entry is decoded into a scratch object, so duplicate key or value fields inside one
    // entry follow the usual last-wins and merge rules.
    if (!message(entry, bytes.data(), bytes.data() + bytes.size(), build_ ? &fields : nullptr, depth)) return false;
    if (!build_) return true;
    Json& map = slot(*obj, f.json_name);
    if (!map.is_object()) map = Json::object();
    std::string key;
    if (auto it = fields.find(kf->json_name); it != fields.end()) {
      // JSON object keys must be text. A non-string key is dumped, so int32 key 7 becomes "7" and
      // true becomes "true"; 64-bit keys are already strings.
      key = it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
    } else {
      Json d = default_json(*kf);
      key = d.is_string() ? d.get<std::string>() : d.dump();
    }
    Json value;
    if (auto it = fields.find(vf->json_name); it != fields.end()) {
      value = std::move(it->second);
    } else {
      value = default_json(*vf);
    }
    // A later entry with the same key replaces the earlier one.
    map.get_ref<Json::object_t&>().insert_or_assign(std::move(key), std::move(value));
    return true;
  }

  bool build_;
  JsonBudget* budget_;
};

}  // namespace

// Plans are built in two passes. The first pass creates an empty plan for every type, nested types
// included, so that find() in the second pass can link to a sub-message plan declared later or
// recursively.
JsonPlans::JsonPlans(const google::protobuf::DescriptorPool&, const std::vector<const google::protobuf::FileDescriptor*>& files) {
  std::vector<const Descriptor*> all;
  std::function<void(const Descriptor*)> collect = [&](const Descriptor* d) {
    all.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i));
  };
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i));
  }
  for (const auto* d : all) plans_.emplace(d, std::make_unique<MessagePlan>());
  for (const auto* d : all) {
    MessagePlan& plan = *plans_.at(d);
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) max_number = std::max(max_number, d->field(i)->number());
    // by_number is dense and sized by the highest field number; fields 1 and 5 give six slots,
    // with slots 0 and 2 to 4 holding -1.
    plan.by_number.assign(static_cast<std::size_t>(max_number) + 1, -1);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* fd = d->field(i);
      FieldPlan f;
      f.json_name = fd->json_name();
      // A group's fields are decoded like a sub-message's, as a length-delimited value.
      f.type = fd->type() == FieldDescriptor::TYPE_GROUP ? FieldDescriptor::TYPE_MESSAGE : fd->type();
      f.repeated = fd->is_repeated();
      f.is_map = fd->is_map();
      if (fd->message_type() != nullptr) f.message = find(fd->message_type());
      plan.by_number[static_cast<std::size_t>(fd->number())] = static_cast<std::int32_t>(plan.fields.size());
      plan.fields.push_back(std::move(f));
    }
  }
}

const MessagePlan* JsonPlans::find(const Descriptor* type) const {
  auto it = plans_.find(type);
  return it == plans_.end() ? nullptr : it->second.get();
}

std::optional<Json> decode_wire_json(const MessagePlan& plan, std::string_view bytes, JsonBudget* budget) {
  // Inputs of 2^31 bytes or more are refused up front, like in wire_parses below.
  if (bytes.size() > 0x7FFFFFFFu) return std::nullopt;
  Json out = Json::object();
  Decoder d(true, budget);
  if (!d.message(plan, bytes.data(), bytes.data() + bytes.size(), &out.get_ref<Json::object_t&>(), 0)) return std::nullopt;
  return out;
}

bool wire_parses(const MessagePlan& plan, std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFFu) return false;
  // Check mode takes no budget, so no input is ever refused for size beyond the 2^31-1 limit.
  Decoder d(false);
  return d.message(plan, bytes.data(), bytes.data() + bytes.size(), nullptr, 0);
}

}  // namespace velmora::live
