/*
 * Checks the framing of an HTTP message head. parse_http_decimal caps the digit count before
 * parsing. FramingScan::add is fed each header field in turn and records only Host, Content-Length
 * and Transfer-Encoding facts in its members. Once every field has been added, fault() judges
 * those facts together.
 */
#include "base/net/http_limits.hpp"

#include "base/text.hpp"

namespace velmora::net {

namespace {

// Calls `each` with every trimmed item of a comma-separated list, empty
// items included.
template <class F>
void for_each_item(std::string_view list, F&& each) {
  // The piece after the last comma is handed over before returning, so "a," gives "a" then "", and
  // a list with no comma gives itself once.
  for (;;) {
    const auto comma = list.find(',');
    each(trim_white_space(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::uint64_t> parse_http_decimal(std::string_view text) {
  // The length check comes before parsing, so a 20-digit text is refused even when its value is
  // small, such as one padded with zeros.
  if (text.size() > 19) return std::nullopt;
  return parse_decimal(text);
}

void FramingScan::add(std::string_view name, std::string_view value) {
  if (ascii_iequals(name, "host")) {
    ++hosts_;
  } else if (ascii_iequals(name, "content-length")) {
    has_length_ = true;
    for_each_item(value, [&](std::string_view item) {
      auto n = parse_http_decimal(item);
      // A repeated equal value, as in "5, 5" or two fields of 5, counts as one length. A differing
      // or non-numeric item only sets bad_length_ and keeps the first length.
      if (!n || (length_ && *length_ != *n)) {
        bad_length_ = true;
      } else {
        length_ = n;
      }
    });
  } else if (ascii_iequals(name, "transfer-encoding")) {
    has_coding_ = true;
    for_each_item(value, [&](std::string_view item) {
      // Empty items, as in "chunked,", are skipped so that they do not clear chunked_last_.
      if (item.empty()) return;
      // A coding may carry parameters ("gzip;q=1"); only its name counts.
      const auto semi = item.find(';');
      const bool chunked = ascii_iequals(trim_white_space(item.substr(0, semi)), "chunked");
      if (chunked) ++chunked_count_;
      if (!chunked) other_coding_ = true;
      // This is overwritten by every coding across all Transfer-Encoding fields, so it describes
      // the last one: "chunked, gzip" leaves it false.
      chunked_last_ = chunked;
    });
  }
}

// The checks run in order and the first match wins. "gzip, chunked" passes every faulty check and
// yields unknown_coding, while "chunked, gzip" is faulty.
std::optional<FramingFault> FramingScan::fault(bool request, unsigned version) const {
  auto faulty = [](std::string_view reason) { return FramingFault{FramingFault::Kind::faulty, reason}; };
  if (request && hosts_ > 1) return faulty("more than one Host field");
  if (has_coding_ && version < 11) return faulty("Transfer-Encoding in an HTTP/1.0 message");
  if (has_coding_ && has_length_) return faulty("both Transfer-Encoding and Content-Length");
  if (has_coding_ && (!chunked_last_ || chunked_count_ != 1)) return faulty("Transfer-Encoding not ending in chunked");
  if (bad_length_) return faulty("conflicting or malformed Content-Length");
  if (other_coding_) return FramingFault{FramingFault::Kind::unknown_coding, "a transfer coding other than chunked"};
  return std::nullopt;
}

}  // namespace velmora::net
