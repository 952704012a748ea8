/*
 * Pins the table that maps an area code to its read and write format texts, its kind, bit or word,
 * and the PLC types that admit it. Each row of kAreaCases runs once through AreaTable, which
 * compares the lookup functions with the row. The plain tests cover codes outside the table, the
 * number of bit areas and the split of a bit number into word and bit. A change to the area table
 * has to be made in kAreaCases as well.
 */
#include "driver/areas.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One area code with what is expected of it. Type 0 has its own texts and the other types share
// those of type 2, so two pairs are enough; admission differs between 0, 1 and 2 and needs three
// flags.
struct AreaCase {
    DWORD area;
    const char* read0;   // read text on a PlcType 0 device
    const char* write0;  // write text on a PlcType 0 device
    const char* read2;   // read text on a PlcType 2 device
    const char* write2;
    // False means a word area: for a code in the table exactly one of the two kinds holds.
    bool bit;  // a bit area (Boolean items only)
    bool admitted0, admitted1, admitted2;
};

// Every area with its texts on PlcType 0 and 2 and its admission for types 0, 1 and 2.
const AreaCase kAreaCases[] = {
    {0, "XW%04d,%02d", "X%03d%01X", "XW%04d,%02d", "X%03d%01X", true, true, true, true},
    {1, "YW%04d,%02d", "Y%03d%01X", "YW%04d,%02d", "Y%03d%01X", true, true, true, true},
    {2, "RW%04d,%02d", "R%03d%01X", "RW%04d,%02d", "R%03d%01X", true, true, true, true},
    {3, "T%04d,%02d", "T%04d", "T%04d,%02d", "T%04d", true, true, true, true},
    {4, "C%04d,%02d", "C%04d", "C%04d,%02d", "C%04d", true, true, true, true},
    {5, "T%04d,%02d", "T%04d", "T%04d,%02d", "T%04d", false, true, true, true},
    {6, "C%04d,%02d", "C%04d", "C%04d,%02d", "C%04d", false, true, true, true},
    {7, "D%04d,%02d", "D%04d", "D%04d,%02d", "D%04d", false, true, true, true},
    {8, "XW%04d,%02d", "XW%04d", "XW%04d,%02d", "XW%04d", false, true, true, true},
    {9, "YW%04d,%02d", "YW%04d", "YW%04d,%02d", "YW%04d", false, true, true, true},
    {10, "RW%04d,%02d", "RW%04d", "RW%04d,%02d", "RW%04d", false, true, true, true},
    {11, "SW%04d,%02d", "S%03d%01X", "SW%04d,%02d", "S%03d%01X", true, false, true, true},
    {12, "SW%04d,%02d", "SW%04d", "SW%04d,%02d", "SW%04d", false, false, true, true},
    {13, "ZW%04d,%02d", "Z%03d%01X", "W%04d,%02d", "Z%03d%01X", true, true, false, true},
    {14, "ZW%04d,%02d", "ZW%04d", "W%04d,%02d", "W%04d", false, true, false, true},
    {15, "XW%04d,%02d", "X%03d%01X", "XW%04d,%02d", "X%03d%01X", true, false, false, true},
    {16, "XW%04d,%02d", "XW%04d", "XW%04d,%02d", "XW%04d", false, false, false, true},
    {17, "YW%04d,%02d", "Y%03d%01X", "YW%04d,%02d", "Y%03d%01X", true, false, false, true},
    {18, "YW%04d,%02d", "YW%04d", "YW%04d,%02d", "YW%04d", false, false, false, true},
    {19, "LW%04d,%02d", "L%03d%01X", "LW%04d,%02d", "L%03d%01X", true, false, false, true},
    {20, "LW%04d,%02d", "LW%04d", "LW%04d,%02d", "LW%04d", false, false, false, true},
    {21, "F%04d,%02d", "F%04d", "F%04d,%02d", "F%04d", false, false, false, true},
};

class AreaTable : public ::testing::TestWithParam<AreaCase> {};

