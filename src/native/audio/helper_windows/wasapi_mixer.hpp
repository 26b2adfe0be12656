// The Windows helper's audio system: the audio sessions of every active
// playback endpoint (WASAPI: IMMDeviceEnumerator, IAudioSessionManager2,
// IAudioSessionEnumerator, IAudioSessionControl2, ISimpleAudioVolume) as the
// Mixer of duck_plan.hpp. A session is known by its instance identifier and
// its process; its volume is the session's master volume.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "native/audio/helper/duck_plan.hpp"

namespace velmora::audio {

// Reasons of a failed answer: no audio system to ask (no device enumerator,
// as under wine without an audio driver), or sessions that cannot be listed
// (wine 8 has no session enumerator).
inline constexpr const char* kReasonAudioUnavailable = "audio-unavailable";
inline constexpr const char* kReasonSessionsUnavailable = "sessions-unavailable";

struct AudioSession {
  std::string id;                  // the session instance identifier (names its endpoint too)
  std::optional<std::int64_t> pid;  // one process's session; nothing for a cross-process one
  float volume = 1.0f;             // master volume, 0 to 1
  bool adjustable = false;         // it has a volume control
};

struct SessionEntry {
  std::string session;
  std::optional<std::int64_t> pid;
  float original = 1.0f;  // master volume before the duck
  float ducked = 1.0f;    // master volume the duck set
  bool operator==(const SessionEntry&) const = default;

  // {"session":...,"pid":...|null,"original":...,"ducked":...}
  static OrderedJson to_json(const SessionEntry& entry);
  static std::optional<SessionEntry> from_json(const Json& value);
};

class WasapiMixer {
 public:
  using Item = AudioSession;
  using Entry = SessionEntry;
  using Change = std::pair<std::string, float>;  // session id, master volume

  // Joins the multi-threaded COM apartment for the mixer's life.
  WasapiMixer();
  ~WasapiMixer();
  WasapiMixer(const WasapiMixer&) = delete;
  WasapiMixer& operator=(const WasapiMixer&) = delete;

  std::expected<std::vector<Item>, std::string> list();
  // Through the volume controls of the last list().
  std::expected<std::vector<bool>, std::string> apply(const std::vector<Change>& changes);

  static bool same(const Entry& entry, const Item& session) {
    return entry.session == session.id && entry.pid == session.pid;
  }
  static bool adjustable(const Item& session) { return session.adjustable; }
  static bool restorable(const Entry&, const Item& session) { return session.adjustable; }
  static Entry record(const Item& session) { return {session.id, session.pid, session.volume, session.volume}; }
  static void lower(Entry& entry) { entry.ducked = static_cast<float>(entry.original * kDuckLinearFactor); }
  static Change change(const Entry& entry, bool original) {
    return {entry.session, original ? entry.original : entry.ducked};
  }

 private:
  struct Controls;
  std::unique_ptr<Controls> controls_;
  bool com_joined_ = false;
};

}  // namespace velmora::audio
