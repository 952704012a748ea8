#pragma once

#include <string_view>
#include <utility>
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

// Calls `visit` with every data item leaf (template items once per linking node, under their
// own item IDs), depth first in browse order, until it returns false. Without recursion:
// folders nest without bound.
template <class Visit>  // bool(const ComPtr<COPCMemoryLeaf>&)
void for_each_data_item(const AddressSpace& space, Visit&& visit) {
    std::vector<ComPtr<COPCMemoryBranch>> stack{space.root()};
    while (!stack.empty()) {
        ComPtr<COPCMemoryBranch> branch = std::move(stack.back());
        stack.pop_back();
        for (const ComPtr<COPCMemoryLeaf>& leaf : branch->leaves()) {
            if ((leaf->kind() == NodeKind::DataItem ||
                 leaf->kind() == NodeKind::TemplateDataItem) &&
                !visit(leaf)) {
                return;
            }
        }
        std::vector<ComPtr<COPCMemoryBranch>> children = branch->branches();
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.push_back(*it);
        }
    }
}
