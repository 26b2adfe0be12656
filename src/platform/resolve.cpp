/*
 * Turns the resolver's raw socket addresses into asio IP addresses one entry at a time, then gives
 * the lookup's answer. A single entry that is not IPv4 or IPv6 makes the whole answer a refusal.
 */
#include "platform/resolve.hpp"

#include <cstring>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velmora::platform {

namespace ip = boost::asio::ip;

void FoundAddresses::add(const void* socket_address, std::size_t size) {
  if (other_family_) return;
  // The generic endpoint is built only to read the entry's family and length.
  const boost::asio::generic::stream_protocol::endpoint entry(socket_address, size);
  const int family = entry.protocol().family();
  ip::tcp::endpoint address;
  // An entry longer than a TCP endpoint can hold is refused like a foreign family. Once refused,
  // add ignores every later entry.
  if ((family != ip::tcp::v4().family() && family != ip::tcp::v6().family()) || entry.size() > address.capacity()) {
    other_family_ = true;
    return;
  }
  std::memcpy(address.data(), entry.data(), entry.size());
  // resize records the copied length, which tells the endpoint whether it holds an IPv4 or IPv6
  // address.
  address.resize(entry.size());
  found_.push_back(address.address());
}

std::expected<std::vector<ip::address>, std::error_code> FoundAddresses::take() && {
  if (other_family_) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  // Reached only when every entry was IP, so an empty list means the system gave nothing.
  if (found_.empty()) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  return std::move(found_);
}

}  // namespace velmora::platform
