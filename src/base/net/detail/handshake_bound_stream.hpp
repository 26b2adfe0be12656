// The layer between the WebSocket stream and its TCP or TLS stream that
// bounds what the upgrade may read. Beast reads an upgrade answer that
// overflows its small buffer into one without a bound, and a refusal's body
// with it (a trailer field of 64 KiB even throws out of the read): until the
// upgrade is done, this layer counts the bytes read and fails the next read
// once net::kHttpHeadLimit of them came in. After the upgrade it passes
// every read straight through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/net/http_limits.hpp"

namespace velmora::net::detail {

template <class Next>
class HandshakeBoundStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit HandshakeBoundStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // The upgrade is done: reads are no longer counted.
  void lift_bound() { bounded_ = false; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!bounded_) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          // A read may fill less than it was given: the first buffer with
          // room, cut to what the bound still allows, is enough.
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            first = *it;
            if (first.size() > 0) break;
          }
          boost::asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
              CountedRead{this, first}, handler, next_);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  struct CountedRead {
    HandshakeBoundStream* stream;
    boost::asio::mutable_buffer buffer;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        const std::size_t room = kHttpHeadLimit - std::min(kHttpHeadLimit, stream->read_);
        if (room == 0) {
          // Completed through the executor, never inside the initiating call.
          const boost::system::error_code over = boost::beast::http::error::header_limit;
          auto executor = stream->next_.get_executor();
          boost::asio::post(executor, boost::asio::append(std::move(self), over, std::size_t{0}));
          return;
        }
        stream->next_.async_read_some(boost::asio::buffer(buffer, room), std::move(self));
        return;
      }
      stream->read_ += n;
      self.complete(ec, n);
    }
  };

  Next next_;
  bool bounded_ = true;
  std::size_t read_ = 0;
};

// The closing of the connection is the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, HandshakeBoundStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, HandshakeBoundStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velmora::net::detail
