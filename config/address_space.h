#pragma once

#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "config/node_tree.h"

// The address space: the root branch and what hangs below it. Clears the tree when cleared
// or destroyed.
class AddressSpace {
  public:
    AddressSpace();
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // Never null (an address space that could not make its root is unusable: std::bad_alloc).
    const ComPtr<COPCMemoryBranch>& root() const { return root_; }
    // Resolution from the root (see COPCMemoryBranch::resolve_leaf).
    CALVEX_NODISCARD HRESULT
    resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                 std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;
    // Drops every node below the root.
    void clear();

  private:
    ComPtr<COPCMemoryBranch> root_;
};
