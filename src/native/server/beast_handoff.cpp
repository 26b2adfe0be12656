// The Beast side of the hand-off types: a handler's request body read from
// the connection within its limit, and its answer written whole or streamed.
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"
#include "native/server/detail/exchange.hpp"

namespace velmora::server::detail {

namespace {

constexpr std::size_t kBodyBlock = 64 * 1024;

asio::awaitable<void> next_piece(BodySource& source, std::expected<std::optional<std::string>, std::string>& out) {
  auto next = source.next_chunk();
  out = co_await std::move(next);
}

}  // namespace

BeastBodyReader::BeastBodyReader(Conn& conn, beast::flat_buffer& buffer, HeadParser& head,
                                 const LocalServerOptions& options, BodyMemory& memory)
    : conn_(conn), buffer_(buffer), head_(head), options_(options), memory_(memory) {
  if (auto length = head.content_length()) declared_ = *length;
  if (auto expect = first_header(head.get(), "Expect")) expects_continue_ = ascii_lower(*expect) == "100-continue";
}

bool BeastBodyReader::complete() const {
  if (!parser_) return head_.is_done();
  const auto left = direct_left();
  return parser_->is_done() || (left && *left == 0);
}

std::optional<std::uint64_t> BeastBodyReader::direct_left() const {
  // Only once the buffer is empty: its bytes go through the parser first.
  if (!parser_ || parser_->chunked() || buffer_.size() != 0) return std::nullopt;
  const auto left = parser_->content_length_remaining();
  if (!left) return std::nullopt;
  return *left - direct_read_;
}

void BeastBodyReader::arm_deadline() {
  const auto now = std::chrono::steady_clock::now();
  auto deadline = std::min(now + options_.body_stall_timeout, body_start_ + options_.body_timeout);
  if (options_.body_min_rate != 0) {
    // Behind the pace the deadline has passed already, and the read fails.
    const std::chrono::duration<double> allowed(static_cast<double>(total_) /
                                                static_cast<double>(options_.body_min_rate));
    const auto paced = body_start_ + options_.body_stall_timeout +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(allowed);
    deadline = std::min(deadline, paced);
  }
  conn_.stream.expires_at(deadline);
}

bool BeastBodyReader::hold(std::uint64_t bytes) {
  if (bytes <= charged_) return true;
  if (!memory_.take(bytes - charged_, conn_.session_proven)) return false;
  charged_ = bytes;
  return true;
}

void BeastBodyReader::body_done() {
  if (!done_) conn_.place->working();
  done_ = true;
}

asio::awaitable<std::expected<std::size_t, BodyError>> BeastBodyReader::read_direct(char* data, std::size_t size) {
  const std::uint64_t left = *direct_left();
  if (left == 0) co_return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  arm_deadline();
  // Large reads into the caller's memory: through the parser a body passes
  // the connection buffer in 64 KiB reads and is copied once more.
  auto read = co_await conn_.stream.async_read_some(asio::buffer(data, want), asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(read)) {
    failed_ = BodyError::failed;
    co_return std::unexpected(*failed_);
  }
  direct_read_ += std::get<1>(read);
  co_return std::get<1>(read);
}

asio::awaitable<std::expected<std::optional<std::string>, BodyError>> BeastBodyReader::next_chunk(std::size_t limit) {
  auto reading = read_some_into(nullptr, 0, limit);
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(got.error());
  if (*got == 0) co_return std::nullopt;
  co_return std::string(block_.data(), *got);
}

asio::awaitable<std::expected<bool, BodyError>> BeastBodyReader::append_next_chunk(std::string& out,
                                                                                  std::size_t limit) {
  // Beast puts the bytes straight behind what `out` holds: a large body is
  // not copied once more through a chunk of its own.
  const std::size_t start = out.size();
  // Into the room already there, or room as large as what arrived so far:
  // memory grows with the bytes that come, never with what the client
  // declared, and a large body is copied once per doubling.
  std::size_t room = out.capacity() - start;
  if (room < kBodyBlock) room = std::max(kBodyBlock, start);
  if (auto left = direct_left(); left && *left != 0) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *left));
  // Charged before it is taken: paced bodies on many connections would
  // otherwise hold memory without bound.
  if (!failed_ && !hold(total_ + room)) {
    failed_ = BodyError::too_large;
    body_done();
    co_return std::unexpected(*failed_);
  }
  out.resize_and_overwrite(start + room, [n = start + room](char*, std::size_t) { return n; });
  auto reading = read_some_into(out.data() + start, room, limit);
  auto got = co_await std::move(reading);
  out.resize(start + (got ? *got : 0));
  if (!got) co_return std::unexpected(got.error());
  co_return *got != 0;
}

