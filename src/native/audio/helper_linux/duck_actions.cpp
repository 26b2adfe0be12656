/*
 * Binds the generic duck and restore plans to PulseAudio and runs the helper's two modes on a
 * PulseClient. Serve makes standard input non-blocking and lets the client's event loop call back
 * when input is readable. It then answers each command line on standard output until input ends or
 * a write fails. Watch hands the mixer to restore_after_owner.
 */
#include "native/audio/helper_linux/duck_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace velmora::audio {

namespace {

constexpr const char* kPulseUnavailable = "pulse-unavailable";

}  // namespace

std::expected<std::vector<SinkInput>, std::string> PulseMixer::list() {
  auto streams = client_.sink_inputs();
  // Any client failure is reported with the single reason pulse-unavailable, which becomes the
  // answer's reason.
  if (!streams) return std::unexpected(kPulseUnavailable);
  return std::move(*streams);
}

std::expected<std::vector<bool>, std::string> PulseMixer::apply(const std::vector<Change>& changes) {
  auto applied = client_.set_volumes(changes);
  if (!applied) return std::unexpected(kPulseUnavailable);
  return std::move(*applied);
}

Json duck_streams(PulseClient& client, const HelperArgs& args) {
  PulseMixer mixer(client);
  return duck_items(mixer, args);
}

Json restore_streams(PulseClient& client, const std::filesystem::path& state_path) {
  PulseMixer mixer(client);
  return restore_items(mixer, state_path);
}

int run_serve(const HelperArgs& args) {
  PulseClient client;
  PulseMixer mixer(client);
  CommandLines lines;
  bool closed = false;
  const int flags = ::fcntl(0, F_GETFL);
  // Non-blocking input lets the read loop below drain everything available and return on EAGAIN
  // instead of stalling the event loop.
  if (flags < 0 || ::fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) return 1;
  client.watch_descriptor(0, [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        lines.append({buf, static_cast<std::size_t>(n)});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means the available bytes are drained; the callback returns and waits for the next
      // readiness.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      closed = true;  // end of input (or a broken pipe): the owner is done with us
      return;
    }
  });
  const auto run = [&](std::string_view line) { return answer_command(mixer, args, line); };
  // write_all's result is negated, so a falsy result counts as a successful write.
  const auto write = [](std::string_view bytes) { return !write_all(1, bytes); };
  for (;;) {
    client.run_until([&] { return closed || lines.ready(); });
    // A failed write ends Serve with exit code 0, as does closed input once the lines already
    // buffered are answered.
    if (!lines.answer(run, write)) return 0;
    if (closed) return 0;
  }
}

int run_watch(const HelperArgs& args, WatchOptions options) {
  PulseClient client;
  PulseMixer mixer(client);
  return restore_after_owner(mixer, args, options);
}

}  // namespace velmora::audio
