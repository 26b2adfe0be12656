// A program that plays silence through WASAPI on the default playback
// endpoint until its input closes: an application for the ducking helper to
// lower. Says "ready" once playing, answers each "volume" line with its own
// session's master volume, and says "error STEP HRESULT" when a step fails.
#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int fail(const char* step, HRESULT hr) {
  std::printf("error %s %08lx\n", step, static_cast<unsigned long>(hr));
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main() {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return fail("com", hr);
  IMMDeviceEnumerator* devices = nullptr;
  hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                          reinterpret_cast<void**>(&devices));
  if (FAILED(hr)) return fail("enumerator", hr);
  IMMDevice* device = nullptr;
  if (FAILED(hr = devices->GetDefaultAudioEndpoint(eRender, eConsole, &device))) return fail("endpoint", hr);
  IAudioClient* client = nullptr;
  hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (FAILED(hr)) return fail("client", hr);
  WAVEFORMATEX* format = nullptr;
  if (FAILED(hr = client->GetMixFormat(&format))) return fail("format", hr);
  // 200 ms of buffer, in 100 ns units.
  // Fed when the device asks for more (its event), not on a timer of ours.
  if (FAILED(hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2000000, 0, format,
                                     nullptr))) {
    return fail("initialize", hr);
  }
  HANDLE wanted = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wanted == nullptr) return fail("event", HRESULT_FROM_WIN32(::GetLastError()));
  if (FAILED(hr = client->SetEventHandle(wanted))) return fail("event", hr);
  UINT32 frames = 0;
  if (FAILED(hr = client->GetBufferSize(&frames))) return fail("buffer", hr);
  IAudioRenderClient* render = nullptr;
  if (FAILED(hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render)))) {
    return fail("render", hr);
  }
  IAudioSessionManager* sessions = nullptr;
  hr = device->Activate(__uuidof(IAudioSessionManager), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&sessions));
  if (FAILED(hr)) return fail("sessions", hr);
  ISimpleAudioVolume* volume = nullptr;
  if (FAILED(hr = sessions->GetSimpleAudioVolume(nullptr, FALSE, &volume))) return fail("volume", hr);

  const auto feed = [&] {
    UINT32 padding = 0;
    if (FAILED(client->GetCurrentPadding(&padding))) return;
    BYTE* data = nullptr;
    const UINT32 room = frames - padding;
    if (room > 0 && SUCCEEDED(render->GetBuffer(room, &data))) render->ReleaseBuffer(room, AUDCLNT_BUFFERFLAGS_SILENT);
  };
  feed();
  if (FAILED(hr = client->Start())) return fail("start", hr);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (::WaitForSingleObject(wanted, INFINITE) == WAIT_OBJECT_0 && !done) feed();
  });
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::strncmp(line, "volume", 6) == 0) {
      float level = -1.0f;
      volume->GetMasterVolume(&level);
      std::printf("%.6f\n", static_cast<double>(level));
      std::fflush(stdout);
    }
  }
  done = true;
  ::SetEvent(wanted);
  feeder.join();
  client->Stop();
  return 0;
}
