/*
 * Holds one counted reference per table name and ID, and empties the tree of a root that is
 * replaced or still registered at the end.
 */
#include "config/template_registry.h"

#include <utility>

#include "common/allocation.h"
#include "config/port_settings.h"

TemplateRegistry::~TemplateRegistry() {
    clear();
}

HRESULT TemplateRegistry::register_root(const ComPtr<TemplateRootNode>& root) {
    if (!root) {
        return E_INVALIDARG;
    }
    ComPtr<TemplateRootNode> previous;
    const HRESULT hr = guard_allocation([&] {
        // A new key starts with a null slot, so previous stays null; the swap follows the
        // allocating steps, so running out of memory leaves an old root in place.
        ComPtr<TemplateRootNode>& slot = roots_[{root->table(), root->id()}];
        previous = std::exchange(slot, root);
    });
    if (FAILED(hr)) {
        return hr;
    }
    // Registering the same root again must not empty the tree just stored.
    if (previous && previous.get() != root.get()) {
        previous->clear();
    }
    return S_OK;
}

HRESULT TemplateRegistry::register_port_settings_template() {
    ComPtr<TemplateRootNode> root = make_port_settings_template();
    if (!root) {
        return E_OUTOFMEMORY;
    }
    return register_root(root);
}

ComPtr<TemplateRootNode> TemplateRegistry::find(std::u16string_view table, LONG id) const {
    const auto it = roots_.find(RootKey{table, id});
    return it == roots_.end() ? nullptr : it->second;
}

void TemplateRegistry::remove(std::u16string_view table, LONG id) {
    const auto it = roots_.find(RootKey{table, id});
    if (it != roots_.end()) {
        roots_.erase(it);
    }
}

void TemplateRegistry::clear() {
    // The map is emptied before the trees are cleared, so a lookup made meanwhile finds nothing
    // and the loop's own map stays unchanged.
    auto roots = std::move(roots_);
    roots_.clear();
    for (auto& entry : roots) {
        entry.second->clear();
    }
}
