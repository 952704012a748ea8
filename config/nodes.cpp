#include "config/nodes.h"

#include <mutex>
#include <new>
#include <utility>

#include "common/process_settings.h"
#include "common/strings.h"
#include "config/data_types.h"

// ---------------------------------------------------------------------------------------------
// Names.

bool is_name_char(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u' ' || c == u'_' || c == u'-' || c == u'(' || c == u')';
}

bool is_valid_name(std::u16string_view name) {
    return first_outside_name_set(name) == std::u16string_view::npos;
}

std::size_t first_outside_name_set(std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!is_name_char(name[i])) {
            return i;
        }
    }
    return std::u16string_view::npos;
}

bool can_be_name(std::u16string_view name) {
    return name.find(kItemIdSeparator) == std::u16string_view::npos;
}

int compare_names(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
    if (case_sensitive) {
        const int c = a.compare(b);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return compare_no_case(a, b);
}

int compare_names(std::u16string_view a, std::u16string_view b) {
    return compare_names(a, b, names_case_sensitive());
}

std::vector<std::u16string_view> split_item_id(std::u16string_view item_id) {
    std::vector<std::u16string_view> names;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = item_id.find(kItemIdSeparator, start);
        if (dot == std::u16string_view::npos) {
            names.push_back(item_id.substr(start));
            return names;
        }
        names.push_back(item_id.substr(start, dot - start));
        start = dot + 1;
    }
}

const char* node_kind_text(NodeKind kind) {
    switch (kind) {
        case NodeKind::Root:
            return "root";
        case NodeKind::Port:
            return "port";
        case NodeKind::Device:
            return "device";
        case NodeKind::Folder:
        case NodeKind::TemplateFolder:
            return "folder";
        case NodeKind::DataItem:
        case NodeKind::TemplateDataItem:
            return "item";
        case NodeKind::TemplateRoot:
            return "template";
        case NodeKind::PortSetting:
            return "setting";
        case NodeKind::Other:
            return "other";
    }
    return "other";
}

// ---------------------------------------------------------------------------------------------
// COPCMemoryNode.

COPCMemoryNode::COPCMemoryNode(NodeKind kind, bool branch, std::u16string name)
    : kind_(kind), branch_(branch), name_(std::move(name)) {}

namespace {

// Releasing a node's parent may destroy the parent, whose destructor releases its own parent,
// and so on up the whole chain of a deep tree that nothing else holds any more (a leaf that a
// tag held last). The outermost destructor on a thread releases the chain in a loop; the
// destructors it sets off only hand their links over, so the stack does not grow with depth.
struct ChainRelease {
    bool draining = false;
    std::vector<ComPtr<COPCMemoryNode>> links;
};
thread_local ChainRelease chain_release;

void release_link(ComPtr<COPCMemoryNode> link) noexcept {
    if (!link) {
        return;
    }
    ChainRelease& chain = chain_release;
    if (chain.draining) {
        try {
            chain.links.push_back(std::move(link));
        } catch (const std::bad_alloc&) {
            link.reset();  // no room to defer: released here, one level deeper
        }
        return;
    }
    chain.draining = true;
    link.reset();
    while (!chain.links.empty()) {
        ComPtr<COPCMemoryNode> next = std::move(chain.links.back());
        chain.links.pop_back();
        next.reset();
    }
    chain.draining = false;
}

}  // namespace

COPCMemoryNode::~COPCMemoryNode() {
    release_link(std::move(parent_));
    release_link(std::move(origin_));
}

LONG COPCMemoryNode::node_number() const {
    return origin_ ? origin_->node_number() : node_number_;
}

ComPtr<COPCMemoryBranch> COPCMemoryNode::parent() const {
    return parent_;
}

std::vector<ComPtr<COPCMemoryNode>> COPCMemoryNode::path() const {
    std::vector<ComPtr<COPCMemoryNode>> chain;
    ComPtr<COPCMemoryNode> node(const_cast<COPCMemoryNode*>(this));
    while (node && node->kind() != NodeKind::Root) {
        chain.push_back(node);
        node = node->parent();
    }
    return {chain.rbegin(), chain.rend()};
}

std::u16string COPCMemoryNode::item_id() const {
    std::u16string id;
    bool first = true;
    for (const ComPtr<COPCMemoryNode>& node : path()) {
        if (!first) {
            id.push_back(kItemIdSeparator);
        }
        id.append(node->name());
        first = false;
    }
    return id;
}

