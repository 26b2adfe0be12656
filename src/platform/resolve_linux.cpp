#include "platform/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <memory>

namespace velmora::platform {

namespace ip = boost::asio::ip;

std::expected<std::vector<ip::address>, std::error_code> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  std::vector<ip::address> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.push_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), bytes.begin());
      out.push_back(ip::address_v6(bytes, sa->sin6_scope_id));
    } else {
      return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    }
  }
  return out;
}

}  // namespace velmora::platform
