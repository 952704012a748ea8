// The local server's message codec: primitives, strings, VARIANTs and SAFEARRAYs in both
// directions, what a reader does with a broken message, and the frames over a socket.
#include "platform/rpc/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/task_memory.h"
#include "tests/platform/com/value_test_util.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a readable hex string: "01 0A ff" -> {0x01, 0x0A, 0xFF}.
Bytes hex(std::string_view text) {
    Bytes out;
    // The first digit of a pair while it waits for the second, -1 when none waits. "0A" sets it to
    // 0, then pushes 0 * 16 + 10 = 10. A single digit left at the end of the text is dropped.
    int high = -1;
    for (char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            // Spaces are skipped and a waiting digit is kept, so grouping in the text is free.
            continue;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Everything the codec allocates, to show that a failed read leaves nothing behind.
struct LiveCounts {
    // The initializers take the snapshot: constructing a LiveCounts reads both counters, and
    // comparing a later one with it shows what has leaked since.
    std::int64_t bstrs = bstr_live_count();
    std::int64_t arrays = safearray_live_count();
    friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
};

// T must be the storage type that belongs to vt, since the elements are written as T. The values
// start at index lbound: {1, -2} with lbound -1 sit at -1 and 0.
template <class T>
Variant vector_of(VARTYPE vt, LONG lbound, std::initializer_list<T> values) {
    SafeArray a(vt, static_cast<ULONG>(values.size()), lbound);
    {
        // The inner scope ends this access before the array is moved into the Variant.
        SafeArrayAccess<T> data(a.get());
        EXPECT_EQ(data.hr(), S_OK);
        std::size_t i = 0;
        for (const T& x : values) {
            data[i++] = x;
        }
    }
    return Variant(std::move(a));
}

// Null entries are allowed and stay null BSTRs. The strings remain the caller's.
Variant bstr_vector(LONG lbound, std::initializer_list<BSTR> values) {
    SafeArray a(VT_BSTR, static_cast<ULONG>(values.size()), lbound);
    LONG index = lbound;
    for (BSTR s : values) {
        EXPECT_EQ(SafeArrayPutElement(a.get(), &index, s), S_OK);  // copies s
        ++index;
    }
    return Variant(std::move(a));
}

// Takes pointers, so that nothing is copied on the way in and the sources can be used again
// afterwards.
Variant variant_vector(LONG lbound, std::initializer_list<const Variant*> values) {
    SafeArray a(VT_VARIANT, static_cast<ULONG>(values.size()), lbound);
    LONG index = lbound;
    for (const Variant* v : values) {
        EXPECT_EQ(SafeArrayPutElement(a.get(), &index, &v->get()), S_OK);  // deep copy
        ++index;
    }
    return Variant(std::move(a));
}

// For what the constructors do not offer: types the codec refuses, a null BSTR (VT_BSTR) and an
// array type without an array (VT_ARRAY | VT_I4).
Variant raw_variant(VARTYPE vt) {
    VARIANT v;
    v.vt = vt;
    // Clears the value bits, so a type that holds a pointer holds a null one.
    v.ullVal = 0;
    return Variant::attach(&v);
}

// Gives element `index` of a VT_VARIANT array a type the platform would refuse to copy there.
void poke_vartype(SAFEARRAY* psa, LONG index, VARTYPE vt) {
    void* element = nullptr;
    // Points into the array itself, so the write below bypasses the check that SafeArrayPutElement
    // makes. ASSERT in a helper ends only the helper; the calling test goes on.
    ASSERT_EQ(SafeArrayPtrOfIndex(psa, &index, &element), S_OK);
    static_cast<VARIANT*>(element)->vt = vt;
}

// An array holding an array, `arrays` deep in all: {{{... {1} ...}}}.
Variant nested_arrays(int arrays) {
    // nested_arrays(1) is this innermost vector alone. Each turn wraps a deep copy in one more
    // array, so nested_arrays(3) makes two turns.
    Variant v = vector_of<std::int32_t>(VT_I4, 0, {1});
    for (int i = 1; i < arrays; ++i) {
        v = variant_vector(0, {&v});
    }
    return v;
}

Bytes encode(const VARIANT& v) {
    WireWriter w;
    // Reports a refusal but goes on, so the caller gets whatever the writer holds.
    EXPECT_EQ(w.variant(v), S_OK) << describe(v);
    return w.data();
}

// Decodes, compares with the value written, checks that nothing is left over and that the
// value read encodes to the same bytes (which is where NaN payloads, -0.0, the null BSTR and
// a VARIANT_BOOL's bits show).
void expect_round_trip(const Variant& v) {
    SCOPED_TRACE(describe(v));
    const Bytes bytes = encode(v.get());
    WireReader r(bytes);
    Variant back;
    ASSERT_EQ(r.variant(back.put()), S_OK);
    // Also false after a failed read, so this covers both leftover bytes and a broken message.
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(back, v) << describe(back);
    EXPECT_EQ(encode(back.get()), bytes);
}

// ---- Primitives ------------------------------------------------------------------------------

TEST(WireWriter, PrimitivesAreLittleEndianAsDocumented) {
    // A zero in the middle makes sure that lengths come from the count and not from a terminator.
    const char16_t with_zero[] = {u'a', u'\0', u'b'};
    Bstr bstr(std::u16string_view(with_zero, 3));
    const BYTE block[] = {0xDE, 0xAD};
    const GUID g{0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};

    WireWriter w;
    w.u8(0x81);
    w.u16(0x1234);
    w.u32(0x89ABCDEF);
    w.u64(0x0102030405060708);
    w.i32(-2);
    w.i64(-3);
    w.f32(1.0f);
    w.f64(-2.0);
    w.guid(g);
    w.filetime(FILETIME{0x0000000100000002});
    w.wstring(u"Ab");
    w.wstring(static_cast<const char16_t*>(nullptr));
    w.wstring(std::u16string_view());
    w.bstr(bstr.get());
    w.bstr(nullptr);
    w.bytes(block, 2);

    // Numbers go out low byte first, so -2 is FEFFFFFF. In the GUID the first three fields are
    // reversed and the last eight bytes keep their order. Strings start with a count of UTF-16
    // units, where 0 is an empty string and FFFFFFFF a null one; byte blocks start with a count of
    // bytes.
    EXPECT_EQ(w.data(), hex("81  3412  EFCDAB89  0807060504030201  FEFFFFFF  FDFFFFFFFFFFFFFF"
                            "0000803F  00000000000000C0"
                            "04030201 0605 0807 090A0B0C0D0E0F10"
                            "02000000 01000000"
                            "02000000 4100 6200  FFFFFFFF  00000000"
                            "03000000 6100 0000 6200  FFFFFFFF"
                            "02000000 DEAD"));
}

TEST(WireReader, PrimitivesComeBackBitForBit) {
    // NaNs with payload bits of their own, so a conversion that only keeps "some NaN" is noticed.
    const float float_nan = std::bit_cast<float>(std::uint32_t{0x7FC01234});
    const double double_nan = std::bit_cast<double>(std::uint64_t{0xFFF8000000ABCDEF});
    const GUID g{0xFEDCBA98, 0x7654, 0x3210, {1, 2, 3, 4, 5, 6, 7, 8}};
    const char16_t with_zero[] = {u'x', u'\0', u'\xD800', u'y'};  // a lone surrogate is kept too
    const std::u16string text(with_zero, 4);
    const BYTE block[] = {0, 1, 2, 255};

    WireWriter w;
    w.u8(0xFF);
    w.u16(0xFFFF);
    w.u32(0xFFFFFFFF);
    w.u64(0xFFFFFFFFFFFFFFFF);
    w.i32(std::numeric_limits<std::int32_t>::min());
    w.i64(std::numeric_limits<std::int64_t>::min());
    w.f32(float_nan);
    w.f32(-0.0f);
    w.f64(double_nan);
    w.f64(-0.0);
    w.guid(g);
    w.filetime(FILETIME{0xFEDCBA9876543210});
    w.wstring(text);
    w.wstring(static_cast<const char16_t*>(nullptr));
    w.wstring(u"");
    w.wstring(u"task");
    w.wstring(static_cast<const char16_t*>(nullptr));
    w.bstr(Bstr(text).get());
    w.bstr(nullptr);
    w.bytes(block, 4);
    w.bytes(nullptr, 0);

    // The message carries no types for primitives, so the reads must follow the order of the
    // writes exactly.
    WireReader r(w.data());
    EXPECT_EQ(r.u8(), 0xFF);
    EXPECT_EQ(r.u16(), 0xFFFF);
    EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.u64(), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(r.i32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(r.i64(), std::numeric_limits<std::int64_t>::min());
    // Floats are compared as bits: a NaN is unequal to itself, and -0.0 == 0.0 would hide a lost
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), 0x7FC01234u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32()), 0x80000000u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64()), 0xFFF8000000ABCDEFu);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.f64()), 0x8000000000000000u);
    EXPECT_EQ(r.guid(), g);
    EXPECT_EQ(r.filetime().ticks, 0xFEDCBA9876543210u);

    // Starts as true, so the first read has to clear it.
    bool is_null = true;
    EXPECT_EQ(r.wstring(&is_null), text);
    EXPECT_FALSE(is_null);
    // A null and an empty string both come back as u"", and only is_null tells them apart.
    EXPECT_EQ(r.wstring(&is_null), u"");
    EXPECT_TRUE(is_null);
    EXPECT_EQ(r.wstring(&is_null), u"");
    EXPECT_FALSE(is_null);

    {
        TaskMemoryProbe probe;
        char16_t* s = nullptr;
        ASSERT_EQ(r.task_wstring(&s), S_OK);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::u16string(s), u"task");  // zero-terminated
        CoTaskMemFree(s);
        s = reinterpret_cast<char16_t*>(&is_null);  // must be overwritten
        ASSERT_EQ(r.task_wstring(&s), S_OK);
        EXPECT_EQ(s, nullptr);
        // One allocation for u"task"; the null string made none.
        EXPECT_EQ(probe.allocated(), 1u);
        EXPECT_EQ(probe.live(), 0u);
    }

    Bstr b;
    ASSERT_EQ(r.bstr(b.put()), S_OK);
    ASSERT_NE(b.get(), nullptr);
    EXPECT_EQ(b.view(), text);  // SysStringLen counts the zero
    // Reads into the same Bstr, so the null must replace the text from before.
    ASSERT_EQ(r.bstr(b.put()), S_OK);
    EXPECT_EQ(b.get(), nullptr);

    EXPECT_EQ(r.bytes(), (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(r.bytes(), Bytes{});
    EXPECT_TRUE(r.at_end());
}

TEST(WireWriter, KnowsWhenItPassedTheLimit) {
    WireWriter w;
    // The block's length prefix takes 4 bytes, so the writer ends exactly at the limit, which is
    // still allowed.
    const Bytes block(kMaxMessageBytes - 4, 0x55);
    w.bytes(block.data(), static_cast<DWORD>(block.size()));
    EXPECT_EQ(w.size(), kMaxMessageBytes);
    EXPECT_FALSE(w.too_large());
    // The writer does not refuse the extra byte. It appends it and reports the excess through
    // too_large, which the sender has to ask.
    w.u8(0);
    EXPECT_TRUE(w.too_large());
    // Taking the data empties the writer and with it the too_large state, so it can be used again.
    const Bytes taken = w.take();
    EXPECT_EQ(taken.size(), kMaxMessageBytes + 1);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_FALSE(w.too_large());
}

// ---- VARIANT ---------------------------------------------------------------------------------

TEST(WireVariant, PinnedEncodings) {
    const Variant nested = vector_of<std::int16_t>(VT_I2, 7, {5});
    const Variant mixed = variant_vector(0, {&nested});
    // An array is its type, the number of dimensions, the element count, the lower bound and the
    // elements. {1, -2} from -1 gives 0220 (VT_ARRAY | VT_I2), 0100, 02000000, FFFFFFFF, then 0100
    // FEFF. Without an array the dimension count is 0 and nothing follows. Elements of a
    // VT_VARIANT array each carry their own type, as the last case shows.
    const struct {
        Variant value;
        const char* bytes;
    } cases[] = {
        {Variant(), "0000"},
        {Variant(std::int32_t{-2}), "0300 FEFFFFFF"},
        {Variant(true), "0B00 FFFF"},
        {Variant(u"hi"), "0800 02000000 6800 6900"},
        {vector_of<std::int16_t>(VT_I2, -1, {1, -2}), "0220 0100 02000000 FFFFFFFF 0100 FEFF"},
        {raw_variant(VT_ARRAY | VT_R8), "0520 0000"},  // no array
        {vector_of<std::uint8_t>(VT_UI1, 0x7FFFFFFF, {9}), "1120 0100 01000000 FFFFFF7F 09"},
        {Variant(mixed), "0C20 0100 01000000 00000000  0220 0100 01000000 07000000 0500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.value.get()), hex(c.bytes)) << describe(c.value);
    }
}

TEST(WireVariant, EveryCarriedTypeRoundTrips) {
    // These values are named because the array builders below take pointers or BSTRs to them,
    // which must stay alive until the copy is made.
    const char16_t with_zero[] = {u'a', u'\0', u'b'};
    const Bstr zero_bstr(std::u16string_view(with_zero, 3));
    const Bstr plain(u"plain");
    const Variant inner = vector_of<double>(VT_R8, 10, {1.5, -0.0});
    const Variant text(u"t");
    const Variant nan(std::numeric_limits<double>::quiet_NaN());
    const Variant error = Variant::error(DISP_E_OVERFLOW);
    const Variant empty;
    const Variant null = Variant::null();
    // Not the same as an empty string: it must come back as a null pointer.
    const Variant null_bstr = raw_variant(VT_BSTR);
    const Variant no_array = raw_variant(VT_ARRAY | VT_I4);

    // Mostly the ends of each type's range, plus signed zeros, NaNs, unusual lower bounds, an
    // empty array and the deepest nesting that is allowed.
    const Variant cases[] = {
        Variant(),
        Variant::null(),
        Variant::error(E_FAIL),
        Variant(true),
        Variant(false),
        Variant(std::int8_t{-128}),
        Variant(std::uint8_t{255}),
        Variant(std::int16_t{-32768}),
        Variant(std::uint16_t{65535}),
        Variant(std::int32_t{std::numeric_limits<std::int32_t>::min()}),
        Variant(std::uint32_t{0xFFFFFFFF}),
        Variant(std::int64_t{std::numeric_limits<std::int64_t>::min()}),
        Variant(std::uint64_t{0xFFFFFFFFFFFFFFFF}),
        Variant::int_value(-7),
        Variant::uint_value(7),
        Variant(1.25f),
        Variant(-0.0f),
        Variant(std::numeric_limits<float>::quiet_NaN()),
        Variant(3.141592653589793),
        Variant(-0.0),
        Variant(std::numeric_limits<double>::quiet_NaN()),
        Variant(-std::numeric_limits<double>::infinity()),
        Variant::date(45291.75),
        Variant(u""),
        Variant(zero_bstr.view()),
        raw_variant(VT_BSTR),  // a null BSTR
        vector_of<VARIANT_BOOL>(VT_BOOL, 0, {VARIANT_TRUE, VARIANT_FALSE}),
        vector_of<std::int8_t>(VT_I1, -5, {-1, 2}),
        vector_of<std::uint8_t>(VT_UI1, 1, {0, 255, 7}),
        vector_of<std::int16_t>(VT_I2, -32768, {-2}),
        vector_of<std::uint16_t>(VT_UI2, 0, {65535}),
        vector_of<std::int32_t>(VT_I4, 100, {1, -1, 0x7FFFFFFF}),
        vector_of<std::uint32_t>(VT_UI4, 0, {0xFFFFFFFF}),
        vector_of<std::int64_t>(VT_I8, 0, {std::numeric_limits<std::int64_t>::min()}),
        vector_of<std::uint64_t>(VT_UI8, 0, {0xFFFFFFFFFFFFFFFF}),
        vector_of<std::int32_t>(VT_INT, 0, {-9}),
        vector_of<std::uint32_t>(VT_UINT, 0, {9}),
        vector_of<float>(VT_R4, 0, {-0.0f, std::numeric_limits<float>::quiet_NaN()}),
        vector_of<double>(VT_R8, 0x7FFFFF00, {-0.0, 2.5}),
        vector_of<double>(VT_DATE, 0, {0.0, 45291.5}),
        vector_of<std::int32_t>(VT_I4, 3, {}),
        bstr_vector(-2, {zero_bstr.get(), nullptr, plain.get()}),
        variant_vector(-1, {&empty, &null, &error, &text, &nan, &null_bstr, &inner, &no_array}),
        raw_variant(VT_ARRAY | VT_VARIANT),  // no array
        nested_arrays(kMaxArrayNesting),
    };
    for (const Variant& v : cases) {
        expect_round_trip(v);
    }
}

TEST(WireVariant, DoubleSignAndNanPayloadSurvive) {
    // The second value is a NaN with the quiet bit clear, which a floating-point operation on the
    // way could change.
    for (double d : {-0.0, std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})}) {
        const Bytes bytes = encode(Variant(d).get());
        WireReader r(bytes);
        Variant back;
        ASSERT_EQ(r.variant(back.put()), S_OK);
        ASSERT_EQ(back.vt(), VT_R8);
        // Compared as bits, since a NaN never equals itself.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back.get().dblVal), std::bit_cast<std::uint64_t>(d));
    }
}

