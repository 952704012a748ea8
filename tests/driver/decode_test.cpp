// Decoding the data of read replies.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/areas.h"
#include "driver/frames.h"

namespace {

// The span owns nothing. A string made from a literal in the call lives until the full expression
// ends, which is long enough for a decode call but not for keeping the span in a variable.
std::span<const BYTE> data_of(const std::string& s) {
    return as_bytes(s);
}

// A register takes 4 characters, and a timer or counter takes 6: 4 for the value and 2 for the
// status, whichever of the two is asked for. Bit areas travel as whole 16-bit words, so the length
// depends on where the first bit lies: bits 15 and 16 touch two words (8 characters), bits 18 and
// 19 only one (4). An area the driver does not know gives 0.
TEST(ReplyLength, DependsOnAreaAndCount) {
    EXPECT_EQ(expected_reply_data_length({kAreaD, 100, 2}), 8u);
    EXPECT_EQ(expected_reply_data_length({kAreaTValue, 100, 2}), 12u);
    EXPECT_EQ(expected_reply_data_length({kAreaCStatus, 0, 3}), 18u);
    EXPECT_EQ(expected_reply_data_length({kAreaX, 0, 64}), 16u);
    EXPECT_EQ(expected_reply_data_length({kAreaX, 15, 2}), 8u);
    EXPECT_EQ(expected_reply_data_length({kAreaY, 18, 2}), 4u);
    EXPECT_EQ(expected_reply_data_length({22, 0, 2}), 0u);
    EXPECT_EQ(request_word_count({kAreaX, 0, 100}), 7u);
    // The first bit is bit 15 of its word, so 15 + 65535 = 65550 bits round up to 4097 words. The
    // sum does not fit in 16 bits and has to be formed in a wider type.
    EXPECT_EQ(request_word_count({kAreaX, 65535, 65535}), 4097u);
}

TEST(DecodeWords, TakesEachRegisterFromItsField) {
    const BlockAddress block{kAreaD, 100, 3};
    const std::string data = "1234ABCD0000";
    std::array<WORD, 3> all{};
    ASSERT_EQ(decode_words(block, data_of(data), 100, all), S_OK);
    EXPECT_EQ(all, (std::array<WORD, 3>{0x1234, 0xABCD, 0x0000}));
    std::array<WORD, 1> one{};
    // Register 101 is one past the block's first, so its field starts at character (101 - 100) * 4
    // = 4.
    ASSERT_EQ(decode_words(block, data_of(data), 101, one), S_OK);
    EXPECT_EQ(one[0], 0xABCD);
}

// All values come first and all status fields after them, not in pairs. Register 4 is therefore
// found at character 4, just as in a D block.
TEST(DecodeWords, TimerAndCounterValuesComeBeforeTheStatusFields) {
    const std::string data =
        "00100020"
        "0100";  // values 0x10, 0x20; status 01, 00
    std::array<WORD, 2> v{};
    ASSERT_EQ(decode_words({kAreaTValue, 3, 2}, data_of(data), 3, v), S_OK);
    EXPECT_EQ(v, (std::array<WORD, 2>{0x10, 0x20}));
    ASSERT_EQ(decode_words({kAreaCValue, 3, 2}, data_of(data), 4, std::span(v).first(1)), S_OK);
    EXPECT_EQ(v[0], 0x20);
}

// Eight characters would be right for two D registers, but two timers need 12. The values look
// complete and are still refused, and the output keeps its 7s.
TEST(DecodeWords, EightCharactersForTwoTimerValuesYieldNoValue) {
    std::array<WORD, 2> v{7, 7};
    EXPECT_EQ(decode_words({kAreaTValue, 0, 2}, data_of("00100020"), 0, v), HRESULT_INVALID_DATA);
    EXPECT_EQ(v, (std::array<WORD, 2>{7, 7}));
}

struct LengthCase {
    const char* name;
    std::string data;
};

// The length is checked against the whole block before a field is used. Only register 100 is asked
// for, and its "1234" is intact in each case but the empty one, yet nothing is decoded.
TEST(DecodeWords, AnyOtherLengthThanExpectedYieldsNoValue) {
    const LengthCase cases[] = {{"empty", ""},
                                {"one short", "1234ABC"},
                                {"one long", "1234ABCD0"},
                                {"a register more", "1234ABCD5678"},
                                {"T layout", "1234ABCD0101"}};
    for (const auto& c : cases) {
        std::array<WORD, 1> v{7};
        EXPECT_EQ(decode_words({kAreaD, 100, 2}, data_of(c.data), 100, v), HRESULT_INVALID_DATA)
            << c.name;
        EXPECT_EQ(v[0], 7) << c.name;
    }
}

struct FieldCase {
    const char* field;
    bool valid;
    WORD value;
};

// Blanks may stand before or after the digits but not between them, and at least one digit is
// needed. Signs, a 0x prefix and a tab, which strtoul would accept, are refused.
TEST(HexField, OnlyHexadecimalNumbersWithBlanksAroundPass) {
    const FieldCase cases[] = {
        {"1234", true, 0x1234}, {"ABCD", true, 0xABCD}, {"abcd", true, 0xABCD},
        {"FFFF", true, 0xFFFF}, {"0000", true, 0},      {"  12", true, 0x12},
        {"12  ", true, 0x12},   {" 7  ", true, 7},      {"   F", true, 0xF},
        {"    ", false, 0},     {"", false, 0},         {"12G4", false, 0},
        {"1 2 ", false, 0},     {"+123", false, 0},     {"-001", false, 0},
        {"0x12", false, 0},     {"\t123", false, 0},    {"12,3", false, 0},
        {"12345", false, 0},
    };
    for (const auto& c : cases) {
        // No valid case has the value 0x5555, so a refused field that still wrote to the output
        // would show.
        WORD v = 0x5555;
        EXPECT_EQ(parse_hex_field(c.field, &v), c.valid) << '"' << c.field << '"';
        EXPECT_EQ(v, c.valid ? c.value : 0x5555) << '"' << c.field << '"';
    }
    // A NUL inside the field is garbage, not an end.
    WORD v = 0;
    // The explicit length keeps the NUL and the '4' in the view; from the pointer alone it would
    // end after "12". The literal is split because "\04" would be read as one octal escape.
    EXPECT_FALSE(parse_hex_field(std::string_view("12\0"
                                                  "4",
                                                  4),
                                 &v));
}

// Only the requested fields are parsed, and the output is written only when all of them are good.
// Asking for both registers fails on "12G4" and leaves both 1s, although the second field is
// sound; asking for 101 alone succeeds.
TEST(DecodeWords, AGarbageFieldYieldsNoValueButSparesTheOthers) {
    const BlockAddress block{kAreaD, 100, 2};
    const std::string data = "12G4ABCD";
    std::array<WORD, 2> both{1, 1};
    EXPECT_EQ(decode_words(block, data_of(data), 100, both), HRESULT_INVALID_DATA);
    EXPECT_EQ(both, (std::array<WORD, 2>{1, 1}));
    std::array<WORD, 1> second{};
    ASSERT_EQ(decode_words(block, data_of(data), 101, second), S_OK);
    EXPECT_EQ(second[0], 0xABCD);
}

// The block holds registers 100 and 101. Refused are a start before it, a start just past it, a
// run that leaves it (101 and 102) and an empty output. Timer status is refused as well: its reply
// carries values, but words are read through the value area only.
TEST(DecodeWords, RefusesRegistersOutsideTheBlockAndBitAreas) {
    const std::string data = "1234ABCD";
    std::array<WORD, 1> v{};
    std::array<WORD, 2> two{};
    EXPECT_EQ(decode_words({kAreaD, 100, 2}, data_of(data), 99, v), E_INVALIDARG);
    EXPECT_EQ(decode_words({kAreaD, 100, 2}, data_of(data), 102, v), E_INVALIDARG);
    EXPECT_EQ(decode_words({kAreaD, 100, 2}, data_of(data), 101, two), E_INVALIDARG);
    EXPECT_EQ(decode_words({kAreaD, 100, 2}, data_of(data), 100, {}), E_INVALIDARG);
    EXPECT_EQ(decode_words({kAreaX, 0, 2}, data_of("1234"), 0, v), E_INVALIDARG);
    EXPECT_EQ(decode_words({kAreaTStatus, 0, 1}, data_of("123401"), 0, v), E_INVALIDARG);
    EXPECT_EQ(decode_words({22, 0, 2}, data_of(data), 0, v), E_INVALIDARG);
}

// 65534 + 2 is 65536, which becomes 0 in a WORD. A range check against an end cut to 16 bits would
// refuse both registers.
TEST(DecodeWords, BlocksAtTheTopOfTheAddressRangeWrap) {
    std::array<WORD, 2> v{};
    ASSERT_EQ(decode_words({kAreaD, 65534, 2}, data_of("00010002"), 65534, v), S_OK);
    EXPECT_EQ(v, (std::array<WORD, 2>{1, 2}));
}

// The status of entry i lies at character 4 * 4 + 2 * i. Counter 12 is entry 2, so it reads
// characters 20 and 21, "0A", and any value but 00 counts as set.
TEST(DecodeBits, StatusOfTimersAndCountersIsSetWhenNotZero) {
    const std::string data =
        "0010002000300040"
        "00010A00";  // 4 values, then 4 status fields
    std::array<bool, 4> s{};
    ASSERT_EQ(decode_bits({kAreaTStatus, 10, 4}, data_of(data), 10, s), S_OK);
    EXPECT_EQ(s, (std::array<bool, 4>{false, true, true, false}));
    std::array<bool, 1> one{};
    ASSERT_EQ(decode_bits({kAreaCStatus, 10, 4}, data_of(data), 12, one), S_OK);
    EXPECT_TRUE(one[0]);
    // The first 16 characters hold the four values without the status fields, so the length does
    // not match.
    EXPECT_EQ(decode_bits({kAreaTStatus, 10, 4}, data_of(data.substr(0, 16)), 10, s),
              HRESULT_INVALID_DATA);
}

TEST(DecodeBits, BitAreasTakeBitsFromTheirWords) {
    // Bits 18 and 19 of Y: word 1, bits 2 and 3. 0x0004 has bit 2 set.
    std::array<bool, 2> y{};
    ASSERT_EQ(decode_bits({kAreaY, 18, 2}, data_of("0004"), 18, y), S_OK);
    EXPECT_EQ(y, (std::array<bool, 2>{true, false}));

    // Bits 14 to 17 straddle two words: C000 (bits 14, 15) and 0001 (bit 16).
    std::array<bool, 4> x{};
    ASSERT_EQ(decode_bits({kAreaX, 14, 4}, data_of("C0000001"), 14, x), S_OK);
    EXPECT_EQ(x, (std::array<bool, 4>{true, true, true, false}));
    std::array<bool, 1> last{};
    // Bit 17 is bit 1 of the second word, hence 0x0002. Positions count from the word boundary at
    // 0, not from the block's first bit, 14.
    ASSERT_EQ(decode_bits({kAreaX, 14, 4}, data_of("C0000002"), 17, last), S_OK);
    EXPECT_TRUE(last[0]);
}

// Bit 32 starts a word, so output i is bit i of the field, lowest bit first. Checking all 16
// outputs for each pattern also catches a bit that shows up in a second place.
TEST(DecodeBits, EveryBitOfAWordIsReachable) {
    for (unsigned bit = 0; bit < 16; ++bit) {
        char field[9];
        std::snprintf(field, sizeof field, "%04X", 1u << bit);
        std::array<bool, 16> v{};
        ASSERT_EQ(decode_bits({kAreaR, 32, 16}, data_of(field), 32, v), S_OK);
        for (unsigned i = 0; i < 16; ++i) {
            EXPECT_EQ(v[i], i == bit) << bit << " " << i;
        }
    }
}

TEST(DecodeBits, GarbageOrAWrongLengthYieldsNoValue) {
    // Starts as true so that a failed decode that cleared it would be noticed.
    std::array<bool, 1> v{true};
    EXPECT_EQ(decode_bits({kAreaY, 18, 1}, data_of("00G4"), 18, v), HRESULT_INVALID_DATA);
    EXPECT_EQ(decode_bits({kAreaY, 18, 1}, data_of("00040004"), 18, v), HRESULT_INVALID_DATA);
    EXPECT_EQ(decode_bits({kAreaY, 18, 1}, data_of("004"), 18, v), HRESULT_INVALID_DATA);
    EXPECT_TRUE(v[0]);
    // The word on the line covers bits 16 to 31 and so includes bit 19, but the block asked for
    // bit 18 only. The limit is the block, not the data received.
    EXPECT_EQ(decode_bits({kAreaY, 18, 1}, data_of("0004"), 19, v), E_INVALIDARG);
    EXPECT_EQ(decode_bits({kAreaD, 18, 1}, data_of("0004"), 18, v), E_INVALIDARG);
}

}  // namespace
