// The diagnostics counters as items: one leaf per counter identifier below "__Counters", and
// the building of that branch. A counter leaf computes its value from the counter store on
// every read; its tag serves it through the static-value path (engine/tag.h), never from a
// device.
#pragma once

#include "common/hresult.h"
#include "common/types.h"
#include "config/address_space.h"
#include "config/node_tree.h"
#include "engine/counter_store.h"
#include "engine/tag_data_source.h"

// The branch below the root that holds the counter items.
inline constexpr const char16_t* kCountersBranchName = u"__Counters";

// The leaf of counter `id`: its name from counter_name. Every counter but 233 and 234 is VT_I4
// and readable; 234 ("_CountersClearedDateTime") is VT_DATE and readable; 233
// ("_ClearCounters") is VT_I4 and writeable only, and a write of any value clears all stored
// counters.
//
// The leaf refers to the store and does not own it: the store (the server core's) must outlive
// every read and write of the leaf's tag. The tree and the tags that hold the leaf are the
// core's too, and stop with it.
class CounterLeaf final : public PublishedLeaf, public ComputedValueLeaf {
  public:
    // `id` must be at most 234 (make checks it).
    CounterLeaf(DWORD id, CounterStore& store);

    // A new leaf, or null for an identifier above 234 (with *hr E_INVALIDARG) or when memory
    // runs out (E_OUTOFMEMORY).
    static ComPtr<CounterLeaf> make(DWORD id, CounterStore& store, HRESULT* hr);

    DWORD counter_id() const { return id_; }

    // 234: the cleared time (local) as VT_DATE; 233: refused with E_FAIL (it is not readable);
    // others: read(id) as VT_I4 (the 32 bits as they are). The store's error otherwise.
    CALVEX_NODISCARD HRESULT computed_value(Variant* value) const override;
    // 233: clears all stored counters, whatever the value; others: E_FAIL (not writeable).
    CALVEX_NODISCARD HRESULT computed_write(const VARIANT& value) const override;

  private:
    const DWORD id_;
    CounterStore& store_;
};

// Builds "__Counters" below the root of `space`: its leaves "_ClearCounters" and
// "_CountersClearedDateTime", then the branches "OPC_AE_calls", "OPC_DA_calls",
// "Performance_counters", "Internal_counters" and "CPP_object_counters", each made with its
// leaves in identifier order. Every branch is browsable only when `show` is set; hidden, it
// still resolves. The first failure stops the building there (what was added stays) and is the
// answer: OPC_E_DUPLICATENAME when the configuration has a port of that name, E_OUTOFMEMORY.
CALVEX_NODISCARD HRESULT build_counter_branch(AddressSpace& space, CounterStore& store, bool show);