TEST(WireVariant, TypesNotCarriedAreRefusedAndRolledBack) {
    const Variant good(std::int32_t{1});
    const Variant text(u"rolled back");
    const Variant empty;
    // Found only after elements were written: those go again.
    Variant bad_last = variant_vector(0, {&text, &good, &empty});
    // Index 2 is the last element, so the writer has already put out the header and two good
    // elements when it meets the bad type.
    poke_vartype(bad_last.get().parray, 2, VT_UNKNOWN);
    const Variant inner = variant_vector(0, {&good, &empty});
    // Built while inner is still valid, since the array takes a deep copy.
    Variant bad_inside = variant_vector(0, {&text, &inner});
    {
        // Reaches the copy of inner that sits at index 1 and spoils its second element, so the
        // refusal comes from one level down and has to undo the outer array too.
        void* element = nullptr;
        LONG index = 1;
        ASSERT_EQ(SafeArrayPtrOfIndex(bad_inside.get().parray, &index, &element), S_OK);
        poke_vartype(static_cast<VARIANT*>(element)->parray, 1, VT_DISPATCH);
    }
    const struct {
        Variant value;
        HRESULT hr;
    } cases[] = {
        {raw_variant(VT_BYREF | VT_I4), DISP_E_BADVARTYPE},
        {raw_variant(VT_UNKNOWN), DISP_E_BADVARTYPE},
        {raw_variant(VT_DISPATCH), DISP_E_BADVARTYPE},
        {raw_variant(VT_CY), DISP_E_BADVARTYPE},
        {raw_variant(VT_DECIMAL), DISP_E_BADVARTYPE},
        {raw_variant(VT_VARIANT), DISP_E_BADVARTYPE},  // array elements only
        {raw_variant(0x0FFF), DISP_E_BADVARTYPE},
        {raw_variant(VT_ARRAY | VT_CY), DISP_E_BADVARTYPE},
        {raw_variant(VT_ARRAY | VT_EMPTY), DISP_E_BADVARTYPE},
        {raw_variant(VT_ARRAY | VT_BYREF | VT_I4), DISP_E_BADVARTYPE},
        {std::move(bad_last), DISP_E_BADVARTYPE},
        {std::move(bad_inside), DISP_E_BADVARTYPE},
        {nested_arrays(kMaxArrayNesting + 1), CALVEX_E_WIRE_MALFORMED},
    };
    for (const auto& c : cases) {
        WireWriter w;
        // Something written earlier: the rollback must stop where the VARIANT began and not empty
        // the whole writer.
        w.u32(0xA5A5A5A5);
        const Bytes before = w.data();
        // Types outside the set give DISP_E_BADVARTYPE; one array too deep gives
        // CALVEX_E_WIRE_MALFORMED although each of its types is fine.
        EXPECT_EQ(w.variant(c.value.get()), c.hr) << describe(c.value);
        EXPECT_EQ(w.data(), before) << describe(c.value);
    }
}

