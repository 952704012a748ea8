// VariantChangeType(Ex): the OLE Automation coercion rules among the value types, and
// element-wise conversion of arrays.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "common/strings.h"
#include "platform/com/value_text.h"
#include "platform/com/variant.h"

namespace {

// OLE's date range as numbers: 0100-01-01 to 9999-12-31 23:59:59.999.
constexpr double kDateLow = -657435.0;   // exclusive
// Both ends are open and the fraction carries the time of day, so 2958465.999 still passes and
// 2958466.0 does not.
constexpr double kDateHigh = 2958466.0;  // exclusive

// An array type may carry no bit beyond VT_ARRAY and the type code: VT_ARRAY|VT_BYREF|VT_I4 leaves
// the VT_BYREF bit after masking and is refused. VT_VARIANT passes as an array element but not as
// a scalar.
bool is_supported(VARTYPE vt) {
    if ((vt & VT_ARRAY) != 0) {
        return (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && vartype_is_array_element(vt & VT_TYPEMASK);
    }
    return vartype_is_supported_scalar(vt);
}

// Signedness and width are all that the range checks need, so VT_I4 and VT_INT share one
// description and differ again only in store_integer.
struct IntType {
    bool is_signed;
    int bits;
};

// Doubles as the test for an integer target: on false *t is left untouched. VT_BOOL is not among
// the integers, because its rule is zero or not zero instead of a range.
bool integer_type(VARTYPE vt, IntType* t) {
    switch (vt) {
        case VT_I1:
            *t = {true, 8};
            return true;
        case VT_UI1:
            *t = {false, 8};
            return true;
        case VT_I2:
            *t = {true, 16};
            return true;
        case VT_UI2:
            *t = {false, 16};
            return true;
        case VT_I4:
        case VT_INT:
            *t = {true, 32};
            return true;
        case VT_UI4:
        case VT_UINT:
            *t = {false, 32};
            return true;
        case VT_I8:
            *t = {true, 64};
            return true;
        case VT_UI8:
            *t = {false, 64};
            return true;
        default:
            return false;
    }
}

// 64 bits is taken apart from the rest because 1 << 63 does not fit a signed 64-bit value. For 8
// bits the result is -(1 << 7) = -128.
std::int64_t signed_min(int bits) {
    return bits >= 64 ? INT64_MIN : -(std::int64_t{1} << (bits - 1));
}
std::int64_t signed_max(int bits) {
    return bits >= 64 ? INT64_MAX : (std::int64_t{1} << (bits - 1)) - 1;
}
// A shift by the full 64 bits is undefined, hence the separate case. For 8 bits this gives 256 - 1
// = 255.
std::uint64_t unsigned_max(int bits) {
    return bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
}

// A scalar source reduced to what the rules look at.
struct Source {
    // The kind decides which one of the fields below holds the value; the others keep their zero
    // defaults. The text is a view into the source's BSTR, so a Source must not outlive the
    // VARIANT it was read from.
    enum Kind { Empty, Bool, Signed, Unsigned, Real, Text } kind = Empty;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::u16string_view text;
};

// VT_NULL and VT_ERROR are handled before this; every other supported scalar maps.
Source read_source(const VARIANT& v) {
    Source s;
    switch (v.vt) {
        case VT_EMPTY:
            s.kind = Source::Empty;
            break;
        case VT_BOOL:
            s.kind = Source::Bool;
            // Any bit pattern other than VARIANT_FALSE counts as true, so a stored 1 behaves like
            // -1 from here on.
            s.b = v.boolVal != VARIANT_FALSE;
            break;
        case VT_I1:
            s.kind = Source::Signed;
            s.i = v.cVal;
            break;
        case VT_I2:
            s.kind = Source::Signed;
            s.i = v.iVal;
            break;
        case VT_I4:
            s.kind = Source::Signed;
            s.i = v.lVal;
            break;
        case VT_INT:
            s.kind = Source::Signed;
            s.i = v.intVal;
            break;
        case VT_I8:
            s.kind = Source::Signed;
            s.i = v.llVal;
            break;
        case VT_UI1:
            s.kind = Source::Unsigned;
            s.u = v.bVal;
            break;
        case VT_UI2:
            s.kind = Source::Unsigned;
            s.u = v.uiVal;
            break;
        case VT_UI4:
            s.kind = Source::Unsigned;
            s.u = v.ulVal;
            break;
        case VT_UINT:
            s.kind = Source::Unsigned;
            s.u = v.uintVal;
            break;
        case VT_UI8:
            s.kind = Source::Unsigned;
            s.u = v.ullVal;
            break;
        case VT_R4:
            s.kind = Source::Real;
            s.d = v.fltVal;
            break;
        case VT_R8:
            s.kind = Source::Real;
            s.d = v.dblVal;
            break;
        // A date is reduced to its day number and looks like any other real afterwards. Code that
        // must tell them apart, as to_bstr does, has to go back to the VARIANT's vt.
        case VT_DATE:
            s.kind = Source::Real;
            s.d = v.date;
            break;
        case VT_BSTR:
            s.kind = Source::Text;
            s.text = bstr_view(v.bstrVal);
            break;
        default:
            break;
    }
    return s;
}

// Rounds half to even ("banker's rounding"), independent of the FPU rounding mode.
double round_half_even(double x) {
    // floor always goes down, so the difference lies between 0 and 1 for negative input too. For
    // -2.5 the floor is -3 and the difference 0.5; -3 is odd, so the result is -2. 2.5 also goes
    // to its even neighbour, 2.
    const double floor = std::floor(x);
    const double diff = x - floor;
    if (diff > 0.5) {
        return floor + 1;
    }
    if (diff < 0.5) {
        return floor;
    }
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// Signed targets take s and unsigned ones take u; the other argument is ignored. The narrowing
// casts lose nothing only because to_integer has already checked the range against the same type.
void store_integer(VARIANT* out, VARTYPE vt, std::int64_t s, std::uint64_t u) {
    out->vt = vt;
    // Zeroing the full eight bytes first leaves no stale bytes behind a narrower member.
    out->llVal = 0;
    switch (vt) {
        case VT_I1:
            out->cVal = static_cast<std::int8_t>(s);
            break;
        case VT_I2:
            out->iVal = static_cast<std::int16_t>(s);
            break;
        case VT_I4:
            out->lVal = static_cast<LONG>(s);
            break;
        case VT_INT:
            out->intVal = static_cast<std::int32_t>(s);
            break;
        case VT_I8:
            out->llVal = s;
            break;
        case VT_UI1:
            out->bVal = static_cast<BYTE>(u);
            break;
        case VT_UI2:
            out->uiVal = static_cast<std::uint16_t>(u);
            break;
        case VT_UI4:
            out->ulVal = static_cast<ULONG>(u);
            break;
        case VT_UINT:
            out->uintVal = static_cast<std::uint32_t>(u);
            break;
        case VT_UI8:
            out->ullVal = u;
            break;
        default:
            break;
    }
}

// Each kind of source fills s or u according to the signedness of the target, and out is written
// only at the end, so a failure leaves it untouched.
CALVEX_NODISCARD HRESULT to_integer(const Source& src, VARTYPE vt, IntType t, LCID lcid,
                                    VARIANT* out) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    switch (src.kind) {
        case Source::Empty:
            break;
        case Source::Bool:
            // True is -1; in an unsigned type its bit pattern, all ones.
            if (src.b) {
                s = -1;
                u = unsigned_max(t.bits);
            }
            break;
        case Source::Signed:
            if (t.is_signed) {
                // The limits are inclusive: for VT_I1, -128 and 127 pass while 128 overflows.
                if (src.i < signed_min(t.bits) || src.i > signed_max(t.bits)) {
                    return DISP_E_OVERFLOW;
                }
                s = src.i;
            } else {
                // The sign has to be tested before the cast: -1 would turn into UINT64_MAX and
                // pass as a valid VT_UI8.
                if (src.i < 0 || static_cast<std::uint64_t>(src.i) > unsigned_max(t.bits)) {
                    return DISP_E_OVERFLOW;
                }
                u = static_cast<std::uint64_t>(src.i);
            }
            break;
        case Source::Unsigned:
            if (t.is_signed) {
                // signed_max is never negative, so this cast keeps its value and the comparison is
                // done wholly in unsigned arithmetic.
                if (src.u > static_cast<std::uint64_t>(signed_max(t.bits))) {
                    return DISP_E_OVERFLOW;
                }
                s = static_cast<std::int64_t>(src.u);
            } else {
                if (src.u > unsigned_max(t.bits)) {
                    return DISP_E_OVERFLOW;
                }
                u = src.u;
            }
            break;
        case Source::Real: {
            // NaN would slip through the range tests below, since every comparison with it is
            // false, and converting it to an integer is undefined.
            if (!std::isfinite(src.d)) {
                return DISP_E_OVERFLOW;
            }
            const double r = round_half_even(src.d);
            if (t.is_signed) {
                // 2^(bits-1) is exact in a double for every width.
                const double limit = std::ldexp(1.0, t.bits - 1);
                // The check applies to the rounded value. For VT_I1 the limit is 128: 127.5 rounds
                // to 128 and overflows, while -128.5 rounds to -128 and fits.
                if (r < -limit || r >= limit) {
                    return DISP_E_OVERFLOW;
                }
                s = static_cast<std::int64_t>(r);
            } else {
                const double limit = std::ldexp(1.0, t.bits);
                // For VT_UI1 the limit is 256, so 255.5 rounds to 256 and overflows. -0.5 rounds
                // to 0 and is accepted, although the source is negative.
                if (r < 0 || r >= limit) {  // -0.0 is not below 0
                    return DISP_E_OVERFLOW;
                }
                u = static_cast<std::uint64_t>(r);
            }
            break;
        }
        case Source::Text: {
            ParsedNumber n;
            HRESULT hr = parse_number(src.text, lcid, &n);
            if (FAILED(hr)) {
                return hr;
            }
            // Both results are handed over, and the signedness passed along matches the one that
            // store_integer will read.
            hr = number_to_integer(n, t.is_signed, t.bits, &s, &u);
            if (FAILED(hr)) {
                return hr;
            }
            break;
        }
    }
    store_integer(out, vt, s, u);
    return S_OK;
}

// Any source as a double (for VT_R8, VT_R4 and VT_DATE from numbers).
CALVEX_NODISCARD HRESULT numeric_value(const Source& src, LCID lcid, double* out) {
    switch (src.kind) {
        case Source::Empty:
            *out = 0;
            return S_OK;
        case Source::Bool:
            *out = src.b ? -1.0 : 0.0;
            return S_OK;
        // A double holds 53 significant bits, so integers beyond 2^53 may be rounded here; this is
        // not reported as an error.
        case Source::Signed:
            *out = static_cast<double>(src.i);
            return S_OK;
        case Source::Unsigned:
            *out = static_cast<double>(src.u);
            return S_OK;
        case Source::Real:
            *out = src.d;
            return S_OK;
        case Source::Text:
            return parse_r8(src.text, lcid, out);
    }
    return DISP_E_TYPEMISMATCH;
}

// No range check is needed: infinities and NaN in a real source go through as they are.
CALVEX_NODISCARD HRESULT to_r8(const Source& src, LCID lcid, VARIANT* out) {
    double d = 0;
    const HRESULT hr = numeric_value(src, lcid, &d);
    if (FAILED(hr)) {
        return hr;
    }
    out->vt = VT_R8;
    out->dblVal = d;
    return S_OK;
}

CALVEX_NODISCARD HRESULT to_r4(const Source& src, LCID lcid, VARIANT* out) {
    float f = 0;
    if (src.kind == Source::Text) {
        // Straight from the digits to float: no double rounding on the way.
        ParsedNumber n;
        HRESULT hr = parse_number(src.text, lcid, &n);
        if (FAILED(hr)) {
            return hr;
        }
        hr = number_to_r4(n, &f);
        if (FAILED(hr)) {
            return hr;
        }
    } else if (src.kind == Source::Signed) {
        // Going through double would round twice. 2^60 + 2^36 + 1 would first lose the 1, become
        // an exact tie and fall to 2^60, where nearest rounding in one step gives 2^60 + 2^37. No
        // overflow test is needed, since even 2^64 is far below FLT_MAX.
        f = static_cast<float>(src.i);
    } else if (src.kind == Source::Unsigned) {
        f = static_cast<float>(src.u);
    } else {
        double d = 0;
        const HRESULT hr = numeric_value(src, lcid, &d);
        if (FAILED(hr)) {
            return hr;
        }
        // Outside the float range (infinities too) overflows; NaN stays NaN.
        if (std::fabs(d) > FLT_MAX) {
            return DISP_E_OVERFLOW;
        }
        f = static_cast<float>(d);
    }
    // The float fills only half of the eight-byte value, so the rest is cleared first.
    out->llVal = 0;
    out->vt = VT_R4;
    out->fltVal = f;
    return S_OK;
}

// Numbers are taken as day counts from 1899-12-30: VT_EMPTY gives that day, and a true VT_BOOL,
// being -1, gives 1899-12-29. Text goes to the date parser instead, so it is not read as a plain
// number by numeric_value.
CALVEX_NODISCARD HRESULT to_date(const Source& src, LCID lcid, VARIANT* out) {
    double d = 0;
    if (src.kind == Source::Text) {
        const HRESULT hr = parse_date(src.text, lcid, &d);
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        const HRESULT hr = numeric_value(src, lcid, &d);
        if (FAILED(hr)) {
            return hr;
        }
        if (!(d > kDateLow && d < kDateHigh)) {  // NaN too
            return DISP_E_OVERFLOW;
        }
    }
    out->vt = VT_DATE;
    out->date = d;
    return S_OK;
}

// Numbers are true when they are not zero. Text is first compared with the two words and only then
// parsed as a number.
HRESULT to_bool(const Source& src, LCID lcid, VARIANT* out) {
    bool b = false;
    switch (src.kind) {
        case Source::Empty:
            b = false;
            break;
        case Source::Bool:
            b = src.b;
            break;
        case Source::Signed:
            b = src.i != 0;
            break;
        case Source::Unsigned:
            b = src.u != 0;
            break;
        case Source::Real:
            b = src.d != 0;
            break;  // NaN is not 0
        case Source::Text: {
            std::u16string_view t = src.text;
            const auto blank = [](char16_t c) {
                return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
            };
            // Trimming serves only the comparison with the words; parse_number below is given the
            // original text.
            while (!t.empty() && blank(t.front())) {
                t.remove_prefix(1);
            }
            while (!t.empty() && blank(t.back())) {
                t.remove_suffix(1);
            }
            if (equals_no_case(t, u"True")) {
                b = true;
            } else if (equals_no_case(t, u"False")) {
                b = false;
            } else {
                ParsedNumber n;
                const HRESULT hr = parse_number(src.text, lcid, &n);
                if (FAILED(hr)) {
                    // Too large a hexadecimal number is still not zero.
                    if (hr != DISP_E_OVERFLOW) {
                        return hr;
                    }
                    b = true;
                } else {
                    b = number_is_nonzero(n);
                }
            }
            break;
        }
    }
    out->llVal = 0;
    out->vt = VT_BOOL;
    out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// to_string yields only ASCII digits and a minus sign, so widening each char gives valid UTF-16.
// The locale plays no part in integer text.
std::u16string integer_text(std::int64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

std::u16string unsigned_text(std::uint64_t v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// Needs the VARIANT as well as the Source, because the reduced form no longer tells VT_R4, VT_R8
// and VT_DATE apart. Only the Bool case looks at the flags.
CALVEX_NODISCARD HRESULT to_bstr(const VARIANT& v, const Source& src, LCID lcid,
                                 std::uint16_t flags, VARIANT* out) {
    std::u16string text;
    switch (src.kind) {
        case Source::Empty:
            break;
        case Source::Bool:
            if ((flags & VARIANT_ALPHABOOL) != 0) {
                text = src.b ? u"True" : u"False";
            } else {
                text = src.b ? u"-1" : u"0";
            }
            break;
        case Source::Signed:
            text = integer_text(src.i);
            break;
        case Source::Unsigned:
            text = unsigned_text(src.u);
            break;
        case Source::Real:
            // The float is formatted from its own member: widened to double, 0.1f would become
            // 0.10000000149011612 and could show those extra digits.
            if (v.vt == VT_R4) {
                text = format_r4(v.fltVal, lcid);
            } else if (v.vt == VT_R8) {
                text = format_r8(v.dblVal, lcid);
            } else {
                const HRESULT hr = format_date(v.date, lcid, &text);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            break;
        case Source::Text:
            text = src.text;
            break;
    }
    // VT_EMPTY arrives here with empty text and so yields a string of no characters. The new BSTR
    // belongs to out once it is stored there.
    BSTR s = bstr_alloc(text);
    if (s == nullptr) {
        return E_OUTOFMEMORY;
    }
    out->vt = VT_BSTR;
    out->bstrVal = s;
    return S_OK;
}

// Scalar to scalar into a fresh VARIANT. Types are valid and differ; neither is an array.
CALVEX_NODISCARD HRESULT change_scalar(const VARIANT& src, VARTYPE vt, LCID lcid,
                                       std::uint16_t flags, VARIANT* out) {
    // This has to come before the test below, which would otherwise refuse VT_NULL and VT_ERROR
    // sources; they too may become VT_EMPTY.
    if (vt == VT_EMPTY) {
        out->vt = VT_EMPTY;
        return S_OK;
    }
    if (src.vt == VT_NULL || src.vt == VT_ERROR || vt == VT_NULL || vt == VT_ERROR) {
        // Only VT_EMPTY becomes VT_NULL; VT_NULL and VT_ERROR carry no value to convert.
        if (vt == VT_NULL && src.vt == VT_EMPTY) {
            out->vt = VT_NULL;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    }
    const Source s = read_source(src);
    IntType t{};
    if (integer_type(vt, &t)) {
        return to_integer(s, vt, t, lcid, out);
    }
    switch (vt) {
        case VT_R8:
            return to_r8(s, lcid, out);
        case VT_R4:
            return to_r4(s, lcid, out);
        case VT_DATE:
            return to_date(s, lcid, out);
        case VT_BOOL:
            return to_bool(s, lcid, out);
        case VT_BSTR:
            return to_bstr(src, s, lcid, flags, out);
        default:
            return DISP_E_BADVARTYPE;
    }
}

// Declared early because change_array calls it for its elements. The recursion stops after one
// level: the element type passed down has no VT_ARRAY bit, so an array inside a VARIANT element
// ends in a type mismatch.
HRESULT change_type(const VARIANT& src, VARTYPE vt, LCID lcid, std::uint16_t flags, VARIANT* out);

// A borrowed VARIANT view of element i of a non-VARIANT array: no ownership moves.
VARIANT element_view(const SAFEARRAY& a, ULONG i) {
    VARIANT v;
    v.vt = a.vt;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    // Elements narrower than eight bytes fill only the front of the value, so the rest is set to
    // zero.
    v.llVal = 0;
    // The members of the value union share one address, so the raw element bytes land in the
    // member that vt names. The element must fit the eight bytes of llVal, which is why VT_VARIANT
    // arrays do not come this way. The view must not be cleared: a BSTR in it still belongs to the
    // array.
    std::memcpy(&v.llVal, static_cast<const char*>(a.pvData) + std::size_t{i} * a.cbElements,
                a.cbElements);
    return v;
}

CALVEX_NODISCARD HRESULT change_array(const VARIANT& src, VARTYPE vt, LCID lcid,
                                      std::uint16_t flags, VARIANT* out) {
    const VARTYPE to = vt & VT_TYPEMASK;
    const SAFEARRAY* from = src.parray;
    // A null array has no elements to convert and stays null under the new type.
    if (from == nullptr) {
        out->vt = vt;
        out->parray = nullptr;
        return S_OK;
    }
    const ULONG n = from->rgsabound[0].cElements;
    SafeArray result;
    // The lower bound is carried over, so an array indexed 1 to 3 is still indexed 1 to 3 after
    // the change.
    HRESULT hr = SafeArray::create(to, n, from->rgsabound[0].lLbound, &result);
    if (FAILED(hr)) {
        return hr;
    }
    SAFEARRAY* dest = result.get();
    for (ULONG i = 0; i < n; ++i) {
        // Either way this is a shallow copy of the bits; what it points to stays owned by the
        // source array, so it is never cleared here.
        const VARIANT element = from->vt == VT_VARIANT
                                    ? static_cast<const VARIANT*>(from->pvData)[i]
                                    : element_view(*from, i);
        void* slot = static_cast<char*>(dest->pvData) + std::size_t{i} * dest->cbElements;
        if (to == VT_VARIANT) {
            // A VT_VARIANT target accepts elements of differing types, so nothing is converted,
            // only deep-copied. VariantCopy clears its destination first and therefore relies on
            // create having left a valid VARIANT in each slot.
            hr = VariantCopy(static_cast<VARIANT*>(slot), &element);
        } else {
            VARIANT changed;
            changed.vt = VT_EMPTY;
            changed.llVal = 0;
            // A single element that cannot be converted fails the whole array, and out then stays
            // as it was.
            hr = change_type(element, to, lcid, flags, &changed);
            if (SUCCEEDED(hr)) {
                // The slot takes the value bits; a BSTR moves in with them.
                std::memcpy(slot, &changed.llVal, dest->cbElements);
            }
        }
        if (FAILED(hr)) {
            return hr;  // result frees what was made so far
        }
    }
    out->vt = vt;
    // detach hands the array over to out, so the destructor of result no longer frees it.
    out->parray = result.detach();
    return S_OK;
}

// Any supported change into a fresh VARIANT; src is only read.
HRESULT change_type(const VARIANT& src, VARTYPE vt, LCID lcid, std::uint16_t flags, VARIANT* out) {
    // The order of the tests matters: unknown types are refused first, then VT_EMPTY accepts any
    // supported source, arrays included, before the array mismatch test could reject it.
    if (!is_supported(src.vt) || !is_supported(vt)) {
        return DISP_E_BADVARTYPE;
    }
    if (vt == VT_EMPTY) {
        out->vt = VT_EMPTY;
        return S_OK;
    }
    // Equal types are a plain deep copy. Only here can VT_NULL or VT_ERROR stay what it is, since
    // change_scalar refuses both. VariantCopy clears its destination first, so out must already
    // hold a valid vt.
    if (src.vt == vt) {
        out->vt = VT_EMPTY;
        return VariantCopy(out, &src);
    }
    const bool src_array = (src.vt & VT_ARRAY) != 0;
    const bool dest_array = (vt & VT_ARRAY) != 0;
    if (src_array != dest_array) {
        return DISP_E_TYPEMISMATCH;
    }
    if (src_array) {
        return change_array(src, vt, lcid, flags, out);
    }
    return change_scalar(src, vt, lcid, flags, out);
}

}  // namespace

// The new value is built in a local VARIANT and replaces the destination only once the conversion
// has succeeded. A failed conversion thus leaves the destination as it was, and source and
// destination may be the same object.
HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid,
                            std::uint16_t wFlags, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr) {
        return E_INVALIDARG;
    }
    if (pvargDest == pvarSrc && pvarSrc->vt == vt && is_supported(vt)) {
        return S_OK;  // in place, nothing to change
    }
    // The destination is overwritten without VariantClear, which is correct only because it holds
    // a VT_R8 or nothing, and neither owns memory. Any other destination takes the general path.
    if (vt == VT_R4 && pvarSrc->vt == VT_R8 &&
        (pvargDest == pvarSrc || pvargDest->vt == VT_EMPTY)) {
        // The commonest change of a scan (a computed value into a float item) without the
        // general path; the same result as to_r4.
        const double d = pvarSrc->dblVal;
        // d was read beforehand because the next writes may overwrite the source. 1e39 overflows
        // here, while NaN compares false and is stored as a float NaN.
        if (std::fabs(d) > FLT_MAX) {
            return DISP_E_OVERFLOW;
        }
        pvargDest->llVal = 0;
        pvargDest->vt = VT_R4;
        pvargDest->fltVal = static_cast<float>(d);
        return S_OK;
    }
    VARIANT result;
    result.vt = VT_EMPTY;
    result.wReserved1 = result.wReserved2 = result.wReserved3 = 0;
    result.llVal = 0;
    HRESULT hr = change_type(*pvarSrc, vt, lcid, wFlags, &result);
    if (FAILED(hr)) {
        (void)VariantClear(&result);  // the first failure is the one to report
        return hr;
    }
    // The destination (which may be the source) gives up its value only now.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        (void)VariantClear(&result);  // the first failure is the one to report
        return hr;
    }
    *pvargDest = result;
    // The assignment copied the bits, so a BSTR or array now belongs to the destination; clearing
    // result as well would free it twice.
    return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, std::uint16_t wFlags,
                          VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
