/*
 * Reads DevTools event messages into typed records. devtools_event_params parses the whole message
 * strictly and keeps only its params. Each read_* function picks its fields through fields<N> and
 * then checks each value's type. Strings are moved out of the Json, so the readers take params by
 * value and consume it. Any missing field or wrong type yields nothing instead of a partial
 * record.
 */
#include "capture/devtools_records.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace velmora::capture {

namespace {

// The values of a record's fields, in field order, from either form; nothing
// when a field is missing or an array has another length.
template <std::size_t N>
std::optional<std::array<Json*, N>> fields(Json& params, const std::array<const char*, N>& names) {
  std::array<Json*, N> out{};
  if (params.is_array()) {
    // The array form must have exactly N entries, matched to names by position; extra entries are
    // rejected, unlike extra object keys.
    if (params.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &params[i];
    return out;
  }
  if (!params.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = params.find(names[i]);
    if (it == params.end()) return std::nullopt;
    out[i] = &*it;
  }
  return out;
}

std::optional<std::string> take_text(Json& value) {
  if (!value.is_string()) return std::nullopt;
  // Moves the string out of the Json element, leaving it moved-from; each element is read once.
  return std::move(value.get_ref<std::string&>());
}

std::optional<std::uint8_t> take_opcode(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
    return std::nullopt;
  }
  // Signed integers are accepted only in 0..255, so -1 or 256 gives nothing rather than wrapping
  // to 255 or 0.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  }
  return std::nullopt;
}

std::optional<FrameResponse> read_response(Json& value) {
  auto f = fields<2>(value, {"opcode", "payloadData"});
  if (!f) return std::nullopt;
  auto opcode = take_opcode(*(*f)[0]);
  if (!opcode) return std::nullopt;
  auto payload = take_text(*(*f)[1]);
  if (!payload) return std::nullopt;
  return FrameResponse{*opcode, std::move(*payload)};
}

}  // namespace

std::optional<Json> devtools_event_params(std::string_view message) {
  auto parsed = parse_json_strict(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("params");
  if (it == parsed->end()) return std::nullopt;
  // Only the params member is moved out; the rest of the parsed message is dropped.
  return std::move(*it);
}

std::optional<SocketCreated> read_socket_created(Json params) {
  auto f = fields<2>(params, {"requestId", "url"});
  if (!f) return std::nullopt;
  auto id = take_text(*(*f)[0]);
  auto url = take_text(*(*f)[1]);
  if (!id || !url) return std::nullopt;
  return SocketCreated{std::move(*id), std::move(*url)};
}

std::optional<SocketClosed> read_socket_closed(Json params) {
  auto f = fields<1>(params, {"requestId"});
  if (!f) return std::nullopt;
  auto id = take_text(*(*f)[0]);
  if (!id) return std::nullopt;
  return SocketClosed{std::move(*id)};
}

std::optional<FrameReceived> read_frame_received(Json params) {
  auto f = fields<2>(params, {"requestId", "response"});
  if (!f) return std::nullopt;
  auto id = take_text(*(*f)[0]);
  if (!id) return std::nullopt;
  auto response = read_response(*(*f)[1]);
  if (!response) return std::nullopt;
  return FrameReceived{std::move(*id), std::move(*response)};
}

}  // namespace velmora::capture
