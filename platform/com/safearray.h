// SAFEARRAY: OLE Automation's self-describing array, here with one dimension.
//
// The server only ever needs vectors (an item's array value with its lower bound), so arrays
// have exactly one dimension; SafeArrayCreate refuses any other count. Element types: VT_BOOL,
// VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8,
// VT_DATE, VT_BSTR and VT_VARIANT. The array owns its elements: BSTRs are freed and VARIANTs
// cleared when it is destroyed, and copies are deep.
//
// The lock count guards the data pointer handed out by SafeArrayAccessData / SafeArrayLock:
// while it is above zero the array cannot be destroyed (DISP_E_ARRAYISLOCKED). An array is not
// itself thread-safe; whoever shares one between threads guards it.
//
// Code outside platform/com holds arrays in `SafeArray`, never destroys by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/bstr.h"
#include "platform/com/locale.h"
#include "platform/com/vartype.h"

struct VARIANT;

struct SAFEARRAYBOUND {
    ULONG cElements = 0;
    LONG lLbound = 0;
};

// Filled by SafeArrayCreate*; read the fields, change them only through the functions here.
struct SAFEARRAY {
    std::uint16_t cDims = 1;
    std::uint16_t fFeatures = 0;
    ULONG cbElements = 0;  // bytes per element
    ULONG cLocks = 0;
    void* pvData = nullptr;  // cElements * cbElements bytes, zero-filled at creation
    VARTYPE vt = VT_EMPTY;   // element type
    SAFEARRAYBOUND rgsabound[1];
};

// Creation: nullptr when the element type is not supported, cDims is not 1, lower bound plus
// count would pass the LONG range, or memory runs out. Elements start as zero, null BSTRs
// and VT_EMPTY variants.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t cDims, const SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements and the array. nullptr: S_OK. A locked array: DISP_E_ARRAYISLOCKED and
// nothing is freed.
CALVEX_NODISCARD HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// A deep copy into *ppsaOut (nullptr for a nullptr source). E_INVALIDARG without ppsaOut,
// E_OUTOFMEMORY (and *ppsaOut nullptr) when memory runs out.
CALVEX_NODISCARD HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** ppsaOut);

std::uint32_t SafeArrayGetDim(const SAFEARRAY* psa);
std::uint32_t SafeArrayGetElemsize(const SAFEARRAY* psa);
// nDim is 1-based; anything but 1 gives DISP_E_BADINDEX. UBound = LBound + count - 1 (so an
// empty array has UBound = LBound - 1). E_INVALIDARG for a nullptr argument.
CALVEX_NODISCARD HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, std::uint32_t nDim,
                                            LONG* plLbound);
CALVEX_NODISCARD HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, std::uint32_t nDim,
                                            LONG* plUbound);
CALVEX_NODISCARD HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* pvt);

// One element by index (rgIndices points to one LONG). An index outside the bounds gives
// DISP_E_BADINDEX. As in OLE Automation the value pointer depends on the element type:
// - GetElement: pv points to storage of the element type and receives a copy; for VT_BSTR
//   (*(BSTR*)pv) the caller owns the new BSTR; for VT_VARIANT pv is a VARIANT* that is treated
//   as uninitialised and receives a deep copy the caller must clear.
// - PutElement: for VT_BSTR pv IS the BSTR (not a pointer to it) and is copied; for
//   VT_VARIANT pv is a VARIANT* that is deep-copied; otherwise pv points to the value. The
//   previous element is freed.
// E_OUTOFMEMORY when a copy cannot be made (the element stays as it was).
CALVEX_NODISCARD HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const LONG* rgIndices, void* pv);
CALVEX_NODISCARD HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv);
// The address of one element, without locking.
CALVEX_NODISCARD HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData);

// Lock count. Access/Lock add one, Unaccess/Unlock remove one (E_UNEXPECTED when already 0).
CALVEX_NODISCARD HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
CALVEX_NODISCARD HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
CALVEX_NODISCARD HRESULT SafeArrayLock(SAFEARRAY* psa);
CALVEX_NODISCARD HRESULT SafeArrayUnlock(SAFEARRAY* psa);

// Live arrays made here and not yet destroyed; lets tests prove that ownership is right.
std::int64_t safearray_live_count();

class Variant;

// One element of any array as a Variant of the element type (VT_VARIANT elements come out as
// they are); for arrays held elsewhere, such as in a VARIANT.
CALVEX_NODISCARD HRESULT safearray_get_variant(const SAFEARRAY* psa, LONG index, Variant* out);
// Stores value, changed to the element type with the given locale (VariantChangeTypeEx
// rules); the element is unchanged when the change fails.
CALVEX_NODISCARD HRESULT safearray_put_variant(SAFEARRAY* psa, LONG index, const VARIANT& value,
                                               LCID lcid = LOCALE_USER_DEFAULT);

