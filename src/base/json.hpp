// JSON helpers shared by every subsystem.
//
// Values assembled at run time use nlohmann::json (keys sorted by byte);
// records with a declared field order use nlohmann::ordered_json. Dumps are
// compact and never throw on invalid UTF-8. The strict reader rejects what
// the default parser lets through: duplicate keys and a byte-order mark.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact dump; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// Appends the compact dump to `out`.
void dump_json_to(const Json& value, std::string& out);
// Appends `text` as the JSON string dump_json writes for it.
void append_json_string(std::string_view text, std::string& out);

// dump_json's text of a value with strings of megabytes (a base64 sound, a
// stored document), which would otherwise be copied into the text once more:
// strings of at least `at_least` bytes that need no escaping are moved out of
// the value instead. The whole text is `text` with each of `taken` put in at
// its offset (offsets ascending, into `text`); `pieces` lists them in order.
struct JsonText {
  std::string text;
  std::vector<std::pair<std::size_t, std::string>> taken;
  std::size_t size() const;
  std::vector<std::string_view> pieces() const;
};
JsonText dump_json_taking_long_strings(Json value, std::size_t at_least);

// How many leading bytes of `text` a JSON string holds as they are:
// printable ASCII other than '"' and '\\'. Eight bytes at a time, for
// writers of their own.
std::size_t json_plain_run(std::string_view text);

struct JsonError {
  std::string message;
  std::size_t offset = 0;  // byte offset where the reader gave up
};

// The deepest nesting of arrays and objects read from outside the process
// (files, requests, answers of other programs): deeper input is refused with
// a clear error, so nothing read can exhaust a stack later.
inline constexpr std::size_t kJsonMaxDepth = 512;

struct StrictJsonOptions {
  // Nesting deeper than this is rejected, so later recursive walks stay bounded.
  std::size_t max_depth = kJsonMaxDepth;
};

// Strict reader: one JSON text, nothing but white space around it; duplicate
// object keys, a UTF-8 byte-order mark, invalid UTF-8 and nesting beyond
// max_depth are errors. Integers stay integers (signed or unsigned); a number
// with a fraction or exponent is a float.
std::expected<Json, JsonError> parse_json_strict(std::string_view text, StrictJsonOptions options = {});
std::expected<OrderedJson, JsonError> parse_ordered_json_strict(std::string_view text,
                                                                StrictJsonOptions options = {});

// The default parser's rules (a later duplicate key wins, a byte-order mark
// is skipped) for readers that have always used them, with the same nesting
// bound as the strict reader. The error carries the parser's own text.
std::expected<Json, JsonError> parse_json_bounded(std::string_view text, StrictJsonOptions options = {});

}  // namespace velmora
