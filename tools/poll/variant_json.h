// Values, times and results of items as JSON, for calvex-poll's lines.
//
// A value is written by its VARTYPE:
//   VT_EMPTY                null (and only VT_EMPTY is null)
//   integers                JSON numbers, exact (VT_I8 and VT_UI8 too)
//   VT_R8                   the shortest text that reads back as the same double
//   VT_R4                   the shortest text that reads back as the same float (0.1f is 0.1)
//   NaN, infinities         the strings "NaN", "Infinity", "-Infinity"
//   VT_BOOL                 true / false
//   VT_BSTR                 a string of all its characters (a NUL is \u0000)
//   VT_DATE                 "YYYY-MM-DDTHH:MM:SS.fff", without a zone (a DATE has none); a date
//                           outside the years 100 to 9999 as its day number
//   VT_ERROR                its SCODE as "0x" and eight upper-case hexadecimal digits
//   VT_ARRAY | T            {"lowerBound":L,"elements":[...]}, each element by these rules (an
//                           array without storage has lower bound 0 and no elements)
//   any other type          its type name ("VT_NULL"). The platform's VARIANT does not carry
//                           VT_CY or VT_DECIMAL (every conversion refuses them), so they never
//                           reach the tool; should one appear, it too prints as its name.
#pragma once

#include <string>

#include "common/filetime.h"
#include "common/hresult.h"
#include "platform/com/variant.h"
#include "tools/common/json.h"

namespace poll_tool {

calvex_tools::Json variant_json(const VARIANT& value);

// A FILETIME as "YYYY-MM-DDTHH:MM:SS.fffZ" (UTC, truncated to the millisecond); null for the
// zero FILETIME.
calvex_tools::Json timestamp_json(FILETIME time);

// "0x" and eight upper-case hexadecimal digits.
std::string result_hex(HRESULT hr);

}  // namespace poll_tool
