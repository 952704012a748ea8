// FILETIME: UTC in 100 ns units since 1601-01-01, the server's one representation of a moment.
#pragma once

#include <compare>

#include "common/hresult.h"
#include "common/types.h"

struct FILETIME {
    std::uint64_t ticks = 0;  // 100 ns units since 1601-01-01 00:00 UTC

    constexpr bool is_zero() const { return ticks == 0; }
    friend constexpr auto operator<=>(const FILETIME&, const FILETIME&) = default;
};

inline constexpr std::uint64_t kTicksPerMs = 10000;
// Seconds between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kUnixEpochSeconds = 11644473600ULL;

// An interval in milliseconds is added as ms x 10000; a negative one moves back, never below 0.
constexpr FILETIME filetime_add_ms(FILETIME ft, std::int64_t ms) {
    const std::int64_t delta = ms * static_cast<std::int64_t>(kTicksPerMs);
    if (delta < 0 && static_cast<std::uint64_t>(-delta) > ft.ticks) {
        return FILETIME{0};
    }
    return FILETIME{ft.ticks + static_cast<std::uint64_t>(delta)};
}

// Milliseconds from a to b (negative when b is earlier), truncated towards zero.
constexpr std::int64_t filetime_diff_ms(FILETIME a, FILETIME b) {
    return (static_cast<std::int64_t>(b.ticks) - static_cast<std::int64_t>(a.ticks)) /
           static_cast<std::int64_t>(kTicksPerMs);
}

// The system's UTC time, read directly. Server code reads time through the replaceable
// clock of platform/sync instead, so that tests can move it.
FILETIME filetime_system_now();

FILETIME filetime_from_unix_ms(std::int64_t ms_since_1970);
std::int64_t filetime_to_unix_ms(FILETIME ft);

// VT_DATE: days since 1899-12-30 as a double; for days before that, the integer part counts
// back and the fraction still runs forward (-1.25 is 1899-12-29 06:00). Both conversions
// keep the millisecond (the date is rounded to the nearest millisecond). A date outside
// the range of FILETIME gives E_INVALIDARG and leaves the output unchanged.
double filetime_to_date(FILETIME ft);
CALVEX_NODISCARD HRESULT date_to_filetime(double date, FILETIME* out);
