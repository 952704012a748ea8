/*
 * Implements the VARIANT primitives and the owning Variant class on top of them. The C functions
 * decide by the vt tag what a value owns: a BSTR is freed or duplicated with the string functions,
 * an array with the SafeArray functions, and other supported types are plain bytes. Variant keeps
 * a single VARIANT that must always hold a valid tag, because copying into it clears the old value
 * first. Constructors and builders set tag and payload together, moves and attach/detach pass
 * ownership by emptying the source, and the typed reads convert into a temporary Variant that
 * frees itself.
 */
#include "platform/com/variant.h"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// For arrays, any bit outside VT_ARRAY and the type mask causes refusal, so
// VT_ARRAY|VT_BYREF|VT_I4 is rejected although VT_I4 alone is a valid element type. The remaining
// low bits must then name an allowed element type.
bool is_supported(VARTYPE vt) {
    if ((vt & VT_ARRAY) != 0) {
        return (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && vartype_is_array_element(vt & VT_TYPEMASK);
    }
    return vartype_is_supported_scalar(vt);
}

// Plain == would make a NaN differ from itself. Zeros of either sign are equal, and so are NaNs
// with different bit patterns. Floats widen to double exactly, so one helper serves both widths.
bool same_real(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Expects two arrays already matched by variant_equal in element type and bounds: only a's type
// and count are read, and b is indexed with them. Types whose equal values can differ in their
// bytes get their own loop; the rest are compared as raw memory.
bool equal_elements(const SAFEARRAY& a, const SAFEARRAY& b) {
    const ULONG n = a.rgsabound[0].cElements;
    switch (a.vt) {
        case VT_BSTR: {
            const auto* x = static_cast<const BSTR*>(a.pvData);
            const auto* y = static_cast<const BSTR*>(b.pvData);
            for (ULONG i = 0; i < n; ++i) {
                if (bstr_view(x[i]) != bstr_view(y[i])) {
                    return false;
                }
            }
            return true;
        }
        // Recurses through variant_equal, so nested arrays are compared in depth and an element of
        // an unsupported type makes the arrays unequal.
        case VT_VARIANT: {
            const auto* x = static_cast<const VARIANT*>(a.pvData);
            const auto* y = static_cast<const VARIANT*>(b.pvData);
            for (ULONG i = 0; i < n; ++i) {
                if (!variant_equal(x[i], y[i])) {
                    return false;
                }
            }
            return true;
        }
        case VT_R4: {
            const auto* x = static_cast<const float*>(a.pvData);
            const auto* y = static_cast<const float*>(b.pvData);
            for (ULONG i = 0; i < n; ++i) {
                if (!same_real(x[i], y[i])) {
                    return false;
                }
            }
            return true;
        }
        case VT_R8:
        case VT_DATE: {
            const auto* x = static_cast<const double*>(a.pvData);
            const auto* y = static_cast<const double*>(b.pvData);
            for (ULONG i = 0; i < n; ++i) {
                if (!same_real(x[i], y[i])) {
                    return false;
                }
            }
            return true;
        }
        case VT_BOOL: {
            // Any non-zero VARIANT_BOOL is true.
            const auto* x = static_cast<const VARIANT_BOOL*>(a.pvData);
            const auto* y = static_cast<const VARIANT_BOOL*>(b.pvData);
            for (ULONG i = 0; i < n; ++i) {
                if ((x[i] != 0) != (y[i] != 0)) {
                    return false;
                }
            }
            return true;
        }
        default:
            // The n == 0 test comes first because memcmp must not be given a null pointer, even
            // for zero bytes. Widening n before the multiplication keeps the byte count from being
            // computed in 32 bits.
            return n == 0 || std::memcmp(a.pvData, b.pvData, std::size_t{n} * a.cbElements) == 0;
    }
}

// Turns a failed VariantCopy into an exception for the copy constructor and copy assignment, which
// have no HRESULT to return.
[[noreturn]] void throw_for(HRESULT hr) {
    if (hr == E_OUTOFMEMORY) {
        throw std::bad_alloc();
    }
    throw std::invalid_argument("VARIANT cannot be copied: " + hresult_text(hr));
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
    if (pvarg != nullptr) {
        pvarg->vt = VT_EMPTY;
    }
}

HRESULT VariantClear(VARIANT* pvarg) {
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    const VARTYPE vt = pvarg->vt;
    if (!is_supported(vt)) {
        return DISP_E_BADVARTYPE;
    }
    if ((vt & VT_ARRAY) != 0) {
        // On failure the function returns before the tag is reset, so the value still owns its
        // array and can be cleared again later.
        const HRESULT hr = SafeArrayDestroy(pvarg->parray);
        if (FAILED(hr)) {
            return hr;
        }
    } else if (vt == VT_BSTR) {
        SysFreeString(pvarg->bstrVal);
    }
    pvarg->vt = VT_EMPTY;
    // The widest integer member is zeroed so that no freed pointer stays behind in the union.
    pvarg->llVal = 0;
    return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) {
        return E_INVALIDARG;
    }
    // This test precedes the type check, so copying a value onto itself succeeds even for an
    // unsupported type.
    if (pvargDest == pvargSrc) {
        return S_OK;
    }
    const VARTYPE vt = pvargSrc->vt;
    if (!is_supported(vt)) {
        return DISP_E_BADVARTYPE;
    }
    // The bitwise copy is complete for scalars and for a null BSTR. For an array or a non-null
    // BSTR it briefly shares the source's pointer, which must be replaced by a duplicate before
    // anything can clear copy.
    VARIANT copy = *pvargSrc;
    if ((vt & VT_ARRAY) != 0) {
        const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        if (FAILED(hr)) {
            return hr;
        }
    } else if (vt == VT_BSTR && pvargSrc->bstrVal != nullptr) {
        copy.bstrVal = bstr_alloc(bstr_view(pvargSrc->bstrVal));
        if (copy.bstrVal == nullptr) {
            return E_OUTOFMEMORY;
        }
    }
    // The old value goes only after the source has been fully duplicated, so the source may even
    // be an element of the array that dest owns.
    const HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        (void)VariantClear(&copy);  // the first failure is the one to report
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

bool variant_equal(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt || !is_supported(a.vt)) {
        return false;
    }
    if ((a.vt & VT_ARRAY) != 0) {
        const SAFEARRAY* x = a.parray;
        const SAFEARRAY* y = b.parray;
        // Two null arrays are equal, but a null array differs from an allocated one with no
        // elements.
        if (x == nullptr || y == nullptr) {
            return x == y;
        }
        // The lower bound counts too: the same three elements indexed 0..2 and 1..3 are unequal.
        // These checks also establish what equal_elements relies on.
        return x->vt == y->vt && x->rgsabound[0].lLbound == y->rgsabound[0].lLbound &&
               x->rgsabound[0].cElements == y->rgsabound[0].cElements && equal_elements(*x, *y);
    }
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_ERROR:
            return a.scode == b.scode;
        case VT_BOOL:
            return (a.boolVal != 0) == (b.boolVal != 0);
        case VT_I1:
            return a.cVal == b.cVal;
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
            return a.iVal == b.iVal;
        case VT_UI2:
            return a.uiVal == b.uiVal;
        // VT_I4 and VT_INT share the member that is read, not their identity: the tag test above
        // already made a VT_I4 5 differ from a VT_INT 5.
        case VT_I4:
        case VT_INT:
            return a.lVal == b.lVal;
        case VT_UI4:
        case VT_UINT:
            return a.ulVal == b.ulVal;
        case VT_I8:
            return a.llVal == b.llVal;
        case VT_UI8:
            return a.ullVal == b.ullVal;
        case VT_R4:
            return same_real(a.fltVal, b.fltVal);
        case VT_R8:
            return same_real(a.dblVal, b.dblVal);
        case VT_DATE:
            return same_real(a.date, b.date);
        case VT_BSTR:
            return bstr_view(a.bstrVal) == bstr_view(b.bstrVal);
        default:
            return false;
    }
}

