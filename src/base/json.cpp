#include "base/json.hpp"

#include <vector>

namespace velmora {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void dump_json_to(const Json& value, std::string& out) {
  out += dump_json(value);
}

namespace {

// Builds the value itself (rather than using nlohmann's DOM builder) so that
// duplicate keys and excessive depth can be refused during the parse.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (stack_.size() >= max_depth_) return fail("nesting too deep");
    J* slot = place(J::object());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) {
    J* obj = stack_.back();
    if (obj->contains(k)) return fail("duplicate key \"" + k + "\"");
    pending_key_ = std::move(k);
    has_key_ = true;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= max_depth_) return fail("nesting too deep");
    J* slot = place(J::array());
    if (slot == nullptr) return false;
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_ = ex.what();
      error_offset_ = position;
    }
    return false;
  }

  J take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  bool put(J&& v) { return place(std::move(v)) != nullptr; }

  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    has_key_ = false;
    auto [it, inserted] = top->emplace(std::move(pending_key_), std::move(v));
    (void)inserted;
    return &it.value();
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::size_t max_depth_;
  J root_;
  std::vector<J*> stack_;
  string_t pending_key_;
  bool has_key_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

template <class J>
std::expected<J, JsonError> parse_strict(std::string_view text, StrictJsonOptions options) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected(JsonError{"byte-order mark is not allowed", 0});
  }
  StrictBuilder<J> builder(options.max_depth);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true,
                      false);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError{ex.what(), 0});
  }
  if (!ok) {
    std::string message = builder.error().empty() ? std::string("invalid JSON") : builder.error();
    return std::unexpected(JsonError{std::move(message), builder.error_offset()});
  }
  return builder.take();
}

}  // namespace

std::expected<Json, JsonError> parse_json_strict(std::string_view text, StrictJsonOptions options) {
  return parse_strict<Json>(text, options);
}

std::expected<OrderedJson, JsonError> parse_ordered_json_strict(std::string_view text,
                                                                StrictJsonOptions options) {
  return parse_strict<OrderedJson>(text, options);
}

std::string json_text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool json_bool_or_false(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace velmora
