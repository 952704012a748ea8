/*
 * Converts numbers and OLE dates to and from text under a locale's rules. Number text is first
 * read into a ParsedNumber, an exact decimal or a radix value, and only the step to the target
 * type rounds it or checks its range. Formatting takes digits from to_chars and lays them out,
 * while dates are split into a day number and units of the day. Both date directions pass through
 * a linear day count, because a negative VT_DATE runs its fraction forward. No state is kept
 * between calls, and results are written only on success.
 */
#include "platform/com/value_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "platform/com/locale.h"

namespace {

// ---------------------------------------------------------------- text helpers

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool is_digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

std::u16string_view trim(std::u16string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

char16_t upper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

// Widens each char to one UTF-16 unit, which is right only for ASCII such as the output of
// to_chars and snprintf.
std::u16string ascii_to_u16(std::string_view s) {
    return std::u16string(s.begin(), s.end());
}

// ---------------------------------------------------------------- numbers

CALVEX_NODISCARD HRESULT parse_radix(std::u16string_view s, ParsedNumber* out) {
    // s starts with '&'.
    if (s.size() < 3) {
        // The shortest valid text is the prefix and one digit, as in "&H0".
        return DISP_E_TYPEMISMATCH;
    }
    const char16_t kind = upper(s[1]);
    unsigned base = 0;
    if (kind == u'H') {
        base = 16;
    } else if (kind == u'O') {
        base = 8;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    std::uint64_t value = 0;
    for (char16_t c : s.substr(2)) {
        unsigned d = 0;
        if (is_digit(c)) {
            d = c - u'0';
        } else if (base == 16 && upper(c) >= u'A' && upper(c) <= u'F') {
            d = upper(c) - u'A' + 10;
        } else {
            return DISP_E_TYPEMISMATCH;
        }
        // Catches 8 and 9 in an octal number, which pass is_digit above.
        if (d >= base) {
            return DISP_E_TYPEMISMATCH;
        }
        // Tests before multiplying, so value * base + d cannot wrap: sixteen hex F digits still
        // fit, and a seventeenth overflows.
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            return DISP_E_OVERFLOW;
        }
        value = value * base + d;
    }
    // Digits stays empty for a radix number, so users of ParsedNumber must test radix first or
    // they would read it as zero. Fitting the value to a type's width is left to
    // number_to_integer.
    out->radix = true;
    out->radix_value = value;
    return S_OK;
}

// Decimal string of n with `exp10` applied, for from_chars: "123e-2".
std::string decimal_chars(const ParsedNumber& n) {
    std::string text = n.negative ? "-" : "";
    text += n.digits;
    text += 'e';
    text += std::to_string(n.exp10);
    return text;
}

// Order of magnitude: the value lies in [10^(m-1), 10^m).
std::int64_t magnitude(const ParsedNumber& n) {
    // For "123e-2" this is 3 - 2 = 1, and 1.23 lies in [1, 10). It holds only for normalised,
    // non-empty digits.
    return static_cast<std::int64_t>(n.digits.size()) + n.exp10;
}

// Goes from the exact decimal to F in one from_chars call, so a float is rounded once and not
// through double. Values too small for F become a zero with the number's sign; values too large
// are an overflow.
template <class F>
CALVEX_NODISCARD HRESULT number_to_float_type(const ParsedNumber& n, F* out) {
    if (n.radix) {
        *out = static_cast<F>(n.radix_value);
        return S_OK;
    }
    // Empty digits are the normal form of zero; the sign is kept, so "-0" gives negative zero.
    if (n.digits.empty()) {
        *out = n.negative ? -F(0) : F(0);
        return S_OK;
    }
    // Far outside any float range: decide without building a huge exponent.
    if (magnitude(n) > 400) {
        return DISP_E_OVERFLOW;
    }
    if (magnitude(n) < -400) {
        *out = n.negative ? -F(0) : F(0);
        return S_OK;
    }
    const std::string text = decimal_chars(n);
    F value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports the same error at both ends of the range, so the magnitude tells them
        // apart: 1e309 as a double has magnitude 310 and overflows, while 1e-50 as a float has
        // magnitude -49 and becomes zero.
        if (magnitude(n) > 0) {
            return DISP_E_OVERFLOW;
        }
        *out = n.negative ? -F(0) : F(0);
        return S_OK;
    }
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return DISP_E_TYPEMISMATCH;  // cannot happen: the text was built from digits
    }
    if (std::isinf(value)) {
        return DISP_E_OVERFLOW;
    }
    *out = value;
    return S_OK;
}