// ---- Malformed input -------------------------------------------------------------------------

// A message with one of each: reads it all, frees what it got, answers whether it was whole.
bool read_sample(const std::uint8_t* data, std::size_t size) {
    // Reads in the order in which EveryTruncationFailsWithoutLeaking writes; the two must change
    // together. Most results are ignored, because after a failure the remaining reads fail as well
    // and the end result tells.
    WireReader r(data, size);
    r.u8();
    r.u16();
    r.u64();
    r.f64();
    r.guid();
    r.filetime();
    r.wstring();
    char16_t* task = nullptr;
    (void)r.task_wstring(&task);  // r.ok() tells
    // After a failed read task is null, which CoTaskMemFree accepts.
    CoTaskMemFree(task);
    Bstr b;
    (void)r.bstr(b.put());
    r.bytes();
    for (int i = 0; i < 2; ++i) {
        Variant v;
        if (FAILED(r.variant(v.put()))) {
            // A failed read must not leave a half-built value behind.
            EXPECT_EQ(v.vt(), VT_EMPTY);
        }
    }
    // False both for a message that broke off and for one with bytes left over.
    return r.at_end();
}

TEST(WireReader, EveryTruncationFailsWithoutLeaking) {
    const Variant text(u"abc");
    const Variant null_bstr = raw_variant(VT_BSTR);
    const Variant deep = nested_arrays(3);
    // The temporary Bstrs live until the end of this statement, and the array has its own copies
    // by then.
    const Variant strings = bstr_vector(0, {Bstr(u"x").get(), nullptr, Bstr(u"yz").get()});
    // Combines a plain string, nested arrays, a BSTR array with a null in it and a null BSTR, so
    // that a cut can fall at every depth of a partly built value.
    const Variant mixed = variant_vector(5, {&text, &deep, &strings, &null_bstr});
    WireWriter w;
    w.u8(1);
    w.u16(2);
    w.u64(3);
    w.f64(4.5);
    w.guid(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});
    w.filetime(FILETIME{12});
    w.wstring(u"thirteen");
    w.wstring(u"task memory");
    w.bstr(Bstr(u"bstr").get());
    const BYTE block[] = {1, 2, 3};
    w.bytes(block, 3);
    ASSERT_EQ(w.variant(mixed.get()), S_OK);
    ASSERT_EQ(w.variant(Variant(u"last").get()), S_OK);
    const Bytes message = w.data();

    // Taken after the samples are built, since they hold BSTRs and arrays of their own.
    const LiveCounts before;
    TaskMemoryProbe probe;
    // The whole message must pass first; otherwise the failures of the prefixes would prove
    // nothing.
    EXPECT_TRUE(read_sample(message.data(), message.size()));
    // Covers each proper prefix, from the empty one to the message without its last byte.
    for (std::size_t n = 0; n < message.size(); ++n) {
        // Its own copy, so that ASan sees any read past the prefix.
        const Bytes prefix(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(read_sample(prefix.data(), prefix.size())) << "prefix of " << n;
    }
    EXPECT_EQ(LiveCounts(), before);
    EXPECT_EQ(probe.live(), 0u);
    EXPECT_GT(probe.allocated(), 1u);  // the prefixes that reached the string made it
}

