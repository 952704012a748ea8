// calvex-poll's --config form in process: its command line and how values, times and results
// are written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "tools/common/json.h"
#include "tools/poll/config_mode.h"
#include "tools/poll/options.h"
#include "tools/poll/variant_json.h"

namespace poll_tool {
namespace {

using calvex_tools::json_line;

// Used only in failure messages. Each argument is followed by a space, so an empty one shows as a
// doubled space.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        out += a + " ";
    }
    return out;
}

TEST(PollConfigOptions, UsageErrors) {
    // Each row is a whole command line that must be refused. The number rows sit just past a
    // limit: 2147483648 is 2^31, one more than a signed 32-bit integer holds, and 0x10000 is the
    // first value that does not fit a 16-bit VARTYPE. --duration is refused here because neither
    // --subscribe nor --cache is there to use it.
    const std::vector<std::vector<std::string>> cases = {
        // The PORT form's options are not the --config form's.
        {"--config", "P.mdb", "--baud", "9600", "A"},
        {"--config", "P.mdb", "--station", "3", "A"},
        {"--config", "P.mdb", "--read-timeout", "100", "A"},
        {"--config", "P.mdb", "--failure-limit", "2", "A"},
        {"--config", "P.mdb", "--repeat", "2", "A"},
        {"--config", "P.mdb", "--interval", "10", "A"},
        // ... nor the other way round.
        {"--subscribe", "100", "/dev/null", "D:0"},
        {"--cache", "/dev/null", "D:0"},
        {"--type", "VT_R8", "/dev/null", "D:0"},
        {"--duration", "100", "/dev/null", "D:0"},
        // The --config form's own rules.
        {"--config", "P.mdb"},
        {"--config", "P.mdb", "--write"},
        {"--config=", "A"},
        {"--config", "P.mdb", "--write", "A"},
        {"--config", "P.mdb", "--write", "=1"},
        {"--config", "P.mdb", "--write", "--type", "VT_R8", "A=1"},
        {"--config", "P.mdb", "--write", "--cache", "A=1"},
        {"--config", "P.mdb", "--write", "--subscribe", "100", "A=1"},
        {"--config", "P.mdb", "--subscribe", "100", "--cache", "A"},
        {"--config", "P.mdb", "--duration", "100", "A"},
        {"--config", "P.mdb", "--subscribe", "-1", "A"},
        {"--config", "P.mdb", "--subscribe", "x", "A"},
        {"--config", "P.mdb", "--subscribe", "100", "--duration", "2147483648", "A"},
        {"--config", "P.mdb", "--type", "VT_NOTHING", "A"},
        {"--config", "P.mdb", "--type", "0x10000", "A"},
        {"--config", "P.mdb", "--cache=1", "A"},
    };
    for (const auto& args : cases) {
        // A fresh Options for each row, so that nothing an earlier row parsed can make a later one
        // fail or pass.
        Options o;
        const std::string message = parse_options(args, o);
        EXPECT_NE(message, "") << joined(args);
        // The message goes out as one error line, so a line break inside it would split that line.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(PollConfigOptions, TheFormsValues) {
    Options o;
    // Type names are matched without regard to case and joined with "|": vt_array (0x2000) and
    // vt_r8 (5) give 0x2005.
    ASSERT_EQ(parse_options({"--config", "Plant.mdb", "--json", "--subscribe", "250", "--duration",
                             "1500", "--type", "vt_array|vt_r8", "A.B", "C"},
                            o),
              "");
    EXPECT_EQ(o.config, "Plant.mdb");
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.subscribe);
    EXPECT_EQ(o.subscribe_rate, 250u);
    EXPECT_EQ(o.duration, 1500u);
    EXPECT_TRUE(o.has_type);
    EXPECT_EQ(o.type, VT_ARRAY | VT_R8);
    EXPECT_EQ(o.items, (std::vector<std::string>{"A.B", "C"}));
    // With --config every positional argument is an item, so "A.B" must not be taken for the port
    // as it would be in the PORT form.
    EXPECT_TRUE(o.port.empty());

    Options w;
    // The option and its value may be one argument, "--config=P.mdb". An item with nothing after
    // its "=" is no error: "B=" writes an empty text.
    ASSERT_EQ(parse_options(
                  {"--config=P.mdb", "--write", "--trace", "t.tbl", "A=1=2", "B=", "C=[1,2]"}, w),
              "");
    ASSERT_EQ(w.writes.size(), 3u);
    EXPECT_EQ(w.writes[0].item, "A");
    EXPECT_EQ(w.writes[0].value, "1=2");  // the item ends at the first "="
    EXPECT_EQ(w.writes[1].value, "");
    // The brackets are kept here as plain text; splitting them into array elements is left to
    // write_value().
    EXPECT_EQ(w.writes[2].value, "[1,2]");
    EXPECT_EQ(w.trace, "t.tbl");

    Options c;
    ASSERT_EQ(parse_options({"--config", "P.mdb", "--cache", "A"}, c), "");
    EXPECT_TRUE(c.cache);
    // Without --duration the default of 10000 applies.
    EXPECT_EQ(c.duration, 10000u);
}

