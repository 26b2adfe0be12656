/*
 * Checks decode_content and the streaming ContentDecoder against every Content-Encoding the tests
 * can produce. Each case compresses text with compress_as, then decodes it in one call and again
 * byte by byte through create, feed and finish; both must give back the plain text. The limit
 * given to both counts decoded bytes. Exactly the plain size passes, one byte less fails with
 * too_large, and output never grows past the limit, even for a highly compressed bomb. Truncated,
 * trailing-junk, malformed and unknown input must fail.
 */
#include "base/net/content_decoder.hpp"

#include <gtest/gtest.h>

#include "base/net/compress_util.hpp"

namespace velmora::net {
namespace {

using testing::compress_as;

// Builds exactly n bytes by appending numbered lines that contain multi-byte UTF-8 characters,
// then cutting the surplus; e.g. n = 10 stops after the first line and keeps its first ten bytes.
std::string sample_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "chunk " + std::to_string(i) + " zażółć\n";
  s.resize(n);
  return s;
}

// Separates the header value the decoder sees from the form the test compresses with, so two
// entries can both send "deflate" while compressing differently, and both must decode.
struct Encoding {
  std::string_view header;  // the Content-Encoding value
  std::string_view how;     // how the test compresses
};
const Encoding kEncodings[] = {{"gzip", "gzip"}, {"deflate", "deflate"}, {"deflate", "deflate-raw"}, {"br", "br"}};

TEST(ContentDecoderTest, RoundTripsWholeAndByteByByte) {
  const std::string plain = sample_text(100'000);
  for (const auto& e : kEncodings) {
    const std::string packed = compress_as(e.how, plain);
    EXPECT_EQ(decode_content(e.header, packed, plain.size()), plain) << e.how;

    auto d = ContentDecoder::create(e.header, plain.size());
    ASSERT_TRUE(d);
    std::string out;
    // Feeding one byte per call makes the decoder keep its state across every possible split
    // point, and out must accumulate across calls to equal the whole text at the end.
    for (char c : packed) ASSERT_EQ(d->feed(std::string_view(&c, 1), out), ContentDecoder::Status::ok) << e.how;
    EXPECT_EQ(d->finish(), ContentDecoder::Status::ok) << e.how;
    EXPECT_EQ(out, plain) << e.how;
  }
}

TEST(ContentDecoderTest, LimitAppliesToDecodedBytes) {
  const std::string plain = sample_text(50'000);
  for (const auto& e : kEncodings) {
    const std::string packed = compress_as(e.how, plain);
    EXPECT_TRUE(decode_content(e.header, packed, plain.size())) << e.how << " exactly the limit";
    // The limit is inclusive and is measured on decoded length: plain.size() passes, plain.size()
    // - 1 fails, whatever the compressed size is.
    EXPECT_FALSE(decode_content(e.header, packed, plain.size() - 1)) << e.how << " one byte over";
    auto d = ContentDecoder::create(e.header, plain.size() - 1);
    std::string out;
    EXPECT_EQ(d->feed(packed, out), ContentDecoder::Status::too_large) << e.how;
    // After too_large, whatever was already written to out still stays within the limit.
    EXPECT_LE(out.size(), plain.size() - 1) << e.how;
  }
}

TEST(ContentDecoderTest, BombStopsAtTheLimitWithoutGrowing) {
  const std::string zeros(16 * 1024 * 1024, '\0');
  for (std::string_view how : {"gzip", "br"}) {
    const std::string bomb = compress_as(how, zeros);
    // 16 MiB of zeros must pack below 200 000 bytes, an expansion of more than 80 times, so a
    // decoder that inflated it whole would far exceed the 1 MiB limit below.
    ASSERT_LT(bomb.size(), 200'000u) << how;
    // The compression name doubles as the header value here, which the table above shows holds for
    // gzip and br.
    auto d = ContentDecoder::create(how, 1024 * 1024);
    std::string out;
    EXPECT_EQ(d->feed(bomb, out), ContentDecoder::Status::too_large) << how;
    EXPECT_LE(out.size(), 1024u * 1024u) << how;
  }
}

TEST(ContentDecoderTest, CorruptTruncatedAndUnknownInput) {
  const std::string plain = sample_text(10'000);
  for (const auto& e : kEncodings) {
    const std::string packed = compress_as(e.how, plain);
    EXPECT_FALSE(decode_content(e.header, packed.substr(0, packed.size() / 2), 1 << 20)) << e.how << " truncated";
    // Bytes after a complete stream are an error, not silently dropped.
    EXPECT_FALSE(decode_content(e.header, packed + "junk", 1 << 20)) << e.how << " trailing junk";
  }
  EXPECT_FALSE(decode_content("gzip", "definitely not gzip", 1 << 20));
  EXPECT_FALSE(decode_content("br", std::string(16, '\xff'), 1 << 20));
  // Unknown encodings yield no decoder at all, while names are matched without regard to case.
  EXPECT_EQ(ContentDecoder::create("compress", 10), nullptr);
  EXPECT_NE(ContentDecoder::create("GZIP", 10), nullptr);
  // Two gzip members in a row decode as one body.
  const std::string two = testing::gzip_compress("ab") + testing::gzip_compress("cd");
  // The limit of 10 is well above the four decoded bytes, so only the joining of members is
  // tested.
  EXPECT_EQ(decode_content("gzip", two, 10), "abcd");
}

}  // namespace
}  // namespace velmora::net
