/*
 * Turns the type fields of a data item row into what the rest of the driver works with: a VARTYPE,
 * a register count, access rights and a static value. The functions keep no state between calls.
 * device_data_type holds the list of known codes, which is_data_type asks, and
 * registers_per_element holds the size rules, which register_count and unservable_item_reason both
 * use. Those two set different limits: a count is given up to 0xFFFF registers, while an item
 * above kMaxItemRegisters is already reported as one the driver cannot serve.
 */
#include "config/data_types.h"

#include <cstdint>

#include "common/allocation.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

// Areas whose items are single bits: X, Y, R, the T and C status bits, S, Z, the second X and
// Y areas and L.
bool is_bit_area(DWORD area) {
    switch (area) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 11:
        case 13:
        case 15:
        case 17:
        case 19:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Asks device_data_type instead of listing the codes again, so a code added to that switch is
// known here too.
bool is_data_type(DWORD data_type) {
    return device_data_type(data_type) != VT_EMPTY;
}

VARTYPE device_data_type(DWORD data_type) {
    switch (data_type) {
        case kDataTypeBoolean:
            return VT_BOOL;
        case kDataTypeSigned16:
            return VT_I2;
        case kDataTypeSigned32:
            return VT_I4;
        case kDataTypeUnsigned16:
            return VT_UI2;
        case kDataTypeUnsigned32:
            return VT_UI4;
        case kDataTypeFloat32:
            return VT_R4;
        case kDataTypeString:
            return VT_BSTR;
        default:
            return VT_EMPTY;
    }
}

VARTYPE canonical_data_type(VARTYPE device_type, bool is_array, VARTYPE conversion_type) {
    // Tested before the conversion, so that a conversion cannot give a type to an item that has
    // none. For the others, a Signed16 array becomes VT_I2 | VT_ARRAY, or VT_R8 | VT_ARRAY with a
    // VT_R8 conversion.
    if (device_type == VT_EMPTY) {
        return VT_EMPTY;
    }
    const VARTYPE base = conversion_type != VT_EMPTY ? conversion_type : device_type;
    return is_array ? static_cast<VARTYPE>(base | VT_ARRAY) : base;
}

HRESULT registers_per_element(DWORD area, DWORD data_type, WORD string_length, WORD* per_element) {
    if (per_element == nullptr) {
        return E_POINTER;
    }
    if (area > 21) {
        return E_FAIL;
    }
    if (is_bit_area(area)) {
        if (data_type != kDataTypeBoolean) {
            return E_FAIL;
        }
        *per_element = 1;
        return S_OK;
    }
    switch (data_type) {
        case kDataTypeBoolean:
        case kDataTypeSigned16:
        case kDataTypeUnsigned16:
            *per_element = 1;
            return S_OK;
        case kDataTypeSigned32:
        case kDataTypeUnsigned32:
        case kDataTypeFloat32:
            *per_element = 2;
            return S_OK;
        // Lengths 3 and 4 both take 2 registers: (3 - 1) / 2 + 1 and (4 - 1) / 2 + 1. For length 0
        // the division -1 / 2 gives 0, hence 1. The largest length, 65535, gives 32768, which
        // still fits the WORD.
        case kDataTypeString: {
            // Two characters per register; C's division keeps an empty string at 1.
            const int length = string_length;
            *per_element = static_cast<WORD>((length - 1) / 2 + 1);
            return S_OK;
        }
        default:
            return E_FAIL;
    }
}

HRESULT register_count(DWORD area, DWORD data_type, WORD string_length, bool is_array,
                       LONG element_count, WORD* per_element, WORD* count) {
    if (per_element == nullptr || count == nullptr) {
        return E_POINTER;
    }
    WORD per = 0;
    const HRESULT hr = registers_per_element(area, data_type, string_length, &per);
    if (FAILED(hr)) {
        return hr;
    }
    // Counted in 64 bits, because a string element can take 32768 registers and element_count can
    // reach 2147483647. Two registers times 32767 elements is 65534 and passes; one element more
    // gives 65536 and is refused. Both outputs are written after that test, so a failed call
    // leaves them as they were.
    std::int64_t total = per;
    if (is_array) {
        if (element_count < 1) {
            return E_FAIL;
        }
        total *= element_count;
    }
    if (total > 0xFFFF) {
        return E_FAIL;
    }
    *per_element = per;
    *count = static_cast<WORD>(total);
    return S_OK;
}

const char* unservable_item_reason(DWORD area, DWORD data_type, WORD string_length, bool is_array,
                                   LONG element_count) {
    if (area > 21) {
        return "an unknown area";
    }
    if (!is_data_type(data_type)) {
        return "no data type";
    }
    if (is_bit_area(area)) {
        if (data_type != kDataTypeBoolean) {
            return "a data type that does not fit the area";
        }
        // A bit read delivers one bit; there is no room for more.
        return is_array ? "an array in a bit area" : nullptr;
    }
    if (is_array) {
        // The tables give these types no array form.
        if (data_type == kDataTypeBoolean) {
            return "a Boolean array";
        }
        if (data_type == kDataTypeString) {
            return "a String array";
        }
        if (element_count < 1) {
            return "an array without elements";
        }
    }
    WORD per = 0;
    if (FAILED(registers_per_element(area, data_type, string_length, &per))) {
        return "a data type that does not fit the area";
    }
    // 128 Float32 elements make 256 registers and pass; 129 make 258 and do not. When the item is
    // no array, element_count is ignored whatever it holds.
    const std::int64_t total = std::int64_t{per} * (is_array ? element_count : 1);
    return total > kMaxItemRegisters ? "more than 256 registers" : nullptr;
}

DWORD item_access_rights(bool template2_table, LONG area, bool bit_field_enabled, WORD access_mode,
                         bool use_static_value) {
    DWORD rights = 0;
    switch (area) {
        case 0:
        case 1:
        case 2:
        case 11:
        case 13:
        case 17:
        case 19:
            rights = 3;
            break;
        case 3:
        case 4:
            rights = 1;
            break;
        case 15:
            rights = template2_table ? 3 : 1;
            break;
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 10:
        case 12:
        case 14:
        case 16:
        case 18:
        case 20:
        case 21:
            rights = (template2_table || bit_field_enabled) ? 1 : 3;
            break;
        default:
            rights = 0;
            break;
    }
    // The order of the two overrides matters: an item with AccessMode 1 and a static value ends
    // with 3, not 1. Both also replace the 0 of an unknown area.
    if (access_mode == 1) {
        rights = 1;
    }
    if (use_static_value) {
        rights = 3;
    }
    return rights;
}

std::vector<std::u16string> static_value_elements(std::u16string_view text, LONG element_count,
                                                  bool* is_array_text) {
    std::vector<std::u16string> out;
    const bool bracketed = text.size() >= 2 && text.front() == u'[' && text.back() == u']';
    if (is_array_text != nullptr) {
        *is_array_text = bracketed;
    }
    if (!bracketed) {
        out.emplace_back(text);
        return out;
    }
    const std::u16string_view inner = text.substr(1, text.size() - 2);
    std::size_t start = 0;
    // With element_count 2, "[1;2;3]" gives "1" and "2" and the rest is ignored. An empty piece
    // counts as an element: "[1;]" gives "1" and an empty text, because the search from the end of
    // inner finds nothing and the remainder is empty.
    while (static_cast<LONG>(out.size()) < element_count) {
        const std::size_t semi = inner.find(u';', start);
        if (semi == std::u16string_view::npos) {
            out.emplace_back(inner.substr(start));
            break;
        }
        out.emplace_back(inner.substr(start, semi - start));
        start = semi + 1;
    }
    return out;
}

HRESULT make_static_value(std::u16string_view text, bool is_array, LONG lower_bound,
                          LONG element_count, VARTYPE canonical_type, Variant* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    return guard_allocation([&]() -> HRESULT {
        Variant value;
        bool is_array_text = false;
        const std::vector<std::u16string> elements =
            is_array ? static_value_elements(text, element_count, &is_array_text)
                     : std::vector<std::u16string>{};
        if (is_array && is_array_text) {
            SafeArray texts;
            HRESULT hr = SafeArray::create(VT_BSTR, static_cast<ULONG>(elements.size()),
                                           lower_bound, &texts);
            if (FAILED(hr)) {
                return hr == E_INVALIDARG ? DISP_E_BADINDEX : hr;
            }
            for (std::size_t i = 0; i < elements.size(); ++i) {
                // Indexes count from lower_bound: with lower_bound 5 the first text goes to index
                // 5. SafeArrayPutElement stores its own copy of a BSTR, so element can free its
                // text at the end of each pass.
                const LONG index = lower_bound + static_cast<LONG>(i);
                Bstr element(elements[i]);
                hr = SafeArrayPutElement(texts.get(), &index, element.get());
                if (FAILED(hr)) {
                    return hr;
                }
            }
            value = Variant(std::move(texts));
        } else {
            value = Variant(text);
        }
        // The change is made on the local value, so *out receives either the finished result or,
        // after a failed conversion, VT_EMPTY, and not a half-converted array.
        if (canonical_type != VT_EMPTY) {
            const HRESULT hr = value.change_type(canonical_type);
            if (FAILED(hr)) {
                out->clear();
                return hr;
            }
        }
        *out = std::move(value);
        return S_OK;
    });
}
