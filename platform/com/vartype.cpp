/*
 * Answers which VARTYPE codes can be converted and gives any code a printable name for messages.
 * The two public predicates build on one shared list of value types and differ only in the extra
 * codes they admit. Naming works apart from them, so it also knows types that the predicates
 * refuse, such as VT_CY and VT_DISPATCH.
 */
#include "platform/com/vartype.h"

#include <cstdio>

namespace {

const char* scalar_name(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
            return "VT_EMPTY";
        case VT_NULL:
            return "VT_NULL";
        case VT_I2:
            return "VT_I2";
        case VT_I4:
            return "VT_I4";
        case VT_R4:
            return "VT_R4";
        case VT_R8:
            return "VT_R8";
        case VT_CY:
            return "VT_CY";
        case VT_DATE:
            return "VT_DATE";
        case VT_BSTR:
            return "VT_BSTR";
        case VT_DISPATCH:
            return "VT_DISPATCH";
        case VT_ERROR:
            return "VT_ERROR";
        case VT_BOOL:
            return "VT_BOOL";
        case VT_VARIANT:
            return "VT_VARIANT";
        case VT_UNKNOWN:
            return "VT_UNKNOWN";
        case VT_DECIMAL:
            return "VT_DECIMAL";
        case VT_I1:
            return "VT_I1";
        case VT_UI1:
            return "VT_UI1";
        case VT_UI2:
            return "VT_UI2";
        case VT_UI4:
            return "VT_UI4";
        case VT_I8:
            return "VT_I8";
        case VT_UI8:
            return "VT_UI8";
        case VT_INT:
            return "VT_INT";
        case VT_UINT:
            return "VT_UINT";
        default:
            return nullptr;
    }
}

// A type added here is accepted at once as a scalar and as an array element, so the conversion
// code must be able to handle it first.
bool is_value_type(VARTYPE vt) {
    switch (vt) {
        case VT_BOOL:
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_BSTR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The codes are compared whole, so a type with VT_BYREF or VT_ARRAY set does not match.
bool vartype_is_supported_scalar(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_ERROR || is_value_type(vt);
}

bool vartype_is_array_element(VARTYPE vt) {
    return vt == VT_VARIANT || is_value_type(vt);
}

std::string vartype_name(VARTYPE vt) {
    std::string out;
    if ((vt & VT_BYREF) != 0) {
        out += "VT_BYREF|";
    }
    if ((vt & VT_ARRAY) != 0) {
        out += "VT_ARRAY|";
    }
    const VARTYPE base = vt & VT_TYPEMASK;
    const char* name = (vt & 0x8000) == 0 ? scalar_name(base) : nullptr;
    if (name == nullptr) {
        char buf[16];
        // The number shows the complete code, so the prefixes gathered in out are dropped:
        // VT_BYREF with type 15 gives "VT_0x400F".
        std::snprintf(buf, sizeof buf, "VT_0x%04X", static_cast<unsigned>(vt));
        return buf;
    }
    return out + name;
}