asio::awaitable<std::expected<std::size_t, BodyError>> BeastBodyReader::read_some_into(char* data, std::size_t size,
                                                                                      std::size_t limit) {
  auto failing = [this](BodyError error) {
    failed_ = error;
    body_done();
    return std::unexpected(error);
  };
  if (failed_) co_return std::unexpected(*failed_);
  if (declared_ && *declared_ > limit) co_return failing(BodyError::too_large);
  limit_ = limit;
  if (!parser_) {
    if (head_.is_done()) co_return 0;  // no body at all
    // From here on the body comes at the client's pace: past the bound the
    // connection may be closed for a newcomer.
    conn_.place->waiting();
    body_start_ = std::chrono::steady_clock::now();
    // Clients such as curl wait for this before they send a large body.
    if (expects_continue_) {
      http::response<http::empty_body> cont{http::status::continue_, head_.get().version()};
      TimedWrite timed(conn_, options_.write_timeout);
      auto sent = co_await http::async_write(conn_.stream, cont, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(sent)) co_return failing(BodyError::failed);
      body_start_ = std::chrono::steady_clock::now();
    }
    parser_.emplace(std::move(head_));
    parser_->body_limit(boost::none);  // the handler's limit is checked here instead
    check_chunk_size_ = [this](std::uint64_t size, std::string_view, error_code& ec) {
      ec = {};
      if (size > limit_ - std::min(limit_, chunk_sizes_)) {
        chunk_over_limit_ = true;
        ec = http::error::body_limit;
        return;
      }
      chunk_sizes_ += size;
    };
    parser_->on_chunk_header(check_chunk_size_);
    block_.resize(kBodyBlock);
    // Beast reads at most the buffer's free capacity at a time: without room
    // a large body arrives in reads of a few hundred bytes.
    buffer_.reserve(kBodyBlock);
  }
  if (data == nullptr) {
    data = block_.data();
    size = block_.size();
  }
  for (;;) {
    if (parser_->is_done()) {
      body_done();
      co_return 0;
    }
    if (!hold(total_ + size)) co_return failing(BodyError::too_large);
    if (direct_left()) {
      auto direct = read_direct(data, size);
      auto got = co_await std::move(direct);
      if (!got) co_return failing(got.error());
      if (*got == 0) {
        body_done();
        co_return 0;
      }
      total_ += *got;
      if (total_ > limit) co_return failing(BodyError::too_large);
      if (direct_left() == 0) body_done();
      co_return *got;
    }
    auto& body = parser_->get().body();
    body.data = data;
    body.size = size;
    body.more = true;
    arm_deadline();
    auto read = co_await http::async_read_some(conn_.stream, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    error_code ec = std::get<0>(read);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (chunk_over_limit_) co_return failing(BodyError::too_large);
      // The client's own bytes were wrong, as opposed to the client going
      // away or taking too long.
      malformed_ = ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message;
      co_return failing(BodyError::failed);
    }
    const std::size_t got = size - parser_->get().body().size;
    if (got == 0) continue;
    total_ += got;
    if (total_ > limit) co_return failing(BodyError::too_large);
    if (parser_->is_done()) body_done();
    co_return got;
  }
}

Request make_request(const RequestHead& head, BodyReader& body) {
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version();
  for (const auto& field : head) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = &body;
  return request;
}