bool COPCMemoryNode::simulated() const {
    if (simulate_flag()) {
        return true;
    }
    for (ComPtr<COPCMemoryBranch> node = parent(); node; node = node->parent()) {
        if (node->simulate_flag()) {
            return true;
        }
    }
    return false;
}

ComPtr<PortNode> COPCMemoryNode::port() const {
    ComPtr<COPCMemoryNode> node(const_cast<COPCMemoryNode*>(this));
    while (node && node->kind() != NodeKind::Port) {
        node = node->parent();
    }
    return node_cast<PortNode>(node);
}

ComPtr<DeviceNode> COPCMemoryNode::device() const {
    ComPtr<COPCMemoryNode> node(const_cast<COPCMemoryNode*>(this));
    while (node) {
        ComPtr<COPCMemoryBranch> up = node->parent();
        if (up && up->kind() == NodeKind::Port) {
            return node_cast<DeviceNode>(node);
        }
        node = up;
    }
    return nullptr;
}

void COPCMemoryNode::set_presented_origin(COPCMemoryNode& presented) {
    presented.origin_ = ComPtr<COPCMemoryNode>(this);
}

// ---------------------------------------------------------------------------------------------
// COPCMemoryBranch.

COPCMemoryBranch::COPCMemoryBranch(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, true, std::move(name)),
      branches_(NameLess{names_case_sensitive()}),
      leaves_(NameLess{names_case_sensitive()}),
      presented_branches_(NameLess{names_case_sensitive()}),
      presented_leaves_(NameLess{names_case_sensitive()}) {}

COPCMemoryBranch::~COPCMemoryBranch() = default;

HRESULT COPCMemoryBranch::add_child(const ComPtr<COPCMemoryNode>& child) {
    if (!child || child.get() == this || child->kind() == NodeKind::Root || child->parent_) {
        return E_INVALIDARG;
    }
    // A "." in a name would make item IDs that never resolve or that name two nodes. Other
    // characters are the parser's business: it splits at "." only.
    if (!can_be_name(child->name())) {
        return E_INVALIDARG;
    }
    // A cycle needs the child to be an ancestor of this branch, and so to have children (a
    // child in a map always has that map's branch as its parent). Only then is the walk up
    // taken: a loader adding fresh nodes never walks, however deep the tree.
    if (child->is_branch() && static_cast<COPCMemoryBranch*>(child.get())->has_children()) {
        for (ComPtr<COPCMemoryBranch> up = parent(); up; up = up->parent()) {
            if (up.get() == child.get()) {
                return E_INVALIDARG;
            }
        }
    }
    std::unique_lock<std::shared_mutex> guard(lock_);
    try {
        if (child->is_branch()) {
            auto [it, inserted] = branches_.try_emplace(
                child->name(),
                ComPtr<COPCMemoryBranch>(static_cast<COPCMemoryBranch*>(child.get())));
            if (!inserted) {
                return OPC_E_DUPLICATENAME;
            }
        } else {
            auto [it, inserted] = leaves_.try_emplace(
                child->name(), ComPtr<COPCMemoryLeaf>(static_cast<COPCMemoryLeaf*>(child.get())));
            if (!inserted) {
                return OPC_E_DUPLICATENAME;
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    child->parent_ = ComPtr<COPCMemoryBranch>(this);
    guard.unlock();
    if (child->is_branch()) {
        const HRESULT hr = static_cast<COPCMemoryBranch*>(child.get())->build_presented();
        if (FAILED(hr)) {
            remove_child(child);
            return hr;
        }
    }
    return S_OK;
}

HRESULT COPCMemoryBranch::remove_child(const ComPtr<COPCMemoryNode>& child) {
    if (!child) {
        return E_INVALIDARG;
    }
    // The child's link may hold the last reference to this branch.
    const ComPtr<COPCMemoryBranch> self(this);
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        bool found = false;
        if (child->is_branch()) {
            const auto it = branches_.find(child->name());
            if (it != branches_.end() && it->second.get() == child.get()) {
                branches_.erase(it);
                found = true;
            }
        } else {
            const auto it = leaves_.find(child->name());
            if (it != leaves_.end() && it->second.get() == child.get()) {
                leaves_.erase(it);
                found = true;
            }
        }
        if (!found) {
            return S_FALSE;
        }
    }
    child->parent_.reset();
    if (child->is_branch()) {
        static_cast<COPCMemoryBranch*>(child.get())->drop_presented();
    }
    return S_OK;
}

HRESULT COPCMemoryBranch::move_children_to(COPCMemoryBranch& target) {
    std::vector<ComPtr<COPCMemoryNode>> children;
    for (const auto& b : own_branches()) {
        children.emplace_back(b);
    }
    for (const auto& l : own_leaves()) {
        children.emplace_back(l);
    }
    for (const ComPtr<COPCMemoryNode>& child : children) {
        HRESULT hr = remove_child(child);
        if (FAILED(hr)) {
            return hr;
        }
        hr = target.add_child(child);
        if (FAILED(hr)) {
            add_child(child);
            return hr;
        }
    }
    return S_OK;
}

ComPtr<COPCMemoryNode> COPCMemoryBranch::find_child(std::u16string_view name, bool branch) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    if (branch) {
        auto it = branches_.find(name);
        if (it != branches_.end()) {
            return it->second;
        }
        it = presented_branches_.find(name);
        if (it != presented_branches_.end()) {
            return it->second;
        }
    } else {
        auto it = leaves_.find(name);
        if (it != leaves_.end()) {
            return it->second;
        }
        it = presented_leaves_.find(name);
        if (it != presented_leaves_.end()) {
            return it->second;
        }
    }
    return nullptr;
}

ComPtr<COPCMemoryBranch> COPCMemoryBranch::find_branch(std::u16string_view name) const {
    return node_cast<COPCMemoryBranch>(find_child(name, true));
}

ComPtr<COPCMemoryLeaf> COPCMemoryBranch::find_leaf(std::u16string_view name) const {
    return node_cast<COPCMemoryLeaf>(find_child(name, false));
}

namespace {

// The own map and the presented map merged in one name order; own entries win equal names.
template <class Map>
auto merge_children(const Map& own, const Map& presented) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(own.size() + presented.size());
    const auto& less = own.key_comp();
    auto a = own.begin();
    auto b = presented.begin();
    while (a != own.end() || b != presented.end()) {
        if (b == presented.end() || (a != own.end() && less(a->first, b->first))) {
            out.push_back(a->second);
            ++a;
        } else if (a == own.end() || less(b->first, a->first)) {
            out.push_back(b->second);
            ++b;
        } else {  // the same name: the node's own child hides the template's
            out.push_back(a->second);
            ++a;
            ++b;
        }
    }
    return out;
}

template <class Map>
auto values_of(const Map& map) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& entry : map) {
        out.push_back(entry.second);
    }
    return out;
}

}  // namespace

