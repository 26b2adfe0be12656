// The one entry through which the dispatcher reaches the store's commands.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/native_args.hpp"
#include "native/store/store.hpp"

namespace velmora::store {

// Answers one store command; always completes with a reply. A name that is
// not a store command of this build answers null. `name` and `args` must
// outlive the returned operation.
boost::asio::awaitable<Json> handle_store_command(Store& store, std::string_view name, NativeArgs args);

}  // namespace velmora::store
