// Decodes a Webcast message straight from its wire bytes into its JSON form,
// driven by plans built once from the schema's descriptors. It accepts and
// rejects exactly what protobuf's own parser does (truncation, broken tags,
// unmatched groups, invalid UTF-8 in a text, nesting past 100 levels) and
// gives the JSON that message_to_json gives for the parsed message, without
// building protobuf message objects on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/json.hpp"

namespace velmora::live {

struct MessagePlan;

struct FieldPlan {
  std::string json_name;
  google::protobuf::FieldDescriptor::Type type{};
  bool repeated = false;
  bool is_map = false;
  const MessagePlan* message = nullptr;  // the sub-message or map entry type
};

struct MessagePlan {
  std::vector<FieldPlan> fields;
  std::vector<std::int32_t> by_number;  // field number -> index in fields, -1 when unknown

  const FieldPlan* find(std::uint32_t number) const {
    if (number >= by_number.size()) return nullptr;
    std::int32_t i = by_number[number];
    return i < 0 ? nullptr : &fields[static_cast<std::size_t>(i)];
  }
};

// Plans for every message type of a pool.
class JsonPlans {
 public:
  explicit JsonPlans(const google::protobuf::DescriptorPool& pool, const std::vector<const google::protobuf::FileDescriptor*>& files);
  const MessagePlan* find(const google::protobuf::Descriptor* type) const;

 private:
  std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

// Memory the JSON being built may take, estimated per value as it is placed
// (a member or element of a tree costs far more than its two wire bytes).
struct JsonBudget {
  std::size_t left = 0;
  bool spent = false;  // set when a value did not fit: the decoding stopped there
};

// The JSON object of the message, or nothing when protobuf would refuse it
// or it does not fit `budget` (when given; what it took is drawn from it).
std::optional<Json> decode_wire_json(const MessagePlan& plan, std::string_view bytes, JsonBudget* budget = nullptr);
// Only checks that the bytes parse as the message.
bool wire_parses(const MessagePlan& plan, std::string_view bytes);

}  // namespace velmora::live
