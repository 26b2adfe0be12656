#include "native/live/message_json.hpp"

#include <charconv>
#include <cmath>

namespace velmora::live {

Json float_json(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

Json float_json(float v) {
  if (!std::isfinite(v)) return float_json(static_cast<double>(v));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  // Read back as a double without any locale involved.
  double widened = 0;
  std::from_chars(buf, res.ptr, widened);
  return widened;
}

}  // namespace velmora::live