std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::branches() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return merge_children(branches_, presented_branches_);
}

std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::leaves() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return merge_children(leaves_, presented_leaves_);
}

std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::own_branches() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return values_of(branches_);
}

std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::own_leaves() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return values_of(leaves_);
}

bool COPCMemoryBranch::has_children() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return !branches_.empty() || !leaves_.empty() || !presented_branches_.empty() ||
           !presented_leaves_.empty();
}

namespace {

// Why an item ID did not resolve: a name with a character outside the item-ID set is a
// mistake of syntax rather than a name that is not there (names the configuration gave such
// characters resolve like any other).
HRESULT unresolved(const std::vector<std::u16string_view>& names) {
    for (const std::u16string_view name : names) {
        if (!is_valid_name(name)) {
            return OPC_E_INVALIDITEMID;
        }
    }
    return OPC_E_UNKNOWNITEMID;
}

}  // namespace

HRESULT COPCMemoryBranch::resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                                       std::vector<ComPtr<COPCMemoryNode>>* path) const {
    if (leaf == nullptr) {
        return E_POINTER;
    }
    leaf->reset();
    const std::vector<std::u16string_view> names = split_item_id(item_id);
    std::vector<ComPtr<COPCMemoryNode>> walked;
    ComPtr<COPCMemoryBranch> at(const_cast<COPCMemoryBranch*>(this));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        at = at->find_branch(names[i]);
        if (!at) {
            return unresolved(names);
        }
        walked.emplace_back(at);
    }
    ComPtr<COPCMemoryLeaf> found = at->find_leaf(names.back());
    if (!found) {
        return unresolved(names);
    }
    walked.emplace_back(found);
    if (path != nullptr) {
        *path = std::move(walked);
    }
    *leaf = std::move(found);
    return S_OK;
}

