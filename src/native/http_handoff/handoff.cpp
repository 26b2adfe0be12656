/*
 * Default helpers over the handoff types. A wait runs through the server's ServiceWait when one is
 * lent. read_whole_body loops on append_next_chunk, whose default builds on next_chunk, and
 * enforces its limit as chunks arrive. Header lookups and target splitting are delegated to the
 * net helpers, and json_error_answer builds JSON error answers.
 */
#include "native/http_handoff/handoff.hpp"

#include <algorithm>
#include <cstdint>

#include "base/net/listener.hpp"
#include "native/http_handoff/http_rules.hpp"

namespace velmora::server {

boost::asio::awaitable<bool> wait_on_service(Request& request, boost::asio::awaitable<void> op) {
  if (request.service != nullptr) {
    auto waiting = request.service->wait_on_service(std::move(op));
    co_return co_await std::move(waiting);
  }
  // With no service lent, the wait always counts as completed once op finishes.
  co_await std::move(op);
  co_return true;
}

boost::asio::awaitable<std::expected<std::string, BodyError>> read_whole_body(BodyReader& body, std::size_t limit) {
  // Grows with the bytes that arrive: a declared length is only a claim, and
  // memory taken for it before the bytes come would be held (committed, on
  // Windows) for as long as the client cares to wait.
  std::string out;
  for (;;) {
    auto next = body.append_next_chunk(out, limit);
    auto more = co_await std::move(next);
    if (!more) co_return std::unexpected(more.error());
    // false from append_next_chunk marks the body's end, and the collected bytes are the result;
    // an empty body gives an empty string.
    if (!*more) co_return out;
    // Even if an override of append_next_chunk lets out grow past limit, the read still ends in
    // too_large here.
    if (out.size() > limit) co_return std::unexpected(BodyError::too_large);
  }
}

boost::asio::awaitable<std::expected<bool, BodyError>> BodyReader::append_next_chunk(std::string& out,
                                                                                     std::size_t limit) {
  auto next = next_chunk(limit);
  auto chunk = co_await std::move(next);
  if (!chunk) co_return std::unexpected(chunk.error());
  if (!*chunk) co_return false;
  // The room left is limit minus the size of out, floored at zero by the min. E.g. limit 100 with
  // 90 bytes held accepts at most 10 more. If out already held 120, the room would be 0 rather
  // than a wrapped-around value.
  if ((*chunk)->size() > limit - std::min(limit, out.size())) co_return std::unexpected(BodyError::too_large);
  out += **chunk;
  co_return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return net::find_header(headers, name);
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  return net::find_header_values(headers, name);
}

Answer json_error_answer(unsigned status, std::string_view text) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  answer.body = json_error_body(text);
  return answer;
}

std::string_view Request::path() const { return net::target_path(target); }

std::string_view Request::query() const { return net::target_query(target); }

}  // namespace velmora::server