// Digits and decimal exponent of a finite, non-zero double or float as to_chars writes them in
// scientific form with the given precision (shortest when precision < 0).
template <class F>
void scientific_digits(F x, int precision, std::string* digits, int* exp10) {
    // 64 characters are enough: the shortest form of a double takes at most 24, and a float with
    // six decimals at most 13.
    std::array<char, 64> buf{};
    const auto res = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                                   std::chars_format::scientific)
                                   : std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                                   std::chars_format::scientific, precision);
    const std::string_view text(buf.data(), res.ptr - buf.data());
    const std::size_t e = text.find('e');
    digits->clear();
    // Keeps only the mantissa's digits: "-1.25e+02" gives "125". layout_number puts the sign and
    // the decimal point back.
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') {
            *digits += c;
        }
    }
    // A fixed precision pads with zeros, so "1.500000" becomes "15". One digit always stays, since
    // layout_number reads digits[0].
    while (digits->size() > 1 && digits->back() == '0') {
        digits->pop_back();
    }
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars accepts a minus but no plus, so "+02" has to lose its sign first.
    if (!exp_text.empty() && exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    *exp10 = exponent;
}

// Lays out digits d1 d2 ... x 10^exp10 (d1 in the units place at exp10 0) as OLE prints:
// plain for exponents from -4 up to sci_from - 1, else "d.dddE+XX".
std::u16string layout_number(bool negative, const std::string& digits, int exp10, int sci_from,
                             char16_t decimal) {
    // Digits "125" give "125" at exp10 2, "12.5" at 1, "0.00125" at -3, and "1.25E+15" at 15 when
    // sci_from is 15.
    std::u16string out = negative ? u"-" : u"";
    if (exp10 < -4 || exp10 >= sci_from) {
        out += static_cast<char16_t>(digits[0]);
        if (digits.size() > 1) {
            out += decimal;
            out += ascii_to_u16(std::string_view(digits).substr(1));
        }
        char exp_text[16];
        // The exponent has at least two digits, as in E-05, and three when it needs them, as in
        // E+300.
        std::snprintf(exp_text, sizeof exp_text, "E%c%02d", exp10 < 0 ? '-' : '+',
                      exp10 < 0 ? -exp10 : exp10);
        out += ascii_to_u16(exp_text);
        return out;
    }
    if (exp10 >= 0) {
        const std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
        // No fraction is left, so the integer part is filled up with zeros: "5" at exp10 3 becomes
        // "5000", with no decimal symbol.
        if (digits.size() <= int_len) {
            out += ascii_to_u16(digits);
            out.append(int_len - digits.size(), u'0');
        } else {
            out += ascii_to_u16(std::string_view(digits).substr(0, int_len));
            out += decimal;
            out += ascii_to_u16(std::string_view(digits).substr(int_len));
        }
        return out;
    }
    out += u'0';
    out += decimal;
    out.append(static_cast<std::size_t>(-exp10 - 1), u'0');
    out += ascii_to_u16(digits);
    return out;
}

// A negative precision asks for the shortest digits that read back as the same value; otherwise
// precision is the number of decimals in scientific form, one less than the significant digits.
// NaN, infinities and zero return early, because scientific_digits needs a finite, non-zero value.
template <class F>
std::u16string format_real(F x, int precision, int sci_from, LCID lcid) {
    if (std::isnan(x)) {
        return u"NaN";
    }
    if (std::isinf(x)) {
        return x < 0 ? u"-Infinity" : u"Infinity";
    }
    if (x == 0) {
        return u"0";  // also for -0
    }
    std::string digits;
    int exp10 = 0;
    scientific_digits(x, precision, &digits, &exp10);
    return layout_number(std::signbit(x), digits, exp10, sci_from, locale_format(lcid).decimal);
}

// ---------------------------------------------------------------- dates

// OLE's date range: 0100-01-01 to 9999-12-31 23:59:59.
constexpr double kDateMin = -657434.0;
constexpr double kDateMax = 2958465.0;

