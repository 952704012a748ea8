/*
 * Creates, copies, reads, writes and destroys one-dimensional arrays whose header and data are two
 * separate heap blocks. Every creation ends in SafeArrayCreateVector, and element access turns an
 * index into a checked offset before touching the data. BSTR and VARIANT elements own memory, so
 * they take their own branches wherever elements are copied, replaced or released; the other types
 * are moved as plain bytes. SafeArray wraps the functions with ownership, and the lock count in
 * the header decides whether destruction is allowed.
 */
#include "platform/com/safearray.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/com/variant.h"

namespace {

// A plain tally that orders no other memory, so relaxed operations are enough.
std::atomic<std::int64_t> g_live{0};

// Largest data block we allocate: well above any item array (at most 256 registers) and far
// from size_t overflow.
constexpr std::uint64_t kMaxDataBytes = 0x7FFFFFFFull;

// Zero marks an unsupported type. Creation and the SafeArray entry points rely on that to refuse
// it, so a type added here also needs its copy and release handling checked.
ULONG element_size(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_BOOL:
        case VT_I2:
        case VT_UI2:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
            return 8;
        case VT_BSTR:
            return sizeof(BSTR);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Offset of an index inside the array, or -1 when it is outside the bounds.
std::int64_t offset_of(const SAFEARRAY* psa, LONG index) {
    // Widened to 64 bits so that the subtraction cannot overflow for bounds far from zero. With
    // lower bound 5 and 3 elements, index 7 gives offset 2, while 4 gives -1 and 8 gives 3, both
    // refused.
    const std::int64_t i =
        static_cast<std::int64_t>(index) - static_cast<std::int64_t>(psa->rgsabound[0].lLbound);
    if (i < 0 || i >= static_cast<std::int64_t>(psa->rgsabound[0].cElements)) {
        return -1;
    }
    return i;
}

// Does no checking: i must be a non-negative result of offset_of.
void* element_at(const SAFEARRAY* psa, std::int64_t i) {
    return static_cast<char*>(psa->pvData) + i * psa->cbElements;
}

// Frees what the elements own; they stay as zero bytes afterwards.
void release_elements(SAFEARRAY* psa) {
    const ULONG n = psa->rgsabound[0].cElements;
    if (psa->vt == VT_BSTR) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) {
            SysFreeString(items[i]);
            items[i] = nullptr;
        }
    } else if (psa->vt == VT_VARIANT) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) {
            // An element that cannot be cleared (a locked inner array) is leaked rather than
            // freed while someone holds its data.
            (void)VariantClear(&items[i]);
            VariantInit(&items[i]);
        }
    }
}