// --- Variant ---

namespace {

// Gives a fully initialised value. The zero payload means that a BSTR or array tag starts with a
// null pointer until the caller stores one.
VARIANT make(VARTYPE vt) {
    VARIANT v;
    v.vt = vt;
    v.wReserved1 = v.wReserved2 = v.wReserved3 = 0;
    v.llVal = 0;
    return v;
}

}  // namespace

Variant::Variant(bool b) : v_(make(VT_BOOL)) {
    v_.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
}
Variant::Variant(std::int8_t x) : v_(make(VT_I1)) {
    v_.cVal = x;
}
Variant::Variant(std::uint8_t x) : v_(make(VT_UI1)) {
    v_.bVal = x;
}
Variant::Variant(std::int16_t x) : v_(make(VT_I2)) {
    v_.iVal = x;
}
Variant::Variant(std::uint16_t x) : v_(make(VT_UI2)) {
    v_.uiVal = x;
}
Variant::Variant(std::int32_t x) : v_(make(VT_I4)) {
    v_.lVal = x;
}
Variant::Variant(std::uint32_t x) : v_(make(VT_UI4)) {
    v_.ulVal = x;
}
Variant::Variant(std::int64_t x) : v_(make(VT_I8)) {
    v_.llVal = x;
}
Variant::Variant(std::uint64_t x) : v_(make(VT_UI8)) {
    v_.ullVal = x;
}
Variant::Variant(float x) : v_(make(VT_R4)) {
    v_.fltVal = x;
}
Variant::Variant(double x) : v_(make(VT_R8)) {
    v_.dblVal = x;
}

