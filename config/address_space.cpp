/*
 * Owns the root branch and passes resolving and clearing on to it; the constructor throws rather
 * than leave root_ null, so no method checks it.
 */
#include "config/address_space.h"

AddressSpace::AddressSpace() : root_(make_com<RootBranch>()) {
    if (!root_) {
        throw std::bad_alloc();
    }
}

AddressSpace::~AddressSpace() {
    clear();
}

HRESULT AddressSpace::resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                                   std::vector<ComPtr<COPCMemoryNode>>* path) const {
    return root_->resolve_leaf(item_id, leaf, path);
}

void AddressSpace::clear() {
    root_->clear();
}
