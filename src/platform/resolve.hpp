// The system's host name resolver (getaddrinfo), blocking.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace velmora::platform {

// Every address the system gives for `host`, in its order; host_unreachable
// when it gives none, address_family_not_supported when one is neither IPv4
// nor IPv6 (such an address cannot be checked, so the host is refused).
std::expected<std::vector<boost::asio::ip::address>, std::error_code> resolve_host(const std::string& host);

// The system's answer gathered entry by entry, the same on every platform.
class FoundAddresses {
 public:
  // One entry's socket address, as the system gives it.
  void add(const void* socket_address, std::size_t size);
  // What resolve_host answers for the entries added.
  std::expected<std::vector<boost::asio::ip::address>, std::error_code> take() &&;

 private:
  std::vector<boost::asio::ip::address> found_;
  bool other_family_ = false;
};

}  // namespace velmora::platform
