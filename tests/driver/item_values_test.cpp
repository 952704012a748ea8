/*
 * Checks how register words and single bits become VARIANT values and back for an item described
 * by an ItemLayout. item() builds a layout: it applies a tweak, then asks register_count() for the
 * sizes, and the tables feed the result with literal registers to decode_words and encode_words.
 * Marked read rows also go through decoding and encoding in turn. Further tests fix the error
 * codes, the separate path of decode_bits and encode_bits, the layouts that unservable_reason()
 * turns down, and the layout that item_layout() derives from a loaded configuration.
 */
#include "driver/item_values.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "../config/config_fixture.h"
#include "config/configuration_database.h"
#include "config/data_types.h"
#include "driver/areas.h"

using namespace config_test;

namespace {

// An item of `type` in `area` (the D area unless said), changed by `tweak`, with the register
// count the loader would settle (0 when it settles none).
ItemLayout item(DWORD type, const std::function<void(ItemLayout&)>& tweak = {},
                DWORD area = kAreaD) {
    ItemLayout l;
    l.area = area;
    l.data_type = type;
    // The tweak has to run before the register count is asked for, because string length, array
    // flag and element count go into it: string_of(5) must be in place for a String to come out at
    // 3 registers.
    if (tweak) {
        tweak(l);
    }
    WORD per = 0;
    WORD count = 0;
    // On failure the layout keeps its initial register fields, so a table can name an impossible
    // combination, such as Signed16 in the X area, and still get a layout to test.
    if (SUCCEEDED(register_count(l.area, l.data_type, l.string_length, l.is_array, l.element_count,
                                 &per, &count))) {
        l.registers_per_element = per;
        l.register_count = count;
    }
    return l;
}

// Captures by copy, since the tweak is called after this function has returned. Start counts from
// the least significant bit: start 4 and width 3 pick bits 4 to 6. Nothing is range-checked, which
// lets the tables use a start of 40 or a width of 255.
std::function<void(ItemLayout&)> bit_field(BYTE start, BYTE width, bool swap = false) {
    return [=](ItemLayout& l) {
        l.bit_field = true;
        l.bit_start = start;
        l.bit_width = width;
        l.swap_words = swap;
    };
}
// Swapped, the high word comes first: registers 0x0001, 0x0002 read as 0x00010002 (65538) instead
// of 0x00020001 (131073).
std::function<void(ItemLayout&)> swapped() {
    return [](ItemLayout& l) { l.swap_words = true; };
}
// Length counts characters, two to a register, with an odd one taking a register of its own: 5
// characters need 3 registers. Length 0 still occupies one.
std::function<void(ItemLayout&)> string_of(WORD length) {
    return [=](ItemLayout& l) { l.string_length = length; };
}
// Also sets swap_words, to false by default, so applied after swapped() it would undo the swap. A
// negative lower bound is fine: 2 elements from -2 have the indices -2 and -1.
std::function<void(ItemLayout&)> array_of(LONG count, LONG lower_bound = 0, bool swap = false) {
    return [=](ItemLayout& l) {
        l.is_array = true;
        l.element_count = count;
        l.lower_bound = lower_bound;
        l.swap_words = swap;
    };
}

// T has to be the C++ type behind vt, such as std::int16_t for VT_I2, because the elements are
// written through a typed view.
template <class T>
Variant array_value(VARTYPE vt, LONG lower_bound, const std::vector<T>& elements) {
    SafeArray a(vt, static_cast<ULONG>(elements.size()), lower_bound);
    SafeArrayAccess<T> access(a.get());
    // EXPECT, because googletest's ASSERT macros return without a value and do not compile in a
    // function that returns a Variant.
    EXPECT_EQ(access.hr(), S_OK);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        access[i] = elements[i];
    }
    return Variant(std::move(a));
}

// Describes a value for failure messages. An array shows its element type alone, so arrays that
// differ just in their elements print alike.
std::string text(const Variant& v) {
    if (v.is_array()) {
        return "array of vt " + std::to_string(v.get().parray->vt);
    }
    std::u16string t;
    return "vt " + std::to_string(v.vt()) + " " +
           (SUCCEEDED(v.to_text(&t)) ? utf16_to_utf8(t) : std::string("?"));
}

