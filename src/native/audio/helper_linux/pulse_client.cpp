/*
 * Implements PulseClient on a private pa_mainloop that it drives by hand: each request is issued
 * on the context, then iterate_until runs the loop until a callback has filled a per-call record,
 * the context fails, or the deadline passes. sink_inputs and set_volumes call connect() first,
 * which makes a new context whenever the current one is missing or not ready, so a lost connection
 * is retried on the next request. The callbacks write into ListCall and SetCall records on the
 * caller's stack, so any operation still pending at the deadline is cancelled before those records
 * go away.
 */
#include "native/audio/helper_linux/pulse_client.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/text.hpp"

namespace velmora::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Channels beyond PA_CHANNELS_MAX are dropped rather than written past values[]; an empty vector
// gives zero channels, which pa_cvolume_valid later refuses.
pa_cvolume to_cvolume(const std::vector<std::uint32_t>& volume) {
  pa_cvolume cv;
  pa_cvolume_init(&cv);
  cv.channels = static_cast<std::uint8_t>(std::min<std::size_t>(volume.size(), PA_CHANNELS_MAX));
  for (std::size_t i = 0; i < cv.channels; ++i) cv.values[i] = volume[i];
  return cv;
}

// A missing property, text parse_decimal refuses, zero, or a value beyond INT64_MAX all give
// nothing.
std::optional<std::int64_t> process_id(const pa_proplist* props) {
  const char* text = props != nullptr ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (text == nullptr) return std::nullopt;
  const auto pid = parse_decimal(text);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*pid);
}

// Filled by on_sink_input over one list operation; done marks the end-of-list callback, and failed
// marks that the server reported an error there.
struct ListCall {
  std::vector<SinkInput> items;
  bool done = false;
  bool failed = false;
};

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* call = static_cast<ListCall*>(data);
  // A non-zero eol ends the list, positive for the normal end and negative for an error; info
  // describes no stream then.
  if (eol != 0) {
    call->failed = eol < 0;
    call->done = true;
    return;
  }
  SinkInput item;
  item.index = info->index;
  item.pid = process_id(info->proplist);
  // A stream without a volume keeps an empty volume list and is marked not writable.
  if (info->has_volume) item.volume.assign(info->volume.values, info->volume.values + info->volume.channels);
  item.volume_writable = info->has_volume && info->volume_writable;
  call->items.push_back(std::move(item));
}

struct SetCall {
  int result = -1;  // -1 pending, 0 refused, 1 accepted
};

void on_set(pa_context*, int success, void* data) { static_cast<SetCall*>(data)->result = success ? 1 : 0; }

// data points at the client's on_ready_ member, so this calls whatever watch_descriptor stored
// last; an empty function is skipped.
void on_io(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) {
  auto* callback = static_cast<std::function<void()>*>(data);
  if (*callback) (*callback)();
}

}  // namespace

std::vector<std::uint32_t> scaled_volume(const std::vector<std::uint32_t>& volume, double linear_factor) {
  const pa_volume_t factor = pa_sw_volume_from_linear(linear_factor);
  std::vector<std::uint32_t> out;
  out.reserve(volume.size());
  for (auto v : volume) out.push_back(pa_sw_volume_multiply(v, factor));
  return out;
}

PulseClient::PulseClient(Options options) : options_(options), loop_(pa_mainloop_new()) {}

