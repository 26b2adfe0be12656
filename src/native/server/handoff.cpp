/*
 * Collects a request body into one string under a byte limit and reads a Request's target and
 * headers. Header names match without regard to ASCII case, and the target splits at its first '?'
 * into path and query.
 */
#include "native/server/handoff.hpp"

#include "base/text.hpp"

namespace velmora::server {

boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole_body(BodyReader& body, std::size_t limit) {
  std::string out;
  for (;;) {
    auto next = body.next_chunk(limit);
    auto chunk = co_await std::move(next);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    // The check is written as a subtraction so it cannot overflow, and out never passes limit:
    // with limit 10 and 8 bytes held, a 3-byte chunk is refused.
    if ((*chunk)->size() > limit - out.size()) co_return std::unexpected(BodyError::too_large);
    out += **chunk;
  }
}

// The first field with the name wins; header_values returns all of them in arrival order.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (ascii_iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& field : headers) {
    if (ascii_iequals(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

std::string_view Request::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

// Without a '?' the query is empty, and "/a?" also gives an empty query.
std::string_view Request::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

}  // namespace velmora::server
