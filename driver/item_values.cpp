/*
 * Converts an item's registers or bit flags into a Variant and back, using nothing but the layout
 * and value passed in. Each of the four conversion functions first checks its output pointer, the
 * area kind and unservable_reason; decodes also compare the input size with register_count. The
 * helpers rely on these checks and index registers without bounds tests of their own.
 * Multi-register values pass through join32 on reads and split32 on writes, both driven by the
 * same swap flag. Encoders fill a local vector and hand it over only after the conversion
 * succeeded, so a failed write leaves the caller's vector as it was.
 */
#include "driver/item_values.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/allocation.h"
#include "config/data_types.h"
#include "driver/areas.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"

namespace {

// Registers the layout's data type needs, per element times elements; 0 when it has none.
std::int64_t expected_register_count(const ItemLayout& layout) {
    WORD per = 0;
    if (FAILED(registers_per_element(layout.area, layout.data_type, layout.string_length, &per))) {
        return 0;
    }
    // Computed in 64 bits so that a large element count cannot wrap around into a plausible
    // register count. A Signed32 array of 10 elements gives 2 * 10 = 20. A negative element count
    // gives a negative product, which no WORD register count can equal.
    return std::int64_t{per} * (layout.is_array ? layout.element_count : 1);
}

// 2^width - 1 without shifting by 32 or more.
DWORD field_mask(BYTE width) {
    // Width 4 gives 0xF. Width 0 gives an empty mask, so such a field reads as 0.
    return width >= 32 ? 0xFFFFFFFFu : (DWORD{1} << width) - 1;
}

// (word >> start) & mask, a start past the word giving 0.
LONG bit_field(WORD word, const ItemLayout& layout) {
    // Word 0xABCD with start 4 and width 8 gives 0xABC & 0xFF = 0xBC. The word is widened first,
    // so a field running past bit 15 is filled with zeros, and the result is never negative.
    const DWORD shifted = layout.bit_start >= 16 ? 0 : DWORD{word} >> layout.bit_start;
    return static_cast<LONG>(shifted & field_mask(layout.bit_width));
}

// The 32 bits of the element starting at words[0].
std::uint32_t join32(std::span<const WORD> words, bool swap_words) {
    // Widened before the shift, because a WORD would be promoted to signed int and its top bit
    // shifted into the sign. Registers 0x5678, 0x1234 give 0x12345678, or 0x56781234 with swapped
    // words. Only the first two words are looked at, so callers may pass the whole rest of the
    // span.
    const std::uint32_t r0 = words[0];
    const std::uint32_t r1 = words[1];
    return swap_words ? (r0 << 16) | r1 : (r1 << 16) | r0;
}

// The inverse of join32 for the same swap flag, so a written value reads back unchanged:
// 0x12345678 becomes 0x5678, 0x1234, or 0x1234, 0x5678 when swapped. Needs room for two words at
// out.
void split32(std::uint32_t bits, bool swap_words, WORD* out) {
    const auto low = static_cast<WORD>(bits & 0xFFFF);
    const auto high = static_cast<WORD>(bits >> 16);
    out[0] = swap_words ? high : low;
    out[1] = swap_words ? low : high;
}

// The array element type the read table gives a data type (VT_EMPTY: no array form).
VARTYPE array_element_type(DWORD data_type) {
    return data_type == kDataTypeBoolean || data_type == kDataTypeString
               ? VT_EMPTY
               : device_data_type(data_type);
}

// A SAFEARRAY of the item's element count and lower bound whose elements `fill` sets from the
// words, element by element.
template <class T, class Fill>
HRESULT make_array(const ItemLayout& layout, VARTYPE vt, Fill fill, Variant* value) {
    SafeArray array;
    HRESULT hr =
        SafeArray::create(vt, static_cast<ULONG>(layout.element_count), layout.lower_bound, &array);
    if (FAILED(hr)) {
        // Bounds the array cannot hold are refused there; anything else is memory.
        return hr == E_INVALIDARG ? E_FAIL : hr;
    }
    {
        // The inner scope ends the element access before the array is moved into the variant
        // below.
        SafeArrayAccess<T> access(array.get());
        if (FAILED(access.hr())) {
            return access.hr();
        }
        // The callback gets the element number, not a register number; callers with 32-bit
        // elements double it themselves.
        for (std::size_t i = 0; i < access.size(); ++i) {
            access[i] = fill(i);
        }
    }
    // Reached only with every element filled, so the earlier failure returns leave *value as it
    // was.
    return guard_allocation([&] { *value = Variant(std::move(array)); });
}

// Unpacks two characters per register, high byte first: words 0x4142, 0x4300 with length 3 give
// "ABC", and the low byte of the last word is ignored. The character count comes from the layout
// alone; a zero byte does not end the text.
HRESULT decode_string(const ItemLayout& layout, std::span<const WORD> words, Variant* value) {
    Bstr text;
    // Constructing the string can throw, so it happens inside the guard together with the copy
    // into the Bstr.
    HRESULT hr = guard_allocation([&] {
        std::u16string chars(layout.string_length, u'\0');
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const WORD w = words[i / 2];
            // Latin-1: the byte is the character's code.
            chars[i] = static_cast<char16_t>(i % 2 == 0 ? w >> 8 : w & 0xFF);
        }
        return text.assign(chars);
    });
    if (FAILED(hr)) {
        return hr;
    }
    return guard_allocation([&] { *value = Variant(std::move(text)); });
}