TEST(PollConfigOptions, VarTypesByNumberOrName) {
    // vt is an int because a VARTYPE is an unsigned 16-bit number and has no room for -1. 0x2002
    // is VT_ARRAY (0x2000) plus VT_I2 (2). VT_ARRAY alone is refused as it names no element type,
    // and a trailing space is not trimmed.
    const struct {
        const char* text;
        int vt;  // -1: not a VARTYPE
    } cases[] = {
        {"5", VT_R8},
        {"0x2002", VT_ARRAY | VT_I2},
        {"VT_R8", VT_R8},
        {"vt_bstr", VT_BSTR},
        {"VT_ARRAY|VT_I4", VT_ARRAY | VT_I4},
        {"VT_EMPTY", VT_EMPTY},
        {"VT_DECIMAL", VT_DECIMAL},
        {"VT_UINT", VT_UINT},
        {"R8", -1},
        {"VT_ARRAY", -1},
        {"VT_0x0018", -1},
        {"65536", -1},
        {"", -1},
        {"VT_R8 ", -1},
    };
    for (const auto& c : cases) {
        const auto vt = parse_vartype(c.text);
        if (c.vt < 0) {
            EXPECT_FALSE(vt.has_value()) << c.text;
        } else {
            // ASSERT rather than EXPECT, since the next check dereferences the optional.
            ASSERT_TRUE(vt.has_value()) << c.text;
            EXPECT_EQ(*vt, c.vt) << c.text;
        }
    }
}

// Builds the expected arrays. Element i goes to index lbound + i, so a lower bound of -2 puts the
// first element at -2. The checks are EXPECT because ASSERT may only stand in a function that
// returns void. The array is moved into the Variant that is returned.
Variant array_of(VARTYPE vt, LONG lbound, const std::vector<Variant>& elements) {
    SafeArray a;
    EXPECT_EQ(SafeArray::create(vt, static_cast<ULONG>(elements.size()), lbound, &a), S_OK);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(a.put(lbound + static_cast<LONG>(i), elements[i].get()), S_OK);
    }
    return Variant(std::move(a));
}