// Both ends reach almost a full day further. The time on the last day adds up to one, and on the
// first day it is subtracted: -657434.75 is 18:00 on 0100-01-01. NaN fails both comparisons and is
// refused.
bool date_in_range(double d) {
    return d > kDateMin - 1.0 && d < kDateMax + 1.0;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end.
    y -= m <= 2;
    // An era is 400 years, or 146097 days, after which the calendar repeats. Subtracting 399 makes
    // the division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0, 31, 61, 92
    // and so on.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is what the sum gives for 1970-01-01, so subtracting it puts day 0 there.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil: it restores the March-based day count, then peels off era, year,
// month and day.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; without the last term it would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// This is -25569; adding it turns a VT_DATE day number into days since 1970, as civil_from_days
// expects.
constexpr std::int64_t kDateEpoch = days_from_civil(1899, 12, 30);

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A VT_DATE as a straight count of days since 1899-12-30 (negative dates count their
// integer part back and their fraction forward).
double linear_days(double date) {
    // -1.25 means 06:00 on 1899-12-29: whole is -1, the fraction 0.25 counts forward, and the
    // result is -0.75. Arithmetic on time has to use this form.
    const double whole = std::trunc(date);
    return whole + std::fabs(date - whole);
}

// Undoes linear_days: -0.75 has floor -1 and fraction 0.25, which gives -1.25. Dates from day 0 on
// are the same in both forms.
double date_from_linear(double linear) {
    if (linear >= 0) {
        return linear;
    }
    const double day = std::floor(linear);
    const double frac = linear - day;
    return day - frac;
}

// Splits a date into day number (days since 1899-12-30) and units of the day
// (units_per_day: 86400 for seconds, 86400000 for milliseconds), rounded to the nearest unit.
void split_date(double date, std::int64_t units_per_day, std::int64_t* day, std::int64_t* unit) {
    // Rounds the total before it is split, so 23:59:59.7 in seconds carries into the next day
    // instead of showing 60 seconds.
    double total = std::floor(linear_days(date) * static_cast<double>(units_per_day) + 0.5);
    // The last fraction of 9999-12-31 must not round into a year 10000.
    const double last = (kDateMax + 1) * static_cast<double>(units_per_day) - 1;
    if (total > last) {
        total = last;
    }
    const auto units = static_cast<std::int64_t>(total);
    std::int64_t d = units / units_per_day;
    std::int64_t u = units % units_per_day;
    // Integer division truncates towards zero. For -0.75 days in seconds, -64800 gives day 0 and
    // unit -64800, which becomes day -1 and unit 21600, that is 06:00.
    if (u < 0) {
        u += units_per_day;
        --d;
    }
    *day = d;
    *unit = u;
}

std::u16string two_digits(unsigned v) {
    return std::u16string{static_cast<char16_t>(u'0' + v / 10 % 10),
                          static_cast<char16_t>(u'0' + v % 10)};
}

std::u16string number_text(std::int64_t v) {
    return ascii_to_u16(std::to_string(v));
}

std::u16string four_digit_year(std::int64_t y) {
    std::u16string text = number_text(y);
    while (text.size() < 4) {
        text.insert(text.begin(), u'0');
    }
    return text;
}

// A cursor over date text.
class Scanner {
  public:
    // Holds only a view, so the text must outlive the scanner. take and word move the cursor only
    // on a match, but number may move it even when it fails, so a caller that tries another form
    // must seek back.
    explicit Scanner(std::u16string_view s) : s_(s) {}

    bool done() const { return pos_ >= s_.size(); }
    char16_t peek() const { return done() ? u'\0' : s_[pos_]; }
    // The character n places before the cursor.
    char16_t peek_back(std::size_t n) const { return n > pos_ ? u'\0' : s_[pos_ - n]; }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }

    bool take(char16_t c) {
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::size_t skip_blanks() {
        const std::size_t from = pos_;
        while (!done() && is_blank(s_[pos_])) {
            ++pos_;
        }
        return pos_ - from;
    }
    // min..max decimal digits.
    bool number(std::size_t min, std::size_t max, unsigned* value, std::size_t* count = nullptr) {
        std::size_t n = 0;
        unsigned v = 0;
        while (n < max && !done() && is_digit(s_[pos_])) {
            v = v * 10 + (s_[pos_] - u'0');
            ++pos_;
            ++n;
        }
        // A digit left after max also fails, so "12345" is not taken as the year 1234 with a rest.
        // Callers ask for at most 9 digits, which v can hold.
        if (n < min || (!done() && is_digit(s_[pos_]))) {
            return false;
        }
        *value = v;
        if (count != nullptr) {
            *count = n;
        }
        return true;
    }
    // Case-insensitive ASCII word.
    bool word(std::u16string_view w) {
        if (s_.size() - pos_ < w.size()) {
            return false;
        }
        // Only the text is folded to upper case, so w must be given in capitals.
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (upper(s_[pos_ + i]) != w[i]) {
                return false;
            }
        }
        pos_ += w.size();
        return true;
    }

  private:
    std::u16string_view s_;
    std::size_t pos_ = 0;
};

// H:MM[:SS[.fff]] [AM|PM]; seconds of the day in *seconds.
bool parse_time(Scanner& in, double* seconds) {
    unsigned h = 0;
    unsigned m = 0;
    unsigned s = 0;
    double fraction = 0;
    // The hour may have one digit but the minutes need two: "9:05" passes and "9:5" does not.
    if (!in.number(1, 2, &h) || !in.take(u':') || !in.number(2, 2, &m)) {
        return false;
    }
    if (in.take(u':')) {
        if (!in.number(2, 2, &s)) {
            return false;
        }
        if (in.take(u'.')) {
            std::size_t digits = 0;
            unsigned part = 0;
            if (!in.number(1, 9, &part, &digits)) {
                return false;
            }
            // The digit count keeps leading zeros: ".05" is 5 / 100, not 5 / 10.
            fraction = part / std::pow(10.0, static_cast<double>(digits));
        }
    }
    const std::size_t before = in.pos();
    in.skip_blanks();
    if (in.word(u"AM") || in.word(u"PM")) {
        // The word just read is two characters long, so two places back is its A or P.
        const bool pm = upper(in.peek_back(2)) == u'P';
        if (h < 1 || h > 12) {
            return false;
        }
        // Hour 12 wraps to 0 first: 12:30 AM is 0:30 and 12:30 PM is 12:30.
        h = h % 12 + (pm ? 12 : 0);
    } else {
        // Without AM or PM the blanks are given back, so the caller sees whatever was not read.
        in.seek(before);
    }
    if (h > 23 || m > 59 || s > 59) {
        return false;
    }
    *seconds = h * 3600.0 + m * 60.0 + s + fraction;
    return true;
}

// After a date: the end, or blanks (or "T" when allowed) and a time.
bool parse_optional_time(Scanner& in, bool allow_t, double* seconds) {
    *seconds = 0;
    if (in.done()) {
        return true;
    }
    // The "T" stands in for the blanks and must be a capital; without either, a time glued to the
    // date is refused.
    if (!(allow_t && in.take(u'T')) && in.skip_blanks() == 0) {
        return false;
    }
    return parse_time(in, seconds) && in.done();
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
    // The month is checked before days_in_month, which uses it as a table index.
    return y >= 100 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

}  // namespace

// ---------------------------------------------------------------- public: numbers

HRESULT parse_number(std::u16string_view text, LCID lcid, ParsedNumber* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // Reads, in order, leading symbols, integer digits with separators, a fraction, an exponent
    // and trailing symbols. Blanks are trimmed only at the ends, so "- 5" is a mismatch.
    const LocaleFormat& fmt = locale_format(lcid);
    std::u16string_view s = trim(text);
    ParsedNumber n;
    // A radix number takes no sign or currency symbol: "-&H10" goes down the decimal path and
    // fails there for want of a digit.
    if (!s.empty() && s.front() == u'&') {
        const HRESULT hr = parse_radix(s, &n);
        if (FAILED(hr)) {
            return hr;
        }
        *out = n;
        return S_OK;
    }
    // Leading symbols, each at most once and in any order, right before the digits: one sign,
    // the locale's currency symbol, an opening parenthesis.
    std::size_t i = 0;
    bool sign = false;
    bool currency = false;
    bool parens = false;
    for (; i < s.size(); ++i) {
        if (!sign && (s[i] == u'+' || s[i] == u'-')) {
            sign = true;
            n.negative = s[i] == u'-';
        } else if (!currency && s[i] == fmt.currency) {
            currency = true;
        } else if (!parens && s[i] == u'(') {
            parens = true;
        } else {
            break;
        }
    }
    std::string all;  // integer and fraction digits
    std::size_t frac_digits = 0;
    bool seen_digit = false;
    for (; i < s.size(); ++i) {
        if (is_digit(s[i])) {
            all += static_cast<char>(s[i]);
            seen_digit = true;
        } else if (s[i] == fmt.thousands && seen_digit) {
            // Separators are skipped without checking the grouping: where the comma is the
            // separator, "1,2,3" reads as 123.
            continue;
        } else {
            break;
        }
    }
    // Digits may be missing on one side of the decimal symbol, as in "5." or ".5", but not on
    // both.
    if (i < s.size() && s[i] == fmt.decimal) {
        ++i;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            all += static_cast<char>(s[i]);
            ++frac_digits;
            seen_digit = true;
        }
    }
    if (!seen_digit) {
        return DISP_E_TYPEMISMATCH;
    }
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == u'E' || s[i] == u'e')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
            exp_negative = s[i] == u'-';
            ++i;
        }
        if (i >= s.size() || !is_digit(s[i])) {
            return DISP_E_TYPEMISMATCH;
        }
        for (; i < s.size() && is_digit(s[i]); ++i) {
            // Saturates: beyond a million the value is zero or overflows whatever follows.
            if (exponent < 1'000'000) {
                // The exponent stays below ten million, since at most 999999 is multiplied by 10;
                // further digits are read and ignored.
                exponent = exponent * 10 + (s[i] - u'0');
            }
        }
        if (exp_negative) {
            exponent = -exponent;
        }
    }
    // Trailing symbols: a sign when none led ("5-" is -5), and the closing parenthesis of an
    // opening one, which makes the number negative ("(5)" is -5).
    bool closed = false;
    for (; i < s.size(); ++i) {
        if (!sign && (s[i] == u'+' || s[i] == u'-')) {
            sign = true;
            n.negative = s[i] == u'-';
        } else if (parens && !closed && s[i] == u')') {
            closed = true;
        } else {
            break;
        }
    }
    // Refuses leftover text and an opening parenthesis without its partner.
    if (i != s.size() || parens != closed) {
        return DISP_E_TYPEMISMATCH;
    }
    if (parens) {
        n.negative = true;
    }
    // Normalise: no leading zeros, trailing zeros moved into the exponent.
    std::size_t first = all.find_first_not_of('0');
    // Zero is stored as no digits and exponent 0, whatever was written, so "0E999" is plain zero.
    // number_is_nonzero and the converters rely on this form; the sign is kept.
    if (first == std::string::npos) {
        n.digits.clear();
        n.exp10 = 0;
    } else {
        std::size_t last = all.find_last_not_of('0');
        // With a comma for thousands and a point for decimals, "1,250.50" collects "125050" with 2
        // fraction digits. The last non-zero digit is at index 4, so digits is "12505" and exp10
        // is 0 - 2 + 1 = -1.
        n.digits = all.substr(first, last - first + 1);
        n.exp10 = exponent - static_cast<std::int64_t>(frac_digits) +
                  static_cast<std::int64_t>(all.size() - 1 - last);
    }
    *out = std::move(n);
    return S_OK;
}