// Frees only the two blocks. What the elements own must have been released before, since the
// pointers to it live in the data block.
void free_array(SAFEARRAY* psa) {
    std::free(psa->pvData);
    std::free(psa);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    const ULONG size = element_size(vt);
    if (size == 0) {
        return nullptr;
    }
    // The last index must be a LONG too.
    if (cElements > 0 &&
        static_cast<std::int64_t>(lLbound) + cElements - 1 > std::numeric_limits<LONG>::max()) {
        // A lower bound of 2147483647 passes with one element, but with two the last index would
        // be 2147483648 and the request is refused.
        return nullptr;
    }
    // Multiplied in 64 bits: 0x20000000 elements of 8 bytes make 0x100000000, which would wrap to
    // 0 in 32 bits and slip past the limit.
    const std::uint64_t bytes = std::uint64_t{cElements} * size;
    if (bytes > kMaxDataBytes) {
        return nullptr;
    }
    auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (psa == nullptr) {
        return nullptr;
    }
    // calloc'd zero bytes are the empty value of every element type: 0, a null BSTR and a
    // VT_EMPTY VARIANT.
    psa->pvData = std::calloc(cElements == 0 ? 1 : cElements, size);
    // An empty array still asks for one element above, because calloc of zero bytes may return
    // null and would be taken here for a lack of memory.
    if (psa->pvData == nullptr) {
        std::free(psa);
        return nullptr;
    }
    psa->cDims = 1;
    psa->cbElements = size;
    psa->cLocks = 0;
    psa->vt = vt;
    psa->rgsabound[0].cElements = cElements;
    psa->rgsabound[0].lLbound = lLbound;
    // Counted only once both blocks exist, so a failed creation leaves the tally alone; free_array
    // takes the one off again.
    g_live.fetch_add(1, std::memory_order_relaxed);
    return psa;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, std::uint32_t cDims, const SAFEARRAYBOUND* rgsabound) {
    if (cDims != 1 || rgsabound == nullptr) {
        return nullptr;
    }
    return SafeArrayCreateVector(vt, rgsabound[0].lLbound, rgsabound[0].cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return S_OK;
    }
    // Tested before anything is released, so a refused call leaves the elements usable for whoever
    // holds the lock.
    if (psa->cLocks > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    release_elements(psa);
    free_array(psa);
    return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) {
        return E_INVALIDARG;
    }
    *ppsaOut = nullptr;
    if (psa == nullptr) {
        return S_OK;
    }
    // The source already passed the type and bounds checks when it was created, so null here is
    // reported as a lack of memory. The copy starts unlocked, whatever the source's lock count.
    SAFEARRAY* copy =
        SafeArrayCreateVector(psa->vt, psa->rgsabound[0].lLbound, psa->rgsabound[0].cElements);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    const ULONG n = psa->rgsabound[0].cElements;
    HRESULT hr = S_OK;
    if (psa->vt == VT_BSTR) {
        const auto* from = static_cast<const BSTR*>(psa->pvData);
        auto* to = static_cast<BSTR*>(copy->pvData);
        // Stops at the first failure. Slots not reached are still null, so the half-filled copy
        // can be destroyed below like a complete one.
        for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) {
            // A null string stays null in the copy, which also keeps it apart from a failed
            // allocation.
            if (from[i] != nullptr) {
                to[i] = bstr_alloc(bstr_view(from[i]));
                if (to[i] == nullptr) {
                    hr = E_OUTOFMEMORY;
                }
            }
        }
    } else if (psa->vt == VT_VARIANT) {
        const auto* from = static_cast<const VARIANT*>(psa->pvData);
        auto* to = static_cast<VARIANT*>(copy->pvData);
        for (ULONG i = 0; i < n && SUCCEEDED(hr); ++i) {
            // VariantCopy clears its destination first, so the slot must already be a valid
            // VARIANT; the zero bytes from creation are VT_EMPTY.
            hr = VariantCopy(&to[i], &from[i]);
        }
    } else if (n > 0) {
        std::memcpy(copy->pvData, psa->pvData, std::size_t{n} * psa->cbElements);
    }
    if (FAILED(hr)) {
        (void)SafeArrayDestroy(copy);  // a fresh copy nobody has locked: it cannot fail
        return hr;
    }
    *ppsaOut = copy;
    return S_OK;
}

std::uint32_t SafeArrayGetDim(const SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cDims;
}

std::uint32_t SafeArrayGetElemsize(const SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cbElements;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, std::uint32_t nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim != 1) {
        return DISP_E_BADINDEX;
    }
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

// Computed in 64 bits: lower bound 3 with 4 elements gives 6, and an empty array starting at 0
// gives -1.
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, std::uint32_t nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim != 1) {
        return DISP_E_BADINDEX;
    }
    // Creation keeps lbound + count - 1 inside LONG; only an empty array at LONG's minimum
    // would fall below it, and its upper bound is then pinned there.
    const std::int64_t ub = static_cast<std::int64_t>(psa->rgsabound[0].lLbound) +
                            static_cast<std::int64_t>(psa->rgsabound[0].cElements) - 1;
    *plUbound = static_cast<LONG>(
        ub < std::numeric_limits<LONG>::min() ? std::numeric_limits<LONG>::min() : ub);
    return S_OK;
}

HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) {
        return E_INVALIDARG;
    }
    *pvt = psa->vt;
    return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) {
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    const std::int64_t i = offset_of(psa, rgIndices[0]);
    // *ppvData is not written on a bad index, so the caller must look at the result before using
    // it.
    if (i < 0) {
        return DISP_E_BADINDEX;
    }
    *ppvData = element_at(psa, i);
    return S_OK;
}

HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    const std::int64_t i = offset_of(psa, rgIndices[0]);
    if (i < 0) {
        return DISP_E_BADINDEX;
    }
    const void* item = element_at(psa, i);
    if (psa->vt == VT_BSTR) {
        const BSTR s = *static_cast<const BSTR*>(item);
        BSTR copy = nullptr;
        if (s != nullptr) {
            copy = bstr_alloc(bstr_view(s));
            // pv is written only after the copy exists, so a failure leaves the caller's storage
            // untouched.
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        *static_cast<BSTR*>(pv) = copy;
        return S_OK;
    }
    if (psa->vt == VT_VARIANT) {
        // The copy is built in a local because VariantCopy clears its destination, and pv may hold
        // arbitrary bytes. The finished VARIANT is then handed over bitwise, so the local must not
        // be cleared: the caller now owns its contents.
        VARIANT fresh;
        VariantInit(&fresh);
        const HRESULT hr = VariantCopy(&fresh, static_cast<const VARIANT*>(item));
        if (FAILED(hr)) {
            return hr;
        }
        *static_cast<VARIANT*>(pv) = fresh;
        return S_OK;
    }
    std::memcpy(pv, item, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) {
    if (psa == nullptr || rgIndices == nullptr) {
        return E_INVALIDARG;
    }
    const std::int64_t i = offset_of(psa, rgIndices[0]);
    if (i < 0) {
        return DISP_E_BADINDEX;
    }
    void* item = element_at(psa, i);
    if (psa->vt == VT_BSTR) {
        // pv is the BSTR itself; a null one stores the empty string.
        const BSTR s = static_cast<BSTR>(const_cast<void*>(pv));
        BSTR copy = nullptr;
        if (s != nullptr) {
            // Copied before the old string is freed. A failed allocation then leaves the element
            // as it was, and storing an element's own string back into its slot still reads live
            // memory.
            copy = bstr_alloc(bstr_view(s));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        BSTR* slot = static_cast<BSTR*>(item);
        SysFreeString(*slot);
        *slot = copy;
        return S_OK;
    }
    // Comes after the BSTR branch because null is a legal value only there; the other types read
    // through pv.
    if (pv == nullptr) {
        return E_INVALIDARG;
    }
    if (psa->vt == VT_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(item), static_cast<const VARIANT*>(pv));
    }
    std::memcpy(item, pv, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // One more lock would wrap the count to 0 and make a locked array look free to destroy.
    if (psa->cLocks == std::numeric_limits<ULONG>::max()) {
        return E_UNEXPECTED;
    }
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // The count is unsigned, so going below 0 would wrap to its maximum and leave the array
    // locked.
    if (psa->cLocks == 0) {
        return E_UNEXPECTED;
    }
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    // Locks before the pointer is handed out; a caller that gets a failure has no pointer and must
    // not unlock.
    const HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) {
        return hr;
    }
    *ppvData = psa->pvData;
    return S_OK;
}

// Shares one counter with SafeArrayUnlock, so each access or lock needs exactly one release of
// either kind.
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

std::int64_t safearray_live_count() {
    return g_live.load(std::memory_order_relaxed);
}

// --- SafeArray ---

SafeArray::SafeArray(VARTYPE vt, ULONG count, LONG lbound) {
    // Tested separately because SafeArrayCreateVector answers null both for a bad type and for a
    // lack of memory, and the two throw different exceptions.
    if (element_size(vt) == 0) {
        throw std::invalid_argument("unsupported SAFEARRAY element type " + vartype_name(vt));
    }
    a_ = SafeArrayCreateVector(vt, lbound, count);
    if (a_ == nullptr) {
        throw std::bad_alloc();
    }
}

SafeArray::SafeArray(const SafeArray& o) {
    // An empty source succeeds with a null array, so copying an empty SafeArray gives an empty
    // one.
    if (FAILED(SafeArrayCopy(o.a_, &a_))) {
        throw std::bad_alloc();
    }
}

SafeArray& SafeArray::operator=(const SafeArray& o) {
    if (this != &o) {
        // The copy is made first, so if it throws, this object still holds its old array.
        SafeArray copy(o);
        *this = std::move(copy);
    }
    return *this;
}

SafeArray& SafeArray::operator=(SafeArray&& o) noexcept {
    // Without this test a self-move would destroy the array and then take nothing.
    if (this != &o) {
        reset();
        a_ = std::exchange(o.a_, nullptr);
    }
    return *this;
}

HRESULT SafeArray::create(VARTYPE vt, ULONG count, LONG lbound, SafeArray* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Bad arguments are sorted out here, because SafeArrayCreateVector does not say why it
    // returned null. What remains, including a data block above kMaxDataBytes, is answered with
    // E_OUTOFMEMORY.
    if (element_size(vt) == 0 || (count > 0 && static_cast<std::int64_t>(lbound) + count - 1 >
                                                   std::numeric_limits<LONG>::max())) {
        return E_INVALIDARG;
    }
    SAFEARRAY* psa = SafeArrayCreateVector(vt, lbound, count);
    if (psa == nullptr) {
        return E_OUTOFMEMORY;
    }
    *out = attach(psa);
    return S_OK;
}

HRESULT SafeArray::copy_from(const SAFEARRAY* psa) {
    SAFEARRAY* copy = nullptr;
    const HRESULT hr = SafeArrayCopy(psa, &copy);
    if (FAILED(hr)) {
        return hr;
    }
    // The old array goes only after the copy succeeded, so a failure changes nothing and psa may
    // even be the array held here.
    reset();
    a_ = copy;
    return S_OK;
}

void SafeArray::reset() {
    if (a_ != nullptr) {
        // A locked array is left alone (see the header); nothing else can fail here.
        (void)SafeArrayDestroy(a_);
        a_ = nullptr;
    }
}

HRESULT safearray_get_variant(const SAFEARRAY* psa, LONG index, Variant* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // Zeroed as a whole because a narrow element fills only the first bytes of the union: a VT_UI1
    // element writes one byte and the rest stay 0.
    VARIANT v{};
    if (psa->vt == VT_VARIANT) {
        const HRESULT hr = SafeArrayGetElement(psa, &index, &v);
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        // Every other element type sits in the VARIANT's union at offset 8, like its scalar.
        const HRESULT hr = SafeArrayGetElement(psa, &index, &v.llVal);
        if (FAILED(hr)) {
            return hr;
        }
        // The type is set only once the element is in place; until then v is VT_EMPTY and owns
        // nothing, so the early return needs no cleanup.
        v.vt = psa->vt;
    }
    *out = Variant::attach(&v);
    return S_OK;
}

HRESULT safearray_put_variant(SAFEARRAY* psa, LONG index, const VARIANT& value, LCID lcid) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    void* slot = nullptr;
    // The index is checked before any conversion, so a bad one costs nothing and leaves no
    // temporary to clear.
    HRESULT hr = SafeArrayPtrOfIndex(psa, &index, &slot);
    if (FAILED(hr)) {
        return hr;
    }
    // VARIANT elements can hold any type, so the value is stored with its own type and lcid plays
    // no part.
    if (psa->vt == VT_VARIANT) {
        return SafeArrayPutElement(psa, &index, &value);
    }
    VARIANT changed;
    VariantInit(&changed);
    // Converts into a temporary so that the slot is touched only after success.
    hr = VariantChangeTypeEx(&changed, &value, lcid, 0, psa->vt);
    if (FAILED(hr)) {
        return hr;
    }
    if (psa->vt == VT_BSTR) {
        // The converted string moves into the slot.
        BSTR* item = static_cast<BSTR*>(slot);
        // The old string is freed only now that its replacement exists. changed is not cleared
        // afterwards, since the slot takes over its string.
        SysFreeString(*item);
        *item = changed.bstrVal;
        return S_OK;
    }
    // The union's members share one address, so copying cbElements bytes from llVal picks up the
    // converted value, for example 2 bytes for VT_I2. These types own nothing, so changed needs no
    // clearing.
    std::memcpy(slot, &changed.llVal, psa->cbElements);
    return S_OK;
}
