// The tools' JSON lines: what nlohmann-json alone would write differently is pinned here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tools/common/json.h"

namespace calvex_tools {
namespace {

// Every value is written both alone and as an array element, so the number form must not depend on
// where it stands. Whole doubles lose their .0, exponents keep a sign and at least two digits
// (1e-04), and NaN and infinity become null because JSON has no number for them.
TEST(ToolJson, DoublesAreWrittenAsTheirShortestText) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {12.0, "12"},
        {-0.0, "-0"},
        {1e6, "1e+06"},
        {1e-4, "1e-04"},
        {0.1, "0.1"},
        {4095.5, "4095.5"},
        {1e20, "1e+20"},
        {1.5e16, "1.5e+16"},
        {123456789012.0, "123456789012"},
        {1.0 / 3, "0.3333333333333333"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_line(Json(c.value)), c.text) << c.text;
        EXPECT_EQ(json_line(Json::array({c.value})), std::string("[") + c.text + "]") << c.text;
    }
    // A float as its own shortest text, not as the double it widens to.
    EXPECT_EQ(json_line(Json(float_value(0.1F))), "0.1");
    // Taken as a double, this float would need many more digits, because the float nearest 3.4e38
    // is not the double nearest it.
    EXPECT_EQ(json_line(Json(float_value(3.4e38F))), "3.4e+38");
    EXPECT_EQ(json_line(Json(float_value(std::numeric_limits<float>::infinity()))), "null");
}

TEST(ToolJson, KeysKeepTheirOrderAndStringsAreEscapedOrReplaced) {
    Json o;
    o["z"] = 1;
    o["a"] = Json{{"y", nullptr}, {"b", true}};
    o["text"] = "say \"hi\"\\\n\t\x01";
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    o["bad"] =
        "A\xFF"
        "B";
    // An unpaired surrogate has no UTF-8 form, so it becomes U+FFFD (EF BF BD), as the stray byte
    // in "bad" does.
    o["wide"] = json_text(u"\u00e9\xD800");
    o["n"] = -5;
    o["u"] = 4294967295U;
    EXPECT_EQ(json_line(o),
              "{\"z\":1,\"a\":{\"y\":null,\"b\":true},\"text\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\","
              "\"bad\":\"A\xEF\xBF\xBD"
              "B\",\"wide\":\"\xC3\xA9\xEF\xBF\xBD\",\"n\":-5,"
              "\"u\":4294967295}");
}

}  // namespace
}  // namespace calvex_tools