TEST(WireReader, FailureIsStickyAndReadsAnswerZero) {
    // 11 bytes: the first read takes AA BB CC 08 and leaves 7.
    const Bytes bytes = hex("AA BB CC  08 00 01 00 00 00 41 00");
    WireReader r(bytes);
    EXPECT_EQ(r.u32(), 0x08CCBBAAu);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.u64(), 0u);  // 8 bytes wanted, 7 left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status(), CALVEX_E_WIRE_MALFORMED);
    // Remembered after the failure: none of the later reads may move it.
    const std::size_t at = r.offset();
    EXPECT_EQ(r.u8(), 0u);  // a byte is there, but the message is already broken
    EXPECT_EQ(r.u16(), 0u);
    bool is_null = false;
    EXPECT_EQ(r.wstring(&is_null), u"");
    Variant v(std::int32_t{5});
    // v held 5; a refused read still clears it.
    EXPECT_EQ(r.variant(v.put()), CALVEX_E_WIRE_MALFORMED);
    EXPECT_EQ(v.vt(), VT_EMPTY);
    EXPECT_EQ(r.offset(), at);
    // A broken message is never at its end, so at_end alone is enough to accept one.
    EXPECT_FALSE(r.at_end());
}

TEST(WireReader, CountsBeyondWhatRemainsFailBeforeAllocating) {
    // count() itself: exactly fitting passes, one more fails.
    const Bytes two_quads = hex("02000000 11111111 22222222");
    // Two elements of 4 bytes need 8, and exactly 8 follow the count.
    EXPECT_EQ(WireReader(two_quads).count(4), 2u);
    const Bytes three_quads = hex("03000000 11111111 22222222");
    WireReader r3(three_quads);
    // Three elements would need 12 bytes where 8 are left.
    EXPECT_EQ(r3.count(4), 0u);
    EXPECT_EQ(r3.status(), CALVEX_E_WIRE_MALFORMED);
    const Bytes huge = hex("F0FFFFFF 00");
    WireReader r4(huge);
    // The count 0xFFFFFFF0 times the largest size_t does not fit in a size_t; a wrapped product
    // could look small enough to pass.
    EXPECT_EQ(r4.count(std::numeric_limits<std::size_t>::max()), 0u);  // no overflow
    EXPECT_FALSE(r4.ok());

    // Strings: nothing is allocated for a length the rest cannot hold.
    const LiveCounts before;
    TaskMemoryProbe probe;
    // Claims 0xFFFFFFF0 units, or bytes for a block, and has 4 bytes after the count. The four
    // readers below each get this same message.
    const Bytes bad_length = hex("F0FFFFFF 4100 4200");
    {
        WireReader r(bad_length);
        bool is_null = true;
        EXPECT_EQ(r.wstring(&is_null), u"");
        EXPECT_EQ(r.status(), CALVEX_E_WIRE_MALFORMED);
        // It started as true: a broken string must not be taken for a null one.
        EXPECT_FALSE(is_null);
    }
    {
        WireReader r(bad_length);
        char16_t* s = nullptr;
        EXPECT_EQ(r.task_wstring(&s), CALVEX_E_WIRE_MALFORMED);
        EXPECT_EQ(s, nullptr);
    }
    {
        WireReader r(bad_length);
        Bstr b;
        EXPECT_EQ(r.bstr(b.put()), CALVEX_E_WIRE_MALFORMED);
    }
    {
        WireReader r(bad_length);
        EXPECT_EQ(r.bytes(), Bytes{});
        EXPECT_EQ(r.status(), CALVEX_E_WIRE_MALFORMED);
    }
    // Arrays whose data the platform would refuse to allocate (E_OUTOFMEMORY) if the count
    // were trusted: the reader answers that they are malformed instead.
    for (const char* array : {"0520 0100 00000010 00000000 0102030405060708",  // VT_R8, 2^28
                              "0820 0100 F0FFFF7F 00000000 01000000",      // VT_BSTR: 4 bytes each
                              "0C20 0100 F0FFFF7F 00000000 0000 0000"}) {  // VT_VARIANT: 2
        // The first claims 0x10000000 doubles, 2 GiB, and brings 8 bytes. The others are checked
        // against the smallest size an element can have: a BSTR has at least its 4-byte length, a
        // VARIANT its 2-byte type.
        const Bytes bytes = hex(array);
        WireReader r(bytes);
        Variant v;
        EXPECT_EQ(r.variant(v.put()), CALVEX_E_WIRE_MALFORMED) << array;
        EXPECT_EQ(v.vt(), VT_EMPTY);
    }
    // The probe covers task memory and the live counts cover BSTRs and arrays, so together they
    // watch each kind of result read above.
    EXPECT_EQ(probe.allocated(), 0u);
    EXPECT_EQ(LiveCounts(), before);
}

