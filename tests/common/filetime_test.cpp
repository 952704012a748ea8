/*
 * Exercises FILETIME arithmetic and the conversions to Unix milliseconds and to a date held as a
 * double of days. Ticks are 100 ns each, so 10'000 of them make a millisecond.
 */
#include "common/filetime.h"

#include <gtest/gtest.h>

TEST(FileTime, AddAndCompare) {
    const FILETIME t{1'000'000};
    EXPECT_EQ(filetime_add_ms(t, 5).ticks, 1'050'000u);
    // 100 ms is 1'000'000 ticks, all that t holds, so the result is exactly 0.
    EXPECT_EQ(filetime_add_ms(t, -100).ticks, 0u);  // never below the epoch
    EXPECT_LT(t, filetime_add_ms(t, 1));
    EXPECT_EQ(filetime_diff_ms(t, filetime_add_ms(t, 2500)), 2500);
    EXPECT_EQ(filetime_diff_ms(filetime_add_ms(t, 2500), t), -2500);
}

TEST(FileTime, UnixRoundTripAndSystemNow) {
    const std::int64_t ms = 1'765'000'000'123;
    EXPECT_EQ(filetime_to_unix_ms(filetime_from_unix_ms(ms)), ms);
    // The system time is after 2020 and before 2200 on any machine that runs these tests.
    const std::int64_t now = filetime_to_unix_ms(filetime_system_now());
    EXPECT_GT(now, 1'577'836'800'000);
    EXPECT_LT(now, 7'258'118'400'000);
}

TEST(FileTime, DateConversions) {
    struct Case {
        const char* what;
        std::int64_t unix_ms;
        double date;
    };
    // In a negative date the fraction still counts forward in the day: -1.25 is day -1 plus 6
    // hours, which lies only 18 hours (64'800'000 ms) before the date epoch.
    const Case cases[] = {
        {"date epoch", -2'209'161'600'000, 0.0},
        {"1970-01-01", 0, 25569.0},
        {"2000-01-01 12:00", 946'728'000'000, 36526.5},
        {"1899-12-29 06:00 (negative date, forward fraction)", -2'209'226'400'000, -1.25},
    };
    for (const Case& c : cases) {
        const FILETIME ft = filetime_from_unix_ms(c.unix_ms);
        EXPECT_DOUBLE_EQ(filetime_to_date(ft), c.date) << c.what;
        FILETIME back{};
        ASSERT_EQ(date_to_filetime(c.date, &back), S_OK) << c.what;
        EXPECT_EQ(back, ft) << c.what;
    }
}

TEST(FileTime, DateKeepsTheMillisecond) {
    // The day count is near 45'997, where a double cannot hold every millisecond exactly, so
    // cutting instead of rounding on the way back could land one too low.
    for (std::int64_t ms : {1'765'000'000'001LL, 1'765'000'000'999LL, 1'765'000'000'500LL}) {
        const FILETIME ft = filetime_from_unix_ms(ms);
        FILETIME back{};
        ASSERT_EQ(date_to_filetime(filetime_to_date(ft), &back), S_OK);
        EXPECT_EQ(filetime_to_unix_ms(back), ms);
    }
}

TEST(FileTime, DateOutOfRangeLeavesOutputAlone) {
    // 42 is a marker: it must survive both refused calls.
    FILETIME out{42};
    EXPECT_EQ(date_to_filetime(-200000.0, &out), E_INVALIDARG);  // before 1601
    EXPECT_EQ(date_to_filetime(1e300, &out), E_INVALIDARG);
    EXPECT_EQ(out.ticks, 42u);
}
