// Building read requests and write frames, and putting values into write frames.
#include "driver/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/areas.h"
#include "frame_test_support.h"

namespace {

using frame_test::framed;
using frame_test::sum_of;
using frame_test::text_of;

// The result is two characters without a terminator, hence the explicit length 2. The sum runs
// from "(" through "&": the first text adds up to 793, which is 0x319, and the low byte gives
// "19".
TEST(SumCheck, IsTheByteSumAsTwoUppercaseDigits) {
    EXPECT_EQ(std::string(sum_check(as_bytes("(A01DRD0100,02&")).data(), 2), "19");
    EXPECT_EQ(std::string(sum_check(as_bytes("(A01DWD0100,2,1234,ABCD&")).data(), 2), "1A");
    EXPECT_EQ(std::string(sum_check(as_bytes("")).data(), 2), "00");
    // Only the low 8 bits count: 0xFF + 0x01 wraps to 00; 0xFE gives uppercase FE.
    const BYTE wrap[] = {0xFF, 0x01};
    EXPECT_EQ(std::string(sum_check(wrap).data(), 2), "00");
    const BYTE fe[] = {0x7F, 0x7F};
    EXPECT_EQ(std::string(sum_check(fe).data(), 2), "FE");
}

// One row of the read table. `name` becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct ReadCase {
    const char* name;
    BlockAddress block;
    StationAddress station;
    const char* expected_head;  // the frame up to, not including, "&"
};

// Reads of bit areas are turned into reads of whole words, with the number and count in decimal.
// Bits 64 to 99 of X start at word 64 / 16 = 4 and end in word 6, hence "XW0004,03". The number is
// padded to four digits and the count to two, but larger values are not cut. The second station
// number decides whether the Z areas are read as "ZW" (0) or "W" (2).
const ReadCase kReadCases[] = {
    {"WordAreaD", {kAreaD, 100, 2}, {1, 0}, "(A01DRD0100,02"},
    {"Station7", {kAreaD, 100, 2}, {7, 0}, "(A07DRD0100,02"},
    {"Station0", {kAreaD, 100, 2}, {0, 0}, "(A00DRD0100,02"},
    {"Station99", {kAreaD, 0, 1}, {99, 2}, "(A99DRD0000,01"},
    // Above 99 the station takes three digits; sent as it is.
    {"Station100", {kAreaD, 0, 1}, {100, 2}, "(A100DRD0000,01"},
    {"AreaZWOnType0", {kAreaZW, 10, 3}, {1, 0}, "(A01DRZW0010,03"},
    {"AreaZWOnType2", {kAreaZW, 10, 3}, {1, 2}, "(A01DRW0010,03"},
    {"AreaZBitsOnType0", {kAreaZ, 37, 5}, {1, 0}, "(A01DRZW0002,01"},
    {"AreaZBitsOnType2", {kAreaZ, 37, 5}, {1, 2}, "(A01DRW0002,01"},
    {"Bit18OfY", {kAreaY, 18, 1}, {1, 0}, "(A01DRYW0001,01"},
    {"XBits0To63", {kAreaX, 0, 64}, {1, 0}, "(A01DRXW0000,04"},
    {"XBits64To99", {kAreaX, 64, 36}, {1, 0}, "(A01DRXW0004,03"},
    {"XBits0To99", {kAreaX, 0, 100}, {1, 1}, "(A01DRXW0000,07"},
    // Two bits that straddle a word boundary need two words.
    {"BitsAcrossWords", {kAreaR, 15, 2}, {1, 0}, "(A01DRRW0000,02"},
    {"SecondXArea", {kAreaX2, 32, 16}, {1, 2}, "(A01DRXW0002,01"},
    {"LBits", {kAreaL, 65535, 1}, {1, 2}, "(A01DRLW4095,01"},
    // T and C status count registers, not bits.
    {"TStatus", {kAreaTStatus, 5, 3}, {1, 0}, "(A01DRT0005,03"},
    {"CStatus", {kAreaCStatus, 17, 1}, {1, 0}, "(A01DRC0017,01"},
    {"TValue", {kAreaTValue, 5, 3}, {1, 0}, "(A01DRT0005,03"},
    {"CValue", {kAreaCValue, 0, 32}, {1, 0}, "(A01DRC0000,32"},
    {"SW", {kAreaSW, 12, 2}, {3, 2}, "(A03DRSW0012,02"},
    {"F", {kAreaF, 9999, 1}, {1, 2}, "(A01DRF9999,01"},
    // Numbers are not range-checked: the PLC answers too large ones with an error reply.
    {"LargestRegister", {kAreaD, 65535, 1}, {1, 0}, "(A01DRD65535,01"},
    {"CountOver99", {kAreaD, 0, 100}, {1, 0}, "(A01DRD0000,100"},
};

