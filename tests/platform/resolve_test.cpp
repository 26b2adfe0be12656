/*
 * Tests FoundAddresses, which collects raw socket-address entries one at a time and hands them
 * over through take(), along with resolve_host on numeric hosts. Entries come back in the order
 * they were added, and an IPv6 link-local entry keeps its scope id. take() fails with
 * host_unreachable when nothing was added, and with address_family_not_supported when any entry is
 * of another family, even if good entries come before or after it.
 */
#include "platform/resolve.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace velmora::platform {
namespace {

namespace ip = boost::asio::ip;

// Entries as the system hands them over: socket addresses of their family.
void add_address(FoundAddresses& found, const ip::address& address) {
  // Port 0 because only the address is compared. The endpoint's data() and size() give the socket
  // address for the address's own family, so IPv4 and IPv6 entries differ in size.
  const ip::tcp::endpoint entry(address, 0);
  found.add(entry.data(), entry.size());
}

TEST(FoundAddresses, KeepsEachAddressInTheSystemsOrder) {
  const std::vector<ip::address> given = {
      ip::make_address("192.0.2.7"),
      ip::make_address("2001:db8::5"),
      ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 3),  // a link-local one keeps its interface
      ip::make_address("127.0.0.1"),
  };
  FoundAddresses found;
  for (const auto& address : given) add_address(found, address);
  // take() is called on an rvalue, so found is not used after it.
  auto out = std::move(found).take();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, given);
  // Entry 2 is the link-local address, and its scope id 3 must survive the trip through the raw
  // bytes.
  EXPECT_EQ(out->at(2).to_v6().scope_id(), 3u);
}

TEST(FoundAddresses, RefusesAnEmptyAnswerAndOneOfAnotherFamily) {
  // Zero bytes: a family that is neither IPv4 nor IPv6 on every platform.
  const std::array<unsigned char, 28> unspecified{};
  struct Case {
    const char* name;
    std::vector<std::string> before;
    bool foreign;
    std::errc error;
  };
  const Case cases[] = {
      {"nothing at all", {}, false, std::errc::host_unreachable},
      {"only another family", {}, true, std::errc::address_family_not_supported},
      {"another family after good ones", {"192.0.2.1", "2001:db8::1"}, true,
       std::errc::address_family_not_supported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoundAddresses found;
    for (const auto& text : c.before) add_address(found, ip::make_address(text));
    if (c.foreign) {
      found.add(unspecified.data(), unspecified.size());
      add_address(found, ip::make_address("192.0.2.9"));  // an address after it does not make it good
    }
    auto out = std::move(found).take();
    ASSERT_FALSE(out.has_value());
    // The foreign entry decides the error even when good addresses surround it.
    EXPECT_EQ(out.error(), std::make_error_code(c.error));
  }
}

TEST(ResolveHost, NumericHostsAreTheirOwnAddress) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto out = resolve_host(host);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_FALSE(out->empty());
    // Every entry must equal the parsed host, so "::1" must not come back as an IPv4 form.
    for (const auto& address : *out) EXPECT_EQ(address, ip::make_address(host));
  }
}

}  // namespace
}  // namespace velmora::platform
