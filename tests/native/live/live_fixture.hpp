// A runtime, the loopback LIVE peers and the in-process clients that talk to
// them, for the loopback tests of the native LIVE connection.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "native/live/live_http.hpp"
#include "support/live_peers.hpp"
#include "support/scoped_env.hpp"
#include "support/test_tls.hpp"

namespace velmora::live::testing {

class LiveFixture : public ::testing::Test {
 protected:
  LiveHttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    LiveHttpOptions options = peers.http_options();
    options.total_timeout = timeout;
    auto built = build_live_http_client(rt.executor(), options);
    EXPECT_TRUE(built.has_value());
    return *built;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  // The signing service and trace settings of a developer's shell must not leak in.
  velmora::testing::ScopedEnv sign_url{"SIGN_API_URL", std::nullopt};
  velmora::testing::ScopedEnv sign_key{"SIGN_API_KEY", std::nullopt};
  velmora::testing::ScopedEnv trace{"VELMORA_NATIVE_LIVE_TRACE", std::nullopt};
  Runtime rt{2};
  velmora::testing::LivePeers peers;
};

}  // namespace velmora::live::testing
