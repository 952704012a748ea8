// Locales (LCIDs) as far as value conversions need them: the decimal and thousands separators
// and the date form.
//
// Known locales: English 0x0409 ("." decimal, "," thousands, dates M/D/YYYY h:mm:ss AM/PM)
// and German 0x0407 ("," decimal, "." thousands, dates DD.MM.YYYY HH:MM:SS). Only the low
// 16 bits (the language ID) count, so sort variants of these are the same locale.
// LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and LOCALE_NEUTRAL (0) mean the process default,
// which is English until set_default_lcid() says otherwise. Every other LCID is treated as
// English.
#pragma once

#include "common/types.h"

inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LCID_ENGLISH_US = 0x0409;
inline constexpr LCID LCID_GERMAN = 0x0407;

// The process default locale used for the three default LCIDs. Thread-safe. Setting one of the
// default LCIDs themselves restores English.
void set_default_lcid(LCID lcid);
LCID default_lcid();

enum class DateOrder { MonthDayYear, DayMonthYear };

// What a conversion needs to know of one locale.
struct LocaleFormat {
    LCID lcid;                // the locale these settings belong to (0x0409 or 0x0407)
    char16_t decimal;         // '.' or ','
    char16_t thousands;       // ',' or '.'
    char16_t currency;        // '$' or the euro sign, accepted before a number
    char16_t date_separator;  // '/' or '.'
    DateOrder date_order;
    bool twelve_hour;    // "3:04:05 PM" rather than "15:04:05"
    bool pad_day_month;  // "02.01.2024" rather than "1/2/2024"
};

// The settings of lcid after resolving the defaults; never fails (unknown means English).
const LocaleFormat& locale_format(LCID lcid);