// The context is dropped first, then the io event, and the loop that both were made on goes last.
PulseClient::~PulseClient() {
  drop_context();
  if (watch_ != nullptr) pa_mainloop_get_api(loop_)->io_free(watch_);
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool PulseClient::context_failed() const {
  return context_ == nullptr || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

void PulseClient::drop_context() {
  if (context_ == nullptr) return;
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// Each pass prepares, polls and dispatches once, with the poll timeout set to the time left,
// capped at 1000 s; with no deadline the poll waits for the next event. Any loop error also
// returns false.
bool PulseClient::iterate_until(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
  while (!done()) {
    int timeout_us = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_us = static_cast<int>(std::min<long long>(left, 1'000'000'000LL));
    }
    if (pa_mainloop_prepare(loop_, timeout_us) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
  return true;
}

void PulseClient::run_until(const std::function<bool()>& done) { iterate_until(done, std::nullopt); }

bool PulseClient::connect() {
  if (loop_ == nullptr) return false;
  // A ready context is reused; any other one, still connecting or failed, is dropped and replaced.
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
  drop_context();
  context_ = pa_context_new(pa_mainloop_get_api(loop_), "Velmora TT audio ducking");
  if (context_ == nullptr) return false;
  // With PA_CONTEXT_NOAUTOSPAWN an absent server is reported as a failure instead of being
  // started.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    drop_context();
    return false;
  }
  const auto deadline = Clock::now() + options_.connect_timeout;
  iterate_until(
      [this] {
        const auto state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  // The wait's own result is not needed: only READY counts, whether the wait ended on a terminal
  // state or at the deadline.
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    drop_context();
    return false;
  }
  return true;
}

std::optional<std::vector<SinkInput>> PulseClient::sink_inputs() {
  if (!connect()) return std::nullopt;
  ListCall call;
  pa_operation* op = pa_context_get_sink_input_info_list(context_, on_sink_input, &call);
  if (op == nullptr) return std::nullopt;
  iterate_until([&] { return call.done || context_failed(); }, Clock::now() + options_.operation_timeout);
  // A cancelled operation never calls back, so `call` may go out of scope.
  if (!call.done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!call.done || call.failed) return std::nullopt;
  return std::move(call.items);
}

std::optional<std::vector<bool>> PulseClient::set_volumes(const std::vector<VolumeChange>& changes) {
  // An empty batch succeeds without touching the server.
  if (changes.empty()) return std::vector<bool>{};
  if (!connect()) return std::nullopt;
  // calls is never resized, so the &calls[i] pointers handed to the server stay valid until the
  // operations are settled or cancelled.
  std::vector<SetCall> calls(changes.size());
  std::vector<pa_operation*> ops(changes.size(), nullptr);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const pa_cvolume cv = to_cvolume(changes[i].second);
    // An invalid volume, such as one with no channels, is marked refused without sending a
    // request.
    if (!pa_cvolume_valid(&cv)) {
      calls[i].result = 0;
      continue;
    }
    ops[i] = pa_context_set_sink_input_volume(context_, changes[i].first, &cv, on_set, &calls[i]);
    if (ops[i] == nullptr) calls[i].result = 0;
  }
  auto settled = [&] {
    for (const auto& c : calls) {
      if (c.result < 0) return false;
    }
    return true;
  };
  // The batch counts as finished only when every change has an answer; a failed context or the
  // deadline gives nothing for the whole batch, even for changes already accepted.
  const bool finished =
      iterate_until([&] { return settled() || context_failed(); }, Clock::now() + options_.operation_timeout) &&
      settled();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == nullptr) continue;
    // Pending operations are cancelled so their callbacks cannot write into calls after it is
    // destroyed.
    if (calls[i].result < 0) pa_operation_cancel(ops[i]);
    pa_operation_unref(ops[i]);
  }
  if (!finished) return std::nullopt;
  std::vector<bool> accepted;
  for (const auto& c : calls) accepted.push_back(c.result == 1);
  return accepted;
}

// The io event points at on_ready_, so the member is set before the event is made; an earlier
// watch is replaced, not added to.
void PulseClient::watch_descriptor(int fd, std::function<void()> on_ready) {
  on_ready_ = std::move(on_ready);
  auto* api = pa_mainloop_get_api(loop_);
  if (watch_ != nullptr) api->io_free(watch_);
  watch_ = api->io_new(api, fd, static_cast<pa_io_event_flags_t>(PA_IO_EVENT_INPUT | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR),
                       on_io, &on_ready_);
}

}  // namespace velmora::audio
