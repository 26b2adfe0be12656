// The process's descriptor limit, Linux's own: with every descriptor taken,
// accepting fails with "too many open files", and the relay must keep
// serving once descriptors are free again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "native/relay/relay_fixture.hpp"
#include "support/descriptor_filler.hpp"
#include "support/eventually.hpp"
#include "support/loopback_client.hpp"

namespace velmora::relay {
namespace {

constexpr std::string_view kIdleConfig = R"({"data":{"connected":false,"creator":""},"event":"config"})";

class RelayDescriptorLimitTest : public RelayTest {
 protected:
  void start() {
    load();
    Json on = enable(true);
    ASSERT_TRUE(on["relayEnabled"].get<bool>()) << on.dump();
    port = relay_port();
  }
  std::string target() const { return "/?token=" + relay->token; }
  std::uint16_t port = 0;
};

// With every descriptor of the process taken, accepting fails with "too many
// open files"; the server must keep serving once descriptors are free again.
TEST_F(RelayDescriptorLimitTest, ServerSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through pipes of their own; with no
  // descriptor left they report objects they cannot read as invalid.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
  options.accept_retry_delay = std::chrono::milliseconds(10);
  auto failed_accepts = std::make_shared<std::atomic<int>>(0);
  options.on_accept_failure = [failed_accepts](const boost::system::error_code&) { ++*failed_accepts; };
  start();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  testing::DescriptorFiller fillers(client);
  ASSERT_LT(fillers.size(), testing::DescriptorFiller::kLimit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const bool accept_failed = connected == 0 && eventually([&] { return failed_accepts->load() > 0; });
  fillers.release();
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(accept_failed);

  const std::string request = ws_upgrade_request(target());
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  pollfd pfd{client, POLLIN, 0};
  while (got.find(kIdleConfig) == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buf[4096];
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101"));
  EXPECT_NE(got.find(kIdleConfig), std::string::npos);
}

}  // namespace
}  // namespace velmora::relay
