/*
 * Turns a parsed protobuf message into the JSON form by walking protobuf reflection. For each set
 * field, to_json builds an object for a map, an array for a repeated field or a single value, and
 * value_json converts each scalar and recurses back into to_json for sub-messages. Any string
 * value or string map key that is not valid UTF-8 fails the whole conversion, which
 * message_to_json reports as nothing. prototype hands out default instances from one dynamic
 * message factory over the loaded schema's pool, so callers can parse bytes into any carried type.
 */
#include "native/live/support/reflection_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/reflection.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "native/live/message_json.hpp"
#include "native/live/webcast_schema.hpp"

namespace velmora::live::testing {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Declared ahead because value_json and to_json call each other for nested messages.
bool to_json(const Message& m, Json& out);

// One value of a singular field, or element `index` of a repeated one.
bool value_json(const Message& m, const Reflection* r, const FieldDescriptor* f, int index, Json& out) {
  // A negative index means a singular field; map values are read that way too, from their entry
  // message.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      out = rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers become decimal strings, as in proto3's JSON mapping, so large ids keep
      // every digit. 32-bit ones stay JSON numbers.
      out = std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      out = std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // float_json gives the forms the schema tests check, such as the string "NaN" for a NaN.
      out = float_json(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out = float_json(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      out = rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
      return true;
    case FieldDescriptor::CPPTYPE_ENUM:
      // The enum's number is kept, whether or not the schema declares a name for it.
      out = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      return true;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may copy the string into `scratch` instead of returning a reference to stored
      // data, so `s` must not outlive this block.
      std::string scratch;
      const std::string& s =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      // Bytes become base64 text and are never checked for UTF-8.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        out = base64_encode(std::string_view(s));
        return true;
      }
      if (!is_valid_utf8(s)) return false;
      out = s;
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& sub = rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f);
      // The sub-object must exist first, because to_json writes through a reference to it as an
      // object.
      out = Json::object();
      return to_json(sub, out);
    }
  }
  // Reached only for a type the switch does not know, which fails the conversion.
  return false;
}

// The text of a map key.
std::string key_text(const Message& entry, const Reflection* r, const FieldDescriptor* k) {
  // JSON object keys are text, so integer keys become decimal and bool keys "true" or "false". Map
  // keys can otherwise only be strings, handled by the default branch.
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, k));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, k));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, k));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, k));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, k) ? "true" : "false";
    default:
      return r->GetString(entry, k);
  }
}

bool to_json(const Message& m, Json& out) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Only fields that hold a non-default value (or a present sub-message).
  r->ListFields(m, &fields);
  // `out` must already be an object; message_to_json and value_json create it before calling.
  auto& object = out.get_ref<Json::object_t&>();
  for (const FieldDescriptor* f : fields) {
    Json value;
    // Reflection exposes a map as repeated entry messages, each holding one key and one value
    // field.
    if (f->is_map()) {
      value = Json::object();
      const FieldDescriptor* k = f->message_type()->map_key();
      const FieldDescriptor* v = f->message_type()->map_value();
      const int n = r->FieldSize(m, f);
      for (int i = 0; i < n; ++i) {
        const Message& entry = r->GetRepeatedMessage(m, f, i);
        const Reflection* er = entry.GetReflection();
        std::string key = key_text(entry, er, k);
        if (k->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !is_valid_utf8(key)) return false;
        Json item;
        if (!value_json(entry, er, v, -1, item)) return false;
        // A later entry with the same key overwrites an earlier one, so the last one wins.
        value[std::move(key)] = std::move(item);
      }
    } else if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      value = Json::array();
      auto& array = value.get_ref<Json::array_t&>();
      array.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        Json item;
        if (!value_json(m, r, f, i, item)) return false;
        array.push_back(std::move(item));
      }
    } else if (!value_json(m, r, f, -1, value)) {
      return false;
    }
    // The key is the field's JSON name from the descriptor, for example gift_id becomes giftId.
    object.insert_or_assign(f->json_name(), std::move(value));
  }
  return true;
}

}  // namespace

std::optional<Json> message_to_json(const Message& message) {
  Json out = Json::object();
  // On failure the partly filled object is dropped, never returned.
  if (!to_json(message, out)) return std::nullopt;
  return out;
}

const google::protobuf::Message* prototype(const google::protobuf::Descriptor* type) {
  // Safe for concurrent GetPrototype calls; lives as long as the schema.
  static auto* factory = new google::protobuf::DynamicMessageFactory(&load_webcast_schema().pool());
  // Prototypes belong to the factory; callers make their own messages with New() and must not
  // delete the prototype.
  return factory->GetPrototype(type);
}

}  // namespace velmora::live::testing