// One decoding case. A false round_trip takes the row out of the write-back test; it does not
// claim that the registers would differ.
struct ReadCase {
    const char* name;
    ItemLayout layout;
    // A 32-bit value has its low word first unless swap_words is set. A String puts its first
    // character in the high byte, so ABCDE is 0x4142, 0x4344, 0x4500.
    std::vector<WORD> words;
    Variant value;
    bool round_trip;  // the write table gives the same registers back
};

std::vector<ReadCase> read_cases() {
    const float f = 1.5f;  // 0x3FC00000
    // A bit field shifts and masks, and gives VT_I4: 0x00F0 >> 4 is 0x0F, of which 3 bits are 7.
    // Bits beyond the register read as 0, so start 40 gives 0 and width 255 gives all 16 bits. For
    // an Unsigned32 the field sees the low word alone: 0x1234, 0xABCD with width 32 gives 0x1234.
    // Without a field a single Unsigned32 becomes a double, yet in an array it stays VT_UI4.
    return {
        {"Boolean 0x0100", item(kDataTypeBoolean), {0x0100}, Variant(true), false},
        {"Boolean 0", item(kDataTypeBoolean), {0}, Variant(false), true},
        {"Boolean field bit 8",
         item(kDataTypeBoolean, bit_field(8, 1)),
         {0x0100},
         Variant(true),
         false},
        {"Boolean field low byte",
         item(kDataTypeBoolean, bit_field(0, 8)),
         {0x0100},
         Variant(false),
         false},
        {"Boolean field width 0",
         item(kDataTypeBoolean, bit_field(0, 0)),
         {0xFFFF},
         Variant(false),
         false},
        {"Signed16", item(kDataTypeSigned16), {0xFFFE}, Variant(std::int16_t{-2}), true},
        {"Signed32",
         item(kDataTypeSigned32),
         {0x0001, 0x0002},
         Variant(std::int32_t{131073}),
         true},
        {"Signed32 swapped",
         item(kDataTypeSigned32, swapped()),
         {0x0001, 0x0002},
         Variant(std::int32_t{65538}),
         true},
        {"Signed32 -1", item(kDataTypeSigned32), {0xFFFF, 0xFFFF}, Variant(std::int32_t{-1}), true},
        {"Unsigned16", item(kDataTypeUnsigned16), {0xFFFF}, Variant(std::uint16_t{65535}), true},
        {"Unsigned16 field 4/3",
         item(kDataTypeUnsigned16, bit_field(4, 3)),
         {0x00F0},
         Variant(std::int32_t{7}),
         false},
        {"Unsigned16 field 0/16",
         item(kDataTypeUnsigned16, bit_field(0, 16)),
         {0xFFFF},
         Variant(std::int32_t{65535}),
         false},
        {"Unsigned16 field 0/32",
         item(kDataTypeUnsigned16, bit_field(0, 32)),
         {0x8001},
         Variant(std::int32_t{0x8001}),
         false},
        {"Unsigned16 field 0/255",
         item(kDataTypeUnsigned16, bit_field(0, 255)),
         {0x8001},
         Variant(std::int32_t{0x8001}),
         false},
        {"Unsigned16 field 15/1",
         item(kDataTypeUnsigned16, bit_field(15, 1)),
         {0x8000},
         Variant(std::int32_t{1}),
         false},
        {"Unsigned16 field start 40",
         item(kDataTypeUnsigned16, bit_field(40, 4)),
         {0xFFFF},
         Variant(std::int32_t{0}),
         false},
        {"Unsigned32 all ones",
         item(kDataTypeUnsigned32),
         {0xFFFF, 0xFFFF},
         Variant(4294967295.0),
         true},
        {"Unsigned32 high bit",
         item(kDataTypeUnsigned32),
         {0x0000, 0x8000},
         Variant(2147483648.0),
         true},
        {"Unsigned32 swapped",
         item(kDataTypeUnsigned32, swapped()),
         {0x8000, 0x0000},
         Variant(2147483648.0),
         true},
        {"Unsigned32 field: low half only",
         item(kDataTypeUnsigned32, bit_field(0, 32)),
         {0x1234, 0xABCD},
         Variant(std::int32_t{0x1234}),
         false},
        {"Unsigned32 field swapped",
         item(kDataTypeUnsigned32, bit_field(4, 8, true)),
         {0xABCD, 0x1234},
         Variant(std::int32_t{0x23}),
         false},
        {"Float32", item(kDataTypeFloat32), {0x0000, 0x3FC0}, Variant(f), true},
        {"Float32 swapped", item(kDataTypeFloat32, swapped()), {0x3FC0, 0x0000}, Variant(f), true},
        {"String ABCDE",
         item(kDataTypeString, string_of(5)),
         {0x4142, 0x4344, 0x4500},
         Variant(u"ABCDE"),
         true},
        {"String ABCDEF",
         item(kDataTypeString, string_of(6)),
         {0x4142, 0x4344, 0x4546},
         Variant(u"ABCDEF"),
         true},
        {"String Latin-1",
         item(kDataTypeString, string_of(3)),
         {0xE4FC, 0xFF00},
         Variant(u"\u00E4\u00FC\u00FF"),
         true},
        {"String keeps zero bytes",
         item(kDataTypeString, string_of(4)),
         {0x4100, 0x0042},
         Variant(std::u16string(u"A\0\0B", 4)),
         true},
        {"String of 0 characters",
         item(kDataTypeString, string_of(0)),
         {0x0000},
         Variant(u""),
         true},
        {"Signed16 array",
         item(kDataTypeSigned16, array_of(3, 1)),
         {1, 0xFFFF, 3},
         array_value<std::int16_t>(VT_I2, 1, {1, -1, 3}),
         true},
        {"Signed32 array",
         item(kDataTypeSigned32, array_of(2, -2)),
         {1, 2, 3, 4},
         array_value<std::int32_t>(VT_I4, -2, {0x00020001, 0x00040003}),
         true},
        {"Signed32 array swapped",
         item(kDataTypeSigned32, array_of(2, 0, true)),
         {1, 2, 3, 4},
         array_value<std::int32_t>(VT_I4, 0, {0x00010002, 0x00030004}),
         true},
        {"Unsigned16 array ignores the bit field",
         item(kDataTypeUnsigned16,
              [](ItemLayout& l) {
                  // Applies the array tweak at once and then adds a field to the same layout. The
                  // registers 0x00F0 and 0xFFFF are expected whole; had the field applied, both
                  // elements would read 7.
                  array_of(2, 5)(l);
                  l.bit_field = true;
                  l.bit_start = 4;
                  l.bit_width = 3;
              }),
         {0x00F0, 0xFFFF},
         array_value<std::uint16_t>(VT_UI2, 5, {0x00F0, 0xFFFF}),
         true},
        {"Unsigned32 array",
         item(kDataTypeUnsigned32, array_of(2)),
         {0xFFFF, 0xFFFF, 0, 1},
         array_value<std::uint32_t>(VT_UI4, 0, {0xFFFFFFFFu, 0x00010000u}),
         true},
        {"Float32 array swapped",
         item(kDataTypeFloat32, array_of(2, 0, true)),
         {0x3FC0, 0, 0xBF80, 0},
         array_value<float>(VT_R4, 0, {1.5f, -1.0f}),
         true},
    };
}

