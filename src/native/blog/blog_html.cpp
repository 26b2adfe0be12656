/*
 * Extracts release cards from the blog page's HTML with RE2 patterns and reduces their markup to
 * plain text. parse_blog_page finds each anchor whose class names blog-release-card. From it,
 * html_attribute_text and html_element_text read the href, h3 title, datetime, image src and first
 * paragraph, each turned into text by html_to_text. Links and images are kept only when
 * resolve_same_origin_url finds them on the page's origin under the given path prefix. The tag and
 * entity patterns are built once and live for the whole process; the card, category and per-call
 * patterns are built on every call.
 */
#include "native/blog/blog_html.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/net/url.hpp"
#include "base/text.hpp"

namespace velmora::blog {

namespace {

// Group 1 is the anchor's attribute text and group 2 its content up to the first closing a tag.
// The match is lazy, spans lines and ignores case.
constexpr std::string_view kCardPattern =
    R"re((?is)<a\b([^>]*\bclass\s*=\s*["'][^"']*\bblog-release-card\b[^"']*["'][^>]*)>(.*?)</a>)re";
constexpr std::string_view kCategoryPattern = R"re((?is)<span\b[^>]*\bblog-category\b[^>]*>(.*?)</span>)re";
constexpr std::string_view kTagPattern = "<[^>]*>";
// Group 1 is the reference name without & and ;. It is either a decimal or hex numeric reference
// or one of six named ones; any other reference is not matched and stays in the text.
constexpr std::string_view kEntityPattern = R"re((?i)&(#(?:x[\da-f]+|\d+)|amp|lt|gt|quot|apos|nbsp);)re";

// Built once; a broken constant pattern is a programming error.
const RE2& shared_pattern(std::string_view pattern, const char* what) {
  // Allocated and never deleted, so the function-local statics holding the reference stay valid
  // until the process ends.
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()));
  if (!re->ok()) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
  return *re;
}
const RE2& html_tag_pattern() {
  static const RE2& re = shared_pattern(kTagPattern, "valid tags");
  return re;
}
const RE2& html_entity_pattern() {
  static const RE2& re = shared_pattern(kEntityPattern, "valid entities");
  return re;
}

std::string_view view(re2::StringPiece p) { return {p.data(), p.size()}; }
re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

// Group 1 of the first match, or nothing.
std::optional<std::string_view> first_group(const RE2& re, std::string_view text) {
  re2::StringPiece group;
  if (!RE2::PartialMatch(piece(text), re, &group)) return std::nullopt;
  return view(group);
}

// The code point of "#x1F600" or "#128512", when it fits 32 bits and is a
// Unicode scalar value.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // The name always starts with '#'. decode_reference has already lowered it, so an uppercase X
  // also reads as 'x' here. The pattern guarantees at least one digit valid for its base.
  const bool hex = name.size() > 1 && name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex ? hex_digit_value(c) : c - '0');
    // Checked after each digit, so a long run of digits stops before the 64-bit accumulator could
    // overflow; e.g. '#99999999999' stops once the value passes 4294967295.
    if (value > UINT32_MAX) return std::nullopt;
  }
  // Surrogates and values past U+10FFFF are not scalar values, so such a reference stays as
  // written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<std::string> decode_reference(std::string_view raw_name) {
  const std::string name = ascii_lower(raw_name);
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  auto c = numeric_reference(name);
  // A rejected numeric reference makes decode_references copy the original text, e.g. '&#xD800;'
  // stays unchanged.
  if (!c) return std::nullopt;
  std::string out;
  append_utf8(out, *c);
  return out;
}