HRESULT COPCMemoryBranch::resolve_branch(std::u16string_view item_id,
                                         ComPtr<COPCMemoryBranch>* branch,
                                         std::vector<ComPtr<COPCMemoryNode>>* path) const {
    if (branch == nullptr) {
        return E_POINTER;
    }
    branch->reset();
    std::vector<ComPtr<COPCMemoryNode>> walked;
    ComPtr<COPCMemoryBranch> at(const_cast<COPCMemoryBranch*>(this));
    if (!item_id.empty()) {
        const std::vector<std::u16string_view> names = split_item_id(item_id);
        for (const std::u16string_view name : names) {
            at = at->find_branch(name);
            if (!at) {
                return unresolved(names);
            }
            walked.emplace_back(at);
        }
    }
    if (path != nullptr) {
        *path = std::move(walked);
    }
    *branch = std::move(at);
    return S_OK;
}

HRESULT COPCMemoryBranch::add_presented(const COPCMemoryBranch& from) {
    // Fills this presented branch with presented copies of `from`'s children.
    for (const ComPtr<COPCMemoryBranch>& b : from.branches()) {
        ComPtr<COPCMemoryNode> made = b->make_presented();
        ComPtr<COPCMemoryBranch> copy = node_cast<COPCMemoryBranch>(made);
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = copy->add_presented(*b);
        if (SUCCEEDED(hr)) {
            hr = add_child(made);
        }
        if (FAILED(hr)) {
            copy->clear();
            return hr;
        }
    }
    for (const ComPtr<COPCMemoryLeaf>& l : from.leaves()) {
        ComPtr<COPCMemoryNode> made = l->make_presented();
        if (!made) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = add_child(made);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT COPCMemoryBranch::link_template(const ComPtr<TemplateRootNode>& root) {
    const ComPtr<COPCMemoryBranch> self(this);
    drop_presented();
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        template_ = root;
    }
    return parent() ? build_presented() : S_OK;
}

HRESULT COPCMemoryBranch::build_presented() {
    const ComPtr<COPCMemoryBranch> self(this);
    const ComPtr<TemplateRootNode> root = linked_template();
    BranchMap new_branches(NameLess{branches_.key_comp()});
    LeafMap new_leaves(NameLess{leaves_.key_comp()});
    HRESULT hr = S_OK;
    if (root) {
        try {
            for (const ComPtr<COPCMemoryBranch>& b : root->branches()) {
                ComPtr<COPCMemoryBranch> copy = node_cast<COPCMemoryBranch>(b->make_presented());
                if (!copy) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                new_branches.try_emplace(copy->name(), copy);
                copy->parent_ = self;
                hr = copy->add_presented(*b);
                if (FAILED(hr)) {
                    break;
                }
            }
            for (const ComPtr<COPCMemoryLeaf>& l : root->leaves()) {
                if (FAILED(hr)) {
                    break;
                }
                ComPtr<COPCMemoryLeaf> copy = node_cast<COPCMemoryLeaf>(l->make_presented());
                if (!copy) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                new_leaves.try_emplace(copy->name(), copy);
                copy->parent_ = self;
            }
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        for (auto& entry : new_branches) {
            entry.second->clear();
        }
        unlink_template();
        return hr;
    }
    BranchMap old_branches(NameLess{branches_.key_comp()});
    LeafMap old_leaves(NameLess{leaves_.key_comp()});
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        std::swap(old_branches, presented_branches_);
        std::swap(old_leaves, presented_leaves_);
        presented_branches_ = std::move(new_branches);
        presented_leaves_ = std::move(new_leaves);
    }
    for (auto& entry : old_branches) {
        entry.second->clear();
    }
    return S_OK;
}

void COPCMemoryBranch::drop_presented() {
    const ComPtr<COPCMemoryBranch> self(this);
    BranchMap old_branches(NameLess{branches_.key_comp()});
    LeafMap old_leaves(NameLess{leaves_.key_comp()});
    {
        std::unique_lock<std::shared_mutex> guard(lock_);
        std::swap(old_branches, presented_branches_);
        std::swap(old_leaves, presented_leaves_);
    }
    for (auto& entry : old_branches) {
        entry.second->clear();
    }
}

void COPCMemoryBranch::unlink_template() {
    const ComPtr<COPCMemoryBranch> self(this);
    drop_presented();
    std::unique_lock<std::shared_mutex> guard(lock_);
    template_.reset();
}

ComPtr<TemplateRootNode> COPCMemoryBranch::linked_template() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return template_;
}

