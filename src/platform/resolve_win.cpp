#include "platform/resolve.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "platform/win_util.hpp"

namespace velmora::platform {

namespace ip = boost::asio::ip;

std::expected<std::vector<ip::address>, std::error_code> resolve_host(const std::string& host) {
  // Winsock is started by the async runtime's first socket; a lookup made
  // before one needs its own start (balanced at the end).
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  std::unique_ptr<void, void (*)(void*)> started(reinterpret_cast<void*>(1), [](void*) { ::WSACleanup(); });
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const std::wstring name = win::widen(host);
  if (name.empty() || ::GetAddrInfoW(name.c_str(), nullptr, &hints, &list) != 0) {
    return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  }
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owned(list, &::FreeAddrInfoW);
  std::vector<ip::address> out;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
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
  if (out.empty()) return std::unexpected(std::make_error_code(std::errc::host_unreachable));
  return out;
}

}  // namespace velmora::platform
