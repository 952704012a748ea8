/*
 * Turns integer VARIANTs, floats and UTF-16 text into JSON values, and writes a JSON value as text
 * without line breaks. json_line() starts with an empty string, to which write() appends, calling
 * itself for the members of objects and arrays in their stored order. Floating-point numbers get
 * their text here, while strings, integers, booleans and null are left to nlohmann's dump().
 */
#include "tools/common/json.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace calvex_tools {

namespace {

void write(const Json& value, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            for (auto it = value.begin(); it != value.end(); ++it) {
                out += it == value.begin() ? "" : ",";
                // The key is wrapped as a JSON string so that it is quoted and escaped like any
                // other.
                write(Json(it.key()), out);
                out += ':';
                write(it.value(), out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array:
            out += '[';
            for (auto it = value.begin(); it != value.end(); ++it) {
                out += it == value.begin() ? "" : ",";
                write(*it, out);
            }
            out += ']';
            return;
        case Json::value_t::number_float: {
            const double x = value.get<double>();
            if (!std::isfinite(x)) {
                out += "null";
                return;
            }
            char text[32];
            // to_chars() adds no terminating zero, so the end pointer it returns bounds the text.
            // The shortest form of a double fits easily into 32 characters.
            out.append(text, std::to_chars(text, text + sizeof text, x).ptr);
            return;
        }
        default:
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string json_line(const Json& value) {
    std::string out;
    write(value, out);
    return out;
}

bool integer_json(const VARIANT& v, Json* out) {
    switch (v.vt) {
        case VT_I1:
            *out = v.cVal;
            return true;
        case VT_UI1:
            *out = v.bVal;
            return true;
        case VT_I2:
            *out = v.iVal;
            return true;
        case VT_UI2:
            *out = v.uiVal;
            return true;
        case VT_I4:
            *out = v.lVal;
            return true;
        case VT_UI4:
            *out = v.ulVal;
            return true;
        case VT_INT:
            *out = v.intVal;
            return true;
        case VT_UINT:
            *out = v.uintVal;
            return true;
        case VT_I8:
            *out = v.llVal;
            return true;
        case VT_UI8:
            *out = v.ullVal;
            return true;
        default:
            return false;
    }
}

double float_value(float x) {
    if (!std::isfinite(x)) {
        return x;
    }
    char text[32];
    const char* const end = std::to_chars(text, text + sizeof text, x).ptr;
    // Widening alone would turn 0.1f into 0.10000000149011612; going through the text "0.1" gives
    // the double 0.1.
    double d = x;
    std::from_chars(text, end, d);  // reads back what to_chars wrote, whatever the locale
    return d;
}

Json json_text(std::u16string_view text) {
    return utf16_to_utf8(text);
}

}  // namespace calvex_tools