std::string decode_references(std::string_view text) {
  const RE2& re = html_entity_pattern();
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  // Each search resumes after the previous reference, so decoded output is never decoded again:
  // '&amp;amp;' becomes '&amp;', not '&'.
  while (pos <= text.size() && re.Match(piece(text), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (auto decoded = decode_reference(view(groups[1]))) out.append(*decoded);
    else out.append(view(groups[0]));
    pos = start + groups[0].size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  while (!text.empty()) {
    const auto c = decode_utf8(text);
    // An undecodable byte is copied alone and counts as non-space.
    const std::size_t n = c ? c->length : 1;
    // White space only marks a pending space. That space is written before the next other
    // character, and only when out already holds text, so leading and trailing white space vanish.
    if (c && is_unicode_white_space(c->value)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string truncated(const std::string& text, std::size_t chars) { return std::string(truncate_utf8(text, chars)); }

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  // Tags become spaces before references are decoded, so '&lt;b&gt;' ends as visible '<b>' text
  // instead of being stripped.
  RE2::GlobalReplace(&text, html_tag_pattern(), " ");
  return collapse_white_space(decode_references(text));
}

std::string html_element_text(std::string_view html, std::string_view tag) {
  // tag goes into the pattern unescaped; the callers here pass h3 and p. The lazy group stops at
  // the first closing tag of that name.
  const std::string pattern = "(?is)<" + std::string(tag) + R"re(\b[^>]*>(.*?)</)re" + std::string(tag) + ">";
  const RE2 re(pattern);
  const auto inner = first_group(re, html);
  return inner ? html_to_text(*inner) : std::string();
}

std::string html_attribute_text(std::string_view html, std::string_view name) {
  // Only quoted values match, and a value ends at the first quote of either kind. The leading \b
  // also lets the name match the end of a hyphenated name such as data-src.
  const std::string pattern = R"re((?is)\b)re" + std::string(name) + R"re(\s*=\s*["']([^"']*)["'])re";
  const RE2 re(pattern);
  const auto value = first_group(re, html);
  return value ? html_to_text(*value) : std::string();
}

std::string resolve_same_origin_url(std::string_view page, std::string_view text, std::string_view prefix) {
  if (text.empty()) return {};
  const auto base = net::parse_absolute_url(page);
  if (!base) return {};
  const auto resolved = net::resolve_url(*base, text);
  if (!resolved || !net::same_origin(*base, *resolved)) return {};
  // The prefix is compared with the encoded path, so a percent-encoded spelling of the prefix does
  // not pass.
  if (!std::string_view(resolved->encoded_path()).starts_with(prefix)) return {};
  return std::string(resolved->buffer());
}

bool compare_posts_by_date(const Json& a, const Json& b) {
  const auto date = [](const Json& post) -> std::string_view {
    if (!post.is_object()) return {};
    const auto it = post.find("date");
    if (it == post.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
  };
  // The comparison is reversed, so the greater date text sorts first; dates of the fixed
  // kDateBytes form thus run newest first.
  return date(b) < date(a);
}

Json parse_blog_page(std::string_view page, std::string_view html) {
  const RE2 card(piece(kCardPattern));
  const RE2 category_re(piece(kCategoryPattern));
  Json posts = Json::array();
  std::set<std::string> seen;
  re2::StringPiece input = piece(html);
  re2::StringPiece attributes, inner;
  while (RE2::FindAndConsume(&input, card, &attributes, &inner)) {
    const std::string_view body = view(inner);
    std::string url = resolve_same_origin_url(page, html_attribute_text(view(attributes), "href"), "/blog/");
    std::string title = html_element_text(body, "h3");
    std::string date = html_attribute_text(body, "datetime");
    // A card is skipped when it lacks a same-origin /blog/ link, a title, or a date of exactly
    // kDateBytes bytes. A later card with an already seen link is skipped too, so the first in
    // page order wins.
    if (url.empty() || title.empty() || date.size() != kDateBytes || seen.contains(url)) continue;
    // Category and image are optional; an absent one becomes an empty string in the post.
    const auto category = first_group(category_re, body);
    seen.insert(url);
    posts.push_back({
        {"category", truncated(category ? html_to_text(*category) : std::string(), kCategoryChars)},
        {"date", std::move(date)},
        {"image", resolve_same_origin_url(page, html_attribute_text(body, "src"), "/assets/")},
        {"summary", truncated(html_element_text(body, "p"), kSummaryChars)},
        {"title", truncated(title, kTitleChars)},
        {"url", std::move(url)},
    });
  }
  auto& list = posts.get_ref<Json::array_t&>();
  // stable_sort keeps page order among equal dates. The cut to kMaxPosts comes after sorting, so
  // the newest posts are the ones kept.
  std::stable_sort(list.begin(), list.end(), compare_posts_by_date);
  if (list.size() > kMaxPosts) list.resize(kMaxPosts);
  return posts;
}

}  // namespace velmora::blog