TEST(WireReader, MalformedVariantsFailCleanly) {
    // An array of kMaxArrayNesting arrays, wrapped in one more by hand.
    const Bytes deepest = encode(nested_arrays(kMaxArrayNesting).get());
    // Put in front by hand, because the writer refuses one level more: a VT_VARIANT array with one
    // dimension, one element and lower bound 0, whose single element is deepest.
    const Bytes too_deep = concat({hex("0C20 0100 01000000 00000000"), deepest});
    // Most are malformed. The two-dimensional array has a status of its own, which separates a
    // valid message that cannot be represented from a broken one. In the range case, two elements
    // starting at 0x7FFFFFFF would put the last index one past LONG's maximum.
    const struct {
        Bytes bytes;
        HRESULT status;
    } cases[] = {
        {hex("FF0F"), CALVEX_E_WIRE_MALFORMED},                         // unknown VARTYPE
        {hex("0600 0000000000000000"), CALVEX_E_WIRE_MALFORMED},        // VT_CY
        {hex("0D00"), CALVEX_E_WIRE_MALFORMED},                         // VT_UNKNOWN
        {hex("0340 01000000"), CALVEX_E_WIRE_MALFORMED},                // VT_BYREF|VT_I4
        {hex("0C00 0300 01000000"), CALVEX_E_WIRE_MALFORMED},           // VT_VARIANT alone
        {hex("0020 0100 00000000 00000000"), CALVEX_E_WIRE_MALFORMED},  // VT_ARRAY|VT_EMPTY
        {hex("0360 0100 00000000 00000000"), CALVEX_E_WIRE_MALFORMED},  // VT_ARRAY|VT_BYREF
        // The last index would pass LONG's range.
        {hex("1120 0100 02000000 FFFFFF7F 0102"), CALVEX_E_WIRE_MALFORMED},
        // Two dimensions: well-formed, but the platform's arrays are vectors.
        {hex("0320 0200 01000000 01000000 01000000 05000000 07000000"), CALVEX_E_WIRE_UNSUPPORTED},
        // A bad element after good ones: what was read is freed.
        {hex("0C20 0100 03000000 00000000  0800 01000000 4100  0800 FFFFFFFF  0E00"),
         CALVEX_E_WIRE_MALFORMED},
        {hex("0820 0100 02000000 00000000  01000000 4100  02000000 4100"), CALVEX_E_WIRE_MALFORMED},
        {too_deep, CALVEX_E_WIRE_MALFORMED},
    };
    const LiveCounts before;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        WireReader r(c.bytes);
        // Starts with a string, so the test also sees that the old value is freed and replaced by
        // VT_EMPTY.
        Variant v(u"old");
        EXPECT_EQ(r.variant(v.put()), c.status);
        // The failure must be kept in the reader too, not just returned by this one call.
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(v.vt(), VT_EMPTY);
    }
    EXPECT_EQ(LiveCounts(), before);
    // Next to the refusals, what is just allowed: the unwrapped nesting, and an array whose
    // last index is LONG's largest.
    for (const Bytes& bytes : {deepest, hex("1120 0100 01000000 FFFFFF7F 09")}) {
        // One element at lower bound 0x7FFFFFFF is fine, as its last index is the lower bound
        // itself.
        WireReader r(bytes);
        Variant v;
        EXPECT_EQ(r.variant(v.put()), S_OK);
        EXPECT_TRUE(r.at_end());
    }
}