asio::awaitable<bool> write_answer(Conn& conn, Answer& answer, bool head_request, unsigned version, bool keep_alive,
                                   const LocalServerOptions& options) {
  const bool bodyless = head_request || answer.status < 200 || answer.status == 204 || answer.status == 304;
  std::optional<std::uint64_t> declared;
  if (auto length = net::find_header(answer.headers, "Content-Length")) declared = parse_decimal(*length);

  if (!answer.stream) {
    StringResponse res;
    res.version(version);
    res.result(answer.status);
    for (const auto& h : answer.headers) res.insert(h.name, h.value);
    if (!bodyless) {
      res.body() = std::move(answer.body);
      res.content_length(res.body().size());
    }
    res.keep_alive(keep_alive && !answer.close);
    auto sending = send_response(conn, res, options);
    co_return co_await std::move(sending);
  }

  const bool chunked = !bodyless && !declared && version >= 11;
  if (chunked) {
    if (auto whole = answer.stream->take_whole()) {
      // Head, the one chunk and the last chunk in one write.
      StringResponse res;
      res.version(version);
      res.result(answer.status);
      for (const auto& h : answer.headers) res.insert(h.name, h.value);
      res.body() = std::move(*whole);
      res.chunked(true);
      res.keep_alive(keep_alive && !answer.close);
      auto sending = send_response(conn, res, options);
      co_return co_await std::move(sending);
    }
  }
  EmptyResponse res;
  res.version(version);
  res.result(answer.status);
  for (const auto& h : answer.headers) res.insert(h.name, h.value);
  if (chunked) res.chunked(true);
  // Without a length or chunks only the end of the connection ends the body.
  if (!bodyless && !declared && !chunked) answer.close = true;
  res.keep_alive(keep_alive && !answer.close);
  http::response_serializer<http::empty_body> sr(res);
  {
    WaitingForPeer waiting(conn);
    TimedWrite timed(conn, options.write_timeout);
    auto head = co_await http::async_write_header(conn.stream, sr, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(head)) co_return false;
  }
  if (bodyless) co_return true;

  std::uint64_t sent = 0;
  for (;;) {
    // The source is another service: waiting on it is waiting for the client.
    std::expected<std::optional<std::string>, std::string> piece;
    auto reading = next_piece(*answer.stream, piece);
    auto waited = wait_on_service(conn.shared_from_this(), std::move(reading));
    if (!co_await std::move(waited)) co_return false;
    if (!piece) co_return false;  // the source failed: the client sees a cut answer
    if (!*piece) break;
    const std::string& data = **piece;
    if (data.empty()) continue;
    sent += data.size();
    if (declared && sent > *declared) co_return false;
    WaitingForPeer waiting(conn);
    TimedWrite timed(conn, options.write_timeout);
    auto buffer = asio::buffer(data);
    if (chunked) {
      auto chunk = http::make_chunk(buffer);
      auto w = co_await asio::async_write(conn.stream, chunk, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(w)) co_return false;
    } else {
      auto w = co_await asio::async_write(conn.stream, buffer, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(w)) co_return false;
    }
  }
  if (declared && sent != *declared) co_return false;
  if (chunked) {
    WaitingForPeer waiting(conn);
    TimedWrite timed(conn, options.write_timeout);
    auto last = http::make_chunk_last();
    auto w = co_await asio::async_write(conn.stream, last, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(w)) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> send_file_response(Conn& conn, FileResponse& res, const LocalServerOptions& options) {
  // The head as Beast writes it, with the file's length already set.
  const std::uint64_t size = res.body().size();
  std::string head;
  {
    EmptyResponse header(std::move(static_cast<http::response_header<>&>(res)));
    http::response_serializer<http::empty_body> sr(header);
    sr.split(true);
    error_code ec;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        std::size_t n = 0;
        for (const auto& b : beast::buffers_range_ref(buffers)) {
          head.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    if (ec) co_return false;
  }
  // The file in blocks, read on this thread like the file body did, each
  // written asynchronously; the head goes with the first block.
  auto& file = res.body().file();
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, kBodyBlock)));
  std::uint64_t sent = 0;
  bool head_sent = false;
  while (!head_sent || sent < size) {
    std::size_t got = 0;
    if (sent < size) {
      error_code ec;
      got = file.read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent)), ec);
      if (ec || got == 0) co_return false;  // the file shrank: the client sees a cut answer
    }
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_sent ? std::string_view() : std::string_view(head)),
                                                     asio::buffer(block.data(), got)};
    WaitingForPeer waiting(conn);
    TimedWrite timed(conn, options.write_timeout);
    auto w = co_await asio::async_write(conn.stream, buffers, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(w)) co_return false;
    head_sent = true;
    sent += got;
  }
  co_return true;
}

}  // namespace velmora::server::detail
