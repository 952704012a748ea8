// Alarm message texts: the format from the registry is read by our own interpreter, never by
// the C library, and only string insertions are honoured.
#include <gtest/gtest.h>

#include <string>

#include "opcae/message_format.h"

namespace {

TEST(AlarmMessageFormat, Table) {
    struct Case {
        std::u16string_view format;
        std::u16string_view expected;
    };
    // Item text "Level", definition text "High".
    const Case cases[] = {
        {u"%s %s", u"Level High"},
        {u"", u""},
        {u"no insertions", u"no insertions"},
        {u"%s", u"Level"},
        {u"%s: %s!", u"Level: High!"},
        // Format sequences of the C library are copied, not performed.
        {u"%s %n %x %s%", u"Level %n %x High%"},
        {u"%d %p %s %f %s", u"%d %p Level %f High"},
        {u"%ls/%ls", u"Level/High"},
        // A third and later insertion gives nothing.
        {u"%s %s %s|%s", u"Level High |"},
        {u"100%% %s", u"100% Level"},
        {u"%%s %s", u"%s Level"},
        {u"%", u"%"},
        {u"%s%", u"Level%"},
        // Width, '-' and precision.
        {u"[%8s][%-6s]", u"[   Level][High  ]"},
        {u"[%.3s][%.0s]", u"[Lev][]"},
        {u"[%7.2s][%-3.1s]", u"[     Le][H  ]"},
        {u"[%2s]", u"[Level]"},
        {u"[%+ #0s]", u"[Level]"},
        // A sequence that is not an insertion is copied up to where it stops being one.
        {u"%5%s", u"%5Level"},
        {u"%*s %s", u"%*s Level"},
        {u"%-.x", u"%-.x"},
        {u"%lx %s", u"%lx Level"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_alarm_message(c.format, u"Level", u"High"), c.expected)
            << std::string(c.format.begin(), c.format.end());
    }
}

TEST(AlarmMessageFormat, LongTextsAreWhole) {
    // Far beyond the two texts plus 240 characters that a fixed buffer would hold.
    const std::u16string item(3000, u'a');
    const std::u16string text(5000, u'b');
    const std::u16string format = u"<%s>" + std::u16string(1000, u'.') + u"<%s>";
    const std::u16string out = format_alarm_message(format, item, text);
    EXPECT_EQ(out, u"<" + item + u">" + std::u16string(1000, u'.') + u"<" + text + u">");
}

TEST(AlarmMessageFormat, HugeWidthIsCapped) {
    const std::u16string out = format_alarm_message(u"%999999999999999999999s", u"x", u"y");
    EXPECT_EQ(out.size(), kMaxMessageFieldWidth);
    EXPECT_EQ(out.back(), u'x');
    EXPECT_EQ(format_alarm_message(u"%.99999999999999999999s", u"Level", u"y"), u"Level");
}

TEST(AlarmMessageFormat, PrecisionKeepsSurrogatePairs) {
    const std::u16string item = u"A\U0001F600B";  // A, a pair, B
    EXPECT_EQ(format_alarm_message(u"%.2s", item, u""), u"A");
    EXPECT_EQ(format_alarm_message(u"%.3s", item, u""), u"A\U0001F600");
}

}  // namespace