HRESULT number_to_integer(const ParsedNumber& n, bool is_signed, int bits, std::int64_t* s,
                          std::uint64_t* u) {
    // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own. The code
    // needs bits to be at least 1, and writes only *s or *u, as is_signed chooses.
    const std::uint64_t umax =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    if (n.radix) {
        if (n.radix_value > umax) {
            return DISP_E_OVERFLOW;
        }
        if (is_signed) {
            // The bit pattern of the type: &HFFFF in 16 bits is -1.
            const std::uint64_t sign_bit = std::uint64_t{1} << (bits - 1);
            // ORing with ~umax extends the sign: 0xFFFF in 16 bits becomes all ones, -1, while
            // 0x7FFF stays 32767.
            const std::uint64_t v = n.radix_value;
            *s = (v & sign_bit) != 0 ? static_cast<std::int64_t>(v | ~umax)
                                     : static_cast<std::int64_t>(v);
        } else {
            *u = n.radix_value;
        }
        return S_OK;
    }
    // Magnitude, rounded half to even, exactly from the digits.
    std::uint64_t mag = 0;
    if (!n.digits.empty()) {
        const std::int64_t len = static_cast<std::int64_t>(n.digits.size());
        const std::int64_t int_len = len + n.exp10;  // digits before the decimal point
        // The largest 64-bit value has 20 digits, so more cannot fit. This also keeps a huge
        // exponent from running the loop below for millions of rounds.
        if (int_len > 20) {
            return DISP_E_OVERFLOW;
        }
        // Places past the stored digits count as zeros: "5" with exp10 3 has int_len 4 and gives
        // 5000.
        for (std::int64_t k = 0; k < int_len; ++k) {
            const unsigned d = k < len ? static_cast<unsigned>(n.digits[k] - '0') : 0;
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                return DISP_E_OVERFLOW;
            }
            mag = mag * 10 + d;
        }
        // First dropped digit and whether anything non-zero follows it.
        if (int_len < len) {
            // For 0.05 the digits are "5" and int_len is -1: the first dropped digit is a leading
            // zero, so the value rounds to 0.
            const std::int64_t first_dropped = int_len;  // may be negative: leading zeros
            const unsigned d =
                first_dropped >= 0 ? static_cast<unsigned>(n.digits[first_dropped] - '0') : 0;
            const bool rest_nonzero =
                first_dropped < 0 || first_dropped + 1 < len;  // digits end in non-zero
            // 1250.5 stays 1250 because its last digit is even, 1251.5 goes up to 1252, and
            // 1250.51 goes up because something follows the 5.
            const bool up = d > 5 || (d == 5 && (rest_nonzero || (mag & 1) != 0));
            if (up) {
                if (mag == std::numeric_limits<std::uint64_t>::max()) {
                    return DISP_E_OVERFLOW;
                }
                ++mag;
            }
        }
    }
    if (is_signed) {
        // In 16 bits the limit is 32768: -32768 fits, but 32768 does not.
        const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min|
        if (n.negative) {
            // The minimum is made by shifting, since 2^63 cannot be held as a positive int64 to
            // negate. For 16 bits, the 64-bit minimum shifted right by 48 is -32768.
            if (mag > limit) {
                return DISP_E_OVERFLOW;
            }
            *s = mag == limit ? std::numeric_limits<std::int64_t>::min() >> (64 - bits)
                              : -static_cast<std::int64_t>(mag);
        } else {
            if (mag > limit - 1) {
                return DISP_E_OVERFLOW;
            }
            *s = static_cast<std::int64_t>(mag);
        }
        return S_OK;
    }
    // The sign is judged after rounding, so "-0.4" is accepted as an unsigned 0.
    if (n.negative && mag != 0) {
        return DISP_E_OVERFLOW;
    }
    if (mag > umax) {
        return DISP_E_OVERFLOW;
    }
    *u = mag;
    return S_OK;
}