// The one element of the value's array, checked against the item: DISP_E_TYPEMISMATCH for
// another type, E_INVALIDARG for another element count or shape.
template <class T>
HRESULT array_elements(const ItemLayout& layout, const VARIANT& value, VARTYPE element_type,
                       std::vector<T>* elements) {
    // The whole type word must match, so an array passed by reference (VT_BYREF set) is refused
    // too.
    if (value.vt != (VT_ARRAY | element_type)) {
        return DISP_E_TYPEMISMATCH;
    }
    // The null test must come first, since the bound is read through the pointer. Only the first
    // dimension's count is compared, which is why other dimension counts are refused. The array's
    // lower bound is not compared: one starting at 1 is accepted for an item starting at 0.
    if (value.parray == nullptr || SafeArrayGetDim(value.parray) != 1 ||
        value.parray->rgsabound[0].cElements != static_cast<ULONG>(layout.element_count)) {
        return E_INVALIDARG;
    }
    SafeArrayAccess<const T> access(value.parray);
    if (FAILED(access.hr())) {
        return access.hr();
    }
    // The elements are copied out, so the callers work on the vector after the array access has
    // ended. On success its size equals the layout's element count, which keeps their register
    // writes in range.
    return guard_allocation([&] { elements->assign(access.span().begin(), access.span().end()); });
}

// An integral VT_R8 in the unsigned 32-bit range, as Unsigned32 reads deliver.
HRESULT unsigned32_from_double(double d, std::uint32_t* bits) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well. The range must be settled before the cast, because converting an out-of-range
    // double to an integer is undefined. 1.5 fails the trunc test.
    if (!(d >= 0.0 && d <= 4294967295.0) || std::trunc(d) != d) {
        return DISP_E_OVERFLOW;
    }
    *bits = static_cast<std::uint32_t>(d);
    return S_OK;
}

// The 32 bits of a single Signed32, Unsigned32 or Float32 value.
HRESULT single32(const ItemLayout& layout, const VARIANT& value, std::uint32_t* bits) {
    switch (layout.data_type) {
        case kDataTypeSigned32:
            if (value.vt != VT_I4) {
                return DISP_E_TYPEMISMATCH;
            }
            *bits = static_cast<std::uint32_t>(value.lVal);
            return S_OK;
        case kDataTypeUnsigned32:
            if (value.vt == VT_UI4) {
                *bits = value.ulVal;
                return S_OK;
            }
            if (value.vt == VT_R8) {
                return unsigned32_from_double(value.dblVal, bits);
            }
            // Reads of a bit-field item deliver VT_I4, so that type is accepted back here; without
            // a bit field it is a type mismatch.
            if (value.vt == VT_I4 && layout.bit_field) {
                *bits = static_cast<std::uint32_t>(value.lVal);
                return S_OK;
            }
            return DISP_E_TYPEMISMATCH;
        // Takes over the bit pattern, not the numeric value: 1.0 becomes 0x3F800000, which split32
        // stores as 0x0000, 0x3F80 in the unswapped order.
        case kDataTypeFloat32:
            if (value.vt != VT_R4) {
                return DISP_E_TYPEMISMATCH;
            }
            *bits = std::bit_cast<std::uint32_t>(value.fltVal);
            return S_OK;
        default:
            return E_FAIL;
    }
}

