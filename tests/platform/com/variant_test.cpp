/*
 * Checks the owning Variant class and the raw VARIANT functions beneath it against each other. A
 * test builds Variants, passes their contents through VariantCopy, VariantClear, attach, detach or
 * a typed read, and compares the outcome by type tag, pointer and value. Pointers that differ
 * while the values are equal show a deep copy, and the live counts of strings and arrays show that
 * each copy was freed once. Failing calls are checked as well for leaving their destination as it
 * was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#include "platform/com/variant.h"
#include "tests/platform/com/value_test_util.h"

namespace {

// Counts what is alive in this layer, to prove that nothing leaks or is freed twice.
struct LiveCounts {
    // The counts are read when the struct is constructed, so create it before the first allocation
    // of the test. A higher count later means a leak, a lower one a double free.
    std::int64_t bstrs = bstr_live_count();
    std::int64_t arrays = safearray_live_count();
    void expect_unchanged() const {
        EXPECT_EQ(bstr_live_count(), bstrs);
        EXPECT_EQ(safearray_live_count(), arrays);
    }
};

TEST(Variant, ConstructorsPickTheType) {
    struct Row {
        Variant v;
        VARTYPE vt;
    };
    SafeArray doubles(VT_R8, 1);
    // The vector copies its rows out of the initializer list, so the tags compared below have also
    // gone through Variant's copy constructor.
    const std::vector<Row> rows = {
        {Variant(), VT_EMPTY},
        {Variant(true), VT_BOOL},
        {Variant(std::int8_t{1}), VT_I1},
        {Variant(std::uint8_t{1}), VT_UI1},
        {Variant(std::int16_t{1}), VT_I2},
        {Variant(std::uint16_t{1}), VT_UI2},
        {Variant(1), VT_I4},
        {Variant(1u), VT_UI4},
        {Variant(std::int64_t{1}), VT_I8},
        {Variant(std::uint64_t{1}), VT_UI8},
        {Variant(1.0f), VT_R4},
        {Variant(1.0), VT_R8},
        {Variant(u"x"), VT_BSTR},
        {Variant(std::u16string(u"x")), VT_BSTR},
        {Variant(Bstr(u"x")), VT_BSTR},
        {Variant(std::move(doubles)), VT_ARRAY | VT_R8},
        {Variant(SafeArray()), VT_EMPTY},
        {Variant::date(1.5), VT_DATE},
        {Variant::error(E_FAIL), VT_ERROR},
        {Variant::null(), VT_NULL},
        {Variant::int_value(-1), VT_INT},
        {Variant::uint_value(1), VT_UINT},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.v.vt(), r.vt) << vartype_name(r.vt);
    }
    // VARIANT_TRUE is -1, so a bool stored as plain 1 would fail here.
    EXPECT_EQ(Variant(true).get().boolVal, VARIANT_TRUE);
    // A char string or another pointer must not quietly become VT_BOOL.
    static_assert(!std::is_constructible_v<Variant, const char*>);
    static_assert(!std::is_constructible_v<Variant, int*>);
    // A BSTR is itself a pointer, so the ban on other pointers has to leave this one usable.
    static_assert(std::is_constructible_v<Variant, BSTR>);
    EXPECT_EQ(Variant(false).get().boolVal, VARIANT_FALSE);
}

TEST(Variant, CopyIsDeepAndClearFrees) {
    const LiveCounts before;
    {
        SafeArray texts(VT_BSTR, 2);
        // Element 1 is never written, so the array copies below also meet an unset string.
        ASSERT_EQ(texts.put(0, Variant(u"one").get()), S_OK);
        const Variant a(std::move(texts));
        const Variant text(u"Level");

        // VariantCopy duplicates strings and arrays.
        VARIANT raw;
        // VariantCopy clears its destination first, so raw needs a valid type before the first
        // copy; a random tag could make it free a random pointer.
        VariantInit(&raw);
        ASSERT_EQ(VariantCopy(&raw, &a.get()), S_OK);
        EXPECT_NE(raw.parray, a.get().parray);
        EXPECT_TRUE(variant_equal(raw, a.get()));
        ASSERT_EQ(VariantCopy(&raw, &text.get()), S_OK);  // clears the array it held
        EXPECT_NE(raw.bstrVal, text.get().bstrVal);
        EXPECT_EQ(bstr_view(raw.bstrVal), u"Level");
        EXPECT_EQ(VariantCopy(&raw, &raw), S_OK);  // onto itself: nothing happens
        ASSERT_EQ(VariantClear(&raw), S_OK);
        EXPECT_EQ(raw.vt, VT_EMPTY);
        EXPECT_EQ(VariantClear(&raw), S_OK);  // clearing twice is harmless

        // The owner: copies, moves, assignment.
        Variant b = a;
        EXPECT_EQ(b, a);
        EXPECT_NE(b.get().parray, a.get().parray);
        Variant c = std::move(b);
        // Reading b after the move is intended: it must be empty, or b and c would both free the
        // same array.
        EXPECT_TRUE(b.is_empty());
        EXPECT_EQ(c, a);
        c = text;
        EXPECT_EQ(c, text);
        const Variant& same = c;  // self-assignment through an alias, as generic code does it
        c = same;
        EXPECT_EQ(c, text);
        std::vector<Variant> many(50, text);
        std::map<int, Variant> cache;
        cache[1] = a;
        cache[2] = Variant(2.5);
        // Replaces an array with a double; the array held until now has to be freed, which the
        // final count confirms.
        cache[1] = cache[2];

        // Hand over and take back.
        VARIANT out;
        VariantInit(&out);
        ASSERT_EQ(text.copy_to(&out), S_OK);
        // attach takes the string over and leaves out empty, so there is one owner at a time.
        // detach below goes the other way, and the caller then has to clear the raw VARIANT.
        Variant taken = Variant::attach(&out);
        EXPECT_EQ(out.vt, VT_EMPTY);
        EXPECT_EQ(taken, text);
        VARIANT detached = taken.detach();
        EXPECT_TRUE(taken.is_empty());
        EXPECT_EQ(VariantClear(&detached), S_OK);
        EXPECT_EQ(text.copy_to(nullptr), E_POINTER);
        Variant from;
        ASSERT_EQ(from.copy_from(a.get()), S_OK);
        EXPECT_EQ(from, a);
        *from.put() = Variant(u"x").detach();  // put clears first
        EXPECT_EQ(from, Variant(u"x"));
    }
    // Runs after the inner scope has closed, because Variants still alive would be counted as
    // leaks.
    before.expect_unchanged();
}

TEST(Variant, RefusesWhatItDoesNotKnow) {
    VARIANT odd{};
    odd.vt = VT_DISPATCH;
    Variant dest(u"kept");
    // The source type has to be refused before the destination is cleared, otherwise "kept" would
    // be lost.
    EXPECT_EQ(VariantCopy(dest.ptr(), &odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(dest, Variant(u"kept"));
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
    EXPECT_EQ(odd.vt, VT_DISPATCH);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(nullptr, &odd), E_INVALIDARG);
    // An unsupported type is not equal even to itself, since its content cannot be compared.
    EXPECT_FALSE(variant_equal(odd, odd));
    odd.vt = VT_ARRAY | VT_BYREF | VT_I4;
    EXPECT_EQ(VariantClear(&odd), DISP_E_BADVARTYPE);
}

TEST(Variant, Equality) {
    EXPECT_EQ(Variant(1.5), Variant(1.5));
    EXPECT_FALSE(Variant(1.5) == Variant(1.5f));  // same value, other type
    EXPECT_FALSE(Variant(1) == Variant(2));
    EXPECT_EQ(Variant(std::nan("")), Variant(std::nan("")));  // a value that stays NaN
    EXPECT_EQ(Variant(u""), Variant(Bstr()));                 // null BSTR is ""
    EXPECT_FALSE(Variant(u"a") == Variant(u"A"));
    EXPECT_EQ(Variant(), Variant());
    EXPECT_EQ(Variant::null(), Variant::null());
    SafeArray a(VT_I4, 2, 1);
    SafeArray b(VT_I4, 2, 0);  // other bounds
    const Variant va(std::move(a));
    const Variant vb(std::move(b));
    EXPECT_FALSE(va == vb);
    Variant vc = va;
    EXPECT_EQ(vc, va);
    // Index 2 is the last element: the copy took over lower bound 1 and count 2. Changing it must
    // not reach va.
    ASSERT_EQ(safearray_put_variant(vc.get().parray, 2, Variant(5).get()), S_OK);
    EXPECT_FALSE(vc == va);
}

TEST(Variant, TypedReads) {
    bool b = false;
    ASSERT_EQ(Variant(u"true").to_bool(&b), S_OK);
    EXPECT_TRUE(b);
    std::int32_t i = 0;
    ASSERT_EQ(Variant(u"-12.5").to_i4(&i), S_OK);
    // The tie is not rounded away from zero, which would give -13.
    EXPECT_EQ(i, -12);
    i = 77;
    EXPECT_EQ(Variant(u"nope").to_i4(&i), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(i, 77);  // unchanged on failure
    double d = 0;
    ASSERT_EQ(Variant(std::uint32_t{4294967295u}).to_double(&d), S_OK);
    // Read as a signed 32-bit number the same bits would be -1.
    EXPECT_EQ(d, 4294967295.0);
    std::u16string text;
    // Without VARIANT_ALPHABOOL a true value reads as "-1".
    ASSERT_EQ(Variant(true).to_text(&text, LCID_ENGLISH_US, VARIANT_ALPHABOOL), S_OK);
    EXPECT_EQ(text, u"True");
    // A date is a double counting days, here about 37143, where neighbouring values lie some 0.6
    // microseconds or 6 ticks apart. This time is a whole number of milliseconds; an arbitrary
    // tick could not be expected to come back exactly.
    const FILETIME ft = filetime_from_unix_ms(1'000'000'000'007);
    FILETIME back{};
    ASSERT_EQ(Variant::date(ft).to_filetime(&back), S_OK);
    EXPECT_EQ(back.ticks, ft.ticks);
    back = FILETIME{42};
    EXPECT_EQ(Variant::date(-200000.0).to_filetime(&back), DISP_E_OVERFLOW);  // 1352: before 1601
    EXPECT_EQ(back.ticks, 42u);
    EXPECT_EQ(Variant(1).to_bool(nullptr), E_POINTER);
}

TEST(Vartype, Names) {
    EXPECT_EQ(vartype_name(VT_R8), "VT_R8");
    EXPECT_EQ(vartype_name(VT_ARRAY | VT_I2), "VT_ARRAY|VT_I2");
    EXPECT_EQ(vartype_name(0x0FFF), "VT_0x0FFF");
    EXPECT_TRUE(vartype_is_supported_scalar(VT_ERROR));
    // The two sets differ: VT_VARIANT is accepted as an array element but not as a scalar.
    EXPECT_FALSE(vartype_is_supported_scalar(VT_VARIANT));
    EXPECT_TRUE(vartype_is_array_element(VT_VARIANT));
    EXPECT_FALSE(vartype_is_array_element(VT_NULL));
}

}  // namespace