HRESULT number_to_r8(const ParsedNumber& n, double* out) {
    return number_to_float_type(n, out);
}

HRESULT number_to_r4(const ParsedNumber& n, float* out) {
    return number_to_float_type(n, out);
}

bool number_is_nonzero(const ParsedNumber& n) {
    return n.radix ? n.radix_value != 0 : !n.digits.empty();
}

HRESULT parse_r8(std::u16string_view text, LCID lcid, double* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    ParsedNumber n;
    HRESULT hr = parse_number(text, lcid, &n);
    if (FAILED(hr)) {
        return hr;
    }
    double value = 0;
    hr = number_to_r8(n, &value);
    if (SUCCEEDED(hr)) {
        *out = value;
    }
    return hr;
}

// Prints the shortest digits that read back as x. The exponent form starts at 1E+15, so
// 123456789012345 is still written out in full.
std::u16string format_r8(double x, LCID lcid) {
    return format_real(x, -1, 15, lcid);
}

std::u16string format_r4(float x, LCID lcid) {
    return format_real(x, 6, 7, lcid);
}

// ---------------------------------------------------------------- public: dates

HRESULT format_date(double date, LCID lcid, std::u16string* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // Has to come before split_date, whose cast to an integer is undefined for NaN or a huge
    // value.
    if (!date_in_range(date)) {
        return DISP_E_OVERFLOW;
    }
    std::int64_t day = 0;
    std::int64_t second = 0;
    split_date(date, 86400, &day, &second);
    const LocaleFormat& fmt = locale_format(lcid);
    std::u16string text;
    // Day 0 stands for a time without a date, so 0.25 prints as 06:00:00 alone, in the locale's
    // clock. parse_date reads a lone time back to day 0.
    if (day != 0) {
        const Civil c = civil_from_days(day + kDateEpoch);
        const std::u16string day_text = fmt.pad_day_month ? two_digits(c.day) : number_text(c.day);
        const std::u16string month_text =
            fmt.pad_day_month ? two_digits(c.month) : number_text(c.month);
        const std::u16string first =
            fmt.date_order == DateOrder::MonthDayYear ? month_text : day_text;
        const std::u16string second_part =
            fmt.date_order == DateOrder::MonthDayYear ? day_text : month_text;
        text =
            first + fmt.date_separator + second_part + fmt.date_separator + four_digit_year(c.year);
    }
    // Midnight is left out after a date, but on day 0 it is printed, or the text would be empty.
    if (second != 0 || day == 0) {
        const auto h = static_cast<unsigned>(second / 3600);
        const auto m = static_cast<unsigned>(second / 60 % 60);
        const auto s = static_cast<unsigned>(second % 60);
        if (!text.empty()) {
            text += u' ';
        }
        if (fmt.twelve_hour) {
            // Hours 0 and 12 both show as 12, and 13 shows as 1 PM.
            const unsigned h12 = h % 12 == 0 ? 12 : h % 12;
            text += number_text(h12) + u':' + two_digits(m) + u':' + two_digits(s) +
                    (h < 12 ? u" AM" : u" PM");
        } else {
            text += two_digits(h) + u':' + two_digits(m) + u':' + two_digits(s);
        }
    }
    *out = std::move(text);
    return S_OK;
}

