/*
 * Checks who owns and frees BSTR and SAFEARRAY storage, through the C-style functions and through
 * the Bstr, SafeArray, Variant and SafeArrayAccess wrappers. Apart from TypedAccess, each test
 * records a live-allocation count first and compares it after the frees, so a leak shows up as a
 * difference. Wrappers that must be gone by then sit in an inner block, whose end runs their
 * destructors. Values are copied on the way into and out of an array, which is why each string or
 * array fetched needs an owner of its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "tests/platform/com/value_test_util.h"

namespace {

TEST(Bstr, AllocationAndLength) {
    // Later checks are relative to this value, because strings alive elsewhere in the process
    // would upset an absolute count.
    const std::int64_t live = bstr_live_count();
    BSTR s = SysAllocString(u"Level");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    // Five UTF-16 units of two bytes each make 10; the terminator is not counted.
    EXPECT_EQ(SysStringByteLen(s), 10u);
    EXPECT_EQ(s[5], u'\0');  // terminated for C-style readers
    EXPECT_EQ(bstr_live_count(), live + 1);
    SysFreeString(s);
    EXPECT_EQ(bstr_live_count(), live);

    // Embedded zeros count; the length comes from the prefix, not the terminator.
    const char16_t raw[] = {u'a', u'\0', u'b'};
    BSTR z = SysAllocStringLen(raw, 3);
    EXPECT_EQ(SysStringLen(z), 3u);
    EXPECT_EQ(bstr_view(z), std::u16string_view(raw, 3));
    SysFreeString(z);

    BSTR blank = SysAllocStringLen(nullptr, 4);  // zero-filled
    EXPECT_EQ(bstr_view(blank), std::u16string_view(u"\0\0\0\0", 4));
    SysFreeString(blank);

    // A null BSTR is the empty string.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_TRUE(bstr_view(nullptr).empty());
    SysFreeString(nullptr);
    // Unlike a null BSTR, this is a real allocation of length 0, so it counts as live until freed.
    BSTR empty = bstr_alloc(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
    // 0x40000000 units would need 0x80000000 bytes, one more than a signed 32-bit size can hold.
    // The source has only one character, so accepting the length would also read far past it.
    EXPECT_EQ(SysAllocStringLen(u"x", 0x40000000u), nullptr);  // refused, not truncated
    EXPECT_EQ(bstr_live_count(), live);
}

TEST(Bstr, OwnerCopiesMovesAndHandsOver) {
    const std::int64_t live = bstr_live_count();
    {
        Bstr a(u"Station3");
        Bstr b = a;
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(a, b);
        Bstr c = std::move(a);
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(c, u"Station3");
        // The two are b's own copy and the buffer that moved from a to c; the move allocated
        // nothing.
        EXPECT_EQ(bstr_live_count(), live + 2);

        BSTR out = nullptr;
        ASSERT_EQ(c.copy_to(&out), S_OK);
        // copy_to hands the caller a new string, and attach takes it over without copying, so
        // taken frees it.
        Bstr taken = Bstr::attach(out);
        EXPECT_EQ(taken, c);
        EXPECT_EQ(c.copy_to(nullptr), E_POINTER);

        // These characters take two and three bytes in UTF-8 but one UTF-16 unit each, so the
        // round trip covers both multi-byte lengths.
        ASSERT_EQ(c.assign(u"Ä€"), S_OK);
        EXPECT_EQ(c.to_utf8(), "Ä€");
        EXPECT_EQ(Bstr::from_utf8("Ä€"), c);
        EXPECT_EQ(Bstr(), Bstr(u""));  // null equals empty

        // After detach the wrapper no longer frees the string, so without the explicit free the
        // final count would be one too high.
        BSTR handed = c.detach();
        EXPECT_EQ(c.get(), nullptr);
        SysFreeString(handed);
        const Bstr& same = b;
        // An assignment that freed its old text before copying would read freed memory here.
        b = same;  // self-assignment keeps the text
        EXPECT_EQ(b, u"Station3");
        *b.put() = SysAllocString(u"new");  // put frees the old one first
        EXPECT_EQ(b, u"new");
    }
    EXPECT_EQ(bstr_live_count(), live);
}

TEST(SafeArray, CreationAndBounds) {
    const std::int64_t live = safearray_live_count();
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, -3, 5);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(safearray_live_count(), live + 1);
    LONG lb = 0;
    LONG ub = 0;
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(lb, -3);
    // The upper bound is inclusive: -3 + 5 - 1 = 1.
    EXPECT_EQ(ub, 1);
    EXPECT_EQ(vt, VT_I4);
    // Dimensions are numbered from 1, so on this array both 2 and 0 are out of range.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 0, &ub), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &lb), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    // The element count comes first and the lower bound second: four elements starting at index 1.
    const SAFEARRAYBOUND one{4, 1};
    psa = SafeArrayCreate(VT_BSTR, 1, &one);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(psa->rgsabound[0].cElements, 4u);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

    const SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);               // one dimension only
    EXPECT_EQ(SafeArrayCreateVector(VT_CY, 0, 1), nullptr);           // unsupported element
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);        //
    EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0x7FFFFFFF, 2), nullptr);  // last index past LONG
    SAFEARRAY* empty = SafeArrayCreateVector(VT_R8, 0x7FFFFFFF, 1);   // last index is LONG max
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
    // An array with no elements is valid. Its upper bound is 0 + 0 - 1 = -1, so a loop from lower
    // to upper bound runs zero times.
    empty = SafeArrayCreateVector(VT_R8, 0, 0);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
    EXPECT_EQ(ub, -1);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
    EXPECT_EQ(safearray_live_count(), live);

    SafeArray owner;
    // create reports a bad element type as an HRESULT; the constructor has no return value and
    // throws instead.
    EXPECT_EQ(SafeArray::create(VT_CY, 1, 0, &owner), E_INVALIDARG);
    EXPECT_THROW(SafeArray(VT_DISPATCH, 1), std::invalid_argument);
}

TEST(SafeArray, ElementsOfEachKind) {
    const std::int64_t bstrs = bstr_live_count();
    {
        // The wrapper takes the count before the lower bound, the reverse of
        // SafeArrayCreateVector, so the valid indexes are 10 to 12.
        SafeArray ints(VT_I2, 3, 10);
        const std::int16_t v = -7;
        LONG i = 11;
        ASSERT_EQ(SafeArrayPutElement(ints.get(), &i, &v), S_OK);
        std::int16_t got = 0;
        ASSERT_EQ(SafeArrayGetElement(ints.get(), &i, &got), S_OK);
        EXPECT_EQ(got, -7);
        i = 10;
        ASSERT_EQ(SafeArrayGetElement(ints.get(), &i, &got), S_OK);
        EXPECT_EQ(got, 0);  // zero-filled at creation
        // 9 and 13 lie one step outside either end, and -1 checks that a negative index is not
        // taken for a large unsigned one.
        for (LONG bad : {9, 13, -1}) {
            EXPECT_EQ(SafeArrayGetElement(ints.get(), &bad, &got), DISP_E_BADINDEX) << bad;
            EXPECT_EQ(SafeArrayPutElement(ints.get(), &bad, &v), DISP_E_BADINDEX) << bad;
        }

        // VT_BSTR: PutElement takes the BSTR itself and copies it.
        SafeArray texts(VT_BSTR, 2);
        Bstr text(u"Pump");
        LONG j = 0;
        ASSERT_EQ(SafeArrayPutElement(texts.get(), &j, text.get()), S_OK);
        ASSERT_EQ(SafeArrayPutElement(texts.get(), &j, text.get()), S_OK);  // frees the old
        BSTR out = nullptr;
        ASSERT_EQ(SafeArrayGetElement(texts.get(), &j, &out), S_OK);
        Bstr owned = Bstr::attach(out);
        EXPECT_EQ(owned, text);
        EXPECT_NE(owned.get(), text.get());
        j = 1;
        // out can be reused because owned already holds the string fetched before.
        ASSERT_EQ(SafeArrayGetElement(texts.get(), &j, &out), S_OK);
        EXPECT_EQ(out, nullptr);  // an unset element is the null (empty) string

        // VT_VARIANT: deep copies both ways.
        SafeArray variants(VT_VARIANT, 2);
        const Variant value(u"deep");
        j = 0;
        ASSERT_EQ(SafeArrayPutElement(variants.get(), &j, &value.get()), S_OK);
        VARIANT copy;
        ASSERT_EQ(SafeArrayGetElement(variants.get(), &j, &copy), S_OK);
        // held takes over the fetched copy and frees its string at the end of the block.
        Variant held = Variant::attach(&copy);
        EXPECT_EQ(held, value);
        // Different bstrVal pointers show that the text was duplicated, not just the VARIANT
        // around it.
        EXPECT_NE(held.get().bstrVal, value.get().bstrVal);

        // Typed put/get through the conversion rules.
        SafeArray doubles(VT_R8, 2, 1);
        // put converts to the element type before storing: the text 2.5 becomes the double 2.5,
        // while x has no numeric value and is refused. With two elements from index 1, index 3 is
        // out of range.
        ASSERT_EQ(doubles.put(1, Variant(u"2.5").get()), S_OK);
        EXPECT_EQ(doubles.put(2, Variant(u"x").get()), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(doubles.put(3, Variant(1).get()), DISP_E_BADINDEX);
        Variant first;
        ASSERT_EQ(doubles.get(1, &first), S_OK);
        EXPECT_EQ(first, Variant(2.5));
        Variant second;
        ASSERT_EQ(doubles.get(2, &second), S_OK);
        EXPECT_EQ(second, Variant(0.0));  // the failed put left it alone
        // The locale decides how the number is written: German uses a decimal comma, so 1.5 is
        // stored as 1,5.
        ASSERT_EQ(texts.put(1, Variant(1.5).get(), LCID_GERMAN), S_OK);
        Variant converted;
        ASSERT_EQ(texts.get(1, &converted), S_OK);
        EXPECT_EQ(converted, Variant(u"1,5"));
    }
    EXPECT_EQ(bstr_live_count(), bstrs);
}

TEST(SafeArray, LockingGuardsDestruction) {
    const std::int64_t live = safearray_live_count();
    SAFEARRAY* psa = SafeArrayCreateVector(VT_R4, 0, 3);
    void* data = nullptr;
    // AccessData takes a lock as well as returning the pointer, so the SafeArrayLock below brings
    // the count to 2. Each needs its own release, and Destroy is refused at 2 and again at 1.
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    EXPECT_EQ(data, psa->pvData);
    ASSERT_EQ(SafeArrayLock(psa), S_OK);
    EXPECT_EQ(psa->cLocks, 2u);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);  // not locked any more
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(safearray_live_count(), live);

    // A variant holding a locked array cannot be cleared either, and stays intact.
    Variant v(SafeArray(VT_I4, 2));
    // v still owns the array; this plain pointer is kept to lock and unlock it and to show that
    // the failed clear did not replace it.
    SAFEARRAY* held = v.get().parray;
    ASSERT_EQ(SafeArrayLock(held), S_OK);
    EXPECT_EQ(VariantClear(v.ptr()), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(v.vt(), VT_ARRAY | VT_I4);
    EXPECT_EQ(v.get().parray, held);
    ASSERT_EQ(SafeArrayUnlock(held), S_OK);
    EXPECT_EQ(VariantClear(v.ptr()), S_OK);
    // v is still in scope here, so it was VariantClear, not the destructor, that freed the array.
    EXPECT_EQ(safearray_live_count(), live);
}

TEST(SafeArray, TypedAccess) {
    SafeArray a(VT_UI2, 4);
    {
        // The accessor holds one lock for as long as it lives, so the block must end before cLocks
        // can return to 0.
        SafeArrayAccess<std::uint16_t> data(a.get());
        ASSERT_EQ(data.hr(), S_OK);
        ASSERT_EQ(data.size(), 4u);
        data[3] = 0xFFFF;
        EXPECT_EQ(a.get()->cLocks, 1u);
        EXPECT_EQ(SafeArrayDestroy(a.get()), DISP_E_ARRAYISLOCKED);
    }
    EXPECT_EQ(a.get()->cLocks, 0u);
    Variant last;
    ASSERT_EQ(a.get(3, &last), S_OK);
    EXPECT_EQ(last, Variant(std::uint16_t{0xFFFF}));
    // The width matches but VT_UI2 is unsigned, so the access is refused. A refused access takes
    // no lock, as the unchanged cLocks shows.
    SafeArrayAccess<std::int16_t> wrong(a.get());
    EXPECT_EQ(wrong.hr(), DISP_E_BADVARTYPE);
    EXPECT_TRUE(wrong.span().empty());
    EXPECT_EQ(a.get()->cLocks, 0u);
    SafeArrayAccess<double> none(nullptr);
    EXPECT_EQ(none.hr(), E_INVALIDARG);
    // VT_DATE and VT_R8 share double; VT_BOOL and VT_I2 share 16-bit storage.
    SafeArray dates(VT_DATE, 1);
    EXPECT_EQ(SafeArrayAccess<double>(dates.get()).hr(), S_OK);
    SafeArray bools(VT_BOOL, 1);
    EXPECT_EQ(SafeArrayAccess<VARIANT_BOOL>(bools.get()).hr(), S_OK);
}

TEST(SafeArray, CopiesAreDeep) {
    const std::int64_t bstrs = bstr_live_count();
    const std::int64_t arrays = safearray_live_count();
    {
        // Two elements from index 7, so 7 and 8 are valid.
        SafeArray texts(VT_BSTR, 2, 7);
        ASSERT_EQ(texts.put(7, Variant(u"a").get()), S_OK);
        ASSERT_EQ(texts.put(8, Variant(u"b").get()), S_OK);
        SafeArray copy = texts;
        EXPECT_NE(copy.get(), texts.get());
        EXPECT_EQ(copy.lbound(), 7);
        EXPECT_EQ(copy.ubound(), 8);
        EXPECT_EQ(copy.vartype(), VT_BSTR);
        {
            // Accessors index from 0 whatever the lower bound, so a[1] is element 8. Leaving the
            // block drops both locks before the arrays are used again.
            SafeArrayAccess<BSTR> a(texts.get());
            SafeArrayAccess<BSTR> b(copy.get());
            EXPECT_NE(a[0], b[0]);
            EXPECT_EQ(bstr_view(a[1]), bstr_view(b[1]));
        }
        // Changing the copy must leave element 7 of the source as it was, which would fail if the
        // two shared storage.
        ASSERT_EQ(copy.put(7, Variant(u"changed").get()), S_OK);
        Variant original;
        ASSERT_EQ(texts.get(7, &original), S_OK);
        EXPECT_EQ(original, Variant(u"a"));

        // Arrays of VARIANT holding arrays: copied all the way down.
        SafeArray outer(VT_VARIANT, 1);
        // SafeArray(texts) makes a temporary copy for the Variant to take, so texts keeps its own
        // array and can still be used below.
        ASSERT_EQ(outer.put(0, Variant(SafeArray(texts)).get()), S_OK);
        SafeArray outer_copy;
        ASSERT_EQ(outer_copy.copy_from(outer.get()), S_OK);
        Variant inner_a;
        Variant inner_b;
        ASSERT_EQ(outer.get(0, &inner_a), S_OK);
        ASSERT_EQ(outer_copy.get(0, &inner_b), S_OK);
        EXPECT_EQ(inner_a, inner_b);
        EXPECT_NE(inner_a.get().parray, inner_b.get().parray);

        SAFEARRAY* none = nullptr;
        // Copying a null array succeeds and gives null, whereas a null destination is an error.
        EXPECT_EQ(SafeArrayCopy(nullptr, &none), S_OK);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(SafeArrayCopy(texts.get(), nullptr), E_INVALIDARG);
    }
    // Strings and arrays are counted separately, so an array freed without its strings would show
    // up only in the first check.
    EXPECT_EQ(bstr_live_count(), bstrs);
    EXPECT_EQ(safearray_live_count(), arrays);
}

}  // namespace
