#include "native/live/webcast_schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

namespace velmora::live {

// Defined in the source generated at build time from resources/webcast.
extern const unsigned char kWebcastDescriptorSet[];
extern const std::size_t kWebcastDescriptorSetSize;

namespace {

[[noreturn]] void schema_invalid(const std::string& why) {
  std::fprintf(stderr, "the built-in Webcast schema is invalid: %s\n", why.c_str());
  std::abort();
}

class CollectErrors : public google::protobuf::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const google::protobuf::Message*,
                ErrorLocation, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename + " " + element_name + ": " + message;
  }
  std::string text;
};

// Protobuf reports some input faults (a text that is not UTF-8) as log lines
// on standard error. Those messages are dropped anyway; only fatal ones print.
void quiet_protobuf_log(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_FATAL) return;
  std::fprintf(stderr, "protobuf %s:%d: %s\n", filename, line, message.c_str());
}

}  // namespace

std::string_view webcast_descriptor_set() {
  return {reinterpret_cast<const char*>(kWebcastDescriptorSet), kWebcastDescriptorSetSize};
}

WebcastSchema::WebcastSchema(std::string_view descriptor_set) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    schema_invalid("the descriptor set cannot be parsed");
  }
  CollectErrors errors;
  for (const auto& file : set.file()) {
    if (pool_.BuildFileCollectingErrors(file, &errors) == nullptr) schema_invalid(errors.text);
  }
  // Every message type, nested ones included, in pool (file) order; a later
  // equal simple name replaces the earlier one.
  std::function<void(const google::protobuf::Descriptor*)> visit = [&](const google::protobuf::Descriptor* d) {
    const std::string& name = d->name();
    if (name.size() >= 7 && name.starts_with("Webcast")) by_name_.insert_or_assign(name, d);
    for (int i = 0; i < d->nested_type_count(); ++i) visit(d->nested_type(i));
  };
  std::vector<const google::protobuf::FileDescriptor*> files;
  for (const auto& file : set.file()) {
    const auto* fd = pool_.FindFileByName(file.name());
    files.push_back(fd);
    for (int i = 0; i < fd->message_type_count(); ++i) visit(fd->message_type(i));
  }
  plans_ = std::make_unique<JsonPlans>(pool_, files);
}

const google::protobuf::Descriptor* WebcastSchema::find(std::string_view simple_name) const {
  auto it = by_name_.find(simple_name);
  return it == by_name_.end() ? nullptr : it->second;
}

const WebcastSchema& load_webcast_schema() {
  // Built once, never destroyed: pumps may still decode while the process exits.
  static const WebcastSchema* schema = [] {
    google::protobuf::SetLogHandler(&quiet_protobuf_log);
    return new WebcastSchema(webcast_descriptor_set());
  }();
  return *schema;
}

}  // namespace velmora::live
