// The blog feed: GET "/api/blog/posts" answers the newest release cards of
// the maker's blog page. A good list is kept for `max_age` on the monotonic
// clock (a wall clock set back cannot keep it fresh); while the blog cannot
// be reached the last good list is served marked stale. One lock covers the
// whole answer, so requests that arrive together share one fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::blog {

inline constexpr std::size_t kBlogBodyLimit = 2'097'152;  // 2 MiB
inline constexpr std::string_view kBlogErrorText = "Nie udało się pobrać wpisów bloga.";

struct BlogOptions {
  std::string page;  // the blog page address, ending in "/blog/"
  std::chrono::milliseconds fetch_timeout{7000};
  std::chrono::milliseconds max_age{300'000};
  std::size_t body_limit = kBlogBodyLimit;
  const SteadyClock* clock = &SteadyClock::system();
};

struct BlogCache {
  SteadyClock::time_point fetched_at;
  Json posts;  // sorted and cut
};

struct BlogFeed {
  explicit BlogFeed(BlogOptions o) : options(std::move(o)) {}
  const BlogOptions options;
  AsyncGuarded<std::optional<BlogCache>> cache;
};

// Status and JSON body; sent as application/json with Cache-Control no-store.
struct BlogAnswer {
  unsigned status = 200;
  Json body;
};

boost::asio::awaitable<BlogAnswer> get_blog_posts(BlogFeed& feed, net::HttpClient& client);

}  // namespace velmora::blog