TEST(ItemValues, ReadTable) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        // These two asserts check the row itself. Without them a mistake in the table would
        // surface as a bare E_FAIL or E_INVALIDARG from decode_words.
        ASSERT_EQ(unservable_reason(c.layout), nullptr);
        ASSERT_EQ(c.words.size(), c.layout.register_count);
        Variant v;
        ASSERT_EQ(decode_words(c.layout, c.words, &v), S_OK);
        EXPECT_TRUE(v == c.value) << text(v) << " instead of " << text(c.value);
    }
}

// Encodes what decoding produced, not the table's value, so the two directions are held against
// each other. Lossy rows are left out: Boolean 0x0100 reads as true and would be written as
// 0xFFFF, and 0x00F0 through the field 4/3 reads 7 and would be written as 0x0007.
TEST(ItemValues, ReadValuesWriteBackTheirRegisters) {
    for (const ReadCase& c : read_cases()) {
        if (!c.round_trip) {
            continue;
        }
        SCOPED_TRACE(c.name);
        Variant v;
        ASSERT_EQ(decode_words(c.layout, c.words, &v), S_OK);
        std::vector<WORD> words;
        ASSERT_EQ(encode_words(c.layout, v.get(), &words), S_OK);
        EXPECT_EQ(words, c.words);
    }
}

