/*
 * Checks ByteBuffer, a growing byte array with one cursor that reads and writes share. A write
 * starts at the cursor and moves it, so a test must call rewind() before it can read back what it
 * wrote. append() and overwrite() leave the cursor alone, and failures come back as an HRESULT
 * with the contents unchanged.
 */
#include "driver/byte_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteBuffer, WriteAppendsAtTheEndAndOverwritesInside) {
    ByteBuffer b;
    ASSERT_EQ(b.write("ABCD"), S_OK);
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(b.cursor(), 4u);
    b.rewind();
    ASSERT_EQ(b.write(static_cast<BYTE>('x')), S_OK);
    ASSERT_EQ(b.write("yz"), S_OK);
    EXPECT_EQ(b.text(), "xyzD");
    EXPECT_EQ(b.cursor(), 3u);
    // Writing across the end overwrites what is there and appends the rest.
    ASSERT_EQ(b.write("123"), S_OK);
    // From cursor 3 of 4 bytes, '1' replaces 'D' and "23" grows the array to 6.
    EXPECT_EQ(b.text(), "xyz123");
    EXPECT_EQ(b.cursor(), 6u);
}

TEST(ByteBuffer, ReadWalksFromTheCursorToTheEnd) {
    ByteBuffer b;
    ASSERT_EQ(b.write("ab"), S_OK);
    BYTE c = 0;
    EXPECT_FALSE(b.read(&c));  // the cursor is at the end
    b.rewind();
    ASSERT_TRUE(b.read(&c));
    EXPECT_EQ(c, 'a');
    ASSERT_TRUE(b.read(&c));
    EXPECT_EQ(c, 'b');
    c = 0;
    EXPECT_FALSE(b.read(&c));
    EXPECT_EQ(c, 0);
    EXPECT_FALSE(b.read(nullptr));
}

TEST(ByteBuffer, ClearEmptiesAndRewinds) {
    ByteBuffer b;
    ASSERT_EQ(b.write("abc"), S_OK);
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.cursor(), 0u);
    ASSERT_EQ(b.write("z"), S_OK);
    EXPECT_EQ(b.text(), "z");
}

TEST(ByteBuffer, AppendKeepsTheCursorAndAssignCopiesExactly) {
    ByteBuffer b;
    ASSERT_EQ(b.write("ab"), S_OK);
    b.rewind();
    ASSERT_EQ(b.append(as_bytes("cd")), S_OK);
    EXPECT_EQ(b.text(), "abcd");
    EXPECT_EQ(b.cursor(), 0u);

    ByteBuffer copy;
    ASSERT_EQ(copy.write("old contents"), S_OK);
    ASSERT_EQ(copy.assign(b), S_OK);
    EXPECT_EQ(copy, b);
    EXPECT_EQ(copy.size(), 4u);
    // The cursor is copied too: it stood at 12 after "old contents" and takes b's 0.
    EXPECT_EQ(copy.cursor(), 0u);
}

TEST(ByteBuffer, AppendingItsOwnBytesIsSafe) {
    ByteBuffer b;
    ASSERT_EQ(b.write("0123456789"), S_OK);
    for (int i = 0; i < 6; ++i) {
        // The source span points into the array that growth may move. Six doublings of 10 bytes
        // give 640.
        ASSERT_EQ(b.append(b.bytes()), S_OK);  // doubles; forces reallocation
    }
    EXPECT_EQ(b.size(), 640u);
    EXPECT_EQ(b.text().substr(630), "0123456789");
    b.rewind();
    // Source and target overlap: bytes 5 to 639 move to the front.
    ASSERT_EQ(b.write(b.bytes().subspan(5)), S_OK);
    EXPECT_EQ(b.text().substr(0, 10), "5678901234");
}

TEST(ByteBuffer, OverwriteStaysInsideTheArray) {
    ByteBuffer b;
    ASSERT_EQ(b.write("abcdef"), S_OK);
    EXPECT_EQ(b.overwrite(4, as_bytes("XY")), S_OK);
    EXPECT_EQ(b.text(), "abcdXY");
    // 5 + 2 passes the size of 6, so not even the 'X' is written.
    EXPECT_EQ(b.overwrite(5, as_bytes("XY")), E_INVALIDARG);
    EXPECT_EQ(b.overwrite(7, as_bytes("")), E_INVALIDARG);
    EXPECT_EQ(b.text(), "abcdXY");
    EXPECT_EQ(b.cursor(), 6u);
}

TEST(ByteBuffer, ImpossibleReservationIsOutOfMemoryNotAThrow) {
    ByteBuffer b;
    ASSERT_EQ(b.write("keep"), S_OK);
    EXPECT_EQ(b.reserve(static_cast<std::size_t>(-1)), E_OUTOFMEMORY);
    EXPECT_EQ(b.text(), "keep");
}

}  // namespace