// ---- Frames ----------------------------------------------------------------------------------

class Fd {
  public:
    // Owns the descriptor and closes it once; -1 stands for none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    // Leaves -1 in the source, so two objects never close the same descriptor.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Tests call this to hang up one end early. A second call, or the destructor afterwards, does
    // nothing.
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// Two connected ends: what is written to a is read from b. Both close when the pair goes out of
// scope.
struct SocketPair {
    Fd a;
    Fd b;
};

SocketPair socket_pair() {
    // If socketpair fails, these stay -1 and the Fds own nothing.
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0) << errno;
    return SocketPair{Fd(fds[0]), Fd(fds[1])};
}

void send_raw(int fd, const Bytes& bytes) {
    // Sends bytes without adding a frame header, so tests can make headers that lie or stop
    // halfway. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// What is waiting on fd, without blocking.
Bytes pending(int fd) {
    Bytes out(256);
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_DONTWAIT);
    // Nothing waiting (an error from recv) and a closed peer (0) both come out as empty. At most
    // 256 bytes are taken, which is plenty for these messages.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(WireFrame, FramesRoundTripAndLookAsDocumented) {
    SocketPair s = socket_pair();
    const Bytes body = hex("01 02 03");
    ASSERT_EQ(write_frame(s.a.get(), body.data(), body.size()), S_OK);
    // A frame is its body's length as four bytes, low byte first, then the body. Looking at it
    // this way also takes it off the socket, so the next read starts at a frame's beginning.
    EXPECT_EQ(pending(s.b.get()), hex("03000000 010203"));

    const Bytes bodies[] = {hex("AA"), Bytes{}, hex("00 FF 00 FF 10")};
    // All three are queued before the first read, so read_frame must stop at the end of its own
    // frame. The empty body must arrive as a frame and not as the end of the stream.
    for (const Bytes& b : bodies) {
        ASSERT_EQ(write_frame(s.a.get(), b.data(), b.size()), S_OK);
    }
    for (const Bytes& b : bodies) {
        Bytes got = hex("EE");  // replaced
        ASSERT_EQ(read_frame(s.b.get(), &got), S_OK);
        EXPECT_EQ(got, b);
    }
    // A null body is refused when its size is not 0.
    EXPECT_EQ(write_frame(s.a.get(), nullptr, 1), E_POINTER);
    EXPECT_EQ(read_frame(s.b.get(), nullptr), E_POINTER);
}

