// The server side shared by the loopback test peers: a TLS context holding a
// test certificate, and an acceptor listening on 127.0.0.1 at a system-chosen
// port.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/net/listener.hpp"
#include "support/test_tls.hpp"

namespace velmora::testing {

inline boost::asio::ssl::context server_tls_context(const TestCertificate& cert) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  tls.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  tls.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
  return tls;
}

// Listens on a system-chosen loopback port; returns the port. A test peer
// that cannot listen is a broken test machine: it throws.
inline std::uint16_t bind_test_listener(boost::asio::ip::tcp::acceptor& acceptor) {
  auto listening = net::listen_on_loopback(acceptor.get_executor(), 0);
  if (!listening) throw boost::system::system_error(listening.error());
  acceptor = std::move(*listening);
  return acceptor.local_endpoint().port();
}

}  // namespace velmora::testing
