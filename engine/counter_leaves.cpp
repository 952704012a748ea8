/*
 * Publishes the counter store as items of the address space. build_counter_branch makes the top
 * branch, hangs the two leaves for clearing on it, then walks the remaining identifiers and opens
 * a sub-branch wherever the branch name changes. A leaf keeps just its identifier and a reference
 * to the store, so reads and writes go straight to the store's current state.
 */
#include "engine/counter_leaves.h"

#include <cstdint>

#include "common/allocation.h"

namespace {

VARTYPE counter_type(DWORD id) {
    return id == kCounterClearedDateTime ? VT_DATE : VT_I4;
}

DWORD counter_rights(DWORD id) {
    return id == kCounterClearCounters ? OPC_WRITEABLE : OPC_READABLE;
}

}  // namespace

CounterLeaf::CounterLeaf(DWORD id, CounterStore& store)
    : PublishedLeaf(counter_name(id), counter_type(id), counter_rights(id)),
      id_(id),
      store_(store) {}

ComPtr<CounterLeaf> CounterLeaf::make(DWORD id, CounterStore& store, HRESULT* hr) {
    if (id >= kCounterIds) {
        *hr = E_INVALIDARG;
        return nullptr;
    }
    ComPtr<CounterLeaf> leaf;
    *hr = guard_allocation([&] { leaf = make_com<CounterLeaf>(id, store); });
    // A null leaf must not leave with a success code, because add_leaf returns *hr as its own
    // result when there is no leaf.
    if (SUCCEEDED(*hr) && !leaf) {
        *hr = E_OUTOFMEMORY;
    }
    return leaf;
}

HRESULT CounterLeaf::computed_value(Variant* value) const {
    if (id_ == kCounterClearCounters) {
        return E_FAIL;  // a command, not a value
    }
    if (id_ == kCounterClearedDateTime) {
        *value = Variant::date(store_.cleared_time_date());
        return S_OK;
    }
    // The store reports through a local, so *value is not touched when the read fails.
    DWORD count = 0;
    const HRESULT hr = store_.read(id_, &count);
    if (FAILED(hr)) {
        return hr;
    }
    *value = Variant(static_cast<std::int32_t>(count));
    return S_OK;
}

HRESULT CounterLeaf::computed_write(const VARIANT& /*value*/) const {
    if (id_ != kCounterClearCounters) {
        return E_FAIL;
    }
    store_.clear_all();  // any value clears
    return S_OK;
}

HRESULT build_counter_branch(AddressSpace& space, CounterStore& store, bool show) {
    return guard_allocation([&]() -> HRESULT {
        const auto top = make_com<PublishedBranch>(kCountersBranchName, show);
        if (!top) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = space.root()->add_child(top);
        // make sets the outer `hr` through the pointer; when no leaf comes back, that same error
        // is the answer.
        const auto add_leaf = [&](COPCMemoryBranch& branch, DWORD id) {
            const ComPtr<CounterLeaf> leaf = CounterLeaf::make(id, store, &hr);
            return leaf ? branch.add_child(leaf) : hr;
        };
        if (SUCCEEDED(hr)) {
            hr = add_leaf(*top, kCounterClearCounters);
        }
        if (SUCCEEDED(hr)) {
            hr = add_leaf(*top, kCounterClearedDateTime);
        }
        // The sub-branches follow the identifiers: a new one starts where counter_branch
        // names another.
        ComPtr<PublishedBranch> branch;
        // Stops before 233, since 233 and 234 already hang on the top branch.
        for (DWORD id = 0; SUCCEEDED(hr) && id < kCounterClearCounters; ++id) {
            const std::u16string_view name = counter_branch(id);
            // Identifiers 0..43 share one branch and 44 opens the next. This needs the identifiers
            // of a branch to be contiguous: a name that came back later would be added a second
            // time.
            if (!branch || branch->name() != name) {
                branch = make_com<PublishedBranch>(std::u16string(name), show);
                hr = branch ? top->add_child(branch) : E_OUTOFMEMORY;
            }
            if (SUCCEEDED(hr)) {
                hr = add_leaf(*branch, id);
            }
        }
        return hr;
    });
}