TEST(ItemValues, Latin1TextRoundTrip) {
    // Every byte value 0 to 255 in 128 registers.
    const ItemLayout l = item(kDataTypeString, string_of(256));
    std::vector<WORD> words(128);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Register i carries the bytes 2i and 2i + 1, high byte first: register 0 is 0x0001,
        // register 127 is 0xFEFF. The text so begins with a zero character, which must not end it.
        words[i] = static_cast<WORD>((2 * i) << 8 | (2 * i + 1));
    }
    Variant v;
    ASSERT_EQ(decode_words(l, words, &v), S_OK);
    ASSERT_EQ(v.vt(), VT_BSTR);
    // The view points into the BSTR held by v, so v must stay unchanged while t is in use.
    const std::u16string_view t = bstr_view(v.get().bstrVal);
    ASSERT_EQ(t.size(), 256u);
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A byte becomes the code point of the same number, with no code page in between: 0x80 has
        // to be U+0080, where Windows-1252 would give U+20AC.
        ASSERT_EQ(t[i], static_cast<char16_t>(i)) << i;
    }
    std::vector<WORD> back;
    ASSERT_EQ(encode_words(l, v.get(), &back), S_OK);
    EXPECT_EQ(back, words);
}

// One encoding case: value goes in, words must come out. Writing takes values that reading does
// not deliver, such as text longer than the item, so a row need not read back to the same value.
struct WriteCase {
    const char* name;
    ItemLayout layout;
    Variant value;
    std::vector<WORD> words;
};

