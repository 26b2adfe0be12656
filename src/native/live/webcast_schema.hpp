// The Webcast schema carried in the executable: a descriptor pool built once
// from the embedded descriptor set, and the map from every message name that
// begins with "Webcast" to its descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/descriptor.h>

#include "native/live/wire_json.hpp"

namespace velmora::live {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class WebcastSchema {
 public:
  // Builds from a serialized FileDescriptorSet; aborts with
  // "bundled TikTok Webcast schema is valid" when it cannot be built.
  explicit WebcastSchema(std::string_view descriptor_set);
  WebcastSchema(const WebcastSchema&) = delete;
  WebcastSchema& operator=(const WebcastSchema&) = delete;

  const google::protobuf::DescriptorPool& pool() const { return pool_; }
  // Message type by simple name ("WebcastChatMessage"); null when unknown.
  const google::protobuf::Descriptor* find(std::string_view simple_name) const;
  // The wire-to-JSON plan of `type`; never null for a type of the pool.
  const MessagePlan* plan(const google::protobuf::Descriptor* type) const { return plans_->find(type); }
  const std::unordered_map<std::string, const google::protobuf::Descriptor*, StringHash, std::equal_to<>>& names()
      const {
    return by_name_;
  }

 private:
  google::protobuf::DescriptorPool pool_;
  std::unordered_map<std::string, const google::protobuf::Descriptor*, StringHash, std::equal_to<>> by_name_;
  std::unique_ptr<JsonPlans> plans_;
};

// The process-wide schema, built on first use (concurrent first callers wait).
const WebcastSchema& load_webcast_schema();

// The embedded descriptor set's bytes.
std::string_view webcast_descriptor_set();

}  // namespace velmora::live
