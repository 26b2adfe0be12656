/*
 * Answers the blog posts request from a cache held under an async lock. get_blog_posts takes the
 * lock and serves a cached list younger than max_age. Otherwise it calls fetch_posts, which
 * requests the page and turns its HTML into posts with parse_blog_page. A fresh list replaces the
 * cache. When the fetch fails, any older cached list is served with stale set to true; with no
 * cache at all the answer is 502 carrying the error text and an empty list.
 */
#include "native/blog/blog_feed.hpp"

#include "base/net/http_client.hpp"
#include "base/text.hpp"
#include "native/blog/blog_html.hpp"

namespace velmora::blog {

namespace {

namespace asio = boost::asio;

// Every successful answer is status 200; only the stale flag tells a kept list from a fresh one.
BlogAnswer posts_answer(const Json& posts, bool stale) { return {200, Json{{"posts", posts}, {"stale", stale}}}; }

// The page's posts, or nothing when the page could not be read or held no
// acceptable card.
asio::awaitable<std::optional<Json>> fetch_posts(const BlogOptions& options, net::HttpClient& client) {
  net::HttpRequest request;
  request.url = options.page;
  request.headers = {{"Accept", "text/html"}};
  request.timeout = options.fetch_timeout;
  request.body_limit = options.body_limit;
  request.decode_body = true;
  auto fetching = client.fetch(std::move(request));
  auto response = co_await std::move(fetching);
  // Redirects are never followed, so a 3xx fails here as well.
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  // A body that is not valid UTF-8 counts as a failed fetch, so the cache keeps its previous list.
  if (!is_valid_utf8(response->body)) co_return std::nullopt;
  Json posts = parse_blog_page(options.page, response->body);
  // An empty list also counts as failure, so a page without acceptable cards never replaces a good
  // cached list.
  if (posts.empty()) co_return std::nullopt;
  co_return posts;
}

}  // namespace

asio::awaitable<BlogAnswer> get_blog_posts(BlogFeed& feed, net::HttpClient& client) {
  auto locking = feed.cache.lock();
  // The lock stays held across the fetch below, so requests arriving meanwhile wait and then find
  // the cache this one filled.
  auto cache = co_await std::move(locking);
  const SteadyClock& clock = *feed.options.clock;
  // With the default max_age of 300000 ms, a list fetched 299 s ago is served as is, and one
  // fetched 300 s ago is fetched again.
  if (*cache && clock.now() - (*cache)->fetched_at < feed.options.max_age) {
    co_return posts_answer((*cache)->posts, false);
  }
  auto fetching = fetch_posts(feed.options, client);
  auto posts = co_await std::move(fetching);
  if (posts) {
    *cache = BlogCache{clock.now(), std::move(*posts)};
    co_return posts_answer((*cache)->posts, false);
  }
  if (*cache) co_return posts_answer((*cache)->posts, true);
  co_return BlogAnswer{502, Json{{"error", std::string(kBlogErrorText)}, {"posts", Json::array()}}};
}

}  // namespace velmora::blog
