// Plain Beast clients for driving the local server and the relay on
// loopback: raw bytes out, parsed answers in, every wait bounded so a broken
// server fails the test instead of hanging it.
#pragma once

#include <array>
#include <functional>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/time_scale.hpp"

namespace velmora::testing {

namespace lb {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
}  // namespace lb

// Stretched under the sanitizers, where a 64 MiB body through TLS takes longer.
inline constexpr std::chrono::seconds kClientWait = velmora::testing::scaled(std::chrono::seconds(20));

// One TCP connection that writes raw bytes and reads HTTP answers.
class RawHttpClient {
 public:
  explicit RawHttpClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(lb::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(lb::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect(lb::tcp::endpoint(lb::asio::ip::make_address_v4("127.0.0.1"), port));
  }

  void send(std::string_view bytes) {
    lb::error_code ec;
    lb::asio::write(socket_, lb::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // True when every byte went out (the server may close early).
  bool try_send(std::string_view bytes) {
    lb::error_code ec;
    lb::asio::write(socket_, lb::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // The next answer; nothing when the connection ended or the wait ran out.
  std::optional<lb::http::response<lb::http::string_body>> read_response(
      bool head_request = false, std::chrono::steady_clock::duration wait = kClientWait) {
    lb::http::response_parser<lb::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    lb::error_code result = lb::asio::error::timed_out;
    lb::http::async_read(socket_, buffer_, parser, [&](lb::error_code ec, std::size_t) { result = ec; });
    if (!run(wait)) return std::nullopt;
    if (result) return std::nullopt;
    return parser.release();
  }

  // Reads the head of a streamed answer; the body then comes through next_line().
  std::optional<lb::http::response_header<>> read_stream_head() {
    stream_parser_.emplace();
    stream_parser_->body_limit(boost::none);
    on_chunk_ = [this](std::uint64_t, std::string_view body, lb::error_code& ec) -> std::size_t {
      ec = {};
      stream_body_.append(body);
      return body.size();
    };
    // The parser keeps a reference to the callback.
    stream_parser_->on_chunk_body(on_chunk_);
    lb::error_code result = lb::asio::error::timed_out;
    lb::http::async_read_header(socket_, buffer_, *stream_parser_, [&](lb::error_code ec, std::size_t) { result = ec; });
    if (!run() || result) return std::nullopt;
    return stream_parser_->get().base();
  }

  // The next line of a chunked stream, without its line feed; nothing when
  // the stream ended or the wait ran out.
  std::optional<std::string> next_line() {
    for (;;) {
      const auto nl = stream_body_.find('\n');
      if (nl != std::string::npos) {
        std::string line = stream_body_.substr(0, nl);
        stream_body_.erase(0, nl + 1);
        return line;
      }
      if (stream_parser_->is_done()) return std::nullopt;
      lb::error_code result = lb::asio::error::timed_out;
      lb::http::async_read_some(socket_, buffer_, *stream_parser_, [&](lb::error_code ec, std::size_t) { result = ec; });
      if (!run() || result) return std::nullopt;
    }
  }
  bool stream_finished() const { return stream_parser_ && stream_parser_->is_done(); }

  // True when the server closed the connection (reads reach the end) with
  // no further answer bytes beyond `allowed`.
  bool closed_by_server(std::string* extra = nullptr) {
    std::array<char, 4096> chunk{};
    std::string got;
    for (;;) {
      lb::error_code result = lb::asio::error::timed_out;
      std::size_t n = 0;
      socket_.async_read_some(lb::asio::buffer(chunk), [&](lb::error_code ec, std::size_t k) {
        result = ec;
        n = k;
      });
      if (!run()) return false;
      if (result) break;
      got.append(chunk.data(), n);
    }
    if (extra) *extra = got;
    return true;
  }

  void close() {
    lb::error_code ec;
    socket_.shutdown(lb::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  lb::tcp::socket& socket() { return socket_; }
  lb::asio::io_context& io() { return io_; }

  // Runs queued operations; false when the wait ran out.
  bool run(std::chrono::steady_clock::duration limit = kClientWait) {
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run_for(std::chrono::seconds(2));
      return false;
    }
    return true;
  }

 private:
  lb::asio::io_context io_;
  lb::tcp::socket socket_;
  lb::beast::flat_buffer buffer_;
  std::optional<lb::http::response_parser<lb::http::empty_body>> stream_parser_;
  std::string stream_body_;
  std::function<std::size_t(std::uint64_t, std::string_view, lb::error_code&)> on_chunk_;
};

// A request head for the local server.
inline std::string http_request(std::string_view method, std::string_view target, std::string_view host,
                                const std::vector<std::pair<std::string, std::string>>& headers = {},
                                std::string_view body = {}, bool with_length = true) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  if (with_length && (!body.empty() || method == "POST" || method == "PUT")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

// A WebSocket client of the relay (answers Pings on its own while reading).
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) : ws_(io_) {
    lb::beast::get_lowest_layer(ws_).connect(lb::tcp::endpoint(lb::asio::ip::make_address_v4("127.0.0.1"), port));
  }
  // The handshake; the refusal's status when the server declined.
  lb::error_code handshake(std::string_view target, lb::http::status* declined = nullptr) {
    lb::websocket::response_type res;
    lb::error_code result = lb::asio::error::timed_out;
    ws_.async_handshake(res, "127.0.0.1", target, [&](lb::error_code ec) { result = ec; });
    run();
    if (declined) *declined = res.result();
    return result;
  }
  // The next text message; nothing when the session ended or the wait ran out.
  std::optional<std::string> read_text(std::chrono::steady_clock::duration limit = kClientWait) {
    lb::beast::flat_buffer buf;
    lb::error_code result = lb::asio::error::timed_out;
    ws_.async_read(buf, [&](lb::error_code ec, std::size_t) { result = ec; });
    if (!run(limit) || result) return std::nullopt;
    return lb::beast::buffers_to_string(buf.data());
  }
  bool write_text(std::string_view text) { return write(text, true); }
  bool write_binary(std::string_view bytes) { return write(bytes, false); }
  // Reads past any messages to the end of the session: the close frame the
  // server sent, or nothing when it cut the connection without one (or the
  // wait ran out).
  std::optional<lb::websocket::close_reason> read_close(std::chrono::steady_clock::duration limit = kClientWait) {
    for (;;) {
      lb::beast::flat_buffer buf;
      lb::error_code result = lb::asio::error::timed_out;
      ws_.async_read(buf, [&](lb::error_code ec, std::size_t) { result = ec; });
      if (!run(limit)) return std::nullopt;
      if (result == lb::websocket::error::closed) return ws_.reason();
      // The frame came; the transport failing after it (the server closed
      // before our answer to it got there) does not take it back.
      if (result && ws_.reason().code != lb::websocket::close_code::none) return ws_.reason();
      if (result) return std::nullopt;
    }
  }
  lb::websocket::stream<lb::tcp::socket>& ws() { return ws_; }

  bool run(std::chrono::steady_clock::duration limit = kClientWait) {
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      lb::error_code ec;
      lb::beast::get_lowest_layer(ws_).cancel(ec);
      io_.restart();
      io_.run_for(std::chrono::seconds(2));
      return false;
    }
    return true;
  }
  void close() {
    lb::error_code ec;
    lb::beast::get_lowest_layer(ws_).shutdown(lb::tcp::socket::shutdown_both, ec);
    lb::beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  bool write(std::string_view data, bool text) {
    lb::error_code result = lb::asio::error::timed_out;
    ws_.text(text);
    ws_.async_write(lb::asio::buffer(data.data(), data.size()), [&](lb::error_code ec, std::size_t) { result = ec; });
    run();
    return !result;
  }

  lb::asio::io_context io_;
  lb::websocket::stream<lb::tcp::socket> ws_;
};

// The frames a raw WebSocket client saw: opcode and payload (server frames
// are never masked; lengths up to 64 bits).
struct WsFrame {
  int opcode;
  std::string payload;
};
inline std::vector<WsFrame> parse_ws_frames(std::string_view bytes) {
  std::vector<WsFrame> frames;
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const int opcode = static_cast<unsigned char>(bytes[i]) & 0x0F;
    std::uint64_t len = static_cast<unsigned char>(bytes[i + 1]) & 0x7F;
    std::size_t pos = i + 2;
    if (len == 126) {
      if (pos + 2 > bytes.size()) break;
      len = (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[pos])) << 8) |
            static_cast<unsigned char>(bytes[pos + 1]);
      pos += 2;
    } else if (len == 127) {
      if (pos + 8 > bytes.size()) break;
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | static_cast<unsigned char>(bytes[pos + k]);
      pos += 8;
    }
    if (pos + len > bytes.size()) break;
    frames.push_back({opcode, std::string(bytes.substr(pos, len))});
    i = pos + len;
  }
  return frames;
}

// One final frame as a client sends it: masked, with any opcode and payload
// (a close frame's payload is its code, big-endian, then its reason).
inline std::string masked_ws_frame(int opcode, std::string_view payload) {
  static constexpr unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string out;
  out += static_cast<char>(0x80 | (opcode & 0x0F));
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  for (unsigned char m : kMask) out += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kMask[i % 4]);
  return out;
}

inline std::string ws_close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  out.append(reason);
  return out;
}

inline std::string ws_upgrade_request(std::string_view target) {
  std::string out;
  out.append("GET ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n");
  out.append("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  return out;
}

}  // namespace velmora::testing
