// Release cards read out of the blog page's HTML with regular expressions,
// and the small text rules they rely on. Every function is pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace velmora::blog {

inline constexpr std::size_t kMaxPosts = 12;
inline constexpr std::size_t kCategoryChars = 40;
inline constexpr std::size_t kSummaryChars = 240;
inline constexpr std::size_t kTitleChars = 120;
inline constexpr std::size_t kDateBytes = 10;

// Plain text of an HTML fragment: every tag becomes a space, the common
// character references are decoded (tags first, so an escaped tag stays
// visible), and runs of Unicode white space become single spaces.
std::string html_to_text(std::string_view html);

// html_to_text of the content of the first `tag` element, or "".
std::string html_element_text(std::string_view html, std::string_view tag);

// html_to_text of the first quoted value of the attribute `name`, or "".
std::string html_attribute_text(std::string_view html, std::string_view name);

// `text` resolved against `page` when the result has the page's origin and
// its encoded path starts with `prefix`; "" otherwise.
std::string resolve_same_origin_url(std::string_view page, std::string_view text, std::string_view prefix);

// The order of the list: a comes first when its "date" text is greater in
// byte order (a missing or non-text date counts as "").
bool compare_posts_by_date(const Json& a, const Json& b);

// The page's acceptable cards as posts, newest first (equal dates in page
// order), at most kMaxPosts of them.
Json parse_blog_page(std::string_view page, std::string_view html);

}  // namespace velmora::blog
