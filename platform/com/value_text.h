// The text forms of numbers and dates that VariantChangeType reads and writes.
//
// Reading a number (text to any numeric type or VT_BOOL):
//   [blanks] [leading symbols] digits [thousands separators between digits]
//   [decimal point digits] [E|e [+|-] digits] [trailing symbols] [blanks]
//   - leading symbols, each at most once, in any order and with no blank between them and the
//     digits: a sign, the locale's currency symbol ("$5" is 5; German "\u20AC5"), "(";
//   - trailing symbols: a sign when none led ("5-" is -5, "5+" is 5), and ")" closing a "(";
//     a number in parentheses is negative ("(5)" is -5, "($1,234.50)" is -1234.5); a "("
//     without its ")" or the other way round is a mismatch;
//   - blanks are spaces, tabs, CR and LF; the decimal point and thousands separator are the
//     locale's (English "." and ",": "1,5" is 15; German "," and ".": "1,5" is 1.5);
//   - a thousands separator is accepted anywhere after the first digit of the integer part;
//   - "&H1F" (hexadecimal) and "&O17" (octal), blanks around allowed, no sign: up to 64 bits;
//     for a signed integer type of N bits a value that fits in N unsigned bits is taken as its
//     two's complement ("&HFFFF" to VT_I2 is -1, to VT_I4 65535); other types get the
//     unsigned value;
//   - the value is read exactly (decimal digits, not through a double) so that rounding to
//     an integer type is exact half-to-even ("2.5000000001" to VT_I4 is 3);
//   - anything else (empty text, a lone sign, letters, another locale's currency symbol, a
//     blank between a symbol and the digits, two decimal points) is DISP_E_TYPEMISMATCH; a value
//     outside the type is DISP_E_OVERFLOW.
//
// Reading a date (text to VT_DATE), blanks around allowed:
//   ISO, always:  YYYY-MM-DD, optionally followed by a blank or "T" and a time;
//   English:      M/D/YYYY (also M/D/YY: 00-29 are 2000-2029, 30-99 are 1930-1999);
//   German:       D.M.YYYY (also D.M.YY);
//   a time alone: date 0 (1899-12-30);
//   time:         H:MM, H:MM:SS or H:MM:SS.fff, 24-hour, or 12-hour with " AM"/" PM" (either
//                 locale, any case).
//   Years 100..9999; an impossible date or time (2023-02-29, 24:00, 13:00 PM) is
//   DISP_E_TYPEMISMATCH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/hresult.h"
#include "common/types.h"

// Text forms of numbers as VariantChangeType writes them (see variant.h).
std::u16string format_r8(double x, LCID lcid);
std::u16string format_r4(float x, LCID lcid);

// The locale's date form to the second, as VariantChangeType writes it (see variant.h).
// DISP_E_OVERFLOW outside the OLE date range.
CALVEX_NODISCARD HRESULT format_date(double date, LCID lcid, std::u16string* out);
// "YYYY-MM-DD HH:MM:SS.mmm": unambiguous and to the millisecond, for traces and tools.
CALVEX_NODISCARD HRESULT format_date_iso(double date, std::u16string* out);
// Parses a date as described above; *out unchanged on failure.
CALVEX_NODISCARD HRESULT parse_date(std::u16string_view text, LCID lcid, double* out);

// Parses a number to a double as described above (R8 rules: DISP_E_OVERFLOW beyond the double
// range, tiny values become 0); *out unchanged on failure.
CALVEX_NODISCARD HRESULT parse_r8(std::u16string_view text, LCID lcid, double* out);

// A number read from text, before it is fitted into a type.
struct ParsedNumber {
    bool radix = false;             // "&H" or "&O": the value is in radix_value
    std::uint64_t radix_value = 0;  //
    bool negative = false;          // decimal: the sign
    std::string digits;             // decimal: significant digits, no leading or trailing zeros
    std::int64_t exp10 = 0;         // decimal: value = digits x 10^exp10 (digits empty: zero)
};
// DISP_E_TYPEMISMATCH when text is not a number of the forms above.
CALVEX_NODISCARD HRESULT parse_number(std::u16string_view text, LCID lcid, ParsedNumber* out);
// Fits a number into an integer of `bits` bits (8, 16, 32, 64), signed or not, rounding half
// to even; DISP_E_OVERFLOW when it does not fit. Signed results come in *s, unsigned in *u.
CALVEX_NODISCARD HRESULT number_to_integer(const ParsedNumber& n, bool is_signed, int bits,
                                           std::int64_t* s, std::uint64_t* u);
// Nearest double / float; DISP_E_OVERFLOW beyond their range, tiny values become 0.
CALVEX_NODISCARD HRESULT number_to_r8(const ParsedNumber& n, double* out);
CALVEX_NODISCARD HRESULT number_to_r4(const ParsedNumber& n, float* out);
// Whether the number is not zero (for VT_BOOL).
bool number_is_nonzero(const ParsedNumber& n);