// Owns one SAFEARRAY. Copying copies deeply. The allocating constructor and the copy throw
// std::bad_alloc when memory runs out (std::invalid_argument for an unsupported element
// type); at an interface boundary use create() and copy_from(), which answer an HRESULT.
class SafeArray {
  public:
    SafeArray() = default;
    // A vector of count elements of type vt starting at index lbound.
    SafeArray(VARTYPE vt, ULONG count, LONG lbound = 0);
    SafeArray(const SafeArray& o);
    SafeArray(SafeArray&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    ~SafeArray() { reset(); }
    SafeArray& operator=(const SafeArray& o);
    SafeArray& operator=(SafeArray&& o) noexcept;

    // E_INVALIDARG for an unsupported element type or bounds; E_OUTOFMEMORY.
    CALVEX_NODISCARD static HRESULT create(VARTYPE vt, ULONG count, LONG lbound, SafeArray* out);
    CALVEX_NODISCARD HRESULT copy_from(const SAFEARRAY* psa);

    static SafeArray attach(SAFEARRAY* psa) {
        SafeArray a;
        a.a_ = psa;
        return a;
    }
    SAFEARRAY* detach() { return std::exchange(a_, nullptr); }
    SAFEARRAY** put() {
        reset();
        return &a_;
    }
    // Destroys the array held. A locked array cannot be destroyed: that is a bug of the code
    // holding the lock, and the array is then let go (leaked) rather than freed under its feet.
    void reset();

    SAFEARRAY* get() const { return a_; }
    explicit operator bool() const { return a_ != nullptr; }
    VARTYPE vartype() const { return a_ == nullptr ? VT_EMPTY : a_->vt; }
    LONG lbound() const { return a_ == nullptr ? 0 : a_->rgsabound[0].lLbound; }
    // lbound() + size() - 1.
    LONG ubound() const { return lbound() + static_cast<LONG>(size()) - 1; }
    ULONG size() const { return a_ == nullptr ? 0 : a_->rgsabound[0].cElements; }

    // safearray_get_variant / safearray_put_variant on the array held.
    CALVEX_NODISCARD HRESULT get(LONG index, Variant* out) const {
        return safearray_get_variant(a_, index, out);
    }
    CALVEX_NODISCARD HRESULT put(LONG index, const VARIANT& value,
                                 LCID lcid = LOCALE_USER_DEFAULT) {
        return safearray_put_variant(a_, index, value, lcid);
    }

  private:
    SAFEARRAY* a_ = nullptr;
};

// The C++ element type of each VARTYPE, for typed access to the data.
template <class T>
constexpr bool safearray_element_matches(VARTYPE vt) {
    if constexpr (std::is_same_v<T, VARIANT_BOOL>) {  // also VT_I2
        return vt == VT_BOOL || vt == VT_I2;
    } else if constexpr (std::is_same_v<T, std::int8_t>) {
        return vt == VT_I1;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return vt == VT_UI1;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return vt == VT_UI2;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return vt == VT_I4 || vt == VT_INT;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return vt == VT_UI4 || vt == VT_UINT;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return vt == VT_I8;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return vt == VT_UI8;
    } else if constexpr (std::is_same_v<T, float>) {
        return vt == VT_R4;
    } else if constexpr (std::is_same_v<T, double>) {  // VT_R8 and VT_DATE
        return vt == VT_R8 || vt == VT_DATE;
    } else if constexpr (std::is_same_v<T, BSTR>) {
        return vt == VT_BSTR;
    } else if constexpr (std::is_same_v<T, VARIANT>) {
        return vt == VT_VARIANT;
    } else {
        return false;
    }
}

// Scoped access to the elements as std::span<T>: locks on construction, unlocks on
// destruction. hr() is DISP_E_BADVARTYPE when T does not match the element type, E_INVALIDARG
// for a nullptr array; the span is empty then. Writing a BSTR or VARIANT element through the
// span replaces it without freeing the old one: free it first (or use SafeArrayPutElement).
template <class T>
class SafeArrayAccess {
  public:
    explicit SafeArrayAccess(SAFEARRAY* psa) : a_(psa) {
        if (a_ == nullptr) {
            hr_ = E_INVALIDARG;
            return;
        }
        if (!safearray_element_matches<std::remove_const_t<T>>(a_->vt)) {
            hr_ = DISP_E_BADVARTYPE;
            a_ = nullptr;
            return;
        }
        void* data = nullptr;
        hr_ = SafeArrayAccessData(a_, &data);
        if (FAILED(hr_)) {
            a_ = nullptr;
            return;
        }
        span_ = std::span<T>(static_cast<T*>(data), a_->rgsabound[0].cElements);
    }
    ~SafeArrayAccess() {
        if (a_ != nullptr) {
            (void)SafeArrayUnaccessData(a_);  // paired with the access this object made
        }
    }
    SafeArrayAccess(const SafeArrayAccess&) = delete;
    SafeArrayAccess& operator=(const SafeArrayAccess&) = delete;

    CALVEX_NODISCARD HRESULT hr() const { return hr_; }
    std::span<T> span() const { return span_; }
    T& operator[](std::size_t i) const { return span_[i]; }
    std::size_t size() const { return span_.size(); }

  private:
    SAFEARRAY* a_ = nullptr;
    HRESULT hr_ = S_OK;
    std::span<T> span_;
};
