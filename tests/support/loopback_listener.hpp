// The server side shared by the loopback test peers: a TLS context holding a
// test certificate, and an acceptor listening on 127.0.0.1 at a system-chosen
// port.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/test_tls.hpp"

namespace velmora::testing {

inline boost::asio::ssl::context server_tls_context(const TestCertificate& cert) {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
  tls.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  tls.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
  return tls;
}

// Opens, binds and starts listening; returns the bound port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace velmora::testing
