#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/hresult.h"
#include "common/types.h"
#include "config/config_nodes.h"

// Template roots by (table name, ID). Owns the template trees: clears them when cleared or
// destroyed.
class TemplateRegistry {
  public:
    TemplateRegistry() = default;
    ~TemplateRegistry();
    TemplateRegistry(const TemplateRegistry&) = delete;
    TemplateRegistry& operator=(const TemplateRegistry&) = delete;

    // Registers `root` under its own table() and id(), replacing (and clearing) a root that
    // was registered there before. E_INVALIDARG for a null root.
    CALVEX_NODISCARD HRESULT register_root(const ComPtr<TemplateRootNode>& root);
    // Makes and registers the port-settings template. E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT register_port_settings_template();
    // nullptr when nothing is registered there.
    ComPtr<TemplateRootNode> find(std::u16string_view table, LONG id) const;
    // Removes the root without clearing it (a renamed root's children move first). Looks up
    // by views (no key is copied), so it cannot fail.
    void remove(std::u16string_view table, LONG id);
    std::size_t size() const { return roots_.size(); }
    // Drops and clears every root, the port-settings template included.
    void clear();

  private:
    using RootKey = std::pair<std::u16string_view, LONG>;
    // Orders the owned keys and looks them up by views, so find and remove never allocate.
    struct RootKeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return RootKey(a.first, a.second) < RootKey(b.first, b.second);
        }
    };
    std::map<std::pair<std::u16string, LONG>, ComPtr<TemplateRootNode>, RootKeyLess> roots_;
};