TEST(PollConfigJson, EveryVarTypeRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // An array type with no array behind it is written as an empty array with lower bound 0, so
    // the writer must test the pointer before it asks for bounds.
    VARIANT null_array{};
    null_array.vt = VT_ARRAY | VT_I2;
    null_array.parray = nullptr;
    // Rows are picked where a shortcut would show. -9007199254740993 is -(2^53 + 1), which a
    // double cannot hold, so 64-bit integers must not pass through one. 16777217.0f is already
    // 16777216 as a float. In a negative date the fraction still counts forwards from midnight:
    // -1.25 is the day before 1899-12-30 plus a quarter day, hence 06:00 on the 29th. NaN and the
    // infinities become strings, because json_line() alone would write null for them.
    const struct {
        Variant value;
        const char* json;
    } cases[] = {
        {Variant(), "null"},
        {Variant::null(), "\"VT_NULL\""},
        {Variant(std::int8_t{-8}), "-8"},
        {Variant(std::uint8_t{200}), "200"},
        {Variant(std::int16_t{-32768}), "-32768"},
        {Variant(std::uint16_t{65535}), "65535"},
        {Variant(std::int32_t{-2147483647 - 1}), "-2147483648"},
        {Variant(std::uint32_t{4294967295u}), "4294967295"},
        {Variant::int_value(-5), "-5"},
        {Variant::uint_value(7), "7"},
        {Variant(std::int64_t{-9007199254740993LL}), "-9007199254740993"},
        {Variant(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Variant(12.5), "12.5"},
        {Variant(0.1), "0.1"},
        {Variant(1.0 / 3), "0.3333333333333333"},
        {Variant(1e21), "1e+21"},
        {Variant(-0.0), "-0"},
        {Variant(nan), "\"NaN\""},
        {Variant(inf), "\"Infinity\""},
        {Variant(-inf), "\"-Infinity\""},
        {Variant(0.1f), "0.1"},
        {Variant(16777217.0f), "16777216"},
        {Variant(3.4028235e38f), "3.4028235e+38"},
        {Variant(std::numeric_limits<float>::quiet_NaN()), "\"NaN\""},
        {Variant(-std::numeric_limits<float>::infinity()), "\"-Infinity\""},
        {Variant(true), "true"},
        {Variant(false), "false"},
        {Variant(u"Tank \"A\""), "\"Tank \\\"A\\\"\""},
        {Variant(std::u16string_view(u"a\0b", 3)), "\"a\\u0000b\""},
        {Variant(u"\u00e9\u20ac"), "\"\u00e9\u20ac\""},
        {Variant(u""), "\"\""},
        {Variant::date(45000.5), "\"2023-03-15T12:00:00.000\""},
        {Variant::date(0.0), "\"1899-12-30T00:00:00.000\""},
        {Variant::date(-1.25), "\"1899-12-29T06:00:00.000\""},
        {Variant::date(45000.0 + 1234.0 / 86400000.0), "\"2023-03-15T00:00:01.234\""},
        {Variant::date(3e6), "3e+06"},  // beyond the year 9999: the day number
        {Variant::error(static_cast<SCODE>(0x80020004)), "\"0x80020004\""},
        {array_of(VT_I2, 0, {Variant(std::int16_t{1}), Variant(std::int16_t{-2})}),
         "{\"lowerBound\":0,\"elements\":[1,-2]}"},
        {array_of(VT_R8, 1, {Variant(0.5), Variant(nan)}),
         "{\"lowerBound\":1,\"elements\":[0.5,\"NaN\"]}"},
        {array_of(VT_BSTR, -2, {Variant(u"x")}), "{\"lowerBound\":-2,\"elements\":[\"x\"]}"},
        {array_of(VT_BOOL, 0, {}), "{\"lowerBound\":0,\"elements\":[]}"},
        {array_of(VT_VARIANT, 0, {Variant(true), Variant(), Variant(u"t")}),
         "{\"lowerBound\":0,\"elements\":[true,null,\"t\"]}"},
        {Variant::attach(&null_array), "{\"lowerBound\":0,\"elements\":[]}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_line(variant_json(c.value.get())), c.json) << c.json;
    }
    // A type this platform's VARIANT never carries is named, not guessed at.
    VARIANT cy{};
    cy.vt = VT_CY;
    EXPECT_EQ(json_line(variant_json(cy)), "\"VT_CY\"");
}

TEST(PollConfigJson, TimestampsAndResults) {
    // A FILETIME of zero means no time and becomes null; a single tick, further down, is already a
    // time.
    EXPECT_EQ(json_line(timestamp_json(FILETIME{})), "null");
    // A tick is 100 ns, so a millisecond has 10000 of them. Adding 9999 to this whole millisecond
    // reaches its last tick, and the text must still end in .123.
    const FILETIME t = filetime_from_unix_ms(1797415200123);  // 2026-12-16 10:00:00.123 UTC
    EXPECT_EQ(json_line(timestamp_json(t)), "\"2026-12-16T10:00:00.123Z\"");
    // Truncated, not rounded, to the millisecond.
    EXPECT_EQ(json_line(timestamp_json(FILETIME{t.ticks + 9999})), "\"2026-12-16T10:00:00.123Z\"");
    EXPECT_EQ(json_line(timestamp_json(FILETIME{1})), "\"1601-01-01T00:00:00.000Z\"");
    // 2000 is divisible by 400 and so a leap year, although it is a century year; a date
    // computation without that rule would give 1 March.
    EXPECT_EQ(json_line(timestamp_json(filetime_from_unix_ms(951782400000))),
              "\"2000-02-29T00:00:00.000Z\"");
    // Eight upper-case digits, padded with zeros. Failure codes are negative as signed numbers but
    // are written as their unsigned bits.
    EXPECT_EQ(result_hex(S_OK), "0x00000000");
    EXPECT_EQ(result_hex(OPC_E_UNKNOWNITEMID), "0xC0040007");
    EXPECT_EQ(result_hex(S_FALSE), "0x00000001");
    EXPECT_EQ(result_hex(DISP_E_TYPEMISMATCH), "0x80020005");
}

TEST(PollConfigWrite, ValuesAreTextOrAnArrayOfTexts) {
    Variant v;
    // A comma splits a value only inside brackets, so a decimal comma stays part of the text.
    ASSERT_EQ(write_value("12,5", &v), S_OK);
    EXPECT_EQ(v, Variant(u"12,5"));
    ASSERT_EQ(write_value("", &v), S_OK);
    EXPECT_EQ(v, Variant(u""));
    // Without the closing bracket this is no array, and the text is taken as it stands, not
    // refused.
    ASSERT_EQ(write_value("[1", &v), S_OK);
    EXPECT_EQ(v, Variant(u"[1"));
    // Elements are not trimmed: the space after the comma stays in " x". They stay texts as well,
    // so "2.5" is a VT_BSTR and not a number.
    ASSERT_EQ(write_value("[1,2.5, x]", &v), S_OK);
    EXPECT_EQ(v, array_of(VT_BSTR, 0, {Variant(u"1"), Variant(u"2.5"), Variant(u" x")}));
    // Every comma separates two elements, so two commas make three, the last two empty.
    ASSERT_EQ(write_value("[a,,]", &v), S_OK);
    EXPECT_EQ(v, array_of(VT_BSTR, 0, {Variant(u"a"), Variant(u""), Variant(u"")}));
    // Nothing between the brackets is an array of no elements, not an array of one empty text.
    ASSERT_EQ(write_value("[]", &v), S_OK);
    EXPECT_EQ(v, array_of(VT_BSTR, 0, {}));
}

}  // namespace
}  // namespace poll_tool
