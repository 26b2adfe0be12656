#include "native/audio/helper_linux/duck_actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace velmora::audio {

namespace fs = std::filesystem;

namespace {

Json failure(const char* reason) { return Json{{"ok", false}, {"reason", reason}}; }

bool same_stream(const StreamEntry& entry, const SinkInput& stream) {
  return entry.index == stream.index && entry.pid == stream.pid;
}

const SinkInput* find_stream(const std::vector<SinkInput>& streams, const StreamEntry& entry) {
  for (const auto& s : streams) {
    if (same_stream(entry, s)) return &s;
  }
  return nullptr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Json answer_line(PulseClient& client, const HelperArgs& args, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line == kCommandDuck) return duck_streams(client, args);
  if (line == kCommandRestore) return restore_streams(client, args.state_path);
  return failure("unknown-command");
}

}  // namespace

bool stream_exempt(const SinkInput& stream, pid_t owner_pid, std::uint32_t webview_pid, const ParentLookup& parent_of) {
  if (!stream.pid) return false;
  const auto pid = static_cast<pid_t>(*stream.pid);
  if (pid == owner_pid) return true;
  return webview_pid != 0 && in_process_tree(pid, static_cast<pid_t>(webview_pid), parent_of);
}

Json duck_streams(PulseClient& client, const HelperArgs& args) {
  auto streams = client.sink_inputs();
  if (!streams) return failure("pulse-unavailable");

  DuckStateFile state;
  LoadedState earlier = load_duck_state(args.state_path);
  if (earlier.status == StateFileStatus::unreadable) return failure("state-unreadable");
  if (earlier.status == StateFileStatus::corrupt && !set_aside_corrupt_state(args.state_path)) {
    return failure("state-unreadable");
  }
  if (earlier.status == StateFileStatus::loaded) {
    // Streams still lowered by an earlier duck keep their true originals.
    for (auto& entry : earlier.state.entries) {
      if (find_stream(*streams, entry) != nullptr) state.entries.push_back(std::move(entry));
    }
  }
  state.owner_token = args.owner_token;
  state.owner_pid = args.owner_pid;
  if (auto owner = read_proc_stat(args.owner_pid)) state.owner_start_ticks = std::to_string(owner->start_ticks);

  std::vector<PulseClient::VolumeChange> changes;
  for (const auto& stream : *streams) {
    if (!stream.volume_writable || stream.volume.empty()) continue;
    if (stream_exempt(stream, args.owner_pid, args.webview_pid, proc_parent)) continue;
    auto known = std::find_if(state.entries.begin(), state.entries.end(),
                              [&](const StreamEntry& e) { return same_stream(e, stream); });
    if (known == state.entries.end()) {
      StreamEntry entry;
      entry.index = stream.index;
      entry.pid = stream.pid;
      entry.original = stream.volume;
      state.entries.push_back(std::move(entry));
      known = state.entries.end() - 1;
    }
    known->ducked = scaled_volume(known->original, kDuckLinearFactor);
    changes.emplace_back(stream.index, known->ducked);
  }
  for (auto& entry : state.entries) {
    if (entry.ducked.size() != entry.original.size()) entry.ducked = entry.original;
  }

  if (!store_duck_state(args.state_path, state)) return failure("state-write-failed");
  auto applied = client.set_volumes(changes);
  if (!applied) return failure("pulse-unavailable");

  Json answer{{"ok", true},
              {"ducked", static_cast<std::size_t>(std::count(applied->begin(), applied->end(), true))}};
  if (!state.owner_start_ticks.empty()) answer["ownerStartTicks"] = state.owner_start_ticks;
  return answer;
}

Json restore_streams(PulseClient& client, const fs::path& state_path) {
  LoadedState loaded = load_duck_state(state_path);
  switch (loaded.status) {
    case StateFileStatus::missing:
      return Json{{"ok", true}, {"restored", 0}};
    case StateFileStatus::unreadable:
      return failure("state-unreadable");
    case StateFileStatus::corrupt:
      // Nothing in it can be restored; keep it for a person to look at.
      if (!set_aside_corrupt_state(state_path)) return failure("state-unreadable");
      return Json{{"ok", true}, {"restored", 0}, {"warning", "state-corrupt"}};
    case StateFileStatus::loaded:
      break;
  }

  std::size_t restored = 0;
  if (!loaded.state.entries.empty()) {
    auto streams = client.sink_inputs();
    if (!streams) return failure("pulse-unavailable");
    std::vector<PulseClient::VolumeChange> changes;
    std::vector<const StreamEntry*> changed;
    for (const auto& entry : loaded.state.entries) {
      const SinkInput* stream = find_stream(*streams, entry);
      // A stream that has gone, or changed its channels, has nothing to restore.
      if (stream == nullptr || stream->volume.size() != entry.original.size()) continue;
      changes.emplace_back(entry.index, entry.original);
      changed.push_back(&entry);
    }
    auto applied = client.set_volumes(changes);
    if (!applied) return failure("pulse-unavailable");
    bool refused = false;
    for (bool ok : *applied) refused = refused || !ok;
    if (refused) {
      // Refused because the stream ended meanwhile is fine; a refusal for a
      // stream that is still there keeps the file for a later try.
      auto now = client.sink_inputs();
      if (!now) return failure("pulse-unavailable");
      for (std::size_t i = 0; i < changed.size(); ++i) {
        if (!(*applied)[i] && find_stream(*now, *changed[i]) != nullptr) return failure("restore-failed");
      }
    }
    restored = static_cast<std::size_t>(std::count(applied->begin(), applied->end(), true));
  }
  if (!remove_duck_state(state_path)) return failure("state-delete-failed");
  return Json{{"ok", true}, {"restored", restored}};
}

int run_serve(const HelperArgs& args) {
  PulseClient client;
  std::string input;
  bool closed = false;
  const int flags = ::fcntl(0, F_GETFL);
  if (flags < 0 || ::fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) return 1;
  client.watch_descriptor(0, [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        input.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      closed = true;  // end of input (or a broken pipe): the owner is done with us
      return;
    }
  });
  bool discarding = false;  // inside an over-long line: drop up to its end
  for (;;) {
    client.run_until([&] { return closed || input.find('\n') != std::string::npos || input.size() > kMaxCommandLine; });
    std::size_t nl;
    while ((nl = input.find('\n')) != std::string::npos) {
      std::string line = input.substr(0, nl);
      input.erase(0, nl + 1);
      if (std::exchange(discarding, false)) continue;  // answered when it overflowed
      const Json answer = line.size() > kMaxCommandLine ? failure("unknown-command") : answer_line(client, args, line);
      if (!write_all(1, dump_json(answer) + "\n")) return 0;
    }
    if (input.size() > kMaxCommandLine) {
      input.clear();
      if (!discarding && !write_all(1, dump_json(failure("unknown-command")) + "\n")) return 0;
      discarding = true;
    }
    if (closed) return 0;
  }
}

int run_watch(const HelperArgs& args, WatchOptions options) {
  wait_for_process_exit(args.owner_pid, args.owner_start_ticks.value_or(""));
  PulseClient client;
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.retry_delay);  // the server may be restarting
    LoadedState loaded = load_duck_state(args.state_path);
    // Restored already, or taken over by a later run: not ours to touch.
    if (loaded.status != StateFileStatus::loaded || loaded.state.owner_token != args.owner_token) return 0;
    const Json answer = restore_streams(client, args.state_path);
    if (answer.value("ok", false)) return 0;
  }
  return 1;
}

}  // namespace velmora::audio