// If allocation fails, the throw leaves nothing to free, since the destructor does not run for an
// unfinished object and no string was obtained.
Variant::Variant(std::u16string_view s) : v_(make(VT_BSTR)) {
    v_.bstrVal = bstr_alloc(s);
    if (v_.bstrVal == nullptr) {
        throw std::bad_alloc();
    }
}

Variant::Variant(Bstr&& s) : v_(make(VT_BSTR)) {
    v_.bstrVal = s.detach();
}

// Starts as VT_EMPTY and takes the array tag only if there is an array. The element type is read
// before detach, while a still holds the array.
Variant::Variant(SafeArray&& a) : v_(make(VT_EMPTY)) {
    if (a) {
        v_.vt = static_cast<VARTYPE>(VT_ARRAY | a.vartype());
        v_.parray = a.detach();
    }
}

// DATE is the same C++ type as double, so a constructor could not tell it from VT_R8; hence a
// named builder. The same holds for error and int_value against VT_I4, and uint_value against
// VT_UI4. Overwriting v_ directly is fine because a default Variant owns nothing.
Variant Variant::date(DATE d) {
    Variant v;
    v.v_ = make(VT_DATE);
    v.v_.date = d;
    return v;
}

Variant Variant::date(FILETIME ft) {
    return date(filetime_to_date(ft));
}

Variant Variant::error(SCODE scode) {
    Variant v;
    v.v_ = make(VT_ERROR);
    v.v_.scode = scode;
    return v;
}

Variant Variant::null() {
    Variant v;
    v.v_ = make(VT_NULL);
    return v;
}

Variant Variant::int_value(std::int32_t x) {
    Variant v;
    v.v_ = make(VT_INT);
    v.v_.intVal = x;
    return v;
}

Variant Variant::uint_value(std::uint32_t x) {
    Variant v;
    v.v_ = make(VT_UINT);
    v.v_.uintVal = x;
    return v;
}

// v_ must be VT_EMPTY before the call, because VariantCopy clears its destination and would
// otherwise act on an uninitialised tag.
Variant::Variant(const Variant& o) : v_(make(VT_EMPTY)) {
    const HRESULT hr = VariantCopy(&v_, &o.v_);
    if (FAILED(hr)) {
        throw_for(hr);
    }
}

// When the copy throws, this object keeps its previous value.
Variant& Variant::operator=(const Variant& o) {
    if (this != &o) {
        const HRESULT hr = VariantCopy(&v_, &o.v_);
        if (FAILED(hr)) {
            throw_for(hr);
        }
    }
    return *this;
}