// The low 16 bits of a single Boolean, Signed16 or Unsigned16 value.
HRESULT single16(const ItemLayout& layout, const VARIANT& value, WORD* word) {
    switch (layout.data_type) {
        case kDataTypeBoolean:
            if (value.vt != VT_BOOL) {
                return DISP_E_TYPEMISMATCH;
            }
            *word = static_cast<WORD>(value.boolVal);
            return S_OK;
        case kDataTypeSigned16:
            if (value.vt != VT_I2) {
                return DISP_E_TYPEMISMATCH;
            }
            *word = static_cast<WORD>(value.iVal);
            return S_OK;
        case kDataTypeUnsigned16:
            if (value.vt == VT_UI2) {
                *word = value.uiVal;
                return S_OK;
            }
            // Higher bits are dropped without a range check: 65541 (0x10005) is written as 5, and
            // -1 as 0xFFFF.
            if (value.vt == VT_I4 && layout.bit_field) {
                *word = static_cast<WORD>(static_cast<std::uint32_t>(value.lVal) & 0xFFFF);
                return S_OK;
            }
            return DISP_E_TYPEMISMATCH;
        default:
            return E_FAIL;
    }
}

// Packs the text by OR-ing bytes into the registers, so the words must be zero on entry;
// encode_words provides that. "ABC" with length 3 gives 0x4142, 0x4300.
HRESULT encode_string(const ItemLayout& layout, const VARIANT& value, WORD* words) {
    if (value.vt != VT_BSTR) {
        return DISP_E_TYPEMISMATCH;
    }
    const std::u16string_view text = bstr_view(value.bstrVal);
    // Runs over the configured length, not the text's, so a longer text is cut off and a shorter
    // one leaves the remaining registers 0.
    for (std::size_t i = 0; i < layout.string_length; ++i) {
        // Past the end of the text, and the pad byte of an odd length, stay 0.
        const char16_t c = i < text.size() ? text[i] : u'\0';
        const WORD byte = c > 0xFF ? 0xFF : c;
        words[i / 2] = static_cast<WORD>(words[i / 2] | (i % 2 == 0 ? byte << 8 : byte));
    }
    return S_OK;
}

// Copies the array's elements out, then spreads them over the registers. Each loop also tests hr,
// so a refused array writes nothing. The words must have room for the layout's full register
// count.
HRESULT encode_array(const ItemLayout& layout, const VARIANT& value, WORD* words) {
    const VARTYPE element_type = array_element_type(layout.data_type);
    switch (layout.data_type) {
        case kDataTypeSigned16: {
            std::vector<std::int16_t> e;
            HRESULT hr = array_elements(layout, value, element_type, &e);
            for (std::size_t i = 0; SUCCEEDED(hr) && i < e.size(); ++i) {
                words[i] = static_cast<WORD>(e[i]);
            }
            return hr;
        }
        case kDataTypeUnsigned16: {
            std::vector<std::uint16_t> e;
            HRESULT hr = array_elements(layout, value, element_type, &e);
            for (std::size_t i = 0; SUCCEEDED(hr) && i < e.size(); ++i) {
                words[i] = e[i];
            }
            return hr;
        }
        case kDataTypeSigned32: {
            std::vector<std::int32_t> e;
            HRESULT hr = array_elements(layout, value, element_type, &e);
            for (std::size_t i = 0; SUCCEEDED(hr) && i < e.size(); ++i) {
                // Element i occupies registers 2i and 2i + 1; element 3 goes to registers 6 and 7.
                split32(static_cast<std::uint32_t>(e[i]), layout.swap_words, words + 2 * i);
            }
            return hr;
        }
        case kDataTypeUnsigned32: {
            std::vector<std::uint32_t> e;
            HRESULT hr = array_elements(layout, value, element_type, &e);
            for (std::size_t i = 0; SUCCEEDED(hr) && i < e.size(); ++i) {
                split32(e[i], layout.swap_words, words + 2 * i);
            }
            return hr;
        }
        case kDataTypeFloat32: {
            std::vector<float> e;
            HRESULT hr = array_elements(layout, value, element_type, &e);
            for (std::size_t i = 0; SUCCEEDED(hr) && i < e.size(); ++i) {
                split32(std::bit_cast<std::uint32_t>(e[i]), layout.swap_words, words + 2 * i);
            }
            return hr;
        }
        default:
            return E_FAIL;
    }
}

}  // namespace

