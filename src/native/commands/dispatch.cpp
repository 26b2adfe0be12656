#include "native/commands/dispatch.hpp"

namespace velmora {

// No command is wired into this build yet, so every name is unknown.
boost::asio::awaitable<std::optional<Json>> dispatch_native_command(std::string, std::vector<Json>,
                                                                    std::shared_ptr<NativeContext>) {
  co_return std::nullopt;
}

}  // namespace velmora
