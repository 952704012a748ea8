// Data types of configured data items: the driver's DataType codes, the VARTYPE each one
// stands for, the canonical type clients see, and how many registers an item occupies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/vartype.h"

// DataType codes of a data item row.
inline constexpr DWORD kDataTypeBoolean = 1;
inline constexpr DWORD kDataTypeSigned16 = 3;
inline constexpr DWORD kDataTypeSigned32 = 4;
inline constexpr DWORD kDataTypeUnsigned16 = 7;
inline constexpr DWORD kDataTypeUnsigned32 = 8;
inline constexpr DWORD kDataTypeFloat32 = 10;
inline constexpr DWORD kDataTypeString = 16;

// One of 1, 3, 4, 7, 8, 10, 16.
bool is_data_type(DWORD data_type);

// The item's device data type for a DataType code: VT_BOOL, VT_I2, VT_I4, VT_UI2, VT_UI4,
// VT_R4 or VT_BSTR; VT_EMPTY for any other code (the item has no data type).
VARTYPE device_data_type(DWORD data_type);

// The canonical data type clients see. `device_type` VT_EMPTY (no data type) stays VT_EMPTY.
// `conversion_type` is the canonical type a conversion in use reports (VT_R8), VT_EMPTY when
// no conversion applies; it replaces the device type. An array item gets VT_ARRAY added.
VARTYPE canonical_data_type(VARTYPE device_type, bool is_array, VARTYPE conversion_type);

// Registers that one element of an item occupies. Bit areas (0 to 4, 11, 13, 15, 17, 19) take
// only Boolean, one per element; word areas by type: Boolean, Signed16, Unsigned16 1;
// Signed32, Unsigned32, Float32 2; String (StringLength - 1) div 2 + 1 (an empty string
// takes 1). E_FAIL for another type, a non-Boolean type in a bit area, or an area above 21.
CALVEX_NODISCARD HRESULT registers_per_element(DWORD area, DWORD data_type, WORD string_length,
                                               WORD* per_element);

// RegisterCount of an item: registers per element, times ElementCount for an array. Beyond
// the per-element failures, E_FAIL for an array of fewer than 1 element and for a count that
// does not fit 16 bits (a wrapped count would address the wrong registers).
CALVEX_NODISCARD HRESULT register_count(DWORD area, DWORD data_type, WORD string_length,
                                        bool is_array, LONG element_count, WORD* per_element,
                                        WORD* count);

// The most registers the driver's value tables take for one item: its words are gathered in a
// working area of this size.
inline constexpr WORD kMaxItemRegisters = 256;

// Why the driver's read and write tables cannot serve an item with these fields, as a short
// English phrase for warnings ("an array in a bit area", "a Boolean array", "a String array",
// "more than 256 registers", "no data type", "a data type that does not fit the area", "an
// unknown area", "an array without elements"), or nullptr when they can. Such an item loads,
// reads with quality 0x04 (configuration error) and no value, and cannot be written.
const char* unservable_item_reason(DWORD area, DWORD data_type, WORD string_length, bool is_array,
                                   LONG element_count);

// OPC access rights of a data item: from AreaCode by the item's table (Template2 items have
// their own table), then AccessMode 1 makes it read-only (1), then UseStaticValue makes it
// readable and writeable (3). An area above 21 (or negative) gives 0 before the last two steps.
DWORD item_access_rights(bool template2_table, LONG area, bool bit_field_enabled, WORD access_mode,
                         bool use_static_value);

// The element texts of an array StaticValue written "[" e ";" e ... "]": the texts between
// "[" and the first ";", between successive ";", and between the last ";" and the final "]",
// at most `element_count` of them (none for a count below 1). *is_array_text is false, and
// the result the whole text as one element, when the text does not both begin with "[" and
// end with "]".
std::vector<std::u16string> static_value_elements(std::u16string_view text, LONG element_count,
                                                  bool* is_array_text);

class Variant;
// The static value of an item: for a non-array item the whole text; for an array item the
// elements as an array of texts from index `lower_bound` (a text that is not written as an
// array stays one text, which then does not convert to an array type). The value is then
// changed to `canonical_type` with the user's locale; VT_EMPTY (no data type) keeps the text.
// Results: S_OK; the conversion's error (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW ...), *out
// then VT_EMPTY; E_OUTOFMEMORY; E_POINTER.
CALVEX_NODISCARD HRESULT make_static_value(std::u16string_view text, bool is_array,
                                           LONG lower_bound, LONG element_count,
                                           VARTYPE canonical_type, Variant* out);
