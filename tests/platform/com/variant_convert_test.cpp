/*
 * Checks value conversions between VARIANT types: which pairs are accepted, which HRESULT a
 * refusal gives, and the exact value, text or date that comes out. Most tests walk a table of
 * rows, build a source Variant, convert it through VariantChangeTypeEx or the Variant wrappers
 * around it, and compare result code first and value second. Several of them also watch the
 * destination, since a failed conversion must leave it as it was, down to the pointer. Tests that
 * name no locale run under the process default LCID, which is shared state: the locale test
 * switches it to German and puts it back to English at its end. The array tests add bounds,
 * element ownership and live counts of strings and arrays to what is compared.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/filetime.h"
#include "platform/com/value_text.h"
#include "platform/com/variant.h"
#include "tests/platform/com/value_test_util.h"

namespace {

// The two locales swap the roles of point and comma, so one text can test both: "1,5" is 15 in
// English, where the comma groups digits, and 1.5 in German.
constexpr LCID kEn = LCID_ENGLISH_US;
constexpr LCID kDe = LCID_GERMAN;

// 2024-05-06 07:08:09.123 UTC.
const FILETIME kStamp = filetime_from_unix_ms(1'714'979'289'123);

// The fields after expected have defaults, so a row names them only when it needs another locale,
// a flag or the timestamp check. Being an aggregate, it is filled by position: a row with a
// timestamp must also spell out lcid and flags.
struct Case {
    const char* what;
    Variant src;
    VARTYPE to;
    HRESULT hr;
    Variant expected;  // compared when hr succeeds
    LCID lcid = kEn;
    // Passed unchanged to VariantChangeTypeEx. VARIANT_ALPHABOOL turns a boolean into the words
    // True and False in place of -1 and 0.
    std::uint16_t flags = 0;
    std::optional<FILETIME> filetime = std::nullopt;  // the result must read back as this
};

// The behaviour the server relies on, one row per rule.
TEST(VariantChangeType, AcceptanceTable) {
    const Variant t(true);
    const Variant f(false);
    // Rounding happens before the range check. 12.5 lies halfway between 12 and 13 and goes to the
    // even 12, while 13.5 goes to 14. By the same rule -32768.5 becomes -32768 and still fits
    // VT_I2, but 32767.6 becomes 32768 and overflows.
    const std::vector<Case> cases = {
        {"text rounds up", Variant(u"12.6"), VT_I4, S_OK, Variant(13)},
        {"text half to even, down", Variant(u"12.5"), VT_I4, S_OK, Variant(12)},
        {"text half to even, up", Variant(u"13.5"), VT_I4, S_OK, Variant(14)},
        {"text negative half to even", Variant(u"-2.5"), VT_I4, S_OK, Variant(-2)},
        {"blanks around text", Variant(u" 42 "), VT_I4, S_OK, Variant(42)},
        {"letters", Variant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        {"text beyond I4", Variant(u"3000000000"), VT_I4, DISP_E_OVERFLOW, Variant()},
        {"text True", Variant(u"True"), VT_BOOL, S_OK, t},
        {"text False", Variant(u"False"), VT_BOOL, S_OK, f},
        {"text tRUE any case", Variant(u"tRUE"), VT_BOOL, S_OK, t},
        {"text 0", Variant(u"0"), VT_BOOL, S_OK, f},
        {"text -1", Variant(u"-1"), VT_BOOL, S_OK, t},
        {"text 7", Variant(u"7"), VT_BOOL, S_OK, t},
        {"true to I4", t, VT_I4, S_OK, Variant(-1)},
        {"true to text", t, VT_BSTR, S_OK, Variant(u"-1")},
        {"false to text", f, VT_BSTR, S_OK, Variant(u"0")},
        {"true to text, alpha", t, VT_BSTR, S_OK, Variant(u"True"), kEn, VARIANT_ALPHABOOL},
        {"false to text, alpha", f, VT_BSTR, S_OK, Variant(u"False"), kEn, VARIANT_ALPHABOOL},
        {"R8 half to even", Variant(2.5), VT_I2, S_OK, Variant(std::int16_t{2})},
        {"R8 beyond I2", Variant(32767.6), VT_I2, DISP_E_OVERFLOW, Variant()},
        {"R8 just inside I2", Variant(-32768.5), VT_I2, S_OK, Variant(std::int16_t{-32768})},
        {"negative to UI2", Variant(-1), VT_UI2, DISP_E_OVERFLOW, Variant()},
        {"R8 0.1 to text", Variant(0.1), VT_BSTR, S_OK, Variant(u"0.1")},
        {"German decimal comma", Variant(u"1,5"), VT_R8, S_OK, Variant(1.5), kDe},
        {"English thousands comma", Variant(u"1,5"), VT_R8, S_OK, Variant(15.0), kEn},
        {"German thousands point", Variant(u"1.234,5"), VT_R8, S_OK, Variant(1234.5), kDe},
        {"empty to I4", Variant(), VT_I4, S_OK, Variant(0)},
        {"empty to text", Variant(), VT_BSTR, S_OK, Variant(u"")},
        {"empty to bool", Variant(), VT_BOOL, S_OK, f},
        {"FILETIME to VT_DATE keeps the millisecond", Variant::date(kStamp), VT_DATE, S_OK,
         Variant::date(kStamp), kEn, 0, kStamp},
        {"VT_DATE through VT_R8 keeps the millisecond", Variant::date(kStamp), VT_R8, S_OK,
         Variant(filetime_to_date(kStamp)), kEn, 0, kStamp},
        {"hexadecimal", Variant(u"&H1F"), VT_I4, S_OK, Variant(31)},
        {"octal", Variant(u"&O17"), VT_I4, S_OK, Variant(15)},
        {"unknown target type", Variant(1), VT_CY, DISP_E_BADVARTYPE, Variant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new empty destination for each row: finding VT_EMPTY after a failure then means that
        // the call stored nothing.
        Variant dest;
        const HRESULT hr = VariantChangeTypeEx(dest.ptr(), &c.src.get(), c.lcid, c.flags, c.to);
        // A wrong result code ends the test here, because the value checks below make sense only
        // for the outcome the row expects.
        ASSERT_EQ(hr, c.hr) << hresult_text(hr) << " from " << describe(c.src);
        if (FAILED(hr)) {
            EXPECT_EQ(dest.vt(), VT_EMPTY);
            continue;
        }
        EXPECT_EQ(dest, c.expected)
            << "got " << describe(dest) << ", want " << describe(c.expected);
        // Near day 45418 a double steps by about 0.6 microseconds, coarser than the 100 ns tick of
        // a FILETIME. Equal ticks therefore show that the read back recovers the whole
        // millisecond, from VT_DATE and from plain VT_R8 alike.
        if (c.filetime) {
            FILETIME back{};
            ASSERT_EQ(dest.to_filetime(&back), S_OK);
            EXPECT_EQ(back.ticks, c.filetime->ticks);
        }
    }
}

// Every supported scalar type against every type, with the exact class of the result:
// S success, T DISP_E_TYPEMISMATCH, O DISP_E_OVERFLOW, B DISP_E_BADVARTYPE.
TEST(VariantChangeType, TypeMatrix) {
    // Targets: the supported ones, then unsupported codes, then an array type.
    const VARTYPE targets[] = {
        VT_EMPTY,   VT_NULL,    VT_ERROR, VT_BOOL, VT_I1,
        VT_UI1,     VT_I2,      VT_UI2,   VT_I4,   VT_UI4,
        VT_I8,      VT_UI8,     VT_INT,   VT_UINT, VT_R4,
        VT_R8,      VT_DATE,    VT_BSTR,  VT_CY,   VT_DISPATCH,
        VT_VARIANT, VT_DECIMAL, 15,       24,      static_cast<VARTYPE>(VT_ARRAY | VT_I4)};
    //                                      E N e b I U I U I U I U I U R R D B  C D V D 1 2 A
    //                                          r o 1 1 2 2 4 4 8 8 n i 4 8 a s  Y I A E 5 4
    struct Row {
        const char* what;
        Variant src;
        // One letter per entry of targets, in the same order, so adding or moving a target means
        // editing each row. For I1 -5 the letters at VT_I1 and VT_UI1 are S and O: the value fits
        // the signed type and not the unsigned one.
        const char* expect;
    };
    SafeArray ints(VT_I4, 2);
    // Some rules to read from the rows: NaN overflows the integer types and VT_DATE but passes
    // into VT_R4, VT_R8, text and bool. Date 45000.5 is too big for VT_I2 and fits VT_UI2. True
    // goes into unsigned types although I1 -5 does not. The unsupported targets give B even for
    // null and array sources, so a bad target type takes precedence over a mismatch.
    const std::vector<Row> rows = {
        {"empty", Variant(), "SSTSSSSSSSSSSSSSSSBBBBBBT"},
        {"null", Variant::null(), "SSTTTTTTTTTTTTTTTTBBBBBBT"},
        {"error", Variant::error(E_FAIL), "STSTTTTTTTTTTTTTTTBBBBBBT"},
        {"bool true", Variant(true), "STTSSSSSSSSSSSSSSSBBBBBBT"},
        {"I1 -5", Variant(std::int8_t{-5}), "STTSSOSOSOSOSOSSSSBBBBBBT"},
        {"UI1 200", Variant(std::uint8_t{200}), "STTSOSSSSSSSSSSSSSBBBBBBT"},
        {"I2 -300", Variant(std::int16_t{-300}), "STTSOOSOSOSOSOSSSSBBBBBBT"},
        {"UI2 60000", Variant(std::uint16_t{60000}), "STTSOOOSSSSSSSSSSSBBBBBBT"},
        {"I4 -70000", Variant(-70000), "STTSOOOOSOSOSOSSSSBBBBBBT"},
        {"UI4 3e9", Variant(std::uint32_t{3'000'000'000u}), "STTSOOOOOSSSOSSSOSBBBBBBT"},
        {"I8 -5e9", Variant(std::int64_t{-5'000'000'000}), "STTSOOOOOOSOOOSSOSBBBBBBT"},
        {"UI8 1e19", Variant(std::uint64_t{10'000'000'000'000'000'000u}),
         "STTSOOOOOOOSOOSSOSBBBBBBT"},
        {"INT -7", Variant::int_value(-7), "STTSSOSOSOSOSOSSSSBBBBBBT"},
        {"UINT 7", Variant::uint_value(7), "STTSSSSSSSSSSSSSSSBBBBBBT"},
        {"R4 1.5", Variant(1.5f), "STTSSSSSSSSSSSSSSSBBBBBBT"},
        {"R8 -1.5", Variant(-1.5), "STTSSOSOSOSOSOSSSSBBBBBBT"},
        {"R8 1e10", Variant(1e10), "STTSOOOOOOSSOOSSOSBBBBBBT"},
        {"R8 NaN", Variant(std::nan("")), "STTSOOOOOOOOOOSSOSBBBBBBT"},
        {"date 45000.5", Variant::date(45000.5), "STTSOOOSSSSSSSSSSSBBBBBBT"},
        {"text 12", Variant(u"12"), "STTSSSSSSSSSSSSSTSBBBBBBT"},
        {"text -70000", Variant(u"-70000"), "STTSOOOOSOSOSOSSTSBBBBBBT"},
        {"text x", Variant(u"x"), "STTTTTTTTTTTTTTTTSBBBBBBT"},
        {"text date", Variant(u"2024-01-02 03:04:05"), "STTTTTTTTTTTTTTTSSBBBBBBT"},
        {"array of I4", Variant(std::move(ints)), "STTTTTTTTTTTTTTTTTBBBBBBS"},
    };
    for (const Row& row : rows) {
        // A miscounted row stops the test under its own name, before a shifted string can look
        // like a wrong conversion.
        ASSERT_EQ(std::strlen(row.expect), std::size(targets)) << row.what;
        std::string got;
        for (VARTYPE to : targets) {
            // The destination starts with a string so that there is a pointer to compare when the
            // conversion fails.
            Variant dest(u"untouched");
            // Must be read before the call, which replaces the string on success.
            const BSTR before = dest.get().bstrVal;
            const HRESULT hr = VariantChangeTypeEx(dest.ptr(), &row.src.get(), kEn, 0, to);
            got += hr_class(hr);
            if (SUCCEEDED(hr)) {
                EXPECT_EQ(dest.vt(), to) << row.what << " to " << vartype_name(to);
            } else {
                // Compares the pointers and not the characters: freeing the string and storing an
                // equal copy would also count as touching the destination.
                EXPECT_EQ(dest.get().bstrVal, before) << row.what << " to " << vartype_name(to);
            }
        }
        // Comparing the whole string at the end shows all letters of the row at once, so a broken
        // rule appears as a pattern and not as a single failure.
        EXPECT_EQ(got, row.expect) << row.what;
    }
    // Sources of an unsupported type are refused whatever the target.
    for (VARTYPE bad :
         {VT_CY, VT_DECIMAL, VT_DISPATCH, static_cast<VARTYPE>(15),
          static_cast<VARTYPE>(VT_BYREF | VT_I4), static_cast<VARTYPE>(VT_ARRAY | VT_CY)}) {
        // A raw, zeroed VARIANT with only the type code set. It owns nothing, so no clearing is
        // needed, and the refusal has to come from vt alone. Even VT_EMPTY as target is refused
        // here, though each source in the table above can be turned into it.
        VARIANT src{};
        src.vt = bad;
        for (VARTYPE to : targets) {
            Variant dest;
            EXPECT_EQ(VariantChangeTypeEx(dest.ptr(), &src, kEn, 0, to), DISP_E_BADVARTYPE)
                << vartype_name(bad) << " to " << vartype_name(to);
        }
    }
}

// Values at the edges of each integer type: the last value inside converts, the first
// outside overflows, from both a double and a text.
TEST(VariantChangeType, IntegerRangeEdges) {
    // The bounds are doubles because a double holds each 32-bit limit, and the fractions added to
    // it below, exactly. That no longer works for 64-bit limits, which are tested from text
    // further down.
    struct Edge {
        VARTYPE vt;
        double low;
        double high;
    };
    const Edge edges[] = {
        {VT_I1, -128, 127},
        {VT_UI1, 0, 255},
        {VT_I2, -32768, 32767},
        {VT_UI2, 0, 65535},
        {VT_I4, -2147483648.0, 2147483647.0},
        {VT_UI4, 0, 4294967295.0},
        {VT_INT, -2147483648.0, 2147483647.0},
        {VT_UINT, 0, 4294967295.0},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(vartype_name(e.vt));
        Variant out;
        EXPECT_EQ(Variant(e.low).converted(e.vt, &out), S_OK);
        EXPECT_EQ(Variant(e.high).converted(e.vt, &out), S_OK);
        // One whole step outside on either side. For VT_UI1 these are -1 and 256, for VT_I1 -129
        // and 128.
        EXPECT_EQ(Variant(e.low - 1).converted(e.vt, &out), DISP_E_OVERFLOW);
        EXPECT_EQ(Variant(e.high + 1).converted(e.vt, &out), DISP_E_OVERFLOW);
        // x.5 beyond the top rounds to the even neighbour: odd high + 0.5 goes up and out.
        EXPECT_EQ(Variant(e.high + 0.5).converted(e.vt, &out), DISP_E_OVERFLOW);
        // Rounds back up to the limit and stays inside: 127 - 0.4 is 126.6, which becomes 127.
        EXPECT_EQ(Variant(e.high - 0.4).converted(e.vt, &out), S_OK);
        std::int32_t back = 0;
        // The read back goes through a signed 32-bit integer, so the rows with the high bound
        // 4294967295 (VT_UI4 and VT_UINT) are left out. The bound 2147483647 is still below the
        // limit and is checked.
        if (e.high < 2147483648.0) {
            // Converted again because out still holds the result of high - 0.4 from above.
            ASSERT_EQ(Variant(e.high).converted(e.vt, &out), S_OK);
            ASSERT_EQ(out.to_i4(&back), S_OK);
            EXPECT_EQ(back, static_cast<std::int32_t>(e.high));
        }
    }
    // 64-bit edges from text, exactly.
    Variant out;
    // The nearest double to this number is 2^63, one past the limit, so a detour through VT_R8
    // would overflow. Success with the exact maximum shows that the digits are read as an integer.
    ASSERT_EQ(Variant(u"9223372036854775807").converted(VT_I8, &out), S_OK);
    EXPECT_EQ(out.get().llVal, std::numeric_limits<std::int64_t>::max());
    ASSERT_EQ(Variant(u"-9223372036854775808").converted(VT_I8, &out), S_OK);
    EXPECT_EQ(out.get().llVal, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(Variant(u"9223372036854775808").converted(VT_I8, &out), DISP_E_OVERFLOW);
    ASSERT_EQ(Variant(u"18446744073709551615").converted(VT_UI8, &out), S_OK);
    EXPECT_EQ(out.get().ullVal, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Variant(u"18446744073709551616").converted(VT_UI8, &out), DISP_E_OVERFLOW);
    // As a double this is exactly 2^63, the first value outside. Its negative is exactly the
    // smallest VT_I8, so the next conversion succeeds: the range is not symmetric, and the two
    // ends need different comparisons.
    EXPECT_EQ(Variant(9223372036854775808.0).converted(VT_I8, &out), DISP_E_OVERFLOW);
    ASSERT_EQ(Variant(-9223372036854775808.0).converted(VT_I8, &out), S_OK);
    EXPECT_EQ(out.get().llVal, std::numeric_limits<std::int64_t>::min());
}

// Covers both directions of bool. Results are read back through to_double, which is exact for the
// types in the table; VT_UI8 is checked apart on ullVal, because 2^64 - 1 has no exact double.
TEST(VariantChangeType, BoolIntoEveryNumericType) {
    // True is -1 where the type is signed, all bits set where it is not.
    struct Want {
        VARTYPE vt;
        double value;
    };
    // The unsigned values are -1 cut to the width of the type: 8 bits give 255, 16 bits give 65535
    // and 32 bits give 4294967295. So true does not overflow where the number -1 would.
    const Want wants[] = {{VT_I1, -1},
                          {VT_UI1, 255},
                          {VT_I2, -1},
                          {VT_UI2, 65535},
                          {VT_I4, -1},
                          {VT_UI4, 4294967295.0},
                          {VT_I8, -1},
                          {VT_R4, -1},
                          {VT_R8, -1},
                          {VT_DATE, -1},
                          {VT_UINT, 4294967295.0}};
    for (const Want& w : wants) {
        Variant out;
        ASSERT_EQ(Variant(true).converted(w.vt, &out), S_OK) << vartype_name(w.vt);
        double d = 0;
        ASSERT_EQ(out.to_double(&d), S_OK);
        EXPECT_EQ(d, w.value) << vartype_name(w.vt);
        // out still holds the converted true, so a false that was not stored would show up as a
        // nonzero value below.
        ASSERT_EQ(Variant(false).converted(w.vt, &out), S_OK);
        ASSERT_EQ(out.to_double(&d), S_OK);
        EXPECT_EQ(d, 0.0) << vartype_name(w.vt);
    }
    Variant out;
    ASSERT_EQ(Variant(true).converted(VT_UI8, &out), S_OK);
    EXPECT_EQ(out.get().ullVal, std::numeric_limits<std::uint64_t>::max());
    // Numbers to bool: anything but zero is true.
    for (const Variant& v : {Variant(0.25), Variant(-3), Variant(std::uint8_t{1}),
                             Variant::date(0.5), Variant(u"0.001"), Variant(u"&H10")}) {
        // Starts as the opposite of the expected answer, so an output that is never written fails
        // the check. 0.25 and 0.001 would round to 0 as integers; they are true because the
        // comparison with zero comes before any rounding.
        bool b = false;
        ASSERT_EQ(v.to_bool(&b), S_OK) << describe(v);
        EXPECT_TRUE(b) << describe(v);
    }
    for (const Variant& v : {Variant(0.0), Variant(-0.0), Variant(u" 0.0 "), Variant(u"&H0")}) {
        // Again the opposite of what is expected. Negative zero compares equal to zero and is
        // therefore false, as is a hexadecimal zero.
        bool b = true;
        ASSERT_EQ(v.to_bool(&b), S_OK) << describe(v);
        EXPECT_FALSE(b) << describe(v);
    }
    bool b = false;
    // Among words, the rows of this file accept only True and False. Other text has to read as a
    // number, and "yes" does not.
    EXPECT_EQ(Variant(u"yes").to_bool(&b), DISP_E_TYPEMISMATCH);
    Variant out2;
    ASSERT_EQ(Variant(true).converted(VT_BOOL, &out2), S_OK);
    // The stored value must be VARIANT_TRUE, which is -1 and not 1, since callers may compare
    // against the constant.
    EXPECT_EQ(out2.get().boolVal, VARIANT_TRUE);
}

TEST(VariantChangeType, TextToNumbers) {
    // The value column is a double for each target type, so one comparison serves them all. It is
    // 0 and not looked at in rows that expect a failure.
    struct Row {
        const char* what;
        const char16_t* text;
        VARTYPE to;
        LCID lcid;
        HRESULT hr;
        double value;  // read back through VT_R8 when hr succeeds
    };
    // Rows that are easy to misjudge: 2.5000000000000000001 equals 2.5 as a double and would round
    // to 2, so 3 needs rounding on the digits themselves. &HFFFF fills the 16 bits of VT_I2 and
    // gives -1, but 65535 in VT_I4. -0.4 rounds to 0 and fits an unsigned type, while -0.6 rounds
    // to -1 and does not. Parentheses and a minus do not cancel: (-5) is -5. The value for "(1)"
    // as VT_BOOL is -1, since true reads back as -1.
    const Row rows[] = {
        {"sign, grouping, exponent", u"  +1,234.5e1\t", VT_R8, kEn, S_OK, 12345},
        {"German grouping", u"-1.234.567,25", VT_R8, kDe, S_OK, -1234567.25},
        {"German point is grouping", u"1.5", VT_R8, kDe, S_OK, 15},
        {"leading decimal point", u".5", VT_R8, kEn, S_OK, 0.5},
        {"trailing decimal point", u"5.", VT_R8, kEn, S_OK, 5},
        {"negative exponent", u"25E-1", VT_R8, kEn, S_OK, 2.5},
        {"exact rounding past the half", u"2.5000000000000000001", VT_I4, kEn, S_OK, 3},
        {"exact half", u"2.50000", VT_I4, kEn, S_OK, 2},
        {"exponent makes an integer", u"1.5e1", VT_I2, kEn, S_OK, 15},
        {"tiny rounds to zero", u"4e-1", VT_I4, kEn, S_OK, 0},
        {"-0.4 into unsigned", u"-0.4", VT_UI4, kEn, S_OK, 0},
        {"-0.6 into unsigned", u"-0.6", VT_UI4, kEn, DISP_E_OVERFLOW, 0},
        {"hex fills I2", u"&HFFFF", VT_I2, kEn, S_OK, -1},
        {"hex into I4", u"&HFFFF", VT_I4, kEn, S_OK, 65535},
        {"hex too wide for I2", u"&H10000", VT_I2, kEn, DISP_E_OVERFLOW, 0},
        {"hex lower case", u" &hff ", VT_UI1, kEn, S_OK, 255},
        {"octal", u"&o777", VT_I4, kEn, S_OK, 511},
        {"hex into R8 is unsigned", u"&HFFFF", VT_R8, kEn, S_OK, 65535},
        {"bad hex digit", u"&H1G", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"bad octal digit", u"&O8", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"R8 overflow", u"1e400", VT_R8, kEn, DISP_E_OVERFLOW, 0},
        {"R8 underflow is zero", u"1e-400", VT_R8, kEn, S_OK, 0},
        {"huge exponent", u"1e99999999999999", VT_R8, kEn, DISP_E_OVERFLOW, 0},
        {"R4 range", u"3.4e38", VT_R4, kEn, S_OK, static_cast<double>(3.4e38f)},
        {"R4 overflow", u"3.5e38", VT_R4, kEn, DISP_E_OVERFLOW, 0},
        {"empty", u"", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"blanks only", u"   ", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"sign only", u"-", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"exponent without digits", u"1e", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"two decimal points", u"1.2.3", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"inner blank", u"1 000", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"C hex", u"0x10", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"leading grouping", u",5", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"sign after blanks inside", u"- 5", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        // Currency symbol, parentheses and trailing signs, as OLE's standard number parsing.
        {"leading currency", u"$5", VT_I4, kEn, S_OK, 5},
        {"currency after sign", u" -$1,234.5 ", VT_R8, kEn, S_OK, -1234.5},
        {"sign after currency", u"$-7", VT_I2, kEn, S_OK, -7},
        {"German currency", u"\u20AC1.234,5", VT_R8, kDe, S_OK, 1234.5},
        {"English currency in German", u"$5", VT_R8, kDe, DISP_E_TYPEMISMATCH, 0},
        {"German currency in English", u"\u20AC5", VT_R8, kEn, DISP_E_TYPEMISMATCH, 0},
        {"parentheses negate", u"(5)", VT_I4, kEn, S_OK, -5},
        {"parentheses around currency", u"($1,234.50)", VT_R4, kEn, S_OK, -1234.5},
        {"parentheses with a minus", u"(-5)", VT_I4, kEn, S_OK, -5},
        {"parentheses into unsigned", u"(5)", VT_UI2, kEn, DISP_E_OVERFLOW, 0},
        {"parentheses to bool", u"(1)", VT_BOOL, kEn, S_OK, -1},
        {"trailing minus", u"5-", VT_I4, kEn, S_OK, -5},
        {"trailing minus after exponent", u"1.5e1-", VT_R8, kEn, S_OK, -15},
        {"trailing plus", u"5+", VT_UI4, kEn, S_OK, 5},
        {"trailing minus with parentheses", u"(5-)", VT_I4, kEn, S_OK, -5},
        {"two signs", u"-5-", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"two currency symbols", u"$$5", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"currency after the number", u"5$", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"unclosed parenthesis", u"(5", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"unopened parenthesis", u"5)", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"currency alone", u"$", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"empty parentheses", u"()", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
        {"blank after a trailing sign's number", u"5 -", VT_I4, kEn, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Variant out;
        // A failed conversion leaves out empty, and the block below is skipped for it.
        const HRESULT hr = Variant(r.text).converted(r.to, &out, r.lcid);
        ASSERT_EQ(hr, r.hr) << hresult_text(hr);
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(out.vt(), r.to);
            // No row expects this number, so a to_double that reports success without storing a
            // value is noticed.
            double d = -999;
            ASSERT_EQ(out.to_double(&d), S_OK);
            // Exact equality is intended. The VT_R4 row with 3.4e38 therefore lists the float
            // nearest to that number, widened to double, because that is what the conversion
            // stores.
            EXPECT_EQ(d, r.value);
        }
    }
}

// Pins the exact text form of numbers, which code that stores or compares such text depends on.
// The locale changes only the decimal mark in these rows; digits, exponent and missing grouping
// are the same.
TEST(VariantChangeType, NumbersToText) {
    struct Row {
        Variant value;
        LCID lcid;
        const char16_t* text;
    };
    // The rows sit on both sides of each switch of notation. A double of 15 integer digits is
    // written out, and 1E+15 takes the exponent form; 0.0001 is written out, and 0.00001 becomes
    // 1E-05. Floats get at most 7 digits, so 1234567 stays whole while 12345678 is rounded to
    // 1.234568E+07. Negative zero loses its sign.
    const Row rows[] = {
        {Variant(0.1), kEn, u"0.1"},
        {Variant(0.1 + 0.2), kEn, u"0.30000000000000004"},  // shortest that reads back
        {Variant(1.0 / 3), kEn, u"0.3333333333333333"},
        {Variant(100.0), kEn, u"100"},
        {Variant(-2.5), kEn, u"-2.5"},
        {Variant(-0.0), kEn, u"0"},
        {Variant(123456789012345.0), kEn, u"123456789012345"},
        {Variant(1e15), kEn, u"1E+15"},
        {Variant(1.5e300), kEn, u"1.5E+300"},
        {Variant(0.0001), kEn, u"0.0001"},
        {Variant(0.00001), kEn, u"1E-05"},
        {Variant(-1.25e-7), kEn, u"-1.25E-07"},
        {Variant(1.5), kDe, u"1,5"},
        {Variant(-1.25e-7), kDe, u"-1,25E-07"},
        {Variant(1234567.5), kDe, u"1234567,5"},  // no grouping
        {Variant(0.1f), kEn, u"0.1"},
        {Variant(1.0f / 3), kEn, u"0.3333333"},
        {Variant(1234567.0f), kEn, u"1234567"},
        {Variant(12345678.0f), kEn, u"1.234568E+07"},
        {Variant(FLT_MAX), kEn, u"3.402823E+38"},
        {Variant(2.5f), kDe, u"2,5"},
        {Variant(std::numeric_limits<double>::infinity()), kEn, u"Infinity"},
        {Variant(std::int8_t{-128}), kEn, u"-128"},
        {Variant(std::numeric_limits<std::int32_t>::min()), kDe, u"-2147483648"},
        {Variant(std::numeric_limits<std::uint64_t>::max()), kEn, u"18446744073709551615"},
        {Variant(std::numeric_limits<std::int64_t>::min()), kEn, u"-9223372036854775808"},
        {Variant::uint_value(4000000000u), kEn, u"4000000000"},
    };
    for (const Row& r : rows) {
        std::u16string text;
        ASSERT_EQ(r.value.to_text(&text, r.lcid), S_OK) << describe(r.value);
        // Both sides are turned into UTF-8 so that a failure prints as readable text. The message
        // itself uses describe, which also converts to text, but in US English whatever the row's
        // locale.
        EXPECT_EQ(utf16_to_utf8(text), utf16_to_utf8(r.text)) << describe(r.value);
    }
}

// Text written for a double reads back as the same double, in both locales.
TEST(VariantChangeType, DoubleTextRoundTrips) {
    // A fixed seed makes the engine give the same sequence on each run, so a failing value can be
    // met again.
    std::mt19937_64 random(20240506);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    // With the factor of up to 10 the largest magnitude is about 1e301, still below the overflow
    // limit of a double. The low end goes below 1e-308, into the subnormal numbers, which have
    // fewer significant bits and are the hard case for shortest text.
    std::uniform_int_distribution<int> exponent(-320, 300);
    for (int i = 0; i < 2000; ++i) {
        const double x = mantissa(random) * std::pow(10.0, exponent(random));
        // The same LCID must be used for writing and reading: "2,5" written in German would be
        // read as 25 in English.
        for (LCID lcid : {kEn, kDe}) {
            Variant text;
            ASSERT_EQ(Variant(x).converted(VT_BSTR, &text, lcid), S_OK);
            Variant back;
            ASSERT_EQ(text.converted(VT_R8, &back, lcid), S_OK) << describe(text);
            // Compared without tolerance, because the text of a double is meant to carry enough
            // digits to identify it, up to 17 as in 0.30000000000000004.
            EXPECT_EQ(back.get().dblVal, x) << describe(text);
        }
    }
    // Floats keep 7 digits: the text reads back within half a unit of the 7th digit.
    std::uniform_real_distribution<float> f(-1e6f, 1e6f);
    for (int i = 0; i < 500; ++i) {
        const float x = f(random);
        Variant text;
        ASSERT_EQ(Variant(x).converted(VT_BSTR, &text), S_OK);
        Variant back;
        ASSERT_EQ(text.converted(VT_R4, &back), S_OK) << describe(text);
        // The relative error is largest when the leading digits are smallest: for 1.000000 half a
        // unit of the last digit is 0.0000005, which is 5e-7 of the value. For 9.999999 it is only
        // about a tenth of that.
        EXPECT_LE(std::fabs(back.get().fltVal - x), std::fabs(x) * 5e-7f) << describe(text);
    }
}

TEST(VariantChangeType, Dates) {
    struct Row {
        // Days since 30 December 1899, with the time of day in the fraction. For negative dates
        // the fraction still counts forward from midnight: -1.25 is day -1, 29 December 1899, plus
        // a quarter of a day, so 6:00 and not 18:00 on the day before.
        double date;
        const char16_t* english;
        const char16_t* german;
    };
    // The text leaves out what is zero: 45000.0 is midnight and shows only the date, while 0.75
    // lies on day zero and shows only the time. With both zero the time is shown, so the text is
    // not empty. The last row is under a millisecond before the year 10000 and must stay at
    // 23:59:59.
    const Row rows[] = {
        {45000.5, u"3/15/2023 12:00:00 PM", u"15.03.2023 12:00:00"},
        {45000.0, u"3/15/2023", u"15.03.2023"},
        {45293.62783564815, u"1/2/2024 3:04:05 PM", u"02.01.2024 15:04:05"},
        {0.0, u"12:00:00 AM", u"00:00:00"},
        {0.75, u"6:00:00 PM", u"18:00:00"},
        {-1.25, u"12/29/1899 6:00:00 AM", u"29.12.1899 06:00:00"},
        {-657434.0, u"1/1/0100", u"01.01.0100"},
        {2958465.0, u"12/31/9999", u"31.12.9999"},
        {2958465.99999999, u"12/31/9999 11:59:59 PM", u"31.12.9999 23:59:59"},  // no year 10000
    };
    for (const Row& r : rows) {
        for (LCID lcid : {kEn, kDe}) {
            const char16_t* want = lcid == kEn ? r.english : r.german;
            std::u16string text;
            ASSERT_EQ(Variant::date(r.date).to_text(&text, lcid), S_OK) << r.date;
            EXPECT_EQ(utf16_to_utf8(text), utf16_to_utf8(want)) << r.date;
            // And back: the text is to the second.
            Variant back;
            // Read with the locale that wrote it, since neither locale accepts the other's date
            // form.
            ASSERT_EQ(Variant(text).converted(VT_DATE, &back, lcid), S_OK) << utf16_to_utf8(text);
            // The tolerance of one second covers the part the text drops. The last row needs
            // nearly all of it: 23:59:59 is about 0.999 seconds before the value it came from.
            EXPECT_NEAR(back.get().date, r.date, 1.0 / 86400) << utf16_to_utf8(text);
        }
    }
    struct Parse {
        const char16_t* text;
        LCID lcid;
        HRESULT hr;
        double date;
    };
    // The ISO form is accepted in both locales, with a blank or a T before the time and with or
    // without seconds. Slashes belong to English and points to German, but AM and PM are
    // understood in German too. A two-digit 23 means 2023. Hours follow the clock in use, so 24:00
    // and 13:00 PM are both refused, and anything left over after the time fails the whole text.
    const Parse parses[] = {
        {u"2023-03-15 12:00:00", kEn, S_OK, 45000.5},
        {u"2023-03-15 12:00:00", kDe, S_OK, 45000.5},
        {u" 2023-03-15T18:00 ", kEn, S_OK, 45000.75},
        {u"2023-03-15", kDe, S_OK, 45000},
        {u"1899-12-29 06:00:00", kEn, S_OK, -1.25},
        {u"3/15/23 6:00 pm", kEn, S_OK, 45000.75},
        {u"15.3.2023 18:00", kDe, S_OK, 45000.75},
        {u"12:00 AM", kEn, S_OK, 0},
        {u"6:00:00 PM", kDe, S_OK, 0.75},
        {u"15.03.2023", kEn, DISP_E_TYPEMISMATCH, 0},  // German form in English
        {u"3/15/2023", kDe, DISP_E_TYPEMISMATCH, 0},   // English form in German
        {u"2023-02-29", kEn, DISP_E_TYPEMISMATCH, 0},  // not a leap year
        {u"2024-02-29", kEn, S_OK, 45351},             // a leap year
        {u"2023-13-01", kEn, DISP_E_TYPEMISMATCH, 0},
        {u"24:00", kEn, DISP_E_TYPEMISMATCH, 0},
        {u"13:00 PM", kEn, DISP_E_TYPEMISMATCH, 0},
        {u"12:60", kEn, DISP_E_TYPEMISMATCH, 0},
        {u"45000", kEn, DISP_E_TYPEMISMATCH, 0},       // a number is not a date text
        {u"0099-12-31", kEn, DISP_E_TYPEMISMATCH, 0},  // before OLE's first date
        {u"2023-03-15 12:00:00 junk", kEn, DISP_E_TYPEMISMATCH, 0},
        {u"", kEn, DISP_E_TYPEMISMATCH, 0},
    };
    for (const Parse& p : parses) {
        Variant out;
        ASSERT_EQ(Variant(p.text).converted(VT_DATE, &out, p.lcid), p.hr) << utf16_to_utf8(p.text);
        if (SUCCEEDED(p.hr)) {
            // 1e-9 days is just under 0.1 milliseconds, so this check is far stricter than the one
            // for the written texts: a parsed date has to hit the exact second.
            EXPECT_NEAR(out.get().date, p.date, 1e-9) << utf16_to_utf8(p.text);
        }
    }
    // Milliseconds in ISO text are kept.
    Variant out;
    // The default text form stops at the second, so the fraction can only be seen by going through
    // FILETIME or format_date_iso, as done next.
    ASSERT_EQ(Variant(u"2024-05-06 07:08:09.123").converted(VT_DATE, &out), S_OK);
    FILETIME ft{};
    ASSERT_EQ(out.to_filetime(&ft), S_OK);
    EXPECT_EQ(ft.ticks, kStamp.ticks);
    std::u16string iso;
    ASSERT_EQ(format_date_iso(filetime_to_date(kStamp), &iso), S_OK);
    EXPECT_EQ(utf16_to_utf8(iso), "2024-05-06 07:08:09.123");
    // Numbers outside OLE's date range overflow; dates round half to even into integers.
    EXPECT_EQ(Variant(1e10).converted(VT_DATE, &out), DISP_E_OVERFLOW);
    EXPECT_EQ(Variant(-657435.0).converted(VT_DATE, &out), DISP_E_OVERFLOW);
    // Variant::date takes a number outside the range; the overflow is reported when the value is
    // converted.
    EXPECT_EQ(Variant::date(1e10).converted(VT_BSTR, &out), DISP_E_OVERFLOW);
    std::int32_t days = 0;
    // Both dates are at noon, exactly halfway between two days. 45000.5 goes down to the even
    // 45000, and 45001.5 goes up to the even 45002.
    ASSERT_EQ(Variant::date(45000.5).to_i4(&days), S_OK);
    EXPECT_EQ(days, 45000);
    ASSERT_EQ(Variant::date(45001.5).to_i4(&days), S_OK);
    EXPECT_EQ(days, 45002);
}

TEST(VariantChangeType, LocaleDefaults) {
    // The default LCIDs follow the process default; unknown LCIDs are English.
    const Variant text(u"1,5");
    double d = 0;
    // Relies on the process default still being English when the test starts, which is why the
    // test has to restore it at the end.
    ASSERT_EQ(text.to_double(&d, LOCALE_USER_DEFAULT), S_OK);
    EXPECT_EQ(d, 15);
    // Changes the default for the whole process, so until it is reset each call without an
    // explicit locale reads the comma as a decimal mark.
    set_default_lcid(kDe);
    for (LCID lcid : {LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL}) {
        ASSERT_EQ(text.to_double(&d, lcid), S_OK);
        EXPECT_EQ(d, 1.5) << lcid;
    }
    Variant out;
    // VariantChangeType has no LCID parameter and takes the process default, German at this point.
    ASSERT_EQ(VariantChangeType(out.ptr(), &text.get(), 0, VT_R8), S_OK);
    EXPECT_EQ(out.get().dblVal, 1.5);
    // The default is still German here, so 15 shows that an unknown LCID falls back to English and
    // not to the process default.
    ASSERT_EQ(text.to_double(&d, 0x0411), S_OK);  // Japanese: treated as English
    EXPECT_EQ(d, 15);
    // The language is in the low 16 bits, 0x0407 for German, and the sort order is above them.
    // Comparing the whole LCID with kDe would miss this one.
    ASSERT_EQ(text.to_double(&d, 0x10407), S_OK);  // German with another sort order
    EXPECT_EQ(d, 1.5);
    // Passing the symbolic default clears the override, and default_lcid then returns the resolved
    // locale, not the symbol. Tests that run later in the same process rely on this step.
    set_default_lcid(LOCALE_USER_DEFAULT);  // back to English
    EXPECT_EQ(default_lcid(), kEn);
    ASSERT_EQ(text.to_double(&d), S_OK);
    EXPECT_EQ(d, 15);
}

// The source is never changed and the destination only on success; in place works.
TEST(VariantChangeType, InputsAndDestination) {
    struct Row {
        Variant src;
        VARTYPE to;
        HRESULT hr;
    };
    // The lower bound is 1, yet SafeArrayAccess counts from zero, so data[0] is the element with
    // index 1.
    SafeArray doubles(VT_R8, 3, 1);
    {
        SafeArrayAccess<double> data(doubles.get());
        data[0] = 1.5;
        data[1] = 1e10;  // does not fit VT_I2
        data[2] = 3;
    }
    const std::vector<Row> rows = {
        {Variant(u"12.5"), VT_I4, S_OK},
        {Variant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH},
        {Variant(u"99999"), VT_I2, DISP_E_OVERFLOW},
        {Variant(1e10), VT_I4, DISP_E_OVERFLOW},
        {Variant(2.5), VT_BSTR, S_OK},
        {Variant(std::move(doubles)), static_cast<VARTYPE>(VT_ARRAY | VT_I2), DISP_E_OVERFLOW},
        {Variant(7), VT_CY, DISP_E_BADVARTYPE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r.src) + " to " + vartype_name(r.to));
        const Variant before = r.src;  // deep copy
        // A bitwise copy of the struct that shares the pointers of the source. It serves only for
        // comparison and must not be cleared, because r.src still owns what it points to.
        const VARIANT raw = r.src.get();
        Variant dest(u"sentinel");
        const BSTR sentinel = dest.get().bstrVal;
        const HRESULT hr = VariantChangeTypeEx(dest.ptr(), &r.src.get(), kEn, 0, r.to);
        EXPECT_EQ(hr, r.hr);
        // The first check compares content with the deep copy, the second the raw bytes. Together
        // they also catch a source whose string or array was replaced by an equal one.
        EXPECT_EQ(r.src, before);
        EXPECT_EQ(std::memcmp(&raw, &r.src.get(), sizeof raw), 0);  // same pointers too
        if (FAILED(hr)) {
            EXPECT_EQ(dest.vt(), VT_BSTR);
            // The pointer shows that the old string was not replaced, and the comparison after it
            // that its characters were not overwritten.
            EXPECT_EQ(dest.get().bstrVal, sentinel);
            EXPECT_EQ(dest, Variant(u"sentinel"));
        } else {
            EXPECT_EQ(dest.vt(), r.to);
        }
        // In place: on failure the value stays exactly as it was.
        Variant in_place = before;
        // Taken after the copy was made, so these are the pointers of in_place itself and not
        // those of r.src.
        const VARIANT raw_in_place = in_place.get();
        EXPECT_EQ(in_place.change_type(r.to), r.hr);
        if (FAILED(r.hr)) {
            EXPECT_EQ(std::memcmp(&raw_in_place, &in_place.get(), sizeof raw_in_place), 0);
        } else {
            // Converting in place must give the same value as converting into another variant,
            // even though source and destination share storage.
            EXPECT_EQ(in_place, dest);
        }
    }
    // In place, same type: nothing changes, not even the pointer.
    Variant v(u"same");
    // The variant is both source and destination here. Releasing the old string before copying it
    // would lose the value, so the pointer must survive.
    const BSTR p = v.get().bstrVal;
    EXPECT_EQ(v.change_type(VT_BSTR), S_OK);
    EXPECT_EQ(v.get().bstrVal, p);
    // A null destination and a null source are both reported as E_INVALIDARG, with no access
    // through the pointer.
    EXPECT_EQ(VariantChangeType(nullptr, &v.get(), 0, VT_I4), E_INVALIDARG);
    EXPECT_EQ(VariantChangeType(v.ptr(), nullptr, 0, VT_I4), E_INVALIDARG);
}

// Converts a VT_ARRAY variant and returns the elements as doubles.
std::vector<double> elements(const Variant& v) {
    std::vector<double> out;
    // These starting values describe an empty range, so if a bound cannot be read the loop does
    // not run. The checks below use EXPECT because ASSERT can only be used in functions that
    // return void.
    LONG lb = 0;
    LONG ub = -1;
    EXPECT_EQ(SafeArrayGetLBound(v.get().parray, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(v.get().parray, 1, &ub), S_OK);
    for (LONG i = lb; i <= ub; ++i) {
        Variant e;
        double d = 0;
        // An element that cannot be read or is not a number is skipped, so it shows up as a
        // shorter result in the caller's comparison.
        if (SUCCEEDED(safearray_get_variant(v.get().parray, i, &e)) && SUCCEEDED(e.to_double(&d))) {
            out.push_back(d);
        }
    }
    return out;
}

// Builds a one-dimensional VT_R8 array for the tests below and hands its ownership to the returned
// Variant. The lower bound affects only the index seen by the array functions; the values are
// filled in by position from zero.
Variant double_array(std::vector<double> values, LONG lbound) {
    SafeArray a(VT_R8, static_cast<ULONG>(values.size()), lbound);
    SafeArrayAccess<double> data(a.get());
    for (std::size_t i = 0; i < values.size(); ++i) {
        data[i] = values[i];
    }
    return Variant(std::move(a));
}

TEST(VariantChangeTypeArrays, ElementTypeChangesKeepBounds) {
    // The last value rounds to 32767 and just fits VT_I2; 32767.5 would round to 32768 and make
    // the whole conversion fail. With lower bound 5 and four elements, the upper bound is 8.
    const Variant src = double_array({1.5, 2.5, -3.5, 32767.4}, 5);
    Variant i2;
    ASSERT_EQ(src.converted(VT_ARRAY | VT_I2, &i2), S_OK);
    EXPECT_EQ(i2.vt(), VT_ARRAY | VT_I2);
    LONG lb = 0;
    LONG ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(i2.get().parray, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(i2.get().parray, 1, &ub), S_OK);
    EXPECT_EQ(lb, 5);
    EXPECT_EQ(ub, 8);
    EXPECT_EQ(elements(i2), (std::vector<double>{2, 2, -4, 32767}));

    // Through text and back, in German.
    Variant text;
    ASSERT_EQ(src.converted(VT_ARRAY | VT_BSTR, &text, kDe), S_OK);
    // Index 6 is the second element, because the array starts at 5. The raw access to pvData
    // further down counts from zero and uses 1 for the same element.
    const LONG index = 6;
    BSTR second = nullptr;
    ASSERT_EQ(SafeArrayGetElement(text.get().parray, &index, &second), S_OK);
    // SafeArrayGetElement hands out a copy of the string that the caller must free, and attach
    // passes that duty to the Bstr.
    const Bstr owned = Bstr::attach(second);
    EXPECT_EQ(owned, u"2,5");
    EXPECT_NE(owned.get(), static_cast<BSTR*>(text.get().parray->pvData)[1]);  // a copy
}

TEST(VariantChangeTypeArrays, TextAndVariantElements) {
    const Variant src = double_array({1.5, 2.5, -3.5}, -2);
    Variant text;
    ASSERT_EQ(src.converted(VT_ARRAY | VT_BSTR, &text, kDe), S_OK);
    {
        SafeArrayAccess<BSTR> data(text.get().parray);
        // The access can fail, so its result is checked before the size and the elements are used.
        ASSERT_EQ(data.hr(), S_OK);
        ASSERT_EQ(data.size(), 3u);
        EXPECT_EQ(bstr_view(data[0]), u"1,5");
        EXPECT_EQ(bstr_view(data[2]), u"-3,5");
    }
    Variant back;
    ASSERT_EQ(text.converted(VT_ARRAY | VT_R8, &back, kDe), S_OK);
    // Covers the bounds as well as the values. The text has to be read in German again, as "1,5"
    // would come back as 15 in English.
    EXPECT_EQ(back, src);

    // Arrays of VARIANT: each element converted on its own.
    SafeArray mixed(VT_VARIANT, 3);
    // The array keeps its own copy of each value: the temporary Variant is destroyed at the end of
    // the statement, and the element is still read correctly later.
    ASSERT_EQ(mixed.put(0, Variant(u"4.5").get()), S_OK);
    ASSERT_EQ(mixed.put(1, Variant(true).get()), S_OK);
    ASSERT_EQ(mixed.put(2, Variant(std::uint16_t{7}).get()), S_OK);
    const Variant variants(std::move(mixed));
    Variant r8;
    ASSERT_EQ(variants.converted(VT_ARRAY | VT_R8, &r8), S_OK);
    // The same rules as for single values apply to each element: the text is parsed, true becomes
    // -1, and the UI2 is widened.
    EXPECT_EQ(elements(r8), (std::vector<double>{4.5, -1, 7}));
    Variant wrapped;
    ASSERT_EQ(r8.converted(VT_ARRAY | VT_VARIANT, &wrapped), S_OK);
    Variant first;
    ASSERT_EQ(safearray_get_variant(wrapped.get().parray, 0, &first), S_OK);
    EXPECT_EQ(first, Variant(4.5));

    // Empty arrays and null arrays keep their shape.
    const Variant empty(SafeArray(VT_I4, 0, 3));
    Variant empty_r8;
    ASSERT_EQ(empty.converted(VT_ARRAY | VT_R8, &empty_r8), S_OK);
    LONG lb = 0;
    ASSERT_EQ(SafeArrayGetLBound(empty_r8.get().parray, 1, &lb), S_OK);
    // The bound has to be copied even though there is no element to convert, so an early exit for
    // empty arrays must still build the array with lower bound 3.
    EXPECT_EQ(lb, 3);
    EXPECT_EQ(empty_r8.get().parray->rgsabound[0].cElements, 0u);
    // An array type whose pointer is null. The conversion succeeds, changes the type code and
    // creates no array.
    VARIANT null_array{};
    null_array.vt = VT_ARRAY | VT_I4;
    Variant converted_null;
    ASSERT_EQ(VariantChangeType(converted_null.ptr(), &null_array, 0, VT_ARRAY | VT_R8), S_OK);
    EXPECT_EQ(converted_null.vt(), VT_ARRAY | VT_R8);
    EXPECT_EQ(converted_null.get().parray, nullptr);
}

TEST(VariantChangeTypeArrays, FailingElementLeavesEverythingUntouched) {
    // Both counts are taken before the inner block and compared after it, when its variants have
    // been destroyed. Any difference is a string or array that a failed conversion did not
    // release, or released twice.
    const std::int64_t bstrs = bstr_live_count();
    const std::int64_t arrays = safearray_live_count();
    {
        // The second element fails after the first has made a BSTR: nothing may leak.
        SafeArray mixed(VT_VARIANT, 3);
        ASSERT_EQ(mixed.put(0, Variant(1).get()), S_OK);
        // VT_NULL has no text form, so this element is refused with DISP_E_TYPEMISMATCH after
        // element 0 has already become "1".
        ASSERT_EQ(mixed.put(1, Variant::null().get()), S_OK);
        ASSERT_EQ(mixed.put(2, Variant(3).get()), S_OK);
        const Variant src(std::move(mixed));
        const Variant before = src;
        // The destination holds an array of its own, so the test can tell that the old array is
        // released only once the conversion as a whole has succeeded.
        Variant dest = double_array({9, 8}, 0);
        const Variant dest_before = dest;
        const SAFEARRAY* dest_array = dest.get().parray;
        EXPECT_EQ(VariantChangeType(dest.ptr(), &src.get(), 0, VT_ARRAY | VT_BSTR),
                  DISP_E_TYPEMISMATCH);
        EXPECT_EQ(dest.get().parray, dest_array);
        EXPECT_EQ(dest, dest_before);
        EXPECT_EQ(src, before);

        Variant overflow = double_array({1, 1e10, 3}, 0);
        const VARIANT raw = overflow.get();
        // In place, the first element would fit and the second would not. The result has to be
        // built apart from the original, or the array would be left half converted.
        EXPECT_EQ(overflow.change_type(VT_ARRAY | VT_I2), DISP_E_OVERFLOW);
        EXPECT_EQ(std::memcmp(&raw, &overflow.get(), sizeof raw), 0);
        EXPECT_EQ(elements(overflow), (std::vector<double>{1, 1e10, 3}));

        // Text elements: the last one does not parse; the converted ones before it are freed.
        SafeArray texts(VT_BSTR, 3);
        ASSERT_EQ(texts.put(0, Variant(u"1").get()), S_OK);
        ASSERT_EQ(texts.put(1, Variant(u"2").get()), S_OK);
        ASSERT_EQ(texts.put(2, Variant(u"three").get()), S_OK);
        const Variant text_src(std::move(texts));
        EXPECT_EQ(text_src.converted(VT_ARRAY | VT_I4, &dest), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(dest, dest_before);
        // This one succeeds and replaces the array that dest has held so far, so the count at the
        // end also covers the release of an old destination.
        EXPECT_EQ(text_src.converted(VT_ARRAY | VT_VARIANT, &dest), S_OK);  // wraps, no parse
        EXPECT_EQ(dest.vt(), VT_ARRAY | VT_VARIANT);
    }
    EXPECT_EQ(bstr_live_count(), bstrs);
    EXPECT_EQ(safearray_live_count(), arrays);
}

// A scalar is not wrapped into an array, nor is an array of one element unwrapped. An unsupported
// element type gives DISP_E_BADVARTYPE, and VT_EMPTY counts as one here although it is a valid
// target on its own.
TEST(VariantChangeTypeArrays, ScalarsAndArraysDoNotMix) {
    Variant out;
    EXPECT_EQ(Variant(1.5).converted(VT_ARRAY | VT_R8, &out), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(double_array({1}, 0).converted(VT_R8, &out), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(double_array({1}, 0).converted(VT_BSTR, &out), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(double_array({1}, 0).converted(VT_ARRAY | VT_CY, &out), DISP_E_BADVARTYPE);
    EXPECT_EQ(double_array({1}, 0).converted(VT_ARRAY | VT_EMPTY, &out), DISP_E_BADVARTYPE);
    // out was shared by the five refused conversions above and must still be as it was created.
    EXPECT_EQ(out.vt(), VT_EMPTY);
    // Dropping an array (to VT_EMPTY) is allowed.
    EXPECT_EQ(double_array({1}, 0).converted(VT_EMPTY, &out), S_OK);
}

}  // namespace
