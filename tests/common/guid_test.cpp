/*
 * Checks that GUID text parses with or without braces and in either letter case, and is always
 * written with braces in upper case.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

TEST(Guid, ParseAndFormat) {
    constexpr GUID g = make_guid("{ddd191e1-5c17-11D5-B0F0-009027242C59}");
    EXPECT_EQ(g.Data1, 0xDDD191E1u);
    EXPECT_EQ(g.Data2, 0x5C17);
    EXPECT_EQ(g.Data3, 0x11D5);
    EXPECT_EQ(g.Data4[0], 0xB0);
    EXPECT_EQ(g.Data4[7], 0x59);
    EXPECT_EQ(guid_format(g), "{DDD191E1-5C17-11D5-B0F0-009027242C59}");
    EXPECT_EQ(guid_parse("DDD191E1-5C17-11D5-B0F0-009027242C59"), g);
    EXPECT_EQ(guid_format(GUID_NULL), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, RejectsMalformed) {
    // In turn: empty, no closing brace, too short, a digit that is not hexadecimal, and a wrong
    // separator.
    for (const char* bad :
         {"", "{DDD191E1-5C17-11D5-B0F0-009027242C59", "DDD191E1-5C17-11D5-B0F0",
          "{DDD191E1-5C17-11D5-B0F0-009027242C5G}", "{DDD191E1+5C17-11D5-B0F0-009027242C59}"}) {
        EXPECT_FALSE(guid_parse(bad).has_value()) << bad;
    }
}
