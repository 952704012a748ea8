// VARIANT: the tagged value of OLE Automation, and its type conversions.
//
// Types a VARIANT holds here:
//   VT_EMPTY, VT_NULL, VT_ERROR (scode),
//   VT_BOOL (VARIANT_TRUE = -1 / VARIANT_FALSE = 0), VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4,
//   VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT (both 32 bits), VT_R4, VT_R8,
//   VT_DATE (double days since 1899-12-30, see common/filetime.h), VT_BSTR (owned),
//   VT_ARRAY | <any of the value types above, or VT_VARIANT> (parray, owned, one dimension).
// Any other VARTYPE (VT_CY, VT_DECIMAL, VT_DISPATCH, VT_UNKNOWN, VT_BYREF, ...) is refused with
// DISP_E_BADVARTYPE by every function here.
//
// Code outside platform/com holds values in `Variant`, which clears itself; the C functions are
// for interface boundaries and for this layer.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/bstr.h"
#include "platform/com/locale.h"
#include "platform/com/safearray.h"
#include "platform/com/vartype.h"

using DATE = double;
using SCODE = std::int32_t;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;         // VT_I8
        ULONGLONG ullVal;       // VT_UI8
        LONG lVal;              // VT_I4
        ULONG ulVal;            // VT_UI4
        std::int32_t intVal;    // VT_INT
        std::uint32_t uintVal;  // VT_UINT
        std::int16_t iVal;      // VT_I2
        std::uint16_t uiVal;    // VT_UI2
        std::int8_t cVal;       // VT_I1
        BYTE bVal;              // VT_UI1
        float fltVal;           // VT_R4
        double dblVal;          // VT_R8
        DATE date;              // VT_DATE
        VARIANT_BOOL boolVal;   // VT_BOOL
        SCODE scode;            // VT_ERROR
        BSTR bstrVal;           // VT_BSTR
        SAFEARRAY* parray;      // VT_ARRAY | ...
    };
};
using VARIANTARG = VARIANT;

// Sets vt to VT_EMPTY (the rest is not touched): for fresh, uninitialised storage.
void VariantInit(VARIANT* pvarg);
// Frees what the value owns and leaves VT_EMPTY. E_INVALIDARG for nullptr; DISP_E_BADVARTYPE
// for an unsupported type and DISP_E_ARRAYISLOCKED for a locked array, both leaving the value
// as it was.
CALVEX_NODISCARD HRESULT VariantClear(VARIANT* pvarg);
// Deep copy (BSTR and arrays are duplicated). dest must hold a valid value, which is cleared;
// the copy is made first, so on failure (E_OUTOFMEMORY, DISP_E_BADVARTYPE) dest is untouched.
// dest == src is S_OK and changes nothing.
CALVEX_NODISCARD HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);

// Flags of VariantChangeType(Ex).
inline constexpr std::uint16_t VARIANT_NOVALUEPROP = 0x01;     // accepted, no effect here
inline constexpr std::uint16_t VARIANT_ALPHABOOL = 0x02;       // VT_BOOL to text: "True"/"False"
inline constexpr std::uint16_t VARIANT_NOUSEROVERRIDE = 0x04;  // accepted, no effect here
inline constexpr std::uint16_t VARIANT_LOCALBOOL = 0x10;       // accepted, texts stay English

