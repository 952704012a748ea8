// VARTYPE codes of OLE Automation values, with the numbers clients and the wire use.
#pragma once

#include <string>

#include "common/types.h"

// Scalar types. Only those listed in variant.h as supported carry values in this server; the
// others are named so that a client's value of such a type is recognised and refused cleanly.
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;  // not supported: DISP_E_BADVARTYPE
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;  // not supported
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;  // array elements only
inline constexpr VARTYPE VT_UNKNOWN = 13;  // not supported
inline constexpr VARTYPE VT_DECIMAL = 14;  // not supported
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;   // 32 bits
inline constexpr VARTYPE VT_UINT = 23;  // 32 bits

// Modifiers.
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;  // not supported
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// True for the scalar types a VARIANT of this server can hold: VT_EMPTY, VT_NULL, VT_ERROR and
// the value types (VT_BOOL, VT_I1 ... VT_UINT, VT_R4, VT_R8, VT_DATE, VT_BSTR).
bool vartype_is_supported_scalar(VARTYPE vt);
// True for the element types of a SAFEARRAY: the value types above and VT_VARIANT.
bool vartype_is_array_element(VARTYPE vt);
// "VT_R8", "VT_ARRAY|VT_I2", or "VT_0x1234" for a code without a name; for messages and traces.
std::string vartype_name(VARTYPE vt);