TEST(WireFrame, LengthsAboveTheLimitAreRefused) {
    SocketPair s = socket_pair();
    // Received: refused on the length alone, the body stays unread.
    send_raw(s.a.get(), hex("01000001  7A 7B"));  // kMaxMessageBytes + 1
    Bytes got = hex("EE");
    EXPECT_EQ(read_frame(s.b.get(), &got), CALVEX_E_WIRE_TOO_LARGE);
    // The old contents are dropped on failure too, so a caller cannot mistake them for a body.
    EXPECT_TRUE(got.empty());
    // The two body bytes are still there, which shows that reading stopped after the length. This
    // also empties the socket for the next case.
    EXPECT_EQ(pending(s.b.get()), hex("7A 7B"));
    send_raw(s.a.get(), hex("FFFFFFFF"));
    // The largest length four bytes can hold, far above the limit.
    EXPECT_EQ(read_frame(s.b.get(), &got), CALVEX_E_WIRE_TOO_LARGE);

    // Sent: refused, nothing written.
    const Bytes big(kMaxMessageBytes + 1, 0);
    // The size is checked before the header goes out: a header without its body would leave the
    // peer waiting for bytes that never come.
    EXPECT_EQ(write_frame(s.a.get(), big.data(), big.size()), CALVEX_E_WIRE_TOO_LARGE);
    EXPECT_EQ(pending(s.b.get()), Bytes{});
}

