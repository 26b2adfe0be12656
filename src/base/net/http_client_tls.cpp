// The HTTP client's exchange over TLS, compiled apart from the rest of it.
#include "base/net/detail/http_exchange.hpp"

namespace velmora::net::detail {

template asio::awaitable<std::optional<HttpError>> exchange_head<TlsStream>(TlsStream&, StreamImpl*, Prepared*);
template asio::awaitable<Chunk> read_chunk<TlsStream>(TlsStream&, StreamImpl*);

}  // namespace velmora::net::detail
