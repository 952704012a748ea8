/*
 * Checks the conversions between UTF-8 and UTF-16, including malformed input, and the comparison
 * of names without regard to case.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

TEST(Strings, Utf8Utf16RoundTrip) {
    // The last character lies above U+FFFF, so it takes four bytes in UTF-8 and a surrogate pair
    // in UTF-16.
    const std::string text = "Füllstand °C € 𝄞";
    const std::u16string wide = utf8_to_utf16(text);
    EXPECT_EQ(wide, u"Füllstand °C € 𝄞");
    EXPECT_EQ(utf16_to_utf8(wide), text);
}

TEST(Strings, MalformedInputIsReplacedNotDropped) {
    // The literal is split because "\xFFb" would read the b as a further hex digit.
    EXPECT_EQ(utf8_to_utf16("a\xFF"
                            "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8_to_utf16("a\xC3"), u"a\uFFFD");          // cut-off sequence
    EXPECT_EQ(utf8_to_utf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
    // A lone surrogate becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Strings, CaseFolding) {
    EXPECT_TRUE(equals_no_case(u"Line1.Station3", u"LINE1.station3"));
    EXPECT_TRUE(equals_no_case(u"ÄÖÜ", u"äöü"));
    EXPECT_TRUE(equals_no_case(u"ПЛК", u"плк"));
    EXPECT_FALSE(equals_no_case(u"abc", u"abd"));
    EXPECT_LT(compare_no_case(u"abc", u"ABD"), 0);
    EXPECT_GT(compare_no_case(u"abcd", u"ABC"), 0);
    // Folding to lower case (not upper) decides where '_' sorts: after 'z', not before 'A'.
    EXPECT_GT(compare_no_case(u"Z", u"_"), 0);
    EXPECT_EQ(fold_lower(u'Z'), u'z');
    EXPECT_EQ(fold_lower(u'_'), u'_');
}