void COPCMemoryBranch::clear() {
    // Depth first without recursion, so that a tree as deep as it is wide does not need a stack
    // of that depth: go down into one branch child at a time (taking it out of its parent's
    // map); a branch left without branch children gives up its leaves and its link, and the
    // walk goes back up through the parent link, which every child keeps. A child in a map
    // always has that map's branch as its parent.
    ComPtr<COPCMemoryBranch> at(this);
    for (;;) {
        ComPtr<COPCMemoryBranch> down = at->take_branch_child();
        if (down) {
            at = std::move(down);
            continue;
        }
        at->drop_leaves_and_link();
        if (at.get() == this) {
            break;
        }
        ComPtr<COPCMemoryBranch> up = at->parent_;
        if (!up) {
            break;
        }
        at = std::move(up);
    }
}

ComPtr<COPCMemoryBranch> COPCMemoryBranch::take_branch_child() {
    std::unique_lock<std::shared_mutex> guard(lock_);
    for (BranchMap* map : {&branches_, &presented_branches_}) {
        if (!map->empty()) {
            auto it = map->begin();
            ComPtr<COPCMemoryBranch> child = std::move(it->second);
            map->erase(it);
            return child;
        }
    }
    return nullptr;
}

void COPCMemoryBranch::drop_leaves_and_link() {
    LeafMap own(NameLess{leaves_.key_comp()});
    LeafMap presented(NameLess{leaves_.key_comp()});
    ComPtr<TemplateRootNode> root;
    std::unique_lock<std::shared_mutex> guard(lock_);
    std::swap(own, leaves_);
    std::swap(presented, presented_leaves_);
    std::swap(root, template_);
    guard.unlock();
    // Children keep their parent links: a leaf still held elsewhere keeps answering its item
    // ID. Only the links downwards go, which ends every cycle.
}

// ---------------------------------------------------------------------------------------------

COPCMemoryLeaf::COPCMemoryLeaf(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, false, std::move(name)) {}

COPCMemoryLeaf::~COPCMemoryLeaf() = default;

RootBranch::RootBranch() : COPCMemoryBranch(NodeKind::Root, u"") {}

PublishedBranch::PublishedBranch(std::u16string name)
    : COPCMemoryBranch(NodeKind::Other, std::move(name)) {}

PublishedLeaf::PublishedLeaf(std::u16string name, VARTYPE type, DWORD rights)
    : COPCMemoryLeaf(NodeKind::Other, std::move(name)), type_(type), rights_(rights) {}

// ---------------------------------------------------------------------------------------------
// Template links of devices and folders.

