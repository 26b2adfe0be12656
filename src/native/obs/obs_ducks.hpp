// Ducking of OBS inputs: lower an input's volume for a while and give the old
// volume back later, safe against crashes and lost connections.
//
// Ducks are reference-counted per input and hold a lease that ducking again
// renews. Every change is written to obs-audio-duck-state.json in the profile
// folder (replaced durably) before a new duck touches the volume in OBS, so
// the next connection restores whatever a crashed run left lowered. A state
// file that cannot be read is moved aside (never overwritten) and ignored.
// A new duck whose volume change OBS refused is forgotten again, so the next
// duck of that input starts afresh instead of reporting a volume never set.
// All functions run with the OBS lock held.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "native/obs/obs_controller.hpp"

namespace velmora::obs {

inline constexpr std::string_view kObsInputVolumeInvalid = "obs-input-volume-invalid";
inline constexpr std::string_view kObsDuckStateWriteFailed = "obs-duck-state-write-failed";

inline constexpr double kDefaultDuckLevel = 0.25;
// Volume multiplier units: a volume this close to the one the duck set is
// taken as untouched by the user.
inline constexpr double kRestoreTolerance = 0.01;
inline constexpr std::string_view kDuckStateFileName = "obs-audio-duck-state.json";

// {"entries":[{"applied","expiresAt","inputName","original"}...],"schema":1},
// compact, keys in ascending order; depth is not stored.
std::string duck_state_json(const std::unordered_map<std::string, Duck>& ducks);

struct StoredDucks {
  std::uint64_t schema = 0;
  std::vector<Duck> entries;  // as read; depth 1
};
// Nothing when the bytes are not a valid duck state file of any schema.
std::optional<StoredDucks> parse_duck_state(std::string_view bytes);

// obsDuck after its argument checks: {"depth","inputName","inputVolumeMul"}.
boost::asio::awaitable<ObsResult<Json>> duck_input(ObsController& controller, std::string input_name, double level);

// {"inputName","restored"} (plus "depth" when only the depth went down).
boost::asio::awaitable<ObsResult<Json>> restore_duck(ObsController& controller, std::string input_name, bool force);

// Force-restores every duck; one reply or {"error","inputName"} per duck, as
// a JSON array. Ducks whose restore failed stay.
boost::asio::awaitable<Json> restore_all_ducks(ObsController& controller);

// Writes the map to the state file, or removes the file when the map is empty.
boost::asio::awaitable<ObsResult<void>> save_duck_state(ObsController& controller);

// What is wrong with the state file in `profile_dir`, in one line for the
// user; empty when it is missing or reads whole. Only looks: the file is
// handled (salvaged, kept aside) at the next connection. Blocking.
std::string duck_state_notice(const std::filesystem::path& profile_dir);

// Reads the state file into the map: true when a file of schema 1 was read.
// An unreadable or invalid file is moved aside and reported false.
boost::asio::awaitable<bool> load_duck_state(ObsController& controller);

}  // namespace velmora::obs
