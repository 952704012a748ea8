// One JSON value per line. nlohmann::ordered_json builds the value (keys stay in the order they
// are added); json_line() writes it: strings escaped by nlohmann, invalid UTF-8 replaced by
// U+FFFD, NaN and infinities as null, and a double as the shortest text that reads back the same
// (std::to_chars: 12, 0.1, 1e+06), where nlohmann alone would write 12.0 and 1000000.0.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/com/variant.h"

namespace calvex_tools {

using Json = nlohmann::ordered_json;

std::string json_line(const Json& value);

// A float as the double that its shortest text reads as, so that 0.1f is written 0.1.
double float_value(float x);

// UTF-16 text as a JSON string (an unpaired surrogate becomes U+FFFD).
Json json_text(std::u16string_view text);

// An integer VARIANT (VT_I1 to VT_UI8, VT_INT, VT_UINT) as a JSON number into *out; false,
// *out untouched, for any other type.
bool integer_json(const VARIANT& v, Json* out);

}  // namespace calvex_tools
