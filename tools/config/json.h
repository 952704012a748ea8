// A small JSON writer for one-object-per-line output: strings are escaped, numbers are written
// so that they read back the same, and what JSON cannot hold (NaN, infinities) becomes null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace calvex_config_tool {

// "..." with ", \ and control characters escaped; text is UTF-8 and stays as it is otherwise.
std::string json_string(std::string_view utf8);
std::string json_string(std::u16string_view text);
// The shortest text that reads back as the same double; null for NaN and infinities.
std::string json_number(double x);
std::string json_number(float x);

// Builds one object: fields in the order they are added.
class JsonObject {
  public:
    JsonObject& add(std::string_view key, std::string_view utf8) {
        return raw(key, json_string(utf8));
    }
    JsonObject& add(std::string_view key, const char* utf8) {
        return raw(key, json_string(std::string_view(utf8)));
    }
    JsonObject& add(std::string_view key, std::u16string_view text) {
        return raw(key, json_string(text));
    }
    JsonObject& add(std::string_view key, bool b) { return raw(key, b ? "true" : "false"); }
    JsonObject& add(std::string_view key, std::int64_t n) { return raw(key, std::to_string(n)); }
    JsonObject& add(std::string_view key, std::int32_t n) { return raw(key, std::to_string(n)); }
    JsonObject& add(std::string_view key, std::uint32_t n) { return raw(key, std::to_string(n)); }
    JsonObject& add(std::string_view key, double x) { return raw(key, json_number(x)); }
    JsonObject& null(std::string_view key) { return raw(key, "null"); }
    // A value that is JSON already (an object, an array, null).
    JsonObject& raw(std::string_view key, std::string_view json);

    std::string str() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

}  // namespace calvex_config_tool
