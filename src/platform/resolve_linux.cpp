/*
 * Resolves a host with getaddrinfo for stream sockets of either family and feeds every returned
 * entry to FoundAddresses, whose take() gives the answer.
 */
#include "platform/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

namespace velmora::platform {

namespace ip = boost::asio::ip;

std::expected<std::vector<ip::address>, std::error_code> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Every getaddrinfo error, an unknown name included, is reported as host_unreachable. The list
  // exists only on success.
  if (rc != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  // Frees the list on every return from here on, after take() has copied the addresses out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  FoundAddresses found;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) found.add(a->ai_addr, a->ai_addrlen);
  return std::move(found).take();
}

}  // namespace velmora::platform
