// Whether a creator is live now, for the web client's list of followed
// creators: one lookup at a time, at least 15 s apart, every answer reused
// for minutes, and 10 minutes without lookups after the signing service
// answered with a rate limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json.hpp"
#include "base/net/endpoints.hpp"
#include "native/live/live_http.hpp"

namespace velmora::live {

struct LiveStatusCache {
  std::unordered_map<std::string, Json> entries;  // creator id -> {checkedAt, expiresAt, status}; at most 100
  std::uint64_t next_lookup_at = 0;               // ms since the epoch
  std::uint64_t rate_limited_until = 0;           // ms since the epoch
};

struct LiveStatusOptions {
  // Nothing: the process's endpoints.
  std::optional<net::Endpoints> endpoints;
  LiveHttpOptions http;
  // Wall clock in ms since the epoch, and a sleep for the spacing; tests
  // drive both by hand. No sleep given: a timer of the runtime.
  std::function<std::uint64_t()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::uint64_t spacing_ms = 15'000;
  std::uint64_t answer_ttl_ms = 300'000;   // "online" and "offline"
  std::uint64_t failure_ttl_ms = 120'000;  // a failed lookup
  std::uint64_t backoff_ms = 600'000;      // after a rate limit
  std::size_t max_entries = 100;
};

// The cache behind its own asynchronous lock, as the store keeps it.
struct LiveStatusState {
  AsyncGuarded<LiveStatusCache> cache;
  LiveStatusOptions options;
};

// {"checkedAt", "expiresAt", "status": "online" | "offline" | "unknown"}.
// Never fails. An id that normalize_creator_id refuses, or that is shorter
// than 2 or longer than 30 characters, answers {0, 0, "unknown"} at once.
boost::asio::awaitable<Json> get_creator_live_status(LiveStatusState& state, std::string name);

// Drops every entry whose expiresAt is not a non-negative integer greater than now.
void prune_expired_status(LiveStatusCache& cache, std::uint64_t now);

}  // namespace velmora::live
