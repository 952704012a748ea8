// Scaling of a data item's value between the device (raw) and the clients (engineering), by the
// Conversion object the item names. The tag calls these in its to-canonical and to-device steps.
//
// No NaN or infinity ever reaches a client as a number: a read that cannot give a finite number
// (a raw range with equal ends, a non-finite input or result) answers CALVEX_E_CONFIGURATION,
// which the tag turns into quality 0x04 with an empty value; a write that cannot answers E_FAIL
// and nothing is written.
#pragma once

#include "common/hresult.h"
#include "config/parameters.h"
#include "platform/com/variant.h"

// Device value -> engineering value: a scalar becomes VT_R8; a one-dimensional array
// (VT_ARRAY|x) becomes a new array of the same bounds of VT_R8, element by element.
// `destination` may be the same object as the source (in place: the array is replaced).
// Kind 1: (x - RawLow) / (RawHigh - RawLow) x (EuHigh - EuLow) + EuLow; kind 2: the same with
// the square root of the fraction; any other kind: x. Then clamp mode 1 limits to the
// engineering range, 2 to the clamp range. A VT_BOOL true counts as 1.
// Results: S_OK; the type-change error of a value that does not change to VT_R8;
// CALVEX_E_CONFIGURATION for an invalid conversion (Conversion::valid) or a NaN or infinite
// input or result (of any element); DISP_E_BADVARTYPE when the result array cannot be made;
// E_POINTER. On failure *destination is left VT_EMPTY.
CALVEX_NODISCARD HRESULT conversion_to_engineering(const Conversion& conversion,
                                                   const VARIANT& source, Variant* destination);

// Engineering value -> raw value. Kind 1: (y - EuLow) / (EuHigh - EuLow) x (RawHigh - RawLow)
// + RawLow; kind 2: t = the same fraction, t x (RawHigh - RawLow) x t + RawLow; both give VT_R8
// (arrays element by element, as above); any other kind copies the source unchanged. No
// clamping. Results: S_OK; the type-change error; E_FAIL when the conversion is not writable
// or not valid (either range with equal ends), for a NaN or infinite input or result, and for
// a square-root value below EuLow (its square would read back as another value);
// DISP_E_BADVARTYPE when the result array cannot be made; E_POINTER. On failure *destination
// is left VT_EMPTY.
CALVEX_NODISCARD HRESULT conversion_to_raw(const Conversion& conversion, const VARIANT& source,
                                           Variant* destination);