// Changes the value in src to type vt into dest, following the OLE Automation coercion rules.
// dest must hold a valid value (it is cleared on success) or be src itself (in-place).
// The result is made in a temporary: dest is touched only on success, src never.
//
// Results:
//   S_OK; DISP_E_TYPEMISMATCH when the value has no form in vt (text that does not parse,
//   VT_NULL or VT_ERROR into a value type, scalar <-> array); DISP_E_OVERFLOW when the value
//   is outside vt's range; DISP_E_BADVARTYPE for an unsupported source or target type;
//   E_OUTOFMEMORY; E_INVALIDARG for nullptr arguments.
//
// Rules (those the OLE documentation leaves to the implementation are marked "here"):
// - VT_EMPTY gives 0, 0.0, false, date 0 (1899-12-30 00:00) or "" in every value type.
// - To VT_EMPTY always succeeds (the value is dropped). VT_NULL converts only to VT_NULL and
//   VT_EMPTY, and only VT_EMPTY and VT_NULL convert to VT_NULL; VT_ERROR likewise converts
//   only to VT_ERROR and VT_EMPTY (here).
// - Floating point (VT_R4, VT_R8, VT_DATE) to an integer type rounds half to even (2.5 -> 2,
//   3.5 -> 4, -2.5 -> -2); a result outside the type's range, NaN or infinity is
//   DISP_E_OVERFLOW. Integer to integer keeps the value or overflows (-1 to VT_UI2 overflows).
// - VT_R8 to VT_R4 overflows beyond the float range; values too small become 0.
// - Number to VT_DATE overflows outside the OLE date range (years 100 to 9999).
// - To VT_BOOL: any number or date != 0 is VARIANT_TRUE (-1); text "True"/"False" in any case
//   (English words only, also under VARIANT_LOCALBOOL) or a number as text.
// - VT_BOOL to numbers: true is -1 in signed types and floating point; in unsigned types it
//   is the VARIANT_BOOL's bit pattern widened to all ones (255, 65535, 0xFFFFFFFF,
//   0xFFFFFFFFFFFFFFFF) (here), so a boolean written to a register sets every bit.
// - To VT_BSTR: integers in plain decimal; VT_R8 in the shortest text that reads back as the
//   same double (0.1 -> "0.1", up to 17 significant digits); VT_R4 with at most 7 significant
//   digits (so 0.1f -> "0.1"); both switch to the form "1.5E+20" / "1E-05" for exponents
//   below -4 or from 15 (VT_R8) / 7 (VT_R4) on; the locale's decimal point; no thousands
//   separators; NaN and infinities as "NaN", "Infinity", "-Infinity" (here). VT_BOOL gives
//   "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL. VT_DATE gives the locale's date form,
//   to the second, as OLE prints it: English "1/2/2024 3:04:05 PM", German
//   "02.01.2024 15:04:05"; the time is left out at midnight and the date on day 0
//   (1899-12-30), so date 0 prints as the time "12:00:00 AM" / "00:00:00".
// - Text to numbers: see value_text.h (blanks around, sign, locale decimal point and
//   thousands separators, exponent, "&H" hexadecimal and "&O" octal).
// - Text to VT_DATE: see value_text.h (ISO "YYYY-MM-DD HH:MM:SS" always, and the locale's
//   form). A plain number as text is not a date (DISP_E_TYPEMISMATCH).
// - Arrays: VT_ARRAY|A to VT_ARRAY|B converts element by element into a new array with the
//   same bounds. NOTE: OLE Automation itself refuses to change the element type of an array;
//   this layer provides it because array items with a conversion need it. VT_VARIANT elements
//   take part like any element type. One failing element fails the whole conversion with its
//   HRESULT and dest is untouched. An array variant with a null parray converts to the target
//   array type with a null parray. Scalar to array and array to scalar: DISP_E_TYPEMISMATCH.
// - Same type: a deep copy (in place: nothing changes).
CALVEX_NODISCARD HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc,
                                           std::uint16_t wFlags, VARTYPE vt);
// The same with an explicit locale for text (see locale.h for what LCIDs mean here).
// VariantChangeType uses LOCALE_USER_DEFAULT.
CALVEX_NODISCARD HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid,
                                             std::uint16_t wFlags, VARTYPE vt);

// Same type and same value: text compared exactly, arrays by element type, bounds and
// elements; doubles by value with NaN equal to NaN (a value that stays NaN is unchanged).
// Unsupported types compare unequal.
bool variant_equal(const VARIANT& a, const VARIANT& b);

