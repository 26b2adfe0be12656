/*
 * Implements WasapiMixer over Windows Core Audio. list() walks the session manager of each active
 * render endpoint, reports each unexpired session that has an instance identifier, and keeps the
 * ISimpleAudioVolume of each adjustable one in Controls under that identifier. apply() sets levels
 * only through those kept interfaces, so it acts on the sessions recorded by the latest list()
 * call. Com holds one COM pointer and releases it when destroyed.
 */
#include "native/audio/helper_windows/wasapi_mixer.hpp"

#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include "platform/win_util.hpp"

namespace velmora::audio {

namespace {

// Releases a COM interface with its owner.
template <class T>
class Com {
 public:
  // Copying is deleted because two copies would release the same interface twice.
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  // The moved-from object is left null, so its destructor releases nothing.
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // out and out_void hand the raw slot to a COM call that fills it; whatever the slot held before
  // is overwritten without Release.
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace

struct WasapiMixer::Controls {
  std::vector<std::pair<std::string, Com<ISimpleAudioVolume>>> volumes;  // by session id
};

OrderedJson SessionEntry::to_json(const SessionEntry& e) { return entry_to_json(e, "session", &SessionEntry::session); }

std::optional<SessionEntry> SessionEntry::from_json(const Json& e) {
  auto read_session = [](const Json* session) -> std::optional<std::string> {
    // The session key must be a non-empty JSON string.
    if (session == nullptr || !session->is_string() || session->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return session->get<std::string>();
  };
  auto read_volume = [](const Json* v) -> std::optional<float> {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    // The negated range test also refuses NaN; levels are the 0.0 to 1.0 scalar that
    // SetMasterVolume takes.
    if (!(d >= 0.0 && d <= 1.0)) return std::nullopt;
    return static_cast<float>(d);
  };
  return entry_from_json(e, "session", &SessionEntry::session, read_session, read_volume);
}

WasapiMixer::WasapiMixer() : controls_(std::make_unique<Controls>()) {
  // COM is joined in the multithreaded apartment; when that fails, com_joined_ stays false and the
  // destructor does not call CoUninitialize.
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  com_joined_ = SUCCEEDED(hr);
}

WasapiMixer::~WasapiMixer() {
  controls_.reset();  // its interfaces go before the apartment
  if (com_joined_) ::CoUninitialize();
}

std::expected<std::vector<AudioSession>, std::string> WasapiMixer::list() {
  // Interfaces kept by an earlier listing are released first, so apply() afterwards reaches only
  // sessions that this call records.
  controls_->volumes.clear();
  Com<IMMDeviceEnumerator> devices;
  if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                devices.out_void()))) {
    return std::unexpected(kReasonAudioUnavailable);
  }
  Com<IMMDeviceCollection> endpoints;
  if (FAILED(devices->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, endpoints.out()))) {
    return std::unexpected(kReasonAudioUnavailable);
  }
  UINT endpoint_count = 0;
  if (FAILED(endpoints->GetCount(&endpoint_count))) return std::unexpected(kReasonAudioUnavailable);

  std::vector<AudioSession> out;
  for (UINT e = 0; e < endpoint_count; ++e) {
    Com<IMMDevice> device;
    // A failure to fetch or activate any one endpoint fails the whole listing, and the sessions
    // gathered so far are not returned.
    if (FAILED(endpoints->Item(e, device.out()))) return std::unexpected(kReasonAudioUnavailable);
    Com<IAudioSessionManager2> manager;
    if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, manager.out_void()))) {
      return std::unexpected(kReasonSessionsUnavailable);
    }
    Com<IAudioSessionEnumerator> sessions;
    int count = 0;
    if (FAILED(manager->GetSessionEnumerator(sessions.out())) || FAILED(sessions->GetCount(&count))) {
      return std::unexpected(kReasonSessionsUnavailable);
    }
    for (int i = 0; i < count; ++i) {
      Com<IAudioSessionControl> control;
      // A session that cannot be fetched is skipped, as is an expired one; a session whose state
      // cannot be read is kept.
      if (FAILED(sessions->GetSession(i, control.out()))) continue;
      AudioSessionState state = AudioSessionStateInactive;
      if (SUCCEEDED(control->GetState(&state)) && state == AudioSessionStateExpired) continue;
      Com<IAudioSessionControl2> control2;
      if (FAILED(control->QueryInterface(__uuidof(IAudioSessionControl2), control2.out_void()))) continue;
      LPWSTR instance = nullptr;
      if (FAILED(control2->GetSessionInstanceIdentifier(&instance)) || instance == nullptr) continue;
      AudioSession session;
      session.id = platform::win::narrow(instance);
      ::CoTaskMemFree(instance);
      DWORD pid = 0;
      // AUDCLNT_S_NO_SINGLE_PROCESS (a success code) for a cross-process session.
      if (control2->GetProcessId(&pid) == S_OK) session.pid = static_cast<std::int64_t>(pid);
      Com<ISimpleAudioVolume> volume;
      if (SUCCEEDED(control->QueryInterface(__uuidof(ISimpleAudioVolume), volume.out_void())) &&
          SUCCEEDED(volume->GetMasterVolume(&session.volume))) {
        // A session is adjustable only when its volume interface was obtained and its level was
        // read; other sessions are listed, but apply() cannot reach them.
        session.adjustable = true;
        controls_->volumes.emplace_back(session.id, std::move(volume));
      }
      out.push_back(std::move(session));
    }
  }
  return out;
}

// Each change is matched by session id against the interfaces that list() kept; an unknown id or a
// failed SetMasterVolume gives false at that position, and the result always holds one flag per
// change.
std::expected<std::vector<bool>, std::string> WasapiMixer::apply(const std::vector<Change>& changes) {
  std::vector<bool> applied;
  for (const auto& [id, level] : changes) {
    bool ok = false;
    for (auto& [known, volume] : controls_->volumes) {
      if (known == id) {
        ok = SUCCEEDED(volume->SetMasterVolume(level, nullptr));
        break;
      }
    }
    applied.push_back(ok);
  }
  return applied;
}

}  // namespace velmora::audio
