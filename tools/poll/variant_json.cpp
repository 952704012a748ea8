/*
 * Turns VARIANT values, FILETIMEs and HRESULTs into JSON values or text. variant_json tries arrays
 * first, then integers, then the remaining types; array_json calls it back for its elements, so
 * arrays held inside VARIANT elements nest. Floating-point and date cases share double_json for
 * numbers that JSON cannot express. The functions keep no state between calls.
 */
#include "tools/poll/variant_json.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/strings.h"
#include "platform/com/value_text.h"

namespace poll_tool {

using calvex_tools::Json;

namespace {

Json double_json(double x) {
    if (std::isnan(x)) {
        return "NaN";
    }
    if (std::isinf(x)) {
        return x > 0 ? "Infinity" : "-Infinity";
    }
    return x;  // json_line writes the shortest text that reads back
}

// Falls back to the day number when formatting fails, through double_json so that a NaN or
// infinite date still becomes a string.
Json date_json(DATE date) {
    std::u16string text;
    if (FAILED(format_date_iso(date, &text))) {
        return double_json(date);
    }
    std::string out = utf16_to_utf8(text);
    const std::size_t blank = out.find(' ');
    if (blank != std::string::npos) {
        out[blank] = 'T';
    }
    return out;
}

Json array_json(const SAFEARRAY* psa) {
    Json elements = Json::array();
    LONG lower = 0;
    if (psa != nullptr) {
        lower = psa->rgsabound[0].lLbound;
        const ULONG count = psa->rgsabound[0].cElements;
        for (ULONG i = 0; i < count; ++i) {
            Variant element;
            // Indices start at the array's own lower bound: with bound 5 and 3 elements this reads
            // 5, 6 and 7. A failed read still adds an entry, so later elements keep their
            // positions.
            if (FAILED(safearray_get_variant(psa, lower + static_cast<LONG>(i), &element))) {
                elements.push_back(nullptr);  // an element that cannot be read (locked array)
                continue;
            }
            elements.push_back(variant_json(element.get()));
        }
    }
    Json out = Json::object();
    out["lowerBound"] = lower;
    out["elements"] = std::move(elements);
    return out;
}

}  // namespace

Json variant_json(const VARIANT& v) {
    // Tested first because the array flag is combined with the element type and would match no
    // case below. A by-reference array holds a pointer to the array pointer, so parray is not
    // valid for it.
    if ((v.vt & VT_ARRAY) != 0 && (v.vt & VT_BYREF) == 0) {
        return array_json(v.parray);
    }
    if (Json number; calvex_tools::integer_json(v, &number)) {
        return number;
    }
    switch (v.vt) {
        case VT_EMPTY:
            return nullptr;
        case VT_R4:
            // Plain widening to double would print 0.1f as 0.10000000149011612.
            return std::isfinite(v.fltVal) ? Json(calvex_tools::float_value(v.fltVal))
                                           : double_json(v.fltVal);
        case VT_R8:
            return double_json(v.dblVal);
        case VT_BOOL:
            return v.boolVal != VARIANT_FALSE;
        case VT_BSTR:
            return calvex_tools::json_text(bstr_view(v.bstrVal));
        case VT_DATE:
            return date_json(v.date);
        case VT_ERROR:
            return result_hex(v.scode);
        default:
            return vartype_name(v.vt);
    }
}

Json timestamp_json(FILETIME time) {
    if (time.is_zero()) {
        return nullptr;
    }
    using namespace std::chrono;
    const std::int64_t ms_1601 = static_cast<std::int64_t>(time.ticks / kTicksPerMs);
    const std::int64_t ms_1970 = ms_1601 - static_cast<std::int64_t>(kUnixEpochSeconds) * 1000;
    const sys_time<milliseconds> t{milliseconds(ms_1970)};
    // floor rounds towards the past, so of_day stays within 0 to 86399999 even before 1970: -1 ms
    // gives 1969-12-31 and 23:59:59.999.
    const sys_days day = floor<days>(t);
    const year_month_day ymd(day);
    const std::int64_t of_day = (t - day).count();
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long long>(of_day / 3'600'000),
                  static_cast<long long>(of_day / 60'000 % 60),
                  static_cast<long long>(of_day / 1000 % 60),
                  static_cast<long long>(of_day % 1000));
    return std::string(text);
}

std::string result_hex(HRESULT hr) {
    char text[16];
    // The unsigned cast prints a negative HRESULT as its bit pattern, for example 0x80004005.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace poll_tool
