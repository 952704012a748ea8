/*
 * Checks conversion_to_engineering and conversion_to_raw by running tables of values against
 * Conversion objects built for each row. A row's Ranges go through make_conversion into a
 * ConversionRecord and fill, the call under test writes over a destination holding an old value,
 * and check compares the HRESULT, type and number. A failed conversion must leave the destination
 * empty, whether it is a separate variant or the source itself. The array tests apply the same
 * rules element by element and compare the number of live safearrays before and after, so that a
 * leaked array fails the test.
 */
#include "engine/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/safearray.h"

namespace {

// Rows fill this by position, so the order of the fields matters: {1, 0, 100, 0, 4095, 1} is kind
// 1, engineering 0 to 100, raw 0 to 4095, clamp mode 1. Trailing fields left out stay zero, which
// lets rows omit the clamp limits.
struct Ranges {
    LONG kind = 0;
    double eu_low = 0, eu_high = 0, raw_low = 0, raw_high = 0;
    // In the rows below, 1 limits an engineering value to the EU range, 2 limits it to clamp_low
    // and clamp_high, and 0 leaves it alone.
    LONG clamp_mode = 0;
    double clamp_low = 0, clamp_high = 0;
};

// Goes through fill so that a row also exercises which ranges its kind loads. The result of fill
// is tested with EXPECT because a fatal ASSERT compiles only in a function returning void.
ComPtr<Conversion> make_conversion(const Ranges& r) {
    ConversionRecord rec;
    rec.ID = 1;
    rec.ConversionKind = r.kind;
    rec.EuLow = r.eu_low;
    rec.EuHigh = r.eu_high;
    rec.RawLow = r.raw_low;
    rec.RawHigh = r.raw_high;
    rec.ClampMode = r.clamp_mode;
    rec.ClampLow = r.clamp_low;
    rec.ClampHigh = r.clamp_high;
    ComPtr<Conversion> c = make_com<Conversion>(rec.ID);
    EXPECT_EQ(c->fill(rec), S_OK);
    return c;
}

// Kind 1 maps by proportion: raw 819 gives 819 / 4095 * 100 = 20.
const Ranges kLinear{1, 0, 100, 0, 4095};
// Kind 2 takes the root of the raw fraction: raw 25 gives sqrt(25 / 100) * 10 = 5, and the way
// back squares it.
const Ranges kSquareRoot{2, 0, 10, 0, 100};
// With the raw ends swapped the span is negative: raw 3071.25 gives (3071.25 - 4095) / (0 - 4095)
// * 100 = 25.
const Ranges kReversedRaw{1, 0, 100, 4095, 0};
const Ranges kNoScaling{0};
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// A VT_BOOL stores true as -1, and a plain change to VT_R8 would keep that sign. The rows using
// this expect 1, so the conversion has to treat booleans apart.
Variant bool_true() {
    return Variant(true);
}

// A value the destination holds before the call, to show what a failure leaves.
Variant stale() {
    return Variant(std::u16string_view(u"stale"));
}

// When hr is a failure, check looks only at the code and at whether the destination is empty, so
// vt and value are fillers in such rows. Value is not compared for a success of another type than
// VT_R8 either.
struct Case {
    const char* what;
    Ranges ranges;
    Variant source;
    HRESULT hr;
    VARTYPE vt;    // of the result on success
    double value;  // of a VT_R8 result
};

void check(const Case& c, HRESULT hr, const Variant& out) {
    EXPECT_EQ(hr, c.hr);
    if (FAILED(c.hr)) {
        EXPECT_TRUE(out.is_empty()) << out.vt();
        return;
    }
    // A fatal failure leaves just this function, so the caller's loop goes on to the next row. The
    // type has to be settled before dblVal is read, since that member means nothing for other
    // types.
    ASSERT_EQ(out.vt(), c.vt);
    if (c.vt == VT_R8) {
        // Tolerates a few units in the last place, because the conversion may round differently
        // from the expression in the row.
        EXPECT_DOUBLE_EQ(out.get().dblVal, c.value);
    }
}

TEST(ConversionToEngineering, Scalars) {
    // Clamping acts on the engineering result: 5000 / 4095 * 100 is about 122.1 and becomes 100.
    // With EU 100 to 0, raw 1023.75 is a quarter of the span and gives 75, while 5000 gives about
    // -22.1 and becomes 0. Clamping must not hide bad input: with mode 1, an infinity and a raw
    // value below the low end of a square root still fail. The overflowing row works out to 1e10 /
    // 1e-300 * 1e300, beyond the range of a double.
    const Case cases[] = {
        {"linear top of range", kLinear, Variant(std::int32_t{4095}), S_OK, VT_R8, 100.0},
        {"linear bottom", kLinear, Variant(std::uint16_t{0}), S_OK, VT_R8, 0.0},
        {"square root", kSquareRoot, Variant(std::int16_t{25}), S_OK, VT_R8, 5.0},
        {"clamp 1 above", {1, 0, 100, 0, 4095, 1}, Variant(std::int32_t{5000}), S_OK, VT_R8, 100.0},
        {"clamp 1 below", {1, 0, 100, 0, 4095, 1}, Variant(std::int32_t{-7}), S_OK, VT_R8, 0.0},
        {"no clamp above", kLinear, Variant(8190.0), S_OK, VT_R8, 200.0},
        {"reversed raw top", kReversedRaw, Variant(std::int32_t{4095}), S_OK, VT_R8, 0.0},
        {"reversed raw bottom", kReversedRaw, Variant(std::int32_t{0}), S_OK, VT_R8, 100.0},
        {"reversed raw quarter", kReversedRaw, Variant(3071.25), S_OK, VT_R8, 25.0},
        // A reversed engineering range clamps to the same interval, not to a single end.
        {"clamp 1 reversed EU inside",
         {1, 100, 0, 0, 4095, 1},
         Variant(1023.75),
         S_OK,
         VT_R8,
         75.0},
        {"clamp 1 reversed EU outside", {1, 100, 0, 0, 4095, 1}, Variant(5000.0), S_OK, VT_R8, 0.0},
        {"clamp 2", {0, 0, 0, 0, 0, 2, -5, 5}, Variant(7.0), S_OK, VT_R8, 5.0},
        // Ranges the kind did not load do not clamp (they would read as 0).
        {"clamp 1 without scaling", {0, 0, 0, 0, 0, 1}, Variant(42.0), S_OK, VT_R8, 42.0},
        {"clamp 2 kind 5", {5, 0, 0, 0, 0, 2, -5, 5}, Variant(42.0), S_OK, VT_R8, 42.0},
        {"bool true counts as 1", {1, 0, 10, 0, 1}, bool_true(), S_OK, VT_R8, 10.0},
        {"bool true unscaled", kNoScaling, bool_true(), S_OK, VT_R8, 1.0},
        {"bool false", {1, 0, 10, 0, 1}, Variant(false), S_OK, VT_R8, 0.0},
        {"text", kNoScaling, Variant(std::u16string_view(u"12.5")), S_OK, VT_R8, 12.5},
        {"float", kLinear, Variant(2047.5f), S_OK, VT_R8, 2047.5 / 4095 * 100},
        // Configuration errors: an empty raw range, non-finite inputs and results.
        {"equal raw ends", {1, 0, 100, 5, 5}, Variant(5.0), CALVEX_E_CONFIGURATION, VT_EMPTY, 0},
        {"equal raw ends, square root",
         {2, 0, 100, 5, 5},
         Variant(1.0),
         CALVEX_E_CONFIGURATION,
         VT_EMPTY,
         0},
        {"root below raw low", kSquareRoot, Variant(-1.0), CALVEX_E_CONFIGURATION, VT_EMPTY, 0},
        {"root below raw low, clamped",
         {2, 0, 10, 0, 100, 1},
         Variant(-1.0),
         CALVEX_E_CONFIGURATION,
         VT_EMPTY,
         0},
        {"NaN unscaled", kNoScaling, Variant(kNaN), CALVEX_E_CONFIGURATION, VT_EMPTY, 0},
        {"infinity clamped",
         {1, 0, 100, 0, 4095, 1},
         Variant(kInf),
         CALVEX_E_CONFIGURATION,
         VT_EMPTY,
         0},
        {"-infinity float", kNoScaling, Variant(-std::numeric_limits<float>::infinity()),
         CALVEX_E_CONFIGURATION, VT_EMPTY, 0},
        {"overflowing result",
         {1, 0, 1e300, 0, 1e-300},
         Variant(1e10),
         CALVEX_E_CONFIGURATION,
         VT_EMPTY,
         0},
        // Values that do not change to VT_R8: the change's own result.
        {"text not a number", kLinear, Variant(std::u16string_view(u"abc")), DISP_E_TYPEMISMATCH,
         VT_EMPTY, 0},
        {"null", kLinear, Variant::null(), DISP_E_TYPEMISMATCH, VT_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComPtr<Conversion> conv = make_conversion(c.ranges);
        // Set afresh for each row, so an empty variant after a failure proves that this very call
        // cleared it.
        Variant out = stale();
        // The last argument only binds a reference, so check sees what the call wrote whatever
        // order the arguments are evaluated in.
        check(c, conversion_to_engineering(*conv, c.source.get(), &out), out);
    }
}

TEST(ConversionToRaw, Scalars) {
    // Square root of 5 in an EU range of 0 to 10 goes back as (5 / 10)^2 * 100 = 25. For -5 the
    // square is also 25, which would read back as 5, hence the failure. Range and number faults
    // give E_FAIL here, where the other direction gives CALVEX_E_CONFIGURATION. Equal raw ends
    // fail too, although the formula would yield a finite 7 for any input.
    const Case cases[] = {
        {"linear", kLinear, Variant(50.0), S_OK, VT_R8, 2047.5},
        {"linear, no clamping", kLinear, Variant(200.0), S_OK, VT_R8, 8190.0},
        {"square root", kSquareRoot, Variant(5.0), S_OK, VT_R8, 25.0},
        {"square root from text", kSquareRoot, Variant(std::u16string_view(u"10")), S_OK, VT_R8,
         100.0},
        {"reversed raw", kReversedRaw, Variant(25.0), S_OK, VT_R8, 3071.25},
        {"bool true counts as 1", {1, 0, 10, 0, 100}, bool_true(), S_OK, VT_R8, 10.0},
        // Any other kind copies the value as it is.
        {"unscaled keeps its type", kNoScaling, Variant(std::int16_t{-3}), S_OK, VT_I2, 0},
        {"unscaled text", {7, 0, 0, 0, 0, 1}, Variant(std::u16string_view(u"x")), S_OK, VT_BSTR, 0},
        // Nothing is written through an empty range or as a non-finite number.
        {"equal EU ends", {1, 5, 5, 0, 100}, Variant(5.0), E_FAIL, VT_EMPTY, 0},
        {"equal EU ends, square root", {2, 5, 5, 0, 100}, Variant(5.0), E_FAIL, VT_EMPTY, 0},
        {"equal raw ends", {1, 0, 100, 7, 7}, Variant(5.0), E_FAIL, VT_EMPTY, 0},
        {"NaN", kLinear, Variant(kNaN), E_FAIL, VT_EMPTY, 0},
        {"infinity", kSquareRoot, Variant(kInf), E_FAIL, VT_EMPTY, 0},
        {"overflowing result", {1, 0, 1e-300, 0, 1e300}, Variant(1e10), E_FAIL, VT_EMPTY, 0},
        // Below EuLow the square would read back as the value mirrored above it.
        {"square root below EU low", kSquareRoot, Variant(-5.0), E_FAIL, VT_EMPTY, 0},
        {"text not a number", kLinear, Variant(std::u16string_view(u"abc")), DISP_E_TYPEMISMATCH,
         VT_EMPTY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComPtr<Conversion> conv = make_conversion(c.ranges);
        Variant out = stale();
        check(c, conversion_to_raw(*conv, c.source.get(), &out), out);
        // check compares only the type of such results, so the copied content is compared with the
        // source here.
        if (SUCCEEDED(c.hr) && c.vt != VT_R8) {
            EXPECT_EQ(out, c.source);
        }
    }
}

// A VT_ARRAY value of element type T with the given lower bound.
template <class T>
Variant array_of(VARTYPE vt, LONG lbound, const std::vector<T>& values) {
    SafeArray a;
    EXPECT_EQ(SafeArray::create(vt, static_cast<ULONG>(values.size()), lbound, &a), S_OK);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Elements are addressed by their real index, not from zero: with lbound 3 the first value
        // goes to index 3.
        EXPECT_EQ(
            safearray_put_variant(a.get(), lbound + static_cast<LONG>(i), Variant(values[i]).get()),
            S_OK);
    }
    return Variant(std::move(a));
}

std::vector<double> doubles_of(const Variant& v) {
    std::vector<double> out;
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_R8);
    // The EXPECT above does not stop the function, and parray must not be read from a variant that
    // holds no array.
    if (v.vt() != (VT_ARRAY | VT_R8)) {
        return out;
    }
    SafeArrayAccess<double> a(v.get().parray);
    EXPECT_EQ(a.hr(), S_OK);
    out.assign(a.span().begin(), a.span().end());
    return out;
}

LONG lbound_of(const Variant& v) {
    LONG lb = 0;
    // SafeArrayGetLBound numbers dimensions from 1, so this is the first and only one.
    EXPECT_EQ(SafeArrayGetLBound(v.get().parray, 1, &lb), S_OK);
    return lb;
}

TEST(ConversionArrays, ElementByElementKeepingTheBounds) {
    // Taken before the inner block opens and compared after it closes, when the variants declared
    // inside have released their arrays.
    const std::int64_t live = safearray_live_count();
    {
        const ComPtr<Conversion> conv = make_conversion(kLinear);
        // A lower bound other than zero shows that the result takes over the bounds and not just
        // the element count.
        const Variant raw = array_of<std::int16_t>(VT_I2, 3, {0, 4095, 819});
        Variant eu;
        ASSERT_EQ(conversion_to_engineering(*conv, raw.get(), &eu), S_OK);
        EXPECT_EQ(lbound_of(eu), 3);
        EXPECT_EQ(doubles_of(eu), (std::vector<double>{0.0, 100.0, 20.0}));
        EXPECT_EQ(raw.vt(), VT_ARRAY | VT_I2);  // the source is untouched

        // In place, both ways: the array is replaced by one of VT_R8.
        Variant value = array_of<std::int32_t>(VT_I4, -2, {4095, 0});
        // Source and destination are the same variant, so the conversion must finish reading the
        // old array before it releases it.
        ASSERT_EQ(conversion_to_engineering(*conv, value.get(), &value), S_OK);
        EXPECT_EQ(lbound_of(value), -2);
        EXPECT_EQ(doubles_of(value), (std::vector<double>{100.0, 0.0}));
        ASSERT_EQ(conversion_to_raw(*conv, value.get(), &value), S_OK);
        EXPECT_EQ(lbound_of(value), -2);
        EXPECT_EQ(doubles_of(value), (std::vector<double>{4095.0, 0.0}));

        // Elements of any type, each by the scalar rules (a true is 1).
        SafeArray mixed;
        ASSERT_EQ(SafeArray::create(VT_VARIANT, 3, 0, &mixed), S_OK);
        const Variant elements[] = {Variant(true), Variant(std::u16string_view(u"2047.5")),
                                    Variant(std::uint8_t{200})};
        for (LONG i = 0; i < 3; ++i) {
            // Putting an element copies it, so the elements array still owns its own text
            // afterwards.
            ASSERT_EQ(SafeArrayPutElement(mixed.get(), &i, &elements[i].get()), S_OK);
        }
        const Variant mixed_value(std::move(mixed));
        const ComPtr<Conversion> unscaled = make_conversion(kNoScaling);
        Variant out;
        ASSERT_EQ(conversion_to_engineering(*unscaled, mixed_value.get(), &out), S_OK);
        EXPECT_EQ(doubles_of(out), (std::vector<double>{1.0, 2047.5, 200.0}));
        // out still holds the array from the call before, which has to be released when it is
        // replaced. Each engineering unit is 4095 / 100 = 40.95 raw, so 1, 2047.5 and 200 are
        // multiplied by that.
        ASSERT_EQ(conversion_to_raw(*conv, mixed_value.get(), &out), S_OK);
        const std::vector<double> raw_values = doubles_of(out);
        ASSERT_EQ(raw_values.size(), 3u);
        EXPECT_DOUBLE_EQ(raw_values[0], 40.95);
        EXPECT_DOUBLE_EQ(raw_values[1], 2047.5 * 40.95);
        EXPECT_DOUBLE_EQ(raw_values[2], 200.0 * 40.95);

        // An empty array stays an empty array of the same bounds.
        Variant none;
        // The temporary source array lives until the whole call has returned, so passing a
        // reference into it is fine.
        ASSERT_EQ(conversion_to_engineering(*conv, array_of<double>(VT_R8, 5, {}).get(), &none),
                  S_OK);
        EXPECT_EQ(lbound_of(none), 5);
        EXPECT_TRUE(doubles_of(none).empty());
    }
    EXPECT_EQ(safearray_live_count(), live);
}

TEST(ConversionArrays, OneBadElementFailsTheWholeValue) {
    const std::int64_t live = safearray_live_count();
    {
        struct ArrayCase {
            const char* what;
            Ranges ranges;
            bool to_raw;
            HRESULT hr;
        } cases[] = {
            {"root below raw low", kSquareRoot, false, CALVEX_E_CONFIGURATION},
            {"NaN element", kNoScaling, false, CALVEX_E_CONFIGURATION},
            {"root below EU low", kSquareRoot, true, E_FAIL},
            {"equal EU ends", {1, 3, 3, 0, 1}, true, E_FAIL},
        };
        for (const ArrayCase& c : cases) {
            SCOPED_TRACE(c.what);
            const ComPtr<Conversion> conv = make_conversion(c.ranges);
            // The first element converts in the square root and unscaled rows, so the failure
            // comes partway through: in the square root rows 4 gives 2 or 16 and -1 fails;
            // unscaled, only the NaN fails.
            Variant value = array_of<double>(VT_R8, 1, {4.0, -1.0, kNaN});
            // In place: a failure leaves the value empty.
            EXPECT_EQ(c.to_raw ? conversion_to_raw(*conv, value.get(), &value)
                               : conversion_to_engineering(*conv, value.get(), &value),
                      c.hr);
            EXPECT_TRUE(value.is_empty());
        }
        const ComPtr<Conversion> conv = make_conversion(kLinear);
        Variant out = stale();
        // The first text converts and the second does not; the element's own error code must come
        // through, not a general one.
        const Variant text = array_of<std::u16string_view>(VT_BSTR, 0, {u"1", u"x"});
        EXPECT_EQ(conversion_to_engineering(*conv, text.get(), &out), DISP_E_TYPEMISMATCH);
        EXPECT_TRUE(out.is_empty());
    }
    EXPECT_EQ(safearray_live_count(), live);
}

}  // namespace
