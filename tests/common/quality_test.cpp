/*
 * Checks the three quality predicates by bits 7 and 6: 11 is good, 01 uncertain, 00 bad, and 10
 * none of them.
 */
#include "common/quality.h"

#include <gtest/gtest.h>

TEST(Quality, ClassesAreTheTopTwoBitsOfTheLowByte) {
    struct Case {
        Quality q;
        bool good, uncertain, bad;
    };
    // 0xD8 is 1101'1000 in binary: the top bits are 11, and the rest does not matter.
    const Case cases[] = {
        {0xC0, true, false, false},   {0xD8, true, false, false},
        {0x40, false, true, false},   {0x54, false, true, false},
        {0x00, false, false, true},   {0x04, false, false, true},
        {0x18, false, false, true},   {0x80, false, false, false},
        {0x01C0, true, false, false},  // the high byte is vendor space and does not count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quality_is_good(c.q), c.good) << c.q;
        EXPECT_EQ(quality_is_uncertain(c.q), c.uncertain) << c.q;
        EXPECT_EQ(quality_is_bad(c.q), c.bad) << c.q;
    }
}