// Owns one VARIANT and clears it on destruction (a value that cannot be cleared, such as an
// array someone still holds locked, is let go rather than freed). Copying copies deeply; the copy
// throws std::bad_alloc when memory runs out (as the standard containers do): at an interface
// boundary use copy_from/copy_to, which answer an HRESULT.
class Variant {
  public:
    Variant() : v_{} {}
    // One constructor per value type; the C++ type picks the VARTYPE.
    Variant(bool b);           // VT_BOOL
    Variant(std::int8_t x);    // VT_I1
    Variant(std::uint8_t x);   // VT_UI1
    Variant(std::int16_t x);   // VT_I2
    Variant(std::uint16_t x);  // VT_UI2
    Variant(std::int32_t x);   // VT_I4
    Variant(std::uint32_t x);  // VT_UI4
    Variant(std::int64_t x);   // VT_I8
    Variant(std::uint64_t x);  // VT_UI8
    Variant(float x);          // VT_R4
    Variant(double x);         // VT_R8
    // VT_BSTR; these allocate and throw std::bad_alloc when memory runs out.
    Variant(std::u16string_view s);
    // Zero-terminated text; for a BSTR that may hold zeros pass bstr_view(b) instead.
    Variant(const char16_t* s) : Variant(std::u16string_view(s == nullptr ? u"" : s)) {}
    Variant(const std::u16string& s) : Variant(std::u16string_view(s)) {}
    Variant(Bstr&& s);  // takes the string over
    // Not text: a char string or any other pointer would otherwise silently become VT_BOOL.
    Variant(const char*) = delete;
    Variant(const void*) = delete;
    // VT_ARRAY | element type; takes the array over (an empty SafeArray gives VT_EMPTY).
    Variant(SafeArray&& a);

    static Variant date(DATE d);                 // VT_DATE
    static Variant date(FILETIME ft);            // VT_DATE, to the millisecond
    static Variant error(SCODE scode);           // VT_ERROR
    static Variant null();                       // VT_NULL
    static Variant int_value(std::int32_t x);    // VT_INT
    static Variant uint_value(std::uint32_t x);  // VT_UINT

    Variant(const Variant& o);
    Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
    ~Variant() { clear(); }
    Variant& operator=(const Variant& o);
    Variant& operator=(Variant&& o) noexcept;

    // Takes over a value the caller owns (as from an out-parameter); the source becomes empty.
    static Variant attach(VARIANT* v);
    // Hands the value to the caller, who must clear it; this becomes VT_EMPTY.
    VARIANT detach();
    // Clears and gives the slot to an out-parameter.
    VARIANT* put() {
        clear();
        return &v_;
    }
    void clear();

    const VARIANT& get() const { return v_; }
    // For functions that change a value in place; the Variant stays the owner.
    VARIANT* ptr() { return &v_; }
    VARTYPE vt() const { return v_.vt; }
    bool is_empty() const { return v_.vt == VT_EMPTY; }
    bool is_array() const { return (v_.vt & VT_ARRAY) != 0; }

    // Deep copies in and out; dest untouched on failure.
    CALVEX_NODISCARD HRESULT copy_from(const VARIANT& src);
    CALVEX_NODISCARD HRESULT copy_to(VARIANT* dest) const;

    // VariantChangeTypeEx in place; unchanged on failure.
    CALVEX_NODISCARD HRESULT change_type(VARTYPE vt, LCID lcid = LOCALE_USER_DEFAULT,
                                         std::uint16_t flags = 0);
    // VariantChangeTypeEx into *out; *out unchanged on failure.
    CALVEX_NODISCARD HRESULT converted(VARTYPE vt, Variant* out, LCID lcid = LOCALE_USER_DEFAULT,
                                       std::uint16_t flags = 0) const;

    // Typed reads through the conversion rules; *out unchanged on failure.
    CALVEX_NODISCARD HRESULT to_bool(bool* out, LCID lcid = LOCALE_USER_DEFAULT) const;
    CALVEX_NODISCARD HRESULT to_i4(std::int32_t* out, LCID lcid = LOCALE_USER_DEFAULT) const;
    CALVEX_NODISCARD HRESULT to_double(double* out, LCID lcid = LOCALE_USER_DEFAULT) const;
    CALVEX_NODISCARD HRESULT to_text(std::u16string* out, LCID lcid = LOCALE_USER_DEFAULT,
                                     std::uint16_t flags = 0) const;
    // A VT_DATE value (or one that converts to it) as FILETIME.
    CALVEX_NODISCARD HRESULT to_filetime(FILETIME* out, LCID lcid = LOCALE_USER_DEFAULT) const;

    friend bool operator==(const Variant& a, const Variant& b) { return variant_equal(a.v_, b.v_); }

  private:
    VARIANT v_;
};
