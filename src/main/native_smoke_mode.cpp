// The native LIVE smoke test mode (--native-live-smoke NICK).
#include "base/async/runtime.hpp"
#include "main/modes.hpp"
#include "native/live/native_smoke.hpp"

namespace velmora::cli {

std::expected<std::uint64_t, std::string> native_live_smoke(const std::string& nick) {
  Runtime runtime(2);
  auto op = live::run_native_live_smoke(nick);
  return runtime.block_on(std::move(op));
}

}  // namespace velmora::cli
