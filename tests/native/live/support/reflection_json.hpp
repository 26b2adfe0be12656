// The reference decoding path for tests, the fuzzer and the benchmarks:
// protobuf's own parser, then a walk of the reflection API to the JSON form
// of message_json.hpp (no text round trip).
#pragma once

#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/json.hpp"

namespace velmora::live::testing {

// The default instance to create messages of `type`, a type of the carried schema.
const google::protobuf::Message* prototype(const google::protobuf::Descriptor* type);

// Nothing when the message holds a text that is not valid UTF-8.
std::optional<Json> message_to_json(const google::protobuf::Message& message);

}  // namespace velmora::live::testing