// Adds nothing to the base class but ties the rows to TEST_P. Those tests run as
// "Frames/ReadRequest", apart from the plain ReadRequest tests below.
class ReadRequest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, IsBuiltByteForByte) {
    const ReadCase& c = GetParam();
    ByteBuffer frame;
    ASSERT_EQ(build_read_request(c.block, c.station, &frame), S_OK);
    EXPECT_EQ(text_of(frame), framed(c.expected_head));
    // The 5 extra characters are "&", two sum digits, ")" and the carriage return.
    EXPECT_EQ(frame.size(), std::string(c.expected_head).size() + 5);
    EXPECT_EQ(frame.cursor(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReadRequest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Spelled out in full, so the expected sum does not depend on the shared oracle as it does in the
// table.
TEST(ReadRequest, ExampleFrameIsExact) {
    ByteBuffer frame;
    ASSERT_EQ(build_read_request({kAreaD, 100, 2}, {1, 0}, &frame), S_OK);
    EXPECT_EQ(text_of(frame), "(A01DRD0100,02&19)\r");
}

// The buffer is filled beforehand, because an empty one could not show that a refused request
// leaves the contents alone. Area 22 is the first number past the known ones and fails differently
// from a zero count.
TEST(ReadRequest, RefusesBadBlocksAndLeavesTheBufferAlone) {
    ByteBuffer frame;
    ASSERT_EQ(frame.write("untouched"), S_OK);
    EXPECT_EQ(build_read_request({22, 0, 1}, {1, 0}, &frame), E_FAIL);
    EXPECT_EQ(build_read_request({0xFFFFFFFF, 0, 1}, {1, 0}, &frame), E_FAIL);
    EXPECT_EQ(build_read_request({kAreaD, 0, 0}, {1, 0}, &frame), E_INVALIDARG);
    EXPECT_EQ(build_read_request({kAreaD, 0, 1}, {1, 0}, nullptr), E_POINTER);
    EXPECT_EQ(text_of(frame), "untouched");
}

// One row of the write table. The full text is the head, then ",0000" for each value, then the
// tail.
struct WriteCase {
    const char* name;
    BlockAddress block;
    StationAddress station;
    const char* expected_head;  // through the count field
    const char* tail;           // after the value fields, before "&"
};

// Writes address single bits, unlike reads: the bit number is given in hex, so Y 18 becomes
// "Y0012". L is the exception, with a decimal word and one hex digit for the bit: 65535 = 4095 *
// 16 + 15 gives "L4095F". The count is not padded. Timer and counter values need a ",00" status
// field for each register, placed after all the values.
const WriteCase kWriteCases[] = {
    {"D", {kAreaD, 100, 2}, {1, 0}, "(A01DWD0100,2", ""},
    {"Station7", {kAreaD, 100, 1}, {7, 0}, "(A07DWD0100,1", ""},
    {"Station0", {kAreaD, 100, 1}, {0, 0}, "(A00DWD0100,1", ""},
    {"YBits18And19", {kAreaY, 18, 2}, {1, 0}, "(A01DWY0012,2", ""},
    {"XBit31", {kAreaX, 31, 1}, {1, 0}, "(A01DWX001F,1", ""},
    {"LastLBit", {kAreaL, 65535, 1}, {1, 2}, "(A01DWL4095F,1", ""},
    {"ZBitsOnType0", {kAreaZ, 37, 3}, {1, 0}, "(A01DWZ0025,3", ""},
    {"ZBitsOnType2", {kAreaZ, 37, 3}, {1, 2}, "(A01DWZ0025,3", ""},
    {"ZWOnType0", {kAreaZW, 10, 1}, {1, 0}, "(A01DWZW0010,1", ""},
    {"WOnType2", {kAreaZW, 10, 1}, {1, 2}, "(A01DWW0010,1", ""},
    {"SBit", {kAreaS, 100, 1}, {1, 2}, "(A01DWS0064,1", ""},
    {"TStatus", {kAreaTStatus, 3, 1}, {1, 0}, "(A01DWT0003,1", ""},
    {"CStatus", {kAreaCStatus, 3, 1}, {1, 0}, "(A01DWC0003,1", ""},
    {"TValue", {kAreaTValue, 3, 1}, {1, 0}, "(A01DWT0003,1", ",00"},
    {"CValue", {kAreaCValue, 12, 1}, {1, 0}, "(A01DWC0012,1", ",00"},
    {"CValueTwo", {kAreaCValue, 12, 2}, {1, 0}, "(A01DWC0012,2", ",00,00"},
    {"YW2", {kAreaYW2, 4, 32}, {1, 2}, "(A01DWYW0004,32", ""},
};

class WriteFrame : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFrame, HasZeroFieldsAndTheDataOffset) {
    const WriteCase& c = GetParam();
    ByteBuffer frame;
    std::size_t offset = 0;
    ASSERT_EQ(build_write_frame(c.block, c.station, &frame, &offset), S_OK);
    std::string head = c.expected_head;
    // The offset points at the first digit of the first value, just past the comma: the head
    // "(A01DWD0100,2" has 13 characters, so the offset is 14.
    EXPECT_EQ(offset, head.size() + 1);
    for (int i = 0; i < c.block.count; ++i) {
        head += ",0000";
    }
    head += c.tail;
    EXPECT_EQ(text_of(frame), framed(head));
}

INSTANTIATE_TEST_SUITE_P(Frames, WriteFrame, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteFrame, RefusesBadBlocks) {
    ByteBuffer frame;
    // 77 is a marker: a refused build must leave the offset unchanged as well as the frame.
    std::size_t offset = 77;
    EXPECT_EQ(build_write_frame({22, 0, 1}, {1, 0}, &frame, &offset), E_FAIL);
    EXPECT_EQ(build_write_frame({kAreaD, 0, 0}, {1, 0}, &frame, &offset), E_INVALIDARG);
    // 48 values make a frame of 259 bytes: longer than any frame the PLCs take.
    EXPECT_EQ(build_write_frame({kAreaD, 0, 48}, {1, 0}, &frame, &offset), E_INVALIDARG);
    EXPECT_EQ(build_write_frame({kAreaD, 0, 1}, {1, 0}, nullptr, &offset), E_POINTER);
    EXPECT_EQ(build_write_frame({kAreaD, 0, 1}, {1, 0}, &frame, nullptr), E_POINTER);
    EXPECT_TRUE(frame.empty());
    EXPECT_EQ(offset, 77u);
    // 47 values still fit: "(A01DWD0000,47" (14) + 47 fields (235) + "&", sum, ")", CR (5).
    ASSERT_EQ(build_write_frame({kAreaD, 0, 47}, {1, 0}, &frame, &offset), S_OK);
    EXPECT_EQ(frame.size(), 254u);
}

// A write frame ready for values, as the transaction keeps it.
struct PreparedWrite {
    // The ASSERT macros return from the function and so cannot be used in a constructor. A failed
    // build is recorded here, but the test goes on with whatever frame there is.
    explicit PreparedWrite(BlockAddress b, StationAddress s = {1, 0}) : block(b) {
        EXPECT_EQ(build_write_frame(block, s, &frame, &offset), S_OK);
    }
    BlockAddress block;
    ByteBuffer frame;
    std::size_t offset = 0;
};

// Fields are 5 characters apart: with the offset at 14, 0x1234 goes to 14 and 0xABCD to 19. The
// sum must be worked out again, since the frame was built with zeros.
TEST(PutValues, ExampleWriteFrameIsExact) {
    PreparedWrite w({kAreaD, 100, 2});
    const WORD values[] = {0x1234, 0xABCD};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 100, values), S_OK);
    EXPECT_EQ(text_of(w.frame), "(A01DWD0100,2,1234,ABCD&1A)\r");
}