// Takes a plain copy of the settings, so later changes to the nodes do not reach a layout already
// made. The word order is the one setting that comes from the device instead of the item.
ItemLayout item_layout(const DataItemNode& item, const DeviceNode& device) {
    ItemLayout l;
    l.area = item.area_code();
    l.address = item.register_address();
    l.register_count = item.register_count();
    l.data_type = item.data_type();
    l.string_length = item.string_length();
    l.bit_field = item.bit_field_enabled();
    l.bit_start = item.bit_field_start();
    l.bit_width = item.bit_field_width();
    l.registers_per_element = item.registers_per_element();
    l.is_array = item.is_array();
    l.lower_bound = item.array_lower_bound();
    l.element_count = item.element_count();
    l.swap_words = device.swap_words();
    return l;
}

const char* unservable_reason(const ItemLayout& layout) {
    // Asked first, so that a specific reason is reported before the general one about the register
    // count.
    if (const char* why =
            unservable_item_reason(layout.area, layout.data_type, layout.string_length,
                                   layout.is_array, layout.element_count)) {
        return why;
    }
    // The count the loader settled must be the one the type needs: the tables index the
    // registers by it.
    if (layout.register_count == 0 || layout.register_count != expected_register_count(layout)) {
        return "no register count";
    }
    return nullptr;
}

HRESULT decode_words(const ItemLayout& layout, std::span<const WORD> words, Variant* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    if (!is_word_area(layout.area) || unservable_reason(layout) != nullptr) {
        return E_FAIL;
    }
    // From here on every register index derived from the layout lies inside the span, because
    // unservable_reason has already matched register_count to the data type and element count.
    if (words.size() != layout.register_count) {
        return E_INVALIDARG;
    }
    const bool swap = layout.swap_words;
    if (layout.is_array) {
        const VARTYPE vt = array_element_type(layout.data_type);
        switch (layout.data_type) {
            case kDataTypeSigned16:
                return make_array<std::int16_t>(
                    layout, vt, [&](std::size_t i) { return static_cast<std::int16_t>(words[i]); },
                    value);
            case kDataTypeUnsigned16:
                return make_array<std::uint16_t>(
                    layout, vt, [&](std::size_t i) { return words[i]; }, value);
            case kDataTypeSigned32:
                return make_array<std::int32_t>(
                    layout, vt,
                    [&](std::size_t i) {
                        // Element i starts at register 2i; join32 uses the first two words of the
                        // subspan.
                        return static_cast<std::int32_t>(join32(words.subspan(2 * i), swap));
                    },
                    value);
            case kDataTypeUnsigned32:
                return make_array<std::uint32_t>(
                    layout, vt, [&](std::size_t i) { return join32(words.subspan(2 * i), swap); },
                    value);
            case kDataTypeFloat32:
                return make_array<float>(
                    layout, vt,
                    [&](std::size_t i) {
                        return std::bit_cast<float>(join32(words.subspan(2 * i), swap));
                    },
                    value);
            default:
                return E_FAIL;
        }
    }
    // The first register exists, since a register count of 0 was refused above.
    const WORD r0 = words[0];
    switch (layout.data_type) {
        case kDataTypeBoolean:
            *value = Variant(layout.bit_field ? bit_field(r0, layout) != 0 : r0 != 0);
            return S_OK;
        case kDataTypeSigned16:
            *value = Variant(static_cast<std::int16_t>(r0));
            return S_OK;
        case kDataTypeUnsigned16:
            // The bit field changes the variant's type as well as its value: VT_I4 with the field,
            // VT_UI2 without. single16 accepts both on the way back.
            if (layout.bit_field) {
                *value = Variant(static_cast<std::int32_t>(bit_field(r0, layout)));
            } else {
                *value = Variant(static_cast<std::uint16_t>(r0));
            }
            return S_OK;
        case kDataTypeSigned32:
            *value = Variant(static_cast<std::int32_t>(join32(words, swap)));
            return S_OK;
        // A double holds every unsigned 32-bit integer exactly, so nothing is lost here, and
        // unsigned32_from_double turns the value back into the same bits.
        case kDataTypeUnsigned32:
            if (layout.bit_field) {
                // With swapped words the low half is in the second register. The field is cut from
                // that half alone, so its bits come from the low 16 bits of the value.
                const WORD low = swap ? words[1] : words[0];
                *value = Variant(static_cast<std::int32_t>(bit_field(low, layout)));
            } else {
                *value = Variant(static_cast<double>(join32(words, swap)));
            }
            return S_OK;
        case kDataTypeFloat32:
            *value = Variant(std::bit_cast<float>(join32(words, swap)));
            return S_OK;
        case kDataTypeString:
            return decode_string(layout, words, value);
        default:
            return E_FAIL;
    }
}

