/*
 * Converts between FILETIME ticks and the system clock, Unix milliseconds and VT_DATE days. The
 * functions hold no state. The Unix and date conversions work in whole milliseconds and shift
 * between epochs by a constant offset, while the clock reading keeps its 100 ns steps.
 */
#include "common/filetime.h"

#include <chrono>
#include <cmath>

namespace {
constexpr std::int64_t kMsPerDay = 86400000;
// Days from 1601-01-01 to 1899-12-30.
constexpr std::int64_t kDateEpochDays = 109205;
constexpr std::int64_t kDateEpochMs = kDateEpochDays * kMsPerDay;
}  // namespace

FILETIME filetime_system_now() {
    using namespace std::chrono;
    const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    return FILETIME{kUnixEpochSeconds * 10000000ULL +
                    static_cast<std::uint64_t>(since_1970.count() / 100)};
}

FILETIME filetime_from_unix_ms(std::int64_t ms) {
    const std::int64_t base = static_cast<std::int64_t>(kUnixEpochSeconds) * 1000;
    return FILETIME{static_cast<std::uint64_t>(base + ms) * kTicksPerMs};
}

std::int64_t filetime_to_unix_ms(FILETIME ft) {
    // Ticks below a millisecond are dropped before the epoch shift; the subtraction is signed, so
    // moments before 1970 come out negative.
    return static_cast<std::int64_t>(ft.ticks / kTicksPerMs) -
           static_cast<std::int64_t>(kUnixEpochSeconds) * 1000;
}

double filetime_to_date(FILETIME ft) {
    const std::int64_t ms = static_cast<std::int64_t>(ft.ticks / kTicksPerMs) - kDateEpochMs;
    if (ms >= 0) {
        return static_cast<double>(ms) / kMsPerDay;
    }
    // Before the epoch: whole days count back, the time of day counts forward.
    const std::int64_t day = -((-ms + kMsPerDay - 1) / kMsPerDay);  // floor
    // For 1899-12-29 06:00, ms is -64800000, day is -1 and time_of_day is 21600000, which gives
    // -1.25.
    const std::int64_t time_of_day = ms - day * kMsPerDay;
    return static_cast<double>(day) - static_cast<double>(time_of_day) / kMsPerDay;
}

HRESULT date_to_filetime(double date, FILETIME* out) {
    // NaN would pass both range comparisons below, so it has to be stopped here.
    if (!std::isfinite(date)) {
        return E_INVALIDARG;
    }
    const double whole = std::trunc(date);
    const double frac = std::fabs(date - whole);
    const double day_ms = whole * kMsPerDay + std::round(frac * kMsPerDay);
    const double total_ms = day_ms + static_cast<double>(kDateEpochMs);
    // FILETIME holds up to year 30828; keep a comfortable limit well inside it.
    if (total_ms < 0 || total_ms > 9.0e14) {
        return E_INVALIDARG;
    }
    out->ticks = static_cast<std::uint64_t>(total_ms) * kTicksPerMs;
    return S_OK;
}
