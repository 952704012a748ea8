// Helpers for the tests of BSTR, SAFEARRAY and VARIANT.
#pragma once

#include <string>

#include "common/hresult.h"
#include "common/strings.h"
#include "platform/com/variant.h"

// "VT_I4 13", "VT_BSTR \"abc\"", "VT_ARRAY|VT_I2 [5..7] {2, 2, -4}": readable failure messages.
inline std::string describe(const VARIANT& v) {
    std::string out = vartype_name(v.vt);
    if ((v.vt & VT_ARRAY) != 0) {
        if (v.parray == nullptr) {
            return out + " (null)";
        }
        LONG lb = 0;
        LONG ub = -1;
        // A bound that cannot be read leaves lb..ub empty, which the text then shows.
        (void)SafeArrayGetLBound(v.parray, 1, &lb);
        (void)SafeArrayGetUBound(v.parray, 1, &ub);
        out += " [" + std::to_string(lb) + ".." + std::to_string(ub) + "] {";
        for (LONG i = lb; i <= ub; ++i) {
            Variant element;
            if (SUCCEEDED(safearray_get_variant(v.parray, i, &element))) {
                out += describe(element.get());
            }
            out += i < ub ? ", " : "";
        }
        return out + "}";
    }
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) {
        return out;
    }
    if (v.vt == VT_BSTR) {
        return out + " \"" + utf16_to_utf8(bstr_view(v.bstrVal)) + "\"";
    }
    if (v.vt == VT_ERROR) {
        return out + " " + hresult_text(v.scode);
    }
    VARIANT text{};
    if (SUCCEEDED(VariantChangeTypeEx(&text, &v, LCID_ENGLISH_US, 0, VT_BSTR))) {
        out += " " + utf16_to_utf8(bstr_view(text.bstrVal));
        (void)VariantClear(&text);  // a string: clearing it cannot fail
    }
    return out;
}

inline std::string describe(const Variant& v) {
    return describe(v.get());
}

// The class of a conversion's result as the tests name it.
inline char hr_class(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return 'S';
    }
    switch (hr) {
        case DISP_E_TYPEMISMATCH:
            return 'T';
        case DISP_E_OVERFLOW:
            return 'O';
        case DISP_E_BADVARTYPE:
            return 'B';
        default:
            return '?';
    }
}