TEST(WireFrame, EndOfStreamBeforeAndInsideAFrame) {
    // The end of the stream is regular only between frames. Once a single byte of a frame has
    // arrived, even just part of its length, it counts as truncated.
    const struct {
        Bytes sent;
        HRESULT result;
    } cases[] = {
        {Bytes{}, CALVEX_E_WIRE_END_OF_STREAM},
        {hex("05"), CALVEX_E_WIRE_TRUNCATED},
        {hex("050000"), CALVEX_E_WIRE_TRUNCATED},
        {hex("05000000"), CALVEX_E_WIRE_TRUNCATED},
        {hex("05000000 61 62"), CALVEX_E_WIRE_TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        SocketPair s = socket_pair();
        if (!c.sent.empty()) {
            send_raw(s.a.get(), c.sent);
        }
        // Closing the sender ends the stream, but bytes already sent are still delivered first.
        s.a.reset();
        Bytes got = hex("EE");
        EXPECT_EQ(read_frame(s.b.get(), &got), c.result);
        EXPECT_TRUE(got.empty());
    }
    // A whole frame, then the end: the frame, then the end of the stream.
    SocketPair s = socket_pair();
    send_raw(s.a.get(), hex("02000000 6162"));
    s.a.reset();
    Bytes got;
    EXPECT_EQ(read_frame(s.b.get(), &got), S_OK);
    EXPECT_EQ(got, hex("6162"));
    // The good frame before does not turn the regular end into an error.
    EXPECT_EQ(read_frame(s.b.get(), &got), CALVEX_E_WIRE_END_OF_STREAM);
}

TEST(WireFrame, WritingToAPeerThatLeftIsAResultNotASignal) {
    SocketPair s = socket_pair();
    // Closed before the write, so the very first send finds no peer.
    s.b.reset();
    const Bytes body = hex("01");
    // With SIGPIPE this process would end here.
    EXPECT_EQ(write_frame(s.a.get(), body.data(), body.size()), CALVEX_E_WIRE_DISCONNECTED);
}

TEST(WireFrame, ShutdownEndsABlockedReader) {
    SocketPair s = socket_pair();
    // Starts as S_OK, so a reader that never stored a result would fail the check below.
    HRESULT result = S_OK;
    std::thread reader([&] {
        Bytes got;
        result = read_frame(s.b.get(), &got);
    });
    // Whether the reader is already blocked or not yet reading, it sees the end.
    ASSERT_EQ(::shutdown(s.b.get(), SHUT_RDWR), 0);
    // Joined before result is read, since the other thread writes it without a lock.
    reader.join();
    EXPECT_EQ(result, CALVEX_E_WIRE_END_OF_STREAM);
}

TEST(WireFrame, ALimitSizedFrameGoesThroughASmallerSocketBuffer) {
    SocketPair s = socket_pair();
    int buffer = 0;
    socklen_t len = sizeof buffer;
    ASSERT_EQ(::getsockopt(s.a.get(), SOL_SOCKET, SO_SNDBUF, &buffer, &len), 0);
    // A precondition of the test: with a buffer under a quarter of the frame, neither side can
    // move it in one call, so both must carry on after partial transfers.
    ASSERT_LT(static_cast<std::size_t>(buffer), kMaxMessageBytes / 4);

    Bytes body(kMaxMessageBytes);
    for (std::size_t i = 0; i < body.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern by one every 64
        // KiB, so position 0 holds 0 and position 65536 holds 1, and blocks that are swapped or
        // lost show up.
        body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
    }
    Bytes got;
    HRESULT read_result = E_FAIL;
    // The reader needs its own thread: the body does not fit in the socket's buffer, so a write
    // with nobody reading would block forever.
    std::thread reader([&] { read_result = read_frame(s.b.get(), &got); });
    const HRESULT write_result = write_frame(s.a.get(), body.data(), body.size());
    reader.join();
    EXPECT_EQ(write_result, S_OK);
    EXPECT_EQ(read_result, S_OK);
    EXPECT_TRUE(got == body);  // not printed: 16 MiB
}

}  // namespace
