// A relay state in a temporary profile with short intervals, and helpers to
// run the live-tools commands on a real runtime.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "native/relay/live_tools.hpp"
#include "native/relay/relay_server.hpp"
#include "support/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace velmora::relay {

using namespace velmora::testing;

// Reads a file's whole content, used to check the exact bytes of settings files.
inline std::string read_whole(const std::filesystem::path& p) { return velmora::testing::read_file(p); }

// Writes the text in binary mode, so no newline is translated and the file holds exactly these
// bytes; a failed open goes unreported.
inline void write_whole(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own temporary profile folder and a two-thread runtime; the live-tools
// commands are run to completion on that runtime.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests never collide on the default 21225.
    options.port = 0;
    // An hour-long ping interval keeps pings out of these tests; five seconds bounds a write to a
    // client.
    options.ping_interval = std::chrono::hours(1);
    options.write_timeout = std::chrono::seconds(5);
  }
  void TearDown() override {
    // Stops any server the test started, before the runtime and the folder go away.
    if (relay) rt.block_on(stop_relay_server(*relay));
  }

  std::filesystem::path settings_path() const { return temp.path() / "live-tools.json"; }

  void load() {
    auto loaded = load_relay_state(settings_path(), options);
    // A failing `ASSERT` here only leaves `load`: the test goes on, and `relay` keeps its previous
    // value.
    ASSERT_TRUE(loaded.has_value());
    relay = *loaded;
  }
  Json set(const std::vector<Json>& args) { return rt.block_on(set_live_tools(*relay, args)); }
  Json get() { return rt.block_on(get_live_tools(*relay)); }
  // The settings in force, read under the control lock (free between commands).
  Settings settings() {
    // `try_lock` fails if a command still holds the control lock; that is recorded as a failure
    // and default settings are returned.
    auto control = relay->control.try_lock();
    EXPECT_TRUE(control.has_value());
    return control ? (*control)->settings : Settings{};
  }
  // Sends the object form of `set` with both required members.
  Json enable(bool on, std::string mode = "standard") {
    return set({Json{{"mode", mode}, {"relayEnabled", on}}});
  }
  std::uint16_t relay_port() {
    Json status = get();
    const std::string endpoint = status["endpoint"].get<std::string>();
    const auto colon = endpoint.rfind(':');
    const auto slash = endpoint.find('/', colon);
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1, slash - colon - 1)));
  }
  // Waits (bounded) until the relay counts `n` clients.
  bool wait_clients(std::size_t n) {
    // `eventually` polls the condition until it holds or its bound runs out.
    return eventually([&] { return relay->shared->clients.load() == n; });
  }
  bool wait_receivers(std::size_t n) {
    // Waits, within the same bound, until the relay's event channel has `n` receivers.
    return eventually([&] { return relay->shared->relay_events.receiver_count() == n; });
  }

  Runtime rt{2};
  TempDir temp;
  RelayOptions options;
  // Stays empty until `load` succeeds; `TearDown` skips stopping when it is empty.
  std::shared_ptr<RelayState> relay;
};

}  // namespace velmora::relay
