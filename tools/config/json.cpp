/*
 * Builds JSON text piece by piece: json_string quotes and escapes, json_number formats
 * floating-point values, and JsonObject::raw joins finished pieces. The add overloads make the
 * text of a value and pass it to raw, the one place that sets commas and colons.
 */
#include "tools/config/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/strings.h"

namespace calvex_config_tool {

std::string json_string(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    for (const char ch : utf8) {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // pass the < 0x20 test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string json_string(std::u16string_view text) {
    // utf16_to_utf8 gives valid UTF-8 (an unpaired surrogate becomes U+FFFD).
    return json_string(std::string_view(utf16_to_utf8(text)));
}

std::string json_number(double x) {
    if (!std::isfinite(x)) {
        return "null";
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    // to_chars writes no terminator; r.ptr marks the end.
    return std::string(buf, r.ptr);
}

std::string json_number(float x) {
    if (!std::isfinite(x)) {
        return "null";
    }
    char buf[64];
    // Formatted as float: 0.1f gives 0.1, not 0.10000000149011612.
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
    if (!body_.empty()) {
        body_.push_back(',');
    }
    body_ += json_string(key);
    body_.push_back(':');
    body_ += json;
    return *this;
}

}  // namespace calvex_config_tool
