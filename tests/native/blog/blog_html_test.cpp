// Release cards read from the blog page's HTML.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "native/blog/blog_html.hpp"
#include "support/files.hpp"

namespace velmora::blog {
namespace {

constexpr std::string_view kPage = "https://velmora.test/blog/";

// Reads a saved page from the source tree's fixtures folder; the build must define
// VELMORA_TEST_SOURCE_DIR.
std::string fixture(const std::string& name) {
  return velmora::testing::read_expected_file(std::string(VELMORA_TEST_SOURCE_DIR) + "/tests/fixtures/blog/" + name);
}

// One expected post with the six fields that parse_blog_page produces.
Json post(std::string category, std::string date, std::string image, std::string summary, std::string title,
          std::string url) {
  return Json{{"category", category}, {"date", date},   {"image", image},
              {"summary", summary},   {"title", title}, {"url", url}};
}

// Only five cards from the fixture are kept, newest first. Titles, summaries and categories are
// decoded to text and links are made absolute on the page's origin. Dates compare as plain
// strings, so "abcdefghij" sorts above every 2026 date.
TEST(BlogHtml, FixturePageGivesItsAcceptableCardsNewestFirst) {
  const Json posts = parse_blog_page(kPage, fixture("release-cards.html"));
  const Json expected = Json::array({
      post("", "abcdefghij", "", "", "Dziwna data", "https://velmora.test/blog/odd-date/"),
      post("Wydanie", "2026-11-30", "https://velmora.test/assets/blog/1-1-2.webp",
           "Szybsze połączenie \xF0\x9F\x98\x80 i poprawki.", "Velmora TT 1.1.2 & nowe nakładki",
           "https://velmora.test/blog/velmora-1-1-2/"),
      post("", "2026-11-30", "", "&#xD800; &#99999999999; &#55296; &#x110000; A B & &bogus;",
           "<b>Znaczniki</b> \"cytat\" 'x'", "https://velmora.test/blog/query/?a=1&b=2"),
      post("", "2026-10-01", "", "", "Obraz gdzie indziej", "https://velmora.test/blog/foreign-image/"),
      post("Aktualizacja ważna", "2026-09-15", "https://velmora.test/assets/1-1-1.png", "", "Wy da nie 1.1.1",
           "https://velmora.test/blog/velmora-1-1-1/"),
  });
  EXPECT_EQ(posts, expected) << posts.dump(2);
}

// Tags become spaces, and white space collapses and is trimmed. Entity names match without regard
// to case. Numeric references to surrogates, values above 0x10FFFF or values past 32 bits stay as
// written, as do unknown names and entities with no semicolon. A tag runs from '<' to the first
// '>', so in "<<b>>" the text "<<b>" is one tag and only the final ">" is left.
TEST(BlogHtml, HtmlToText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Velmora&nbsp;TT &amp; <em>nowe</em>", "Velmora TT & nowe"},
      {"Wy<b>da</b>nie", "Wy da nie"},
      {"&lt;b&gt;x&lt;/b&gt;", "<b>x</b>"},
      {"&LT;&Gt;&QUOT;&apos;", "<>\"'"},
      {"&#x1F600;&#128512;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"&#xD800;&#xDFFF;&#x110000;&#4294967296;&#x100000000;", "&#xD800;&#xDFFF;&#x110000;&#4294967296;&#x100000000;"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&amp;lt;", "&lt;"},  // decoded once
      {"&copy; &nbsp &#;", "&copy; &nbsp &#;"},
      {"  a \t\n b\xC2\xA0" "c\xE2\x80\x83" "d  ", "a b c d"},  // Unicode white space collapses
      {"a&#xA0;b&#9;c", "a b c"},
      {"<p\nclass=x>multi\nline</p>", "multi line"},
      {"<<b>>", ">"},
      {"", ""},
      {"<br><br>", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(html_to_text(in), out);
  }
}

// Element text comes from the first match, trimmed. Tag names match whole and without regard to
// case (h30 is not h3, pre is not p), and a closing tag is required. Attribute values need quotes
// of either kind. Names match whole and without regard to case, spaces may sit around '=', and
// entities in the value are decoded.
TEST(BlogHtml, ElementAndAttributeText) {
  EXPECT_EQ(html_element_text("<h3 class='a'>One</h3><h3>Two</h3>", "h3"), "One");
  EXPECT_EQ(html_element_text("<H3>\nUpper\n</H3>", "h3"), "Upper");
  EXPECT_EQ(html_element_text("<h30>no</h30>", "h3"), "");
  EXPECT_EQ(html_element_text("<p>unclosed", "p"), "");
  EXPECT_EQ(html_element_text("<pre>not p</pre><p>yes</p>", "p"), "yes");
  EXPECT_EQ(html_attribute_text(R"(<a HREF = '/x?a=1&amp;b=2'>)", "href"), "/x?a=1&b=2");
  EXPECT_EQ(html_attribute_text(R"(<time datetime="2026-01-02">)", "datetime"), "2026-01-02");
  EXPECT_EQ(html_attribute_text(R"(<a href=/bare>)", "href"), "");
  EXPECT_EQ(html_attribute_text(R"(<a xhref="/no" href="/yes">)", "href"), "/yes");
}

// A URL is kept only on the page's scheme, host and port, with its dot-resolved path starting byte
// for byte with prefix. The host compares without regard to case, and the default port 443 is
// dropped. For example, "../assets/i.png" from /blog/ becomes /assets/i.png, while
// "/blog/../news/x" becomes /news/x, falls outside /blog/, and gives "".
TEST(BlogHtml, ResolveSameOriginUrl) {
  struct Case {
    std::string text, prefix, out;
  };
  const std::vector<Case> cases = {
      {"/blog/a/", "/blog/", "https://velmora.test/blog/a/"},
      {"a/?q=1#f", "/blog/", "https://velmora.test/blog/a/?q=1#f"},
      {"https://VELMORA.test:443/blog/x", "/blog/", "https://velmora.test/blog/x"},
      {"../assets/i.png", "/assets/", "https://velmora.test/assets/i.png"},
      {"/blog/../news/x", "/blog/", ""},
      {"/Blog/x", "/blog/", ""},
      {"/blog", "/blog/", ""},
      {"http://velmora.test/blog/x", "/blog/", ""},
      {"https://velmora.test:8443/blog/x", "/blog/", ""},
      {"https://other.example/blog/x", "/blog/", ""},
      {"//other.example/blog/x", "/blog/", ""},
      {"/blog/%zz", "/blog/", ""},
      {"", "/blog/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_same_origin_url(kPage, c.text, c.prefix), c.out);
  }
}

// A strict newest-first ordering for sorting. A missing or non-string date counts as "", which
// sorts after every real date, and two equal dates compare false both ways.
TEST(BlogHtml, CompareByDateNewestFirst) {
  const Json a = {{"date", "2026-02-01"}};
  const Json b = {{"date", "2026-01-01"}};
  EXPECT_TRUE(compare_posts_by_date(a, b));
  EXPECT_FALSE(compare_posts_by_date(b, a));
  EXPECT_FALSE(compare_posts_by_date(a, a));
  EXPECT_TRUE(compare_posts_by_date(b, Json::object()));      // missing counts as ""
  EXPECT_TRUE(compare_posts_by_date(b, Json{{"date", 7}}));   // non-text counts as ""
  EXPECT_FALSE(compare_posts_by_date(Json{{"date", 7}}, Json::object()));
}

// Unlike the feed test's card, this one takes the title separately and ends in a newline, so cards
// join into one page.
std::string card(const std::string& slug, const std::string& date, const std::string& title = "T") {
  return "<a class=\"blog-release-card\" href=\"/blog/" + slug + "/\"><h3>" + title + "</h3><time datetime=\"" +
         date + "\"></time></a>\n";
}

// Traced: days 20, 19, 18, 17 and 16 come from p3, p8, p14, p1 and p17. The two day-15 cards keep
// page order, p5 then p11. Then come 14 (p12), 12 (p6), 11 (p16), 10 (p9) and 9 (p19). Days 1 to 8
// fall beyond kMaxPosts, twelve here.
TEST(BlogHtml, TwelveNewestPostsWithEqualDatesInPageOrder) {
  std::string html;
  // Twenty cards; days 1..20 in a shuffled order, with day 15 twice.
  const int days[] = {3, 17, 8, 20, 1, 15, 12, 5, 19, 10, 2, 15, 14, 7, 18, 4, 11, 16, 6, 9};
  for (int i = 0; i < 20; ++i) {
    // Eleven bytes hold "2026-05-DD" and its terminator.
    char date[11];
    std::snprintf(date, sizeof date, "2026-05-%02d", days[i]);
    html += card("p" + std::to_string(i), date);
  }
  const Json posts = parse_blog_page(kPage, html);
  ASSERT_EQ(posts.size(), kMaxPosts);
  std::vector<std::string> got;
  for (const auto& p : posts) got.push_back(p["url"].get<std::string>().substr(std::string(kPage).size()));
  const std::vector<std::string> expected = {"p3/",  "p8/",  "p14/", "p1/",  "p17/", "p5/",
                                             "p11/", "p12/", "p6/",  "p16/", "p9/",  "p19/"};
  EXPECT_EQ(got, expected);
}

// Cuts count characters, not bytes. "ż" is two bytes, so a title cut to kTitleChars characters
// equals the first 2*kTitleChars bytes, and the four-byte emoji summary must not be split inside a
// character. Category and summary come from the blog-category span and the p element.
TEST(BlogHtml, TextsAreCutByCharacters) {
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += "ż";
  std::string summary;
  for (int i = 0; i < 250; ++i) summary += "\xF0\x9F\x98\x80";
  std::string category(50, 'c');
  const std::string html = "<a class='blog-release-card' href='/blog/x/'><span class='blog-category'>" + category +
                           "</span><h3>" + long_title + "</h3><p>" + summary +
                           "</p><time datetime='2026-01-01'></time></a>";
  const Json posts = parse_blog_page(kPage, html);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(utf8_length(posts[0]["title"].get<std::string>()), kTitleChars);
  EXPECT_EQ(posts[0]["title"].get<std::string>(), std::string(long_title.substr(0, 2 * kTitleChars)));
  EXPECT_EQ(utf8_length(posts[0]["summary"].get<std::string>()), kSummaryChars);
  EXPECT_EQ(posts[0]["category"].get<std::string>(), std::string(kCategoryChars, 'c'));
}

// An anchor without the blog-release-card class is ignored, and an empty page gives an empty list.
TEST(BlogHtml, PageWithoutCardsGivesNothing) {
  EXPECT_TRUE(parse_blog_page(kPage, "<html><body><a href='/blog/x/'><h3>x</h3></a></body></html>").empty());
  EXPECT_TRUE(parse_blog_page(kPage, "").empty());
}

}  // namespace
}  // namespace velmora::blog