// Types 3, 7 and 0xFFFF are used to show that the rule for type 2 has no upper end, neither for
// the texts nor for admission.
TEST_P(AreaTable, TextsKindAndAdmission) {
    const AreaCase& c = GetParam();
    AreaTexts t;
    ASSERT_EQ(area_texts(c.area, 0, &t), S_OK);
    EXPECT_STREQ(t.read, c.read0);
    EXPECT_STREQ(t.write, c.write0);
    ASSERT_EQ(area_texts(c.area, 2, &t), S_OK);
    EXPECT_STREQ(t.read, c.read2);
    EXPECT_STREQ(t.write, c.write2);
    // Any type other than 0 uses the same texts as type 2.
    AreaTexts t7;
    ASSERT_EQ(area_texts(c.area, 7, &t7), S_OK);
    EXPECT_STREQ(t7.read, c.read2);
    EXPECT_STREQ(t7.write, c.write2);

    EXPECT_EQ(is_bit_area(c.area), c.bit);
    EXPECT_EQ(is_word_area(c.area), !c.bit);
    // A bit write names the word and a hex bit digit exactly when the area counts bits.
    EXPECT_EQ(is_bit_addressed_area(c.area), std::string(c.write0).ends_with("%03d%01X"));
    // This range cuts across the kinds: 3 and 4 are bit areas, 5 and 6 word areas. The bit areas 3
    // and 4 are written by a plain number, T%04d or C%04d, and so are not bit-addressed.
    EXPECT_EQ(is_timer_counter_area(c.area), c.area >= 3 && c.area <= 6);

    EXPECT_EQ(is_area_admitted(c.area, 0), c.admitted0);
    EXPECT_EQ(is_area_admitted(c.area, 1), c.admitted1);
    EXPECT_EQ(is_area_admitted(c.area, 2), c.admitted2);
    EXPECT_EQ(is_area_admitted(c.area, 3), c.admitted2);
    EXPECT_EQ(is_area_admitted(c.area, 0xFFFF), c.admitted2);
}

// GoogleTest needs a distinct name for each instance; the area code gives one, such as Area13.
INSTANTIATE_TEST_SUITE_P(AllAreas, AreaTable, ::testing::ValuesIn(kAreaCases),
                         [](const auto& info) { return "Area" + std::to_string(info.param.area); });

// Outside the table a code is neither a bit nor a word area, so the two tests are not each other's
// opposite there.
TEST(Areas, CodesAboveTwentyOneHaveNoTextsAndAreNeverAdmitted) {
    for (const DWORD area : {22u, 23u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        // Filled with texts first, so that the null checks show that a failing call clears both
        // pointers and leaves no old text behind.
        AreaTexts t{"x", "y"};
        EXPECT_EQ(area_texts(area, 0, &t), E_FAIL) << area;
        EXPECT_EQ(t.read, nullptr);
        EXPECT_EQ(t.write, nullptr);
        EXPECT_FALSE(is_area_code(area));
        EXPECT_FALSE(is_bit_area(area));
        EXPECT_FALSE(is_word_area(area));
        for (const WORD type : {0, 1, 2}) {
            EXPECT_FALSE(is_area_admitted(area, type));
        }
    }
    // The code is valid here, so the error can only come from the null output.
    EXPECT_EQ(area_texts(0, 0, nullptr), E_POINTER);
}

TEST(Areas, BitAreasAreExactlyTheListedOnes) {
    int bits = 0;
    for (DWORD a = 0; a < kAreaCount; ++a) {
        bits += is_bit_area(a) ? 1 : 0;
    }
    // The total also catches a bit area that was added to the code but not to kAreaCases, as long
    // as it is below kAreaCount.
    EXPECT_EQ(bits, 10);  // 0, 1, 2, 3, 4, 11, 13, 15, 17, 19
}

struct BitCase {
    WORD number;
    WORD word;
    BYTE bit;
};

// The word is the number divided by 16 and the bit is the remainder: 37 is 2 times 16 plus 5. The
// largest WORD, 65535, gives word 4095 and bit 15.
TEST(Areas, BitNumberSplitsIntoWordAndBit) {
    const BitCase cases[] = {{0, 0, 0},  {15, 0, 15}, {16, 1, 0},
                             {18, 1, 2}, {37, 2, 5},  {65535, 4095, 15}};
    for (const auto& c : cases) {
        const BitAddress at = bit_address(c.number);
        EXPECT_EQ(at.word, c.word) << c.number;
        EXPECT_EQ(at.bit, c.bit) << c.number;
    }
}

}  // namespace