// Independent of locale and always complete: date, time and milliseconds are printed even for day
// 0, so 0.0 gives "1899-12-30 00:00:00.000".
HRESULT format_date_iso(double date, std::u16string* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    if (!date_in_range(date)) {
        return DISP_E_OVERFLOW;
    }
    std::int64_t day = 0;
    std::int64_t ms = 0;
    split_date(date, 86'400'000, &day, &ms);
    const Civil c = civil_from_days(day + kDateEpoch);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u.%03u",
                  static_cast<long long>(c.year), c.month, c.day,
                  static_cast<unsigned>(ms / 3'600'000), static_cast<unsigned>(ms / 60'000 % 60),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    *out = ascii_to_u16(buf);
    return S_OK;
}

HRESULT parse_date(std::u16string_view text, LCID lcid, double* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    const LocaleFormat& fmt = locale_format(lcid);
    // Three forms are tried in turn, each from the start of the text: ISO, the locale's order,
    // then a time alone.
    Scanner in(trim(text));
    unsigned y = 0;
    unsigned m = 0;
    unsigned d = 0;
    double seconds = 0;
    bool ok = false;
    // ISO: YYYY-MM-DD [time]
    if (in.number(4, 4, &y) && in.take(u'-') && in.number(1, 2, &m) && in.take(u'-') &&
        in.number(1, 2, &d)) {
        ok = parse_optional_time(in, true, &seconds);
    }
    // The locale's form: M/D/YYYY or D.M.YYYY [time]
    if (!ok) {
        // The ISO attempt may have stopped in the middle: for "1/5/2024" it has already read the
        // 1.
        in.seek(0);
        unsigned a = 0;
        unsigned b = 0;
        std::size_t year_digits = 0;
        if (in.number(1, 2, &a) && in.take(fmt.date_separator) && in.number(1, 2, &b) &&
            in.take(fmt.date_separator) && in.number(2, 4, &y, &year_digits) && year_digits != 3) {
            // Two-digit years below 30 are in the 2000s: 29 is 2029 and 30 is 1930. Three digits
            // were refused above.
            if (year_digits == 2) {
                y += y < 30 ? 2000 : 1900;
            }
            m = fmt.date_order == DateOrder::MonthDayYear ? a : b;
            d = fmt.date_order == DateOrder::MonthDayYear ? b : a;
            ok = parse_optional_time(in, false, &seconds);
        }
    }
    // A time alone is a time on day 0.
    if (!ok) {
        in.seek(0);
        if (parse_time(in, &seconds) && in.done()) {
            // This is the epoch day, so the day difference below is 0 and "06:00" becomes 0.25.
            y = 1899;
            m = 12;
            d = 30;
            ok = true;
        }
    }
    // The calendar is checked only once a form has matched, so "2024-02-30" is a mismatch and no
    // other form is tried.
    if (!ok || !valid_date(y, m, d)) {
        return DISP_E_TYPEMISMATCH;
    }
    // The time is added in linear form and then converted: 06:00 on 1899-12-29 is -1 + 0.25 =
    // -0.75, stored as -1.25.
    const double linear =
        static_cast<double>(days_from_civil(y, m, d) - kDateEpoch) + seconds / 86400.0;
    *out = date_from_linear(linear);
    return S_OK;
}
