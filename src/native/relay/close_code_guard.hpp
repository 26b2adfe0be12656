// The layer under the relay's WebSocket stream that holds clients to the
// close codes an endpoint may send: 1000-1003, 1007-1011 and 3000-4999.
// Beast answers a client's close frame with the client's own code and takes
// 1012, 1013 and every code from 5000 up as valid. This layer follows the
// client's frames as they are read and turns any other code into one Beast
// refuses before Beast sees it, so that Beast fails the connection with
// 1002 (protocol error) instead of echoing the code. A code's two bytes are
// handed on together, however the client's bytes arrive.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velmora::relay {

// Whether a close frame may carry `code`.
constexpr bool close_code_may_be_sent(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

template <class Next>
class CloseCodeGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CloseCodeGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // A read may fill less than it was given: the first buffer with room is enough.
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        GuardedRead{this, first}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct GuardedRead {
    CloseCodeGuard* stream;
    boost::asio::mutable_buffer out;
    enum { start, reading, posted } step = start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      auto& s = *stream;
      if (step == posted) {
        self.complete({}, s.hand_on(out));
        return;
      }
      if (step == reading) {
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        s.end_ += n;
        s.check();
        if (s.checked_ > s.begin_) {
          self.complete({}, s.hand_on(out));
          return;
        }
      } else if (s.checked_ > s.begin_ || out.size() == 0) {
        // Completed through the executor, never inside the initiating call.
        step = posted;
        auto executor = s.next_.get_executor();
        boost::asio::post(executor, boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
        return;
      }
      // Nothing checked is left: at most the first byte of a code.
      std::memmove(s.in_.data(), s.in_.data() + s.begin_, s.end_ - s.begin_);
      s.end_ -= s.begin_;
      s.checked_ -= s.begin_;
      s.begin_ = 0;
      step = reading;
      s.next_.async_read_some(boost::asio::buffer(s.in_.data() + s.end_, s.in_.size() - s.end_), std::move(self));
    }
  };

  std::size_t hand_on(boost::asio::mutable_buffer out) {
    const std::size_t n = std::min(out.size(), checked_ - begin_);
    std::memcpy(out.data(), in_.data() + begin_, n);
    begin_ += n;
    return n;
  }

  // Follows the frames over what came in, as far as it can be handed on.
  void check() {
    while (checked_ < end_) {
      if (payload_left_ > 0) {
        if (close_ && payload_at_ == 0 && payload_left_ >= 2) {
          if (end_ - checked_ < 2) return;  // the code's second byte has not come
          guard_code(in_.data() + checked_);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, end_ - checked_));
        checked_ += n;
        payload_at_ += n;
        payload_left_ -= n;
        continue;
      }
      head_[head_size_++] = in_[checked_++];
      if (head_size_ < 2 || head_size_ < head_length()) continue;
      start_payload();
    }
  }

  std::size_t head_length() const {
    const unsigned len = head_[1] & 0x7F;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
  }

  void start_payload() {
    const unsigned len = head_[1] & 0x7F;
    std::size_t at = 2;
    std::uint64_t length = len;
    if (len >= 126) {
      const std::size_t bytes = len == 126 ? 2 : 8;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | head_[at + i];
      at += bytes;
    }
    mask_ = {0, 0};
    if ((head_[1] & 0x80) != 0) mask_ = {head_[at], head_[at + 1]};
    close_ = (head_[0] & 0x0F) == kCloseOpcode;
    payload_at_ = 0;
    payload_left_ = length;
    head_size_ = 0;
  }

  void guard_code(unsigned char* code) const {
    const auto sent = static_cast<std::uint16_t>(((code[0] ^ mask_[0]) << 8) | (code[1] ^ mask_[1]));
    if (close_code_may_be_sent(sent)) return;
    constexpr std::uint16_t refused = boost::beast::websocket::close_code::reserved1;
    code[0] = static_cast<unsigned char>((refused >> 8) ^ mask_[0]);
    code[1] = static_cast<unsigned char>((refused & 0xFF) ^ mask_[1]);
  }

  static constexpr unsigned kCloseOpcode = 0x8;

  Next next_;
  // Bytes read and not yet handed on: [begin_, checked_) may be, the rest
  // (at most a code's first byte) waits for more.
  std::array<unsigned char, 1024> in_{};
  std::size_t begin_ = 0, checked_ = 0, end_ = 0;
  // The frame being read: its head while incomplete, then its payload.
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0, payload_at_ = 0;  // of the payload
  bool close_ = false;
  std::array<unsigned char, 2> mask_{};
};

// The closing of the connection is the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, CloseCodeGuard<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CloseCodeGuard<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velmora::relay
