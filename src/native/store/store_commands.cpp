/*
 * Routes one command name from the dispatcher to its store function and turns each function's
 * result into a Json reply. The sound commands wait on sounds_lock inside the functions they call.
 * No name matches more than one branch, so every call awaits at most one store function.
 */
#include "native/store/store_commands.hpp"

#include "native/store/avatars.hpp"
#include "native/store/sounds.hpp"
#include "native/store/user_data.hpp"

namespace velmora::store {

// The name is compared with each command in turn. A bool, count or text result is wrapped in Json,
// so every branch answers Json.
boost::asio::awaitable<Json> handle_store_command(Store& store, std::string_view name, NativeArgs args) {
  if (name == "loadUserData") {
    Json reply = co_await load_user_data(store);
    co_return reply;
  }
  if (name == "saveUserData") {
    // False covers both a non-object argument and a failed write.
    const bool saved = co_await save_user_data(store, args.value(0));
    co_return Json(saved);
  }
  if (name == "saveCustomSound") {
    Json reply = co_await save_custom_sound(store, args.value(0));
    co_return reply;
  }
  if (name == "getCustomSound") {
    Json reply = co_await get_custom_sound(store, args.text(0));
    co_return reply;
  }
  if (name == "listCustomSounds") {
    Json reply = co_await list_custom_sounds(store);
    co_return reply;
  }
  if (name == "deleteCustomSound") {
    const bool removed = co_await delete_custom_sound(store, args.text(0));
    co_return Json(removed);
  }
  if (name == "clearCustomSounds") {
    // A listing error gives 0, the same as an absent folder.
    const std::size_t removed = co_await clear_custom_sounds(store);
    co_return Json(removed);
  }
  if (name == "getCreatorAvatar") {
    std::string reply = co_await get_creator_avatar(store, args.text(0));
    co_return Json(std::move(reply));
  }
  if (name == "saveCreatorAvatar") {
    std::string reply = co_await save_creator_avatar(store, args.text(0), args.text(1));
    co_return Json(std::move(reply));
  }
  if (name == "deleteCreatorAvatar") {
    const bool removed = co_await delete_creator_avatar(store, args.text(0));
    co_return Json(removed);
  }
  if (name == "clearCreatorAvatars") {
    const bool cleared = co_await clear_creator_avatars(store);
    co_return Json(cleared);
  }
  if (name == "getCreatorLiveStatus") {
    auto lookup = live::get_creator_live_status(store.live_status, args.text(0));
    Json reply = co_await std::move(lookup);
    co_return reply;
  }
  // An unmatched name ends here with null.
  co_return Json();
}

}  // namespace velmora::store