// Values are written over the old ones in place, so a repeated put must neither append nor add to
// the old sum. The small values also show padding to four digits and upper case.
TEST(PutValues, PuttingTheSameValuesTwiceGivesTheSameFrame) {
    PreparedWrite w({kAreaD, 100, 3});
    const WORD values[] = {0x00ff, 0x7, 0xBEEF};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 100, values), S_OK);
    const std::string once = text_of(w.frame);
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 100, values), S_OK);
    EXPECT_EQ(text_of(w.frame), once);
    EXPECT_EQ(once, framed("(A01DWD0100,3,00FF,0007,BEEF"));
}

// A put addresses registers by their own number: 102 in a block starting at 100 is the third
// field. The last put covers a field that already holds a value, and only that field may change.
TEST(PutValues, ValuesInTheMiddleOfABlockKeepTheOthers) {
    PreparedWrite w({kAreaD, 100, 4});
    const WORD first[] = {1, 2};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 100, first), S_OK);
    const WORD later[] = {0xA, 0xB};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 102, later), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWD0100,4,0001,0002,000A,000B"));
    const WORD last[] = {0xFFFF};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 103, last), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWD0100,4,0001,0002,000A,FFFF"));
}

// The address is the plain bit number 18, although the frame shows it as hex 0012. The second put
// reverses both bits, which shows that false really writes 0000 instead of skipping the field.
TEST(PutValues, BitsBecome0001Or0000) {
    PreparedWrite w({kAreaY, 18, 2});
    const bool on_off[] = {true, false};
    ASSERT_EQ(put_bits(w.frame, w.offset, w.block, 18, on_off), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWY0012,2,0001,0000"));
    const bool off_on[] = {false, true};
    ASSERT_EQ(put_bits(w.frame, w.offset, w.block, 18, off_on), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWY0012,2,0000,0001"));
}

// The value field is followed by the ",00" that the frame was built with, and a put must not run
// into it.
TEST(PutValues, TimerValueKeepsItsStatusField) {
    PreparedWrite w({kAreaTValue, 3, 1});
    const WORD v[] = {0x1234};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 3, v), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWT0003,1,1234,00"));
}

// With a count of 1 the address is not checked: 500 is accepted for a block at 100, and the
// surplus second value is dropped.
TEST(PutValues, SingleValueBlockTakesTheFirstValueWhateverTheAddress) {
    PreparedWrite w({kAreaD, 100, 1});
    const WORD v[] = {0x4321, 0x9999};
    ASSERT_EQ(put_words(w.frame, w.offset, w.block, 500, v), S_OK);
    EXPECT_EQ(text_of(w.frame), framed("(A01DWD0100,1,4321"));
}

// One put that must be refused: the first register and how many values are sent.
struct RefusedPut {
    const char* name;
    WORD first;
    std::size_t count;
};

TEST(PutValues, ValuesOutsideTheBlockAreRefusedAndChangeNothing) {
    // The block covers registers 100 to 103. The put at 103 starts inside but needs 104 too. For
    // 0xFFFF, the first number plus the count is 65536, which is 0 in 16 bits, so a narrow end
    // check would let it pass.
    const RefusedPut cases[] = {
        {"before the block", 99, 1},
        {"after the block", 104, 1},
        {"running past the block", 103, 2},
        {"far away (wraps)", 0xFFFF, 1},
        {"too many", 100, 5},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that damage done by one refused put cannot affect the next.
        PreparedWrite w({kAreaD, 100, 4});
        const std::string before = text_of(w.frame);
        const std::vector<WORD> values(c.count, 0x1111);
        EXPECT_EQ(put_words(w.frame, w.offset, w.block, c.first, values), E_FAIL) << c.name;
        EXPECT_EQ(text_of(w.frame), before) << c.name;
    }
}

// The data offset is checked against the frame before anything is written. Two fields take 9
// characters including the comma, so starting 3 too late would overwrite the "&" and the sum. An
// empty list of values has its own error code.
TEST(PutValues, ABadDataOffsetOrFrameIsRefused) {
    PreparedWrite w({kAreaD, 100, 2});
    const std::string before = text_of(w.frame);
    const WORD v[] = {1, 2};
    EXPECT_EQ(put_words(w.frame, w.frame.size(), w.block, 100, v), E_FAIL);
    EXPECT_EQ(put_words(w.frame, w.offset + 3, w.block, 100, v), E_FAIL);  // into "&"
    EXPECT_EQ(put_words(w.frame, w.offset, w.block, 100, {}), E_INVALIDARG);
    EXPECT_EQ(text_of(w.frame), before);

    // Two bytes cannot even hold the 5-character ending, so there is no room for a value or a sum.
    ByteBuffer tiny;
    ASSERT_EQ(tiny.write("(&"), S_OK);
    EXPECT_EQ(put_words(tiny, 0, {kAreaD, 0, 1}, 0, v), E_FAIL);
    EXPECT_EQ(text_of(tiny), "(&");
}

// Fills the block one register at a time, because the frame must be ready to send after each
// single put and not just when all values are in.
TEST(PutValues, SumCheckIsValidAfterEveryPut) {
    PreparedWrite w({kAreaD, 0, 32});
    for (WORD i = 0; i < 32; ++i) {
        // The largest product is 31 * 0x0811 = 0xFA0F, so the cast loses nothing.
        const WORD v[] = {static_cast<WORD>(i * 0x0811)};
        ASSERT_EQ(put_words(w.frame, w.offset, w.block, i, v), S_OK);
        const std::string f = text_of(w.frame);
        ASSERT_EQ(f.substr(f.size() - 4, 2), sum_of(f.substr(0, f.size() - 4))) << i;
        // The digits are taken from the frame itself, so this line checks only the characters
        // around them. The line above checks their value.
        ASSERT_EQ(f.substr(f.size() - 5), "&" + f.substr(f.size() - 4, 2) + ")\r");
    }
}

}  // namespace
