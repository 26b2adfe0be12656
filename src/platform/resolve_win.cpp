#include "platform/resolve.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <utility>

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
  FoundAddresses found;
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) found.add(a->ai_addr, a->ai_addrlen);
  return std::move(found).take();
}

}  // namespace velmora::platform
