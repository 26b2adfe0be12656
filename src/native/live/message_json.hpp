// The JSON form of a decoded Webcast message (wire_json.hpp builds it):
// - member names are the fields' JSON names;
// - 64-bit integers are decimal strings, 32-bit integers numbers;
// - enumerations are numbers;
// - default values and absent sub-messages are left out, a present
//   sub-message is an object even when empty;
// - bytes are padded base64, floats keep their shortest text, NaN and the
//   infinities are the strings "NaN", "Infinity", "-Infinity";
// - maps are objects keyed by the key's text;
// - fields the schema does not know are dropped.
// Tests check it against protobuf's own parser (tests/native/live/support).
#pragma once

#include "base/json.hpp"

namespace velmora::live {

// A float or double as its JSON value: NaN and the infinities as their
// strings; a float widened through its shortest text, so it prints the same.
Json float_json(float v);
Json float_json(double v);

}  // namespace velmora::live