// Without the self test, clear() would free the value about to be taken. Resetting the source's
// tag is what ends its ownership; its payload still holds the old pointer, which VT_EMPTY never
// follows.
Variant& Variant::operator=(Variant&& o) noexcept {
    if (this != &o) {
        clear();
        v_ = o.v_;
        VariantInit(&o.v_);
    }
    return *this;
}

Variant Variant::attach(VARIANT* v) {
    Variant r;
    if (v != nullptr) {
        r.v_ = *v;
        VariantInit(v);
    }
    return r;
}

// Resetting v_ keeps the destructor from freeing what the caller now owns.
VARIANT Variant::detach() {
    const VARIANT out = v_;
    v_ = make(VT_EMPTY);
    return out;
}

// Reports no failure, which the destructor and the noexcept move assignment depend on.
void Variant::clear() {
    // A value that cannot be cleared (a locked array, an unknown type) is dropped rather than
    // freed under whoever holds it.
    if (FAILED(VariantClear(&v_))) {
        v_ = make(VT_EMPTY);
    }
}

HRESULT Variant::copy_from(const VARIANT& src) {
    return VariantCopy(&v_, &src);
}

HRESULT Variant::copy_to(VARIANT* dest) const {
    if (dest == nullptr) {
        return E_POINTER;
    }
    return VariantCopy(dest, &v_);
}

HRESULT Variant::change_type(VARTYPE vt, LCID lcid, std::uint16_t flags) {
    return VariantChangeTypeEx(&v_, &v_, lcid, flags, vt);
}

// The conversion lands in a local value first, and attach then moves it into *out without a second
// deep copy, freeing what *out held. Because the result is finished by then, out may point to this
// same Variant.
HRESULT Variant::converted(VARTYPE vt, Variant* out, LCID lcid, std::uint16_t flags) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    VARIANT result = make(VT_EMPTY);
    const HRESULT hr = VariantChangeTypeEx(&result, &v_, lcid, flags, vt);
    if (SUCCEEDED(hr)) {
        *out = attach(&result);
    }
    return hr;
}

HRESULT Variant::to_bool(bool* out, LCID lcid) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    Variant v;
    const HRESULT hr = converted(VT_BOOL, &v, lcid);
    if (SUCCEEDED(hr)) {
        *out = v.v_.boolVal != VARIANT_FALSE;
    }
    return hr;
}

// A value that is already VT_I4 takes the same route as the others. A VT_R8 of 3.5 is rounded by
// the conversion to 4 before lVal is read.
HRESULT Variant::to_i4(std::int32_t* out, LCID lcid) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    Variant v;
    const HRESULT hr = converted(VT_I4, &v, lcid);
    if (SUCCEEDED(hr)) {
        *out = v.v_.lVal;
    }
    return hr;
}

HRESULT Variant::to_double(double* out, LCID lcid) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    Variant v;
    const HRESULT hr = converted(VT_R8, &v, lcid);
    if (SUCCEEDED(hr)) {
        *out = v.v_.dblVal;
    }
    return hr;
}

// The characters are copied out because v frees its BSTR on return.
HRESULT Variant::to_text(std::u16string* out, LCID lcid, std::uint16_t flags) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    Variant v;
    const HRESULT hr = converted(VT_BSTR, &v, lcid, flags);
    if (SUCCEEDED(hr)) {
        *out = std::u16string(bstr_view(v.v_.bstrVal));
    }
    return hr;
}

// Works in two steps, first to VT_DATE and then to FILETIME. The local ft keeps *out unchanged if
// the second step fails.
HRESULT Variant::to_filetime(FILETIME* out, LCID lcid) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    Variant v;
    HRESULT hr = converted(VT_DATE, &v, lcid);
    if (FAILED(hr)) {
        return hr;
    }
    FILETIME ft{};
    hr = date_to_filetime(v.v_.date, &ft);
    if (FAILED(hr)) {
        // A valid VT_DATE before 1601 has no FILETIME.
        return DISP_E_OVERFLOW;
    }
    *out = ft;
    return S_OK;
}
