/*
 * Answers whether a creator is live from a cache of reply objects, kept with the lookup spacing
 * and the rate-limit back-off in one LiveStatusCache behind an async lock. get_creator_live_status
 * returns an unexpired cached reply, otherwise waits out the spacing, runs find_live_room unless
 * the back-off holds, and stores the new reply. Expiry is read back from each stored reply's
 * expiresAt, which prune_expired_status relies on.
 */
#include "native/live/live_status.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "native/live/room_lookup.hpp"

namespace velmora::live {

namespace {

Json status_reply(std::uint64_t checked_at, std::uint64_t expires_at, std::string_view status) {
  Json reply = Json::object();
  reply["checkedAt"] = checked_at;
  reply["expiresAt"] = expires_at;
  reply["status"] = std::string(status);
  return reply;
}

// expiresAt as a non-negative integer.
std::optional<std::uint64_t> expires_at(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("expiresAt");
  if (it == entry.end()) return std::nullopt;
  const Json& value = *it;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative or non-integer expiresAt gives nothing, which prune_expired_status treats as
  // expired.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  // as_tuple keeps a failed or cancelled wait from throwing; the sleep simply ends.
  auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_await std::move(wait);
}

struct StatusEntry {
  std::string_view status;
  std::uint64_t expires_at = 0;
};

}  // namespace

void prune_expired_status(LiveStatusCache& cache, std::uint64_t now) {
  std::erase_if(cache.entries, [now](const auto& entry) {
    const auto expiry = expires_at(entry.second);
    return !expiry || *expiry <= now;
  });
}

boost::asio::awaitable<Json> get_creator_live_status(LiveStatusState& state, std::string name) {
  const LiveStatusOptions& o = state.options;
  auto clock = o.now ? o.now : std::function<std::uint64_t()>(now_ms);
  // An unusable id is answered at once, without the lock.
  const auto id = normalize_creator_id(name);
  if (!id || id->size() < 2 || id->size() > 30) co_return status_reply(0, 0, "unknown");

  // Everything else under the cache lock, through the whole lookup: one
  // lookup at a time keeps the spacing and the back-off exact.
  auto lock = state.cache.lock();
  auto guard = co_await std::move(lock);
  LiveStatusCache& cache = *guard;

  std::uint64_t now = clock();
  if (auto it = cache.entries.find(*id); it != cache.entries.end()) {
    const auto expiry = expires_at(it->second);
    if (expiry && *expiry > now) co_return it->second;
  }

  // The spacing sleep never runs past one spacing, so a clock set backwards
  // after a lookup cannot hold every caller for longer.
  if (now < cache.next_lookup_at) {
    // For example next_lookup_at 20000 and now 10000 wait 10000 ms; after the clock jumps back to
    // now 0 the wait is capped at 15000, not 20000.
    const auto wait = std::min(cache.next_lookup_at - now, o.spacing_ms);
    auto sleep = o.sleep ? o.sleep(std::chrono::milliseconds(wait)) : timer_sleep(std::chrono::milliseconds(wait));
    co_await std::move(sleep);
    now = clock();
  }

  StatusEntry outcome;
  // Likewise a back-off end further ahead than one back-off counts as one back-off from now.
  const std::uint64_t backoff_end = std::min(cache.rate_limited_until, now + o.backoff_ms);
  if (now < backoff_end) {
    outcome = {"unknown", backoff_end};
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    auto client = build_live_http_client(executor, o.http);
    if (!client) {
      outcome = {"unknown", clock() + o.failure_ttl_ms};
    } else {
      const net::Endpoints endpoints = o.endpoints.value_or(net::process_endpoints());
      auto find = find_live_room(*client, *id, endpoints);
      auto found = co_await std::move(find);
      now = clock();
      if (found) {
        outcome = {"online", now + o.answer_ttl_ms};
      } else if (found.error().code == close_code::kOffline) {
        outcome = {"offline", now + o.answer_ttl_ms};
      } else if (found.error().code == close_code::kRateLimited) {
        // A rate limit holds off lookups for every creator, not just this id.
        cache.rate_limited_until = now + o.backoff_ms;
        outcome = {"unknown", cache.rate_limited_until};
      } else {
        outcome = {"unknown", now + o.failure_ttl_ms};
      }
    }
  }

  now = clock();
  // Spacing counts from the end of this call even when no lookup ran, such as during a back-off or
  // after a failed client build.
  cache.next_lookup_at = now + o.spacing_ms;
  Json reply = status_reply(now, outcome.expires_at, outcome.status);
  prune_expired_status(cache, now);
  // Pruning first lets expired entries make room; when the cache is still full the reply is
  // returned but not stored.
  if (cache.entries.size() < o.max_entries) cache.entries[*id] = reply;
  co_return reply;
}

}  // namespace velmora::live
