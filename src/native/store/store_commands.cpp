#include "native/store/store_commands.hpp"

#include "native/store/user_data.hpp"

namespace velmora::store {

boost::asio::awaitable<Json> handle_store_command(Store& store, std::string_view name, NativeArgs args) {
  if (name == "loadUserData") {
    Json reply = co_await load_user_data(store);
    co_return reply;
  }
  if (name == "saveUserData") {
    const bool saved = co_await save_user_data(store, args.value(0));
    co_return Json(saved);
  }
  if (name == "getCreatorLiveStatus") {
    auto lookup = live::get_creator_live_status(store.live_status, args.text(0));
    Json reply = co_await std::move(lookup);
    co_return reply;
  }
  co_return Json();
}

}  // namespace velmora::store
