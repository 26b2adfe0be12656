// The loopback listener keeps its port from every other socket, and a port
// another socket holds is told apart from other failures to listen.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/net/listener.hpp"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const tcp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

// The ways another program may bind a port: as most programs do, asking the
// system to share it (SO_REUSEADDR), or as we do.
enum class Bind { plain, sharing, ours };

const char* name_of(Bind how) {
  switch (how) {
    case Bind::plain: return "plain";
    case Bind::sharing: return "sharing";
    case Bind::ours: return "ours";
  }
  return "";
}

// Binds and listens on 127.0.0.1 at `port` the way `how` says.
error_code listen_as(tcp::acceptor& acceptor, Bind how, std::uint16_t port) {
  if (how == Bind::ours) {
    auto listening = listen_on_loopback(acceptor.get_executor(), port);
    if (!listening) return listening.error();
    acceptor = std::move(*listening);
    return {};
  }
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec && how == Bind::sharing) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({kLoopback.address(), port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

TEST(LoopbackListener, NoOtherSocketBindsItsPort) {
  for (Bind how : {Bind::plain, Bind::sharing, Bind::ours}) {
    SCOPED_TRACE(name_of(how));
    asio::io_context io;
    auto held = listen_on_loopback(io.get_executor(), 0);
    ASSERT_TRUE(held) << held.error().message();
    const std::uint16_t port = held->local_endpoint().port();
    tcp::acceptor other(io);
    const error_code ec = listen_as(other, how, port);
    // Windows lets a sharing socket in over one that did not bind exclusively.
    EXPECT_TRUE(ec) << "bound the listener's port";
    if (how == Bind::ours) {
      EXPECT_TRUE(is_port_taken(ec)) << ec.message();
    }
  }
}

TEST(LoopbackListener, APortHeldByAnotherSocketIsTaken) {
  for (Bind how : {Bind::plain, Bind::sharing, Bind::ours}) {
    SCOPED_TRACE(name_of(how));
    asio::io_context io;
    tcp::acceptor holder(io);
    ASSERT_FALSE(listen_as(holder, how, 0));
    const std::uint16_t port = holder.local_endpoint().port();
    auto ours = listen_on_loopback(io.get_executor(), port);
    ASSERT_FALSE(ours) << "bound a port another socket listens on";
    EXPECT_TRUE(is_port_taken(ours.error())) << ours.error().message();
  }
}

// A restart finds the port free at once, though connections it served are
// still closing: the server closed them first, so they wait out their time
// on its side.
TEST(LoopbackListener, ARestartBindsThePortAgainAtOnce) {
  asio::io_context io;
  auto first = listen_on_loopback(io.get_executor(), 0);
  ASSERT_TRUE(first) << first.error().message();
  const tcp::endpoint at = first->local_endpoint();
  for (int i = 0; i < 3; ++i) {
    tcp::socket client(io);
    client.connect(at);
    tcp::socket served = first->accept();
    asio::write(served, asio::buffer("bye", 3));
    served.shutdown(tcp::socket::shutdown_both);
    served.close();
    char sink[8];
    error_code ec;
    while (!ec) client.read_some(asio::buffer(sink), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  first->close();
  auto again = listen_on_loopback(io.get_executor(), at.port());
  EXPECT_TRUE(again) << again.error().message();
}

TEST(LoopbackListener, OnlyAddressFailuresMeanTaken) {
  EXPECT_TRUE(is_port_taken(asio::error::address_in_use));
  EXPECT_FALSE(is_port_taken(asio::error::no_descriptors));
  EXPECT_FALSE(is_port_taken(asio::error::no_buffer_space));
  EXPECT_FALSE(is_port_taken(error_code{}));
#ifdef _WIN32
  // Windows refuses an exclusive bind over another socket's port this way.
  EXPECT_TRUE(is_port_taken(asio::error::access_denied));
#else
  // Linux's EACCES is a port below 1024 without the right to it.
  EXPECT_FALSE(is_port_taken(asio::error::access_denied));
#endif
}

}  // namespace
}  // namespace velmora::net
