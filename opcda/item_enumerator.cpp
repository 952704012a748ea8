/*
 * Walks a client through a shared, unchanging list of item attributes, copying entries into task
 * memory as they are asked for. Next, Skip and Reset move a single position under the lock, and
 * that position stays between 0 and the list's size. Clone makes a second enumerator over the same
 * list at the same position, after which the two advance independently.
 */
#include "opcda/item_enumerator.h"

#include <algorithm>

#include "engine/counter_store.h"
#include "platform/com/task_memory.h"

namespace {

constexpr DWORD kNext = 149;
constexpr DWORD kSkip = 150;
constexpr DWORD kReset = 151;
constexpr DWORD kClone = 152;

// Frees what the first n entries own, then the array.
void free_attributes(OPCITEMATTRIBUTES* a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        CoTaskMemFree(a[i].szAccessPath);
        CoTaskMemFree(a[i].szItemID);
        (void)VariantClear(&a[i].vEUInfo);  // a copy made here: clearing cannot fail
    }
    CoTaskMemFree(a);
}

}  // namespace

COPCEnumItemAttributes::COPCEnumItemAttributes(
    std::shared_ptr<const std::vector<ItemAttributes>> items, CounterStore* counters,
    ComPtr<IUnknown> owner)
    : items_(std::move(items)), counters_(counters), owner_(std::move(owner)) {}

void COPCEnumItemAttributes::count(DWORD id) const {
    if (counters_ != nullptr) {
        counters_->increment(id);
    }
}

HRESULT COPCEnumItemAttributes::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                     ULONG* pceltFetched) {
    count(kNext);
    if (pceltFetched != nullptr) {
        *pceltFetched = 0;
    }
    if (ppItemArray == nullptr) {
        return E_POINTER;
    }
    *ppItemArray = nullptr;
    // Without pceltFetched the caller could not learn how many entries came back, so null is
    // accepted only when exactly one is asked for.
    if (pceltFetched == nullptr && celt != 1) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // With 5 items, position 3 and celt 4, n is 2: two entries go out, the position becomes 5 and
    // the result is S_FALSE.
    const std::size_t n = std::min<std::size_t>(celt, items_->size() - position_);
    if (n == 0) {
        return celt == 0 ? S_OK : S_FALSE;
    }
    auto* out = static_cast<OPCITEMATTRIBUTES*>(CoTaskMemAlloc(n * sizeof(OPCITEMATTRIBUTES)));
    if (out == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Every entry is made empty before any is filled, so that a failure part way can free all n:
    // the untouched ones hold null strings and an empty variant.
    for (std::size_t i = 0; i < n; ++i) {
        new (&out[i]) OPCITEMATTRIBUTES{};
        VariantInit(&out[i].vEUInfo);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const ItemAttributes& a = (*items_)[position_ + i];
        OPCITEMATTRIBUTES& o = out[i];
        o.szAccessPath = co_task_string(u"");
        o.szItemID = co_task_string(a.item_id);
        o.bActive = a.active ? 1 : 0;
        o.hClient = a.client_handle;
        o.hServer = a.server_handle;
        o.dwAccessRights = a.access_rights;
        o.vtRequestedDataType = a.requested_type;
        o.vtCanonicalDataType = a.canonical_type;
        o.dwEUType = a.eu_type;
        if (o.szAccessPath == nullptr || o.szItemID == nullptr ||
            FAILED(a.eu_info.copy_to(&o.vEUInfo))) {
            free_attributes(out, n);  // nothing is handed out on failure
            return E_OUTOFMEMORY;
        }
    }
    // Moved only once the whole batch is built, so a call that ran out of memory leaves the
    // position where it was.
    position_ += n;
    *ppItemArray = out;
    if (pceltFetched != nullptr) {
        *pceltFetched = static_cast<ULONG>(n);
    }
    return n == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemAttributes::Skip(ULONG celt) {
    count(kSkip);
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t left = items_->size() - position_;
    position_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemAttributes::Reset() {
    count(kReset);
    std::lock_guard<std::mutex> guard(lock_);
    position_ = 0;
    return S_OK;
}

HRESULT COPCEnumItemAttributes::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) {
    count(kClone);
    if (ppEnumItemAttributes == nullptr) {
        return E_POINTER;
    }
    *ppEnumItemAttributes = nullptr;
    ComPtr<COPCEnumItemAttributes> copy =
        make_com<COPCEnumItemAttributes>(items_, counters_, owner_);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The copy has not been handed out yet, so only this enumerator's lock is needed.
        copy->position_ = position_;
    }
    *ppEnumItemAttributes = copy.detach();
    return S_OK;
}