// Looks at the first flag only, although the span must hold the full register count. The result is
// a 32-bit integer, not VT_BOOL, which is why encode_bits also accepts VT_I4. The first flag
// exists because unservable_reason refuses a count of 0.
HRESULT decode_bits(const ItemLayout& layout, std::span<const bool> bits, Variant* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    if (!is_bit_area(layout.area) || layout.data_type != kDataTypeBoolean ||
        unservable_reason(layout) != nullptr) {
        return E_FAIL;
    }
    if (bits.size() != layout.register_count) {
        return E_INVALIDARG;
    }
    *value = Variant(std::int32_t{bits[0] ? 1 : 0});
    return S_OK;
}

HRESULT encode_words(const ItemLayout& layout, const VARIANT& value, std::vector<WORD>* words) {
    if (words == nullptr) {
        return E_POINTER;
    }
    if (!is_word_area(layout.area) || unservable_reason(layout) != nullptr) {
        return E_FAIL;
    }
    std::vector<WORD> out;
    // The zero fill matters: encode_string ORs into these words and relies on untouched bytes
    // being 0.
    HRESULT hr = guard_allocation([&] { out.assign(layout.register_count, 0); });
    if (FAILED(hr)) {
        return hr;
    }
    if (layout.is_array) {
        hr = encode_array(layout, value, out.data());
    } else {
        switch (layout.data_type) {
            case kDataTypeBoolean:
            case kDataTypeSigned16:
            case kDataTypeUnsigned16:
                hr = single16(layout, value, &out[0]);
                break;
            case kDataTypeSigned32:
            case kDataTypeUnsigned32:
            case kDataTypeFloat32: {
                // The value goes through one 32-bit pattern, so the word order is applied in a
                // single place for all three types.
                std::uint32_t bits = 0;
                hr = single32(layout, value, &bits);
                if (SUCCEEDED(hr)) {
                    split32(bits, layout.swap_words, out.data());
                }
                break;
            }
            case kDataTypeString:
                hr = encode_string(layout, value, out.data());
                break;
            default:
                hr = E_FAIL;
                break;
        }
    }
    // Returning before the move below keeps the caller's vector unchanged when the conversion
    // fails.
    if (FAILED(hr)) {
        return hr;
    }
    *words = std::move(out);
    return S_OK;
}

// Turns one value into a flag and repeats it for every bit of the item: VT_I4 5 with a register
// count of 3 gives three true flags. std::vector<bool> packs its elements, so the result cannot be
// viewed as a span of bool without copying it.
HRESULT encode_bits(const ItemLayout& layout, const VARIANT& value, std::vector<bool>* bits) {
    if (bits == nullptr) {
        return E_POINTER;
    }
    if (!is_bit_area(layout.area) || layout.data_type != kDataTypeBoolean ||
        unservable_reason(layout) != nullptr) {
        return E_FAIL;
    }
    bool flag = false;
    // No conversion is tried for other types; an empty variant, for instance, is a type mismatch
    // rather than false.
    if (value.vt == VT_BOOL) {
        flag = value.boolVal != 0;
    } else if (value.vt == VT_I4) {
        flag = value.lVal != 0;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    std::vector<bool> out;
    const HRESULT hr = guard_allocation([&] { out.assign(layout.register_count, flag); });
    if (SUCCEEDED(hr)) {
        *bits = std::move(out);
    }
    return hr;
}
