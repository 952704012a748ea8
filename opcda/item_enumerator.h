// The item attributes enumerator a group hands out (IOPCItemMgt::CreateEnumerator): a snapshot
// of the group's items when it was made.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opcda/opcda.h"
#include "platform/com/variant.h"

class CounterStore;

struct ItemAttributes {
    std::u16string item_id;
    bool active = false;
    OPCHANDLE client_handle = 0;
    OPCHANDLE server_handle = 0;
    DWORD access_rights = 0;
    VARTYPE requested_type = VT_EMPTY;
    VARTYPE canonical_type = VT_EMPTY;
    OPCEUTYPE eu_type = OPC_NOENUM;
    Variant eu_info;
};

class COPCEnumItemAttributes final : public ComObject<IEnumOPCItemAttributes> {
  public:
    // `counters` (may be null) counts Next, Skip, Reset and Clone; `owner` keeps them alive
    // while a client holds the enumerator.
    COPCEnumItemAttributes(std::shared_ptr<const std::vector<ItemAttributes>> items,
                           CounterStore* counters, ComPtr<IUnknown> owner);

    // Up to celt attributes in one task-memory array (strings and EU info inside it are the
    // caller's too); S_FALSE when fewer were left, with a null array when none were.
    CALVEX_NODISCARD HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                  ULONG* pceltFetched) override;
    CALVEX_NODISCARD HRESULT Skip(ULONG celt) override;
    CALVEX_NODISCARD HRESULT Reset() override;
    CALVEX_NODISCARD HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;

  private:
    void count(DWORD id) const;

    const std::shared_ptr<const std::vector<ItemAttributes>> items_;
    CounterStore* const counters_;
    const ComPtr<IUnknown> owner_;
    std::mutex lock_;  // a leaf
    std::size_t position_ = 0;
};
