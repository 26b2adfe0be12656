// Shared set-up of the OBS tests: a runtime, a profile folder with its own
// protection key folder, a loopback obs-websocket peer and the controller,
// and commands run through the command table (under the OBS lock, a failure
// answered {"error": code, "ok": false}).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "native/app/dispatch.hpp"
#include "native/app/native_context.hpp"
#include "native/obs/obs_commands.hpp"
#include "native/obs/obs_controller.hpp"
#include "native/obs/obs_ducks.hpp"
#include "native/obs/obs_settings.hpp"
#include "support/files.hpp"
#include "support/obs_test_peer.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

namespace fs = std::filesystem;

inline std::string read_whole(const fs::path& path) { return read_file(path); }

inline void write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ObsTest : public ::testing::Test {
 protected:
  ObsTest() { fs::create_directories(profile); }

  obs::ObsOptions options() {
    obs::ObsOptions o;
    o.protect_key_dir = keys;
    o.clock = [this] { return clock_ms.load(); };
    return o;
  }

  // A fresh controller from the profile's settings file.
  void load(obs::ObsOptions o) { control = obs::load_obs_controller(profile, std::move(o)); }
  void load() { load(options()); }

  void start_peer(ObsTestPeer::Options peer_options = {}) {
    peer = std::make_unique<ObsTestPeer>(std::move(peer_options));
  }

  // A loaded controller pointed at the peer (started when missing).
  obs::ObsController& controller_for_peer() {
    if (!peer) start_peer();
    if (!control) load();
    control->controller.config.port = peer->port();
    return control->controller;
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }

  // One command as the server runs it.
  Json command(std::string name, Json args = Json::array()) {
    auto ctx = std::make_shared<app::NativeContext>();
    ctx->obs = control;
    std::vector<Json> list(args.begin(), args.end());
    return run(app::dispatch_native_command(std::move(name), std::move(list), ctx)).value();
  }

  Json status() { return command("obsGetStatus"); }

  bool connect() {
    controller_for_peer();
    return command("obsConnect").value("ok", false);
  }

  fs::path duck_file() const { return profile / "obs-audio-duck-state.json"; }

  Runtime runtime{2};
  TempDir tmp;
  fs::path profile = tmp / "desktop-data";
  fs::path keys = tmp / "keys";
  std::atomic<std::uint64_t> clock_ms{1'700'000'000'000};
  std::unique_ptr<ObsTestPeer> peer;
  std::shared_ptr<obs::ObsControl> control;
};

}  // namespace velmora::testing