TEST(ItemValues, WriteTable) {
    // A bit field does not narrow a write: VT_I4 0x12345 under the field 4/3 fills the register
    // with its low 16 bits, 0x2345. The field does widen the accepted types, so that the VT_I4 a
    // read delivers can be written back. Text is fitted to the item: AB in 5 characters is filled
    // up with zero bytes, ABCDEFG is cut to ABCDE, and UTF-16 units above 0xFF become 0xFF. A word
    // swap acts inside an array element and leaves the element order alone.
    const std::vector<WriteCase> cases = {
        {"Boolean true", item(kDataTypeBoolean), Variant(true), {0xFFFF}},
        {"Boolean false", item(kDataTypeBoolean), Variant(false), {0x0000}},
        {"Boolean with a bit field: no field applied",
         item(kDataTypeBoolean, bit_field(4, 1)),
         Variant(true),
         {0xFFFF}},
        {"Signed16", item(kDataTypeSigned16), Variant(std::int16_t{-2}), {0xFFFE}},
        {"Unsigned16", item(kDataTypeUnsigned16), Variant(std::uint16_t{0xABCD}), {0xABCD}},
        {"Unsigned16 field as read (VT_I4): low 16 bits",
         item(kDataTypeUnsigned16, bit_field(4, 3)),
         Variant(std::int32_t{0x12345}),
         {0x2345}},
        {"Unsigned16 field as VT_UI2",
         item(kDataTypeUnsigned16, bit_field(4, 3)),
         Variant(std::uint16_t{7}),
         {0x0007}},
        {"Signed32", item(kDataTypeSigned32), Variant(std::int32_t{131073}), {0x0001, 0x0002}},
        {"Signed32 swapped",
         item(kDataTypeSigned32, swapped()),
         Variant(std::int32_t{131073}),
         {0x0002, 0x0001}},
        {"Unsigned32 VT_UI4",
         item(kDataTypeUnsigned32),
         Variant(std::uint32_t{0xFFFFFFFF}),
         {0xFFFF, 0xFFFF}},
        {"Unsigned32 VT_R8", item(kDataTypeUnsigned32), Variant(4294967295.0), {0xFFFF, 0xFFFF}},
        {"Unsigned32 VT_R8 swapped",
         item(kDataTypeUnsigned32, swapped()),
         Variant(65538.0),
         {0x0001, 0x0002}},
        {"Unsigned32 VT_R8 0", item(kDataTypeUnsigned32), Variant(0.0), {0, 0}},
        {"Unsigned32 field as read (VT_I4)",
         item(kDataTypeUnsigned32, bit_field(0, 8)),
         Variant(std::int32_t{-1}),
         {0xFFFF, 0xFFFF}},
        {"Float32", item(kDataTypeFloat32), Variant(1.5f), {0x0000, 0x3FC0}},
        {"String ABCDE",
         item(kDataTypeString, string_of(5)),
         Variant(u"ABCDE"),
         {0x4142, 0x4344, 0x4500}},
        {"String shorter than its length",
         item(kDataTypeString, string_of(5)),
         Variant(u"AB"),
         {0x4142, 0x0000, 0x0000}},
        {"String longer than its length",
         item(kDataTypeString, string_of(5)),
         Variant(u"ABCDEFG"),
         {0x4142, 0x4344, 0x4500}},
        {"String above 0xFF",
         item(kDataTypeString, string_of(4)),
         Variant(std::u16string(u"\u20AC\uFFFF\u00FFA")),
         {0xFFFF, 0xFF41}},
        {"String empty", item(kDataTypeString, string_of(2)), Variant(u""), {0x0000}},
        {"Signed16 array",
         item(kDataTypeSigned16, array_of(3, 1)),
         array_value<std::int16_t>(VT_I2, 1, {1, -1, 3}),
         {1, 0xFFFF, 3}},
        {"Unsigned16 array",
         item(kDataTypeUnsigned16, array_of(2)),
         array_value<std::uint16_t>(VT_UI2, 0, {0xABCD, 7}),
         {0xABCD, 7}},
        {"Signed32 array swapped",
         item(kDataTypeSigned32, array_of(2, 0, true)),
         array_value<std::int32_t>(VT_I4, 0, {131073, -1}),
         {2, 1, 0xFFFF, 0xFFFF}},
        {"Unsigned32 array",
         item(kDataTypeUnsigned32, array_of(1, 7)),
         array_value<std::uint32_t>(VT_UI4, 7, {0x89ABCDEFu}),
         {0xCDEF, 0x89AB}},
        {"Float32 array",
         item(kDataTypeFloat32, array_of(2, -1)),
         array_value<float>(VT_R4, -1, {1.5f, -1.0f}),
         {0, 0x3FC0, 0, 0xBF80}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WORD> words;
        ASSERT_EQ(encode_words(c.layout, c.value.get(), &words), S_OK);
        EXPECT_EQ(words.size(), c.layout.register_count);
        EXPECT_EQ(words, c.words);
    }
}

struct RefusedWrite {
    const char* name;
    ItemLayout layout;
    Variant value;
    // DISP_E_TYPEMISMATCH means a wrong VARIANT type, DISP_E_OVERFLOW a double that is no whole
    // number in range, E_INVALIDARG a missing array or wrong element count, and E_FAIL a layout
    // the word path does not serve.
    HRESULT hr;
};

TEST(ItemValues, WritesOfTheWrongValueAreRefused) {
    Variant null_array;
    // Setting the type tag by hand gives an array VARIANT with nothing behind it, so the encoder
    // must look at parray before it reads the element count.
    null_array.ptr()->vt = VT_ARRAY | VT_I2;  // parray stays null
    // Nothing is coerced: 1 as VT_I4 is refused for a Signed16 although it would fit. A double for
    // an Unsigned32 must be a whole number from 0 to 4294967295; 1.5, -1, 2^32 and NaN are
    // refused, not rounded or wrapped. Where the element type is wrong the count is right, so the
    // type alone causes the refusal.
    const std::vector<RefusedWrite> cases = {
        {"Signed16 given VT_I4", item(kDataTypeSigned16), Variant(std::int32_t{1}),
         DISP_E_TYPEMISMATCH},
        {"Unsigned16 without a field given VT_I4", item(kDataTypeUnsigned16),
         Variant(std::int32_t{1}), DISP_E_TYPEMISMATCH},
        {"Boolean given VT_I2", item(kDataTypeBoolean), Variant(std::int16_t{1}),
         DISP_E_TYPEMISMATCH},
        {"Signed32 given VT_UI4", item(kDataTypeSigned32), Variant(std::uint32_t{1}),
         DISP_E_TYPEMISMATCH},
        {"Unsigned32 without a field given VT_I4", item(kDataTypeUnsigned32),
         Variant(std::int32_t{1}), DISP_E_TYPEMISMATCH},
        {"Float32 given VT_R8: no bits of a double", item(kDataTypeFloat32), Variant(1.5),
         DISP_E_TYPEMISMATCH},
        {"String given VT_I4", item(kDataTypeString, string_of(2)), Variant(std::int32_t{1}),
         DISP_E_TYPEMISMATCH},
        {"Unsigned32 VT_R8 1.5", item(kDataTypeUnsigned32), Variant(1.5), DISP_E_OVERFLOW},
        {"Unsigned32 VT_R8 -1", item(kDataTypeUnsigned32), Variant(-1.0), DISP_E_OVERFLOW},
        {"Unsigned32 VT_R8 2^32", item(kDataTypeUnsigned32), Variant(4294967296.0),
         DISP_E_OVERFLOW},
        {"Unsigned32 VT_R8 NaN", item(kDataTypeUnsigned32),
         Variant(std::numeric_limits<double>::quiet_NaN()), DISP_E_OVERFLOW},
        {"array of too few elements", item(kDataTypeSigned16, array_of(3)),
         array_value<std::int16_t>(VT_I2, 0, {1, 2}), E_INVALIDARG},
        {"array of too many elements", item(kDataTypeFloat32, array_of(1)),
         array_value<float>(VT_R4, 0, {1.0f, 2.0f}), E_INVALIDARG},
        {"array without its SAFEARRAY", item(kDataTypeSigned16, array_of(3)), null_array,
         E_INVALIDARG},
        {"array of another element type", item(kDataTypeSigned16, array_of(2)),
         array_value<std::int32_t>(VT_I4, 0, {1, 2}), DISP_E_TYPEMISMATCH},
        {"Unsigned32 array of VT_R8", item(kDataTypeUnsigned32, array_of(1)),
         array_value<double>(VT_R8, 0, {1.0}), DISP_E_TYPEMISMATCH},
        {"single value for an array item", item(kDataTypeSigned16, array_of(1)),
         Variant(std::int16_t{1}), DISP_E_TYPEMISMATCH},
        {"array for a single item", item(kDataTypeSigned16),
         array_value<std::int16_t>(VT_I2, 0, {1}), DISP_E_TYPEMISMATCH},
        {"word write to a bit area", item(kDataTypeBoolean, {}, kAreaY), Variant(true), E_FAIL},
    };
    for (const RefusedWrite& c : cases) {
        SCOPED_TRACE(c.name);
        // A recognisable word put in beforehand: a refused write that cleared the vector or left a
        // partly encoded value would show in the comparison.
        std::vector<WORD> words = {0x1234};
        EXPECT_EQ(encode_words(c.layout, c.value.get(), &words), c.hr);
        EXPECT_EQ(words, std::vector<WORD>{0x1234});  // untouched
    }
}

TEST(ItemValues, ReadsOfTheWrongRegisterCountAreRefused) {
    // A Signed32 takes 2 registers, so one is too few and three too many; surplus registers are
    // refused, not ignored.
    const ItemLayout l = item(kDataTypeSigned32);
    const std::vector<WORD> one = {1};
    const std::vector<WORD> three = {1, 2, 3};
    Variant v(std::int16_t{5});
    EXPECT_EQ(decode_words(l, one, &v), E_INVALIDARG);
    EXPECT_EQ(decode_words(l, three, &v), E_INVALIDARG);
    EXPECT_EQ(v.vt(), VT_I2);  // untouched
    // The count is right here, which leaves the null output pointer as the reason for the refusal.
    EXPECT_EQ(decode_words(l, std::vector<WORD>{1, 2}, nullptr), E_POINTER);
    // Registers of a bit area are bits.
    EXPECT_EQ(decode_words(item(kDataTypeBoolean, {}, kAreaX), std::vector<WORD>{1}, &v), E_FAIL);
}

TEST(ItemValues, BitAreas) {
    // std::array, because std::vector<bool> packs its bits and cannot be viewed as a span of bool.
    const std::array<bool, 1> kTrue = {true};
    const std::array<bool, 1> kFalse = {false};
    const std::array<bool, 2> kTrueFalse = {true, false};
    // In these four areas a bit reads as VT_I4 1 or 0, whereas a Boolean in a word area reads as
    // VT_BOOL.
    for (DWORD area : {kAreaX, kAreaY, kAreaTStatus, kAreaL}) {
        SCOPED_TRACE(area);
        const ItemLayout l = item(kDataTypeBoolean, {}, area);
        // A Boolean here counts as one register, which is why two bits or none are refused below.
        ASSERT_EQ(l.register_count, 1);
        Variant v;
        ASSERT_EQ(decode_bits(l, kTrue, &v), S_OK);
        EXPECT_TRUE(v == Variant(std::int32_t{1})) << text(v);
        ASSERT_EQ(decode_bits(l, kFalse, &v), S_OK);
        EXPECT_TRUE(v == Variant(std::int32_t{0})) << text(v);
        EXPECT_EQ(decode_bits(l, kTrueFalse, &v), E_INVALIDARG);
        EXPECT_EQ(decode_bits(l, std::span<const bool>(), &v), E_INVALIDARG);

        std::vector<bool> bits;
        ASSERT_EQ(encode_bits(l, Variant(true).get(), &bits), S_OK);
        EXPECT_EQ(bits, std::vector<bool>{true});
        ASSERT_EQ(encode_bits(l, Variant(false).get(), &bits), S_OK);
        EXPECT_EQ(bits, std::vector<bool>{false});
        // Any VARIANT_BOOL that is not 0, and the VT_I4 bit reads deliver.
        Variant one_bool(true);
        // VARIANT_TRUE is -1, so a 1 shows that the encoder tests for non-zero and does not
        // compare with VARIANT_TRUE.
        one_bool.ptr()->boolVal = 1;
        ASSERT_EQ(encode_bits(l, one_bool.get(), &bits), S_OK);
        EXPECT_EQ(bits, std::vector<bool>{true});
        ASSERT_EQ(encode_bits(l, Variant(std::int32_t{1}).get(), &bits), S_OK);
        EXPECT_EQ(bits, std::vector<bool>{true});
        EXPECT_EQ(encode_bits(l, Variant(std::int16_t{1}).get(), &bits), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(encode_bits(l, Variant(u"1").get(), &bits), DISP_E_TYPEMISMATCH);
    }
    // Bits of a word area are registers.
    const ItemLayout word = item(kDataTypeBoolean);
    Variant v;
    std::vector<bool> bits;
    // One bit is the right count for this item, so the E_FAIL comes from the area: callers must
    // pick the word or the bit functions by the item's area.
    EXPECT_EQ(decode_bits(word, kTrue, &v), E_FAIL);
    EXPECT_EQ(encode_bits(word, Variant(true).get(), &bits), E_FAIL);
}

TEST(ItemValues, UnservableItems) {
    struct Case {
        ItemLayout layout;
        const char* reason;
    };
    // A Signed32 needs 2 registers; a count of 1 contradicts the type and is turned down like a
    // missing count.
    ItemLayout wrong_count = item(kDataTypeSigned32);
    wrong_count.register_count = 1;
    // Where two reasons apply, the row fixes which one is reported: a Boolean array in the X area
    // is named as an array in a bit area, not as a Boolean array. The limit of 256 registers is
    // passed by 129 two-register elements (258) and by 513 characters (257). The String array runs
    // two tweaks on one layout, joined by the comma operator.
    const std::vector<Case> cases = {
        {item(kDataTypeBoolean, array_of(4), kAreaX), "an array in a bit area"},
        {item(kDataTypeBoolean, array_of(4), kAreaCStatus), "an array in a bit area"},
        {item(kDataTypeBoolean, array_of(4)), "a Boolean array"},
        {item(kDataTypeString, [](ItemLayout& l) { array_of(2)(l), string_of(4)(l); }),
         "a String array"},
        {item(kDataTypeSigned32, array_of(129)), "more than 256 registers"},
        {item(kDataTypeSigned16, array_of(40000)), "more than 256 registers"},
        {item(kDataTypeString, string_of(513)), "more than 256 registers"},
        {item(2), "no data type"},
        {item(0), "no data type"},
        {item(kDataTypeSigned16, {}, kAreaX), "a data type that does not fit the area"},
        {item(kDataTypeBoolean, {}, 22), "an unknown area"},
        {item(kDataTypeSigned16, array_of(0)), "an array without elements"},
        {wrong_count, "no register count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const char* why = unservable_reason(c.layout);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.reason);
        // Every path refuses with E_FAIL, whatever registers or value come.
        const std::vector<WORD> words(c.layout.register_count, 0);
        // Covers any count a WORD can hold, up to 65535, so the span below stays inside it. Static
        // keeps the 64 KiB off the stack.
        static const std::array<bool, 65536> zeros{};
        // Words and bits are sized by the layout's own count, so a refusal cannot be due to a
        // wrong number of registers.
        const std::span<const bool> bits(zeros.data(), c.layout.register_count);
        Variant v;
        std::vector<WORD> out_words;
        std::vector<bool> out_bits;
        EXPECT_EQ(decode_words(c.layout, words, &v), E_FAIL);
        EXPECT_EQ(decode_bits(c.layout, bits, &v), E_FAIL);
        EXPECT_EQ(encode_words(c.layout, Variant(true).get(), &out_words), E_FAIL);
        EXPECT_EQ(encode_bits(c.layout, Variant(true).get(), &out_bits), E_FAIL);
        EXPECT_TRUE(out_words.empty());
        EXPECT_TRUE(out_bits.empty());
    }
    // The limits themselves are served.
    EXPECT_EQ(unservable_reason(item(kDataTypeSigned32, array_of(128))), nullptr);
    // 512 characters at two per register fill exactly 256 registers, as do the 128 two-register
    // elements above.
    EXPECT_EQ(unservable_reason(item(kDataTypeString, string_of(512))), nullptr);
    EXPECT_EQ(unservable_reason(item(kDataTypeBoolean, {}, kAreaX)), nullptr);
}

TEST(ItemValues, LayoutOfAConfiguredTemplateItem) {
    TempDir dir;
    // The fixture supplies the remaining tables. Changes to it have to come before write(), which
    // produces the file that load() reads.
    ConfigText c = ConfigText::fixture();
    // Station3 takes the parameter set with SwapWords, Station4 the built-in set (its row 7 is
    // not loaded), and Template2 gets an Unsigned32 array with a bit field at its own address 20.
    c.set_rows("#DEVICES", {"1,1,Station3,0,0,3,1,2,1000,1000,3,5000,0,0,0,0,1,1,100",
                            "2,1,Station4,0,0,4,1,7,1000,1000,3,5000,0,0,0,0,1,1,200"});
    c.add_row("#TEMPLATE2DATAITEMSROOT",
              "2,1,Counts,0,0,0,0,True,-1,4,0,,0,0,,,,,,0,0,0,,,,,7,20,True,3,5,8,0,0,,0,0,0");
    ConfigurationDatabase db;
    ASSERT_EQ(db.load(u16(c.write(dir))), S_OK) << db.detail();
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.Station3.Counts", &leaf), S_OK);
    // item_layout() needs the node behind the COM interface. The device is the item's parent,
    // because the template item hangs directly under the device that uses it.
    const auto data_item = node_cast<DataItemNode>(leaf);
    ASSERT_TRUE(data_item);
    const auto device = node_cast<DeviceNode>(data_item->parent());
    ASSERT_TRUE(device);

    const ItemLayout l = item_layout(*data_item, *device);
    EXPECT_EQ(l.area, kAreaD);
    // Base address 100 of Station3 plus the item's own 20.
    EXPECT_EQ(l.address, 120);
    EXPECT_EQ(l.register_count, 8);
    EXPECT_EQ(l.data_type, kDataTypeUnsigned32);
    // The field is carried into the layout although arrays ignore it, and it does not make the
    // item unservable.
    EXPECT_TRUE(l.bit_field);
    EXPECT_EQ(l.bit_start, 3);
    EXPECT_EQ(l.bit_width, 5);
    EXPECT_EQ(l.registers_per_element, 2);
    EXPECT_TRUE(l.is_array);
    EXPECT_EQ(l.lower_bound, -1);
    EXPECT_EQ(l.element_count, 4);
    // Word order comes from the device's parameter set, not from the item row.
    EXPECT_TRUE(l.swap_words);
    EXPECT_EQ(unservable_reason(l), nullptr);

    // The same template item under Station4 (BaseAddress 200, no SwapWords).
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.Station4.Counts", &leaf), S_OK);
    const auto other = node_cast<DataItemNode>(leaf);
    ASSERT_TRUE(other);
    const ItemLayout m = item_layout(*other, *node_cast<DeviceNode>(other->parent()));
    // 200 + 20. Both leaves stem from one template row, so the differing address and word order
    // come from the devices.
    EXPECT_EQ(m.address, 220);
    EXPECT_FALSE(m.swap_words);
}

}  // namespace