namespace {

struct LinkChoice {
    ComPtr<TemplateRootNode> root;
    WORD base_address = 0;
};

// Template1 wins when both are set; a Template2 link alone brings its BaseAddress along; a
// root that is not loaded leaves the node without a link.
LinkChoice choose_template(bool use1, LONG id1, bool use2, LONG id2, WORD base,
                           const ConfigContext& context) {
    LinkChoice choice;
    if (context.templates == nullptr) {
        return choice;
    }
    if (use1 && id1 != 0) {
        choice.root =
            context.templates->find(config_table_name(ConfigTable::Template1FoldersRoot), id1);
    } else if (use2 && id2 != 0) {
        choice.root =
            context.templates->find(config_table_name(ConfigTable::Template2FoldersRoot), id2);
        if (choice.root) {
            choice.base_address = base;
        }
    }
    return choice;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PortNode::PortNode(std::u16string name) : COPCMemoryBranch(NodeKind::Port, std::move(name)) {}

HRESULT PortNode::apply(const PortRecord& record, const ConfigContext& context) {
    try {
        record_ = record;
        file_name_ = normalize_port_file_name(record.FileName);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    node_number_ = record.NodeNumber;
    ComPtr<TemplateRootNode> settings;
    if (context.templates != nullptr) {
        settings = context.templates->find(u"", kPortSettingsTemplateId);
    }
    return link_template(settings);
}

// ---------------------------------------------------------------------------------------------

DeviceNode::DeviceNode(std::u16string name) : COPCMemoryBranch(NodeKind::Device, std::move(name)) {}

HRESULT DeviceNode::apply(const DeviceRecord& record, const ConfigContext& context) {
    try {
        record_ = record;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    node_number_ = record.NodeNumber;

    parameter_set_ = builtin_parameter_set(record.PlcType);
    parameters_record_.reset();
    if (context.parameters != nullptr) {
        const LONG id = record.DeviceParametersID == 0 ? 2 : record.DeviceParametersID;
        ComPtr<DeviceParameters> found = context.parameters->device_parameters.find(id);
        if (found) {
            parameter_set_ = found->set();
            parameters_record_ = std::move(found);
        }
    }

    LinkChoice link = choose_template(record.UseTemplate1, record.Template1ID, record.UseTemplate2,
                                      record.Template2ID, record.BaseAddress, context);
    base_address_ = link.base_address;
    const HRESULT hr = link_template(link.root);
    if (FAILED(hr)) {
        base_address_ = 0;
    }
    return hr;
}

namespace {

bool is_bit_addressed_area(DWORD area) {
    switch (area) {
        case 0:
        case 1:
        case 2:
        case 11:
        case 13:
        case 15:
        case 17:
        case 19:
            return true;
        default:
            return false;
    }
}

// The block limit as block building uses it: the low 16 bits, at most `cap`, at least 1.
LONG capped(LONG value, LONG cap) {
    LONG v = static_cast<WORD>(value);
    if (v > cap) {
        v = cap;
    }
    return v == 0 ? 1 : v;
}

}  // namespace

HRESULT DeviceNode::read_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                          LONG* boundary) const {
    if (largest == nullptr || gap == nullptr || boundary == nullptr || area > 21) {
        return E_INVALIDARG;
    }
    if (is_bit_addressed_area(area)) {
        *largest = capped(read_max_bits(), 512);
        *gap = record_.ReadBitGap;
    } else {
        *largest = capped(read_max_words(), 32);
        *gap = record_.ReadWordGap;
    }
    *boundary = 0;
    return S_OK;
}

HRESULT DeviceNode::write_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                           LONG* boundary) const {
    if (largest == nullptr || gap == nullptr || boundary == nullptr || area > 21) {
        return E_INVALIDARG;
    }
    if (is_bit_addressed_area(area)) {
        *largest = capped(write_max_bits(), 32);
    } else if (area >= 3 && area <= 6) {
        *largest = capped(write_max_words(), 1);
    } else {
        *largest = capped(write_max_words(), 32);
    }
    *gap = 0;
    *boundary = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------

FolderNode::FolderNode(std::u16string name) : COPCMemoryBranch(NodeKind::Folder, std::move(name)) {}

HRESULT FolderNode::apply(const FolderRecord& record, const ConfigContext& context) {
    try {
        record_ = record;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    node_number_ = record.NodeNumber;
    LinkChoice link = choose_template(record.UseTemplate1, record.Template1ID, record.UseTemplate2,
                                      record.Template2ID, record.BaseAddress, context);
    base_address_ = link.base_address;
    const HRESULT hr = link_template(link.root);
    if (FAILED(hr)) {
        base_address_ = 0;
    }
    return hr;
}

// ---------------------------------------------------------------------------------------------

TemplateRootNode::TemplateRootNode(std::u16string table, LONG id, std::u16string name)
    : COPCMemoryBranch(NodeKind::TemplateRoot, std::move(name)),
      table_(std::move(table)),
      id_(id) {}

HRESULT TemplateRootNode::apply(const TemplateRootRecord& record) {
    node_number_ = record.NodeNumber;
    return S_OK;
}

TemplateFolderNode::TemplateFolderNode(std::u16string name)
    : COPCMemoryBranch(NodeKind::TemplateFolder, std::move(name)) {}

HRESULT TemplateFolderNode::apply(const TemplateFolderRecord& record) {
    try {
        record_ = record;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    node_number_ = record.NodeNumber;
    return S_OK;
}

const TemplateFolderRecord& TemplateFolderNode::record() const {
    return is_presented() ? static_cast<const TemplateFolderNode&>(*origin()).record() : record_;
}

ComPtr<COPCMemoryNode> TemplateFolderNode::make_presented() {
    ComPtr<TemplateFolderNode> copy;
    try {
        copy = make_com<TemplateFolderNode>(name());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (copy) {
        set_presented_origin(*copy);
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------
// DataItemNode.

DataItemNode::DataItemNode(ConfigTable table, std::u16string name)
    : COPCMemoryLeaf(
          is_template_item_table(table) ? NodeKind::TemplateDataItem : NodeKind::DataItem,
          std::move(name)),
      table_(table) {}

HRESULT DataItemNode::apply(const DataItemRecord& record, const ConfigContext& context) {
    try {
        Settled s;
        s.record = record;

        WORD per = 0;
        WORD count = 0;
        s.has_data_type = SUCCEEDED(::register_count(
            static_cast<DWORD>(record.AreaCode), static_cast<DWORD>(record.DataType),
            record.StringLength, record.IsArray, record.ElementCount, &per, &count));
        if (s.has_data_type) {
            s.registers_per_element = per;
            s.register_count = count;
            s.device_type = ::device_data_type(static_cast<DWORD>(record.DataType));
        }

        if (context.parameters != nullptr) {
            const ParameterTables& p = *context.parameters;
            if (record.SimulationSignalID != 0) {
                s.signal = p.signals.find(record.SimulationSignalID);
            }
            if (record.ConversionID != 0) {
                s.conversion = p.conversions.find(record.ConversionID);
            }
            if (record.DigitalAlarmID != 0) {
                s.digital_alarm = p.digital_alarms.find(record.DigitalAlarmID);
            }
            if (record.LimitAlarmID != 0) {
                s.limit_alarm = p.limit_alarms.find(record.LimitAlarmID);
            }
        }

        const VARTYPE conversion_type =
            (record.UseConversion && s.conversion) ? s.conversion->canonical_type() : VT_EMPTY;
        s.canonical_type = ::canonical_data_type(s.device_type, record.IsArray, conversion_type);
        s.rights =
            item_access_rights(is_template2_item_table(table_), record.AreaCode,
                               record.BitFieldEnabled, record.AccessMode, record.UseStaticValue);

        if (record.UseStaticValue) {
            s.static_result =
                make_static_value(record.StaticValue, record.IsArray, record.ArrayLowerBound,
                                  record.ElementCount, s.canonical_type, &s.static_value);
            if (s.static_result == E_OUTOFMEMORY) {
                return E_OUTOFMEMORY;
            }
        }
        settled_ = std::move(s);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    node_number_ = record.NodeNumber;
    return S_OK;
}

const DataItemNode::Settled& DataItemNode::settled() const {
    return is_presented() ? static_cast<const DataItemNode&>(*origin()).settled() : settled_;
}

const DataItemRecord& DataItemNode::record() const {
    return settled().record;
}

ConfigTable DataItemNode::table() const {
    return table_;
}

bool DataItemNode::is_template_item() const {
    return is_template_item_table(table_);
}

WORD DataItemNode::register_address() const {
    const WORD own = record().RegisterAddress;
    if (!is_template_item()) {
        return own;
    }
    // The node that shows the template (a device or folder) offsets its registers.
    for (ComPtr<COPCMemoryBranch> up = parent(); up; up = up->parent()) {
        if (up->supplies_base_address()) {
            return static_cast<WORD>(own + up->base_address());
        }
    }
    return own;
}

bool DataItemNode::has_data_type() const {
    return settled().has_data_type;
}

WORD DataItemNode::register_count() const {
    return settled().register_count;
}

WORD DataItemNode::registers_per_element() const {
    return settled().registers_per_element;
}

VARTYPE DataItemNode::device_data_type() const {
    return settled().device_type;
}

VARTYPE DataItemNode::canonical_data_type() const {
    return settled().canonical_type;
}

DWORD DataItemNode::access_rights() const {
    return settled().rights;
}

HRESULT DataItemNode::static_value(Variant* out) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    return out->copy_from(settled().static_value.get());
}

HRESULT DataItemNode::static_value_result() const {
    return settled().static_result;
}

ComPtr<Conversion> DataItemNode::conversion() const {
    const Settled& s = settled();
    return s.record.UseConversion ? s.conversion : nullptr;
}

ComPtr<Conversion> DataItemNode::named_conversion() const {
    return settled().conversion;
}

ComPtr<SimulationSignal> DataItemNode::simulation_signal() const {
    return settled().signal;
}

ComPtr<DigitalAlarmDefinition> DataItemNode::digital_alarm() const {
    return settled().digital_alarm;
}

ComPtr<LimitAlarmDefinition> DataItemNode::limit_alarm() const {
    return settled().limit_alarm;
}

DWORD DataItemNode::flags() const {
    const Settled& s = settled();
    return (s.digital_alarm || s.limit_alarm) ? kNodeFlagAlarm : 0;
}

ComPtr<COPCMemoryNode> DataItemNode::make_presented() {
    ComPtr<DataItemNode> copy;
    try {
        copy = make_com<DataItemNode>(table_, name());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (copy) {
        set_presented_origin(*copy);
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Port settings.

std::u16string_view port_setting_name(PortSetting setting) {
    switch (setting) {
        case PortSetting::FileName:
            return u"FileName";
        case PortSetting::BaudRate:
            return u"BaudRate";
        case PortSetting::ByteSize:
            return u"ByteSize";
        case PortSetting::OutxCtsFlow:
            return u"OutxCtsFlow";
        case PortSetting::ParityChecking:
            return u"ParityChecking";
        case PortSetting::ParityScheme:
            return u"ParityScheme";
        case PortSetting::RtsControl:
            return u"RtsControl";
        case PortSetting::StopBits:
            return u"StopBits";
    }
    return u"";
}

VARTYPE port_setting_type(PortSetting setting) {
    switch (setting) {
        case PortSetting::FileName:
            return VT_BSTR;
        case PortSetting::BaudRate:
            return VT_I4;
        case PortSetting::OutxCtsFlow:
        case PortSetting::ParityChecking:
            return VT_BOOL;
        case PortSetting::ByteSize:
        case PortSetting::ParityScheme:
        case PortSetting::RtsControl:
        case PortSetting::StopBits:
            return VT_I2;
    }
    return VT_EMPTY;
}

HRESULT port_setting_value(const PortNode& port, PortSetting setting, Variant* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    try {
        switch (setting) {
            case PortSetting::FileName:
                *out = Variant(port.file_name());
                break;
            case PortSetting::BaudRate:
                *out = Variant(static_cast<std::int32_t>(port.baud_rate()));
                break;
            case PortSetting::ByteSize:
                *out = Variant(static_cast<std::int16_t>(port.byte_size()));
                break;
            case PortSetting::OutxCtsFlow:
                *out = Variant(port.outx_cts_flow());
                break;
            case PortSetting::ParityChecking:
                *out = Variant(port.parity_checking());
                break;
            case PortSetting::ParityScheme:
                *out = Variant(static_cast<std::int16_t>(port.parity_scheme()));
                break;
            case PortSetting::RtsControl:
                *out = Variant(static_cast<std::int16_t>(port.rts_control()));
                break;
            case PortSetting::StopBits:
                *out = Variant(static_cast<std::int16_t>(port.stop_bits()));
                break;
            default:
                return E_INVALIDARG;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

PortSettingLeaf::PortSettingLeaf(PortSetting setting)
    : COPCMemoryLeaf(NodeKind::PortSetting, std::u16string(port_setting_name(setting))),
      setting_(setting) {}

HRESULT PortSettingLeaf::read_value(Variant* out) const {
    if (out == nullptr) {
        return E_POINTER;
    }
    const ComPtr<PortNode> owner = port();
    if (!owner) {
        return E_FAIL;
    }
    return port_setting_value(*owner, setting_, out);
}

ComPtr<COPCMemoryNode> PortSettingLeaf::make_presented() {
    ComPtr<PortSettingLeaf> copy;
    try {
        copy = make_com<PortSettingLeaf>(setting_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (copy) {
        set_presented_origin(*copy);
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Registry and address space.

ComPtr<TemplateRootNode> make_port_settings_template() {
    try {
        ComPtr<TemplateRootNode> root =
            make_com<TemplateRootNode>(u"", kPortSettingsTemplateId, u"");
        if (!root) {
            return nullptr;
        }
        for (std::size_t i = 0; i < kPortSettingCount; ++i) {
            ComPtr<PortSettingLeaf> leaf = make_com<PortSettingLeaf>(static_cast<PortSetting>(i));
            if (!leaf || FAILED(root->add_child(leaf))) {
                root->clear();
                return nullptr;
            }
        }
        return root;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

TemplateRegistry::~TemplateRegistry() {
    clear();
}

HRESULT TemplateRegistry::register_root(const ComPtr<TemplateRootNode>& root) {
    if (!root) {
        return E_INVALIDARG;
    }
    ComPtr<TemplateRootNode> previous;
    try {
        ComPtr<TemplateRootNode>& slot = roots_[{root->table(), root->id()}];
        previous = std::exchange(slot, root);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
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
    try {
        const auto it = roots_.find({std::u16string(table), id});
        return it == roots_.end() ? nullptr : it->second;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void TemplateRegistry::remove(std::u16string_view table, LONG id) {
    try {
        roots_.erase({std::u16string(table), id});
    } catch (const std::bad_alloc&) {
    }
}

void TemplateRegistry::clear() {
    auto roots = std::move(roots_);
    roots_.clear();
    for (auto& entry : roots) {
        entry.second->clear();
    }
}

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
