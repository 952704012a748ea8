#include "config/node_tree.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "config/config_nodes.h"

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

COPCMemoryNode::COPCMemoryNode(NodeKind kind, bool branch) : kind_(kind), branch_(branch) {}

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
        if (!try_allocation([&] { chain.links.push_back(std::move(link)); })) {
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

const std::u16string& COPCMemoryNode::name() const {
    return origin_ ? origin_->name() : own_name();
}

LONG COPCMemoryNode::node_number() const {
    return origin_ ? origin_->node_number() : own_node_number();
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

// ---------------------------------------------------------------------------------------------
// COPCMemoryBranch.

namespace {

// Presented branches have no lock of their own (it would be most of their size); they share
// these by address. No code holds two branch locks at once, so sharing cannot deadlock.
constexpr std::size_t kPresentedLocks = 64;

std::shared_mutex& presented_lock(const void* branch) {
    static std::shared_mutex locks[kPresentedLocks];
    return locks[(reinterpret_cast<std::uintptr_t>(branch) / 64) % kPresentedLocks];
}

const std::u16string kNoName;

}  // namespace

COPCMemoryBranch::Own::Own(std::u16string n, NameLess less)
    : name(std::move(n)), branches(less), leaves(less) {}

COPCMemoryBranch::COPCMemoryBranch(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, true),
      less_{names_case_sensitive()},
      own_(std::make_unique<Own>(std::move(name), less_)) {}

COPCMemoryBranch::COPCMemoryBranch(NodeKind kind)
    : COPCMemoryNode(kind, true), less_{names_case_sensitive()} {}

COPCMemoryBranch::~COPCMemoryBranch() {
    if (own_) {
        release_link(std::move(own_->template_));
    }
}

const std::u16string& COPCMemoryBranch::own_name() const {
    return own_ ? own_->name : kNoName;
}

LONG COPCMemoryBranch::own_node_number() const {
    return own_ ? own_->node_number : 0;
}

void COPCMemoryBranch::set_node_number(LONG number) {
    if (own_) {
        own_->node_number = number;
    }
}

std::shared_mutex& COPCMemoryBranch::lock() const {
    return own_ ? own_->lock : presented_lock(this);
}

namespace {

// Enters a child under its name; OPC_E_DUPLICATENAME when the map has that name. Children
// mostly come in name order (Tag001, Tag002, ...): one that sorts after every name in the map
// goes in at the end without a search down the tree.
template <class Map, class Ptr>
HRESULT insert_child(Map& map, Ptr child) {
    const std::u16string_view name(child->name());
    if (map.empty() || map.key_comp()(map.rbegin()->first, name)) {
        map.emplace_hint(map.end(), name, std::move(child));
        return S_OK;
    }
    return map.try_emplace(name, std::move(child)).second ? S_OK : OPC_E_DUPLICATENAME;
}

}  // namespace

HRESULT COPCMemoryBranch::add_child(const ComPtr<COPCMemoryNode>& child) {
    if (!own_ || !child || child.get() == this || child->kind() == NodeKind::Root ||
        child->parent_) {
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
    std::unique_lock<std::shared_mutex> guard(own_->lock);
    const HRESULT added = guard_allocation([&]() -> HRESULT {
        return child->is_branch()
                   ? insert_child(own_->branches, ComPtr<COPCMemoryBranch>(
                                                      static_cast<COPCMemoryBranch*>(child.get())))
                   : insert_child(own_->leaves, ComPtr<COPCMemoryLeaf>(
                                                    static_cast<COPCMemoryLeaf*>(child.get())));
    });
    if (FAILED(added)) {
        return added;
    }
    child->parent_ = ComPtr<COPCMemoryBranch>(this);
    guard.unlock();
    if (child->is_branch()) {
        const HRESULT hr = static_cast<COPCMemoryBranch*>(child.get())->build_presented();
        if (FAILED(hr)) {
            // Just added here, so it is found: S_OK.
            (void)remove_child(child);
            return hr;
        }
    }
    return S_OK;
}

HRESULT COPCMemoryBranch::remove_child(const ComPtr<COPCMemoryNode>& child) {
    if (!child) {
        return E_INVALIDARG;
    }
    if (!own_) {
        return S_FALSE;
    }
    // The child's link may hold the last reference to this branch.
    const ComPtr<COPCMemoryBranch> self(this);
    {
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        bool found = false;
        if (child->is_branch()) {
            const auto it = own_->branches.find(child->name());
            if (it != own_->branches.end() && it->second.get() == child.get()) {
                own_->branches.erase(it);
                found = true;
            }
        } else {
            const auto it = own_->leaves.find(child->name());
            if (it != own_->leaves.end() && it->second.get() == child.get()) {
                own_->leaves.erase(it);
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
            // Back where it was. When even that fails the child is in neither branch: the
            // caller hears of that failure rather than of target's refusal.
            const HRESULT back = add_child(child);
            return FAILED(back) ? back : hr;
        }
    }
    return S_OK;
}

namespace {

// A presented child by name: the vector is in the name order of the template's map.
template <class Vec>
typename Vec::value_type find_presented(const Vec& presented, std::u16string_view name,
                                        const NameLess& less) {
    const auto it = std::lower_bound(presented.begin(), presented.end(), name,
                                     [&](const typename Vec::value_type& node,
                                         std::u16string_view n) { return less(node->name(), n); });
    if (it != presented.end() && !less(name, (*it)->name())) {
        return *it;
    }
    return nullptr;
}

// The own map and the presented vector merged in one name order; own entries win equal names.
template <class Map, class Vec>
std::vector<typename Vec::value_type> merge_children(const Map* own, const Vec& presented,
                                                     const NameLess& less) {
    std::vector<typename Vec::value_type> out;
    if (own == nullptr) {
        out = presented;
        return out;
    }
    out.reserve(own->size() + presented.size());
    auto a = own->begin();
    auto b = presented.begin();
    while (a != own->end() || b != presented.end()) {
        if (b == presented.end() || (a != own->end() && less(a->first, (*b)->name()))) {
            out.push_back(a->second);
            ++a;
        } else if (a == own->end() || less((*b)->name(), a->first)) {
            out.push_back(*b);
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

ComPtr<COPCMemoryNode> COPCMemoryBranch::find_child(std::u16string_view name, bool branch) const {
    std::shared_lock<std::shared_mutex> guard(lock());
    if (branch) {
        if (own_) {
            const auto it = own_->branches.find(name);
            if (it != own_->branches.end()) {
                return it->second;
            }
        }
        return find_presented(presented_.branches, name, less_);
    }
    if (own_) {
        const auto it = own_->leaves.find(name);
        if (it != own_->leaves.end()) {
            return it->second;
        }
    }
    return find_presented(presented_.leaves, name, less_);
}

ComPtr<COPCMemoryBranch> COPCMemoryBranch::find_branch(std::u16string_view name) const {
    return node_cast<COPCMemoryBranch>(find_child(name, true));
}

ComPtr<COPCMemoryLeaf> COPCMemoryBranch::find_leaf(std::u16string_view name) const {
    return node_cast<COPCMemoryLeaf>(find_child(name, false));
}

std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::branches() const {
    std::shared_lock<std::shared_mutex> guard(lock());
    return merge_children(own_ ? &own_->branches : nullptr, presented_.branches, less_);
}

std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::leaves() const {
    std::shared_lock<std::shared_mutex> guard(lock());
    return merge_children(own_ ? &own_->leaves : nullptr, presented_.leaves, less_);
}

std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::own_branches() const {
    if (!own_) {
        return {};
    }
    std::shared_lock<std::shared_mutex> guard(own_->lock);
    return values_of(own_->branches);
}

std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::own_leaves() const {
    if (!own_) {
        return {};
    }
    std::shared_lock<std::shared_mutex> guard(own_->lock);
    return values_of(own_->leaves);
}

bool COPCMemoryBranch::has_children() const {
    std::shared_lock<std::shared_mutex> guard(lock());
    return (own_ && (!own_->branches.empty() || !own_->leaves.empty())) ||
           !presented_.branches.empty() || !presented_.leaves.empty();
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

HRESULT COPCMemoryBranch::present_children(
    const COPCMemoryBranch& from, COPCMemoryBranch& into, WORD base, Presented& out,
    std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>>& work) {
    const std::vector<ComPtr<COPCMemoryBranch>> branches = from.branches();
    const std::vector<ComPtr<COPCMemoryLeaf>> leaves = from.leaves();
    out.branches.reserve(branches.size());
    out.leaves.reserve(leaves.size());
    const ComPtr<COPCMemoryBranch> parent(&into);
    for (const ComPtr<COPCMemoryBranch>& b : branches) {
        ComPtr<COPCMemoryBranch> copy = node_cast<COPCMemoryBranch>(b->make_presented(base));
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        copy->parent_ = parent;
        copy->origin_ = b;
        COPCMemoryBranch* const raw = copy.get();
        out.branches.push_back(std::move(copy));
        work.emplace_back(b, raw);
    }
    for (const ComPtr<COPCMemoryLeaf>& l : leaves) {
        const ComPtr<COPCMemoryNode> made = l->make_presented(base);
        if (!made || !made->is_leaf()) {
            return E_OUTOFMEMORY;
        }
        ComPtr<COPCMemoryLeaf> copy(static_cast<COPCMemoryLeaf*>(made.get()));
        copy->parent_ = parent;
        copy->origin_ = l;
        out.leaves.push_back(std::move(copy));
    }
    return S_OK;
}

HRESULT COPCMemoryBranch::link_template(const ComPtr<TemplateRootNode>& root) {
    if (!own_) {
        return root ? E_INVALIDARG : S_OK;
    }
    const ComPtr<COPCMemoryBranch> self(this);
    drop_presented();
    {
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        own_->template_ = root;
    }
    return parent() ? build_presented() : S_OK;
}

HRESULT COPCMemoryBranch::build_presented() {
    if (!own_) {
        return S_OK;
    }
    const ComPtr<COPCMemoryBranch> self(this);
    const ComPtr<TemplateRootNode> root = linked_template();
    Presented fresh;
    HRESULT hr = S_OK;
    if (root) {
        const WORD base = base_address();
        // From a work list, not by recursion: template folders nest without bound. A
        // presented branch is filled before anything can see it.
        std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>> work;
        hr = guard_allocation([&] {
            HRESULT step = present_children(*root, *this, base, fresh, work);
            while (SUCCEEDED(step) && !work.empty()) {
                auto [from, into] = std::move(work.back());
                work.pop_back();
                step = present_children(*from, *into, base, into->presented_, work);
            }
            return step;
        });
    }
    if (FAILED(hr)) {
        for (auto& b : fresh.branches) {
            b->clear();
        }
        unlink_template();
        return hr;
    }
    Presented old;
    {
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        std::swap(old, presented_);
        presented_ = std::move(fresh);
    }
    for (auto& b : old.branches) {
        b->clear();
    }
    return S_OK;
}

void COPCMemoryBranch::drop_presented() {
    const ComPtr<COPCMemoryBranch> self(this);
    Presented old;
    {
        std::unique_lock<std::shared_mutex> guard(lock());
        std::swap(old, presented_);
    }
    for (auto& b : old.branches) {
        b->clear();
    }
}

void COPCMemoryBranch::unlink_template() {
    const ComPtr<COPCMemoryBranch> self(this);
    drop_presented();
    if (own_) {
        ComPtr<TemplateRootNode> old;
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        std::swap(old, own_->template_);
    }
}

ComPtr<TemplateRootNode> COPCMemoryBranch::linked_template() const {
    if (!own_) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> guard(own_->lock);
    return own_->template_;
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
    std::unique_lock<std::shared_mutex> guard(lock());
    if (own_ && !own_->branches.empty()) {
        const auto it = own_->branches.begin();
        ComPtr<COPCMemoryBranch> child = std::move(it->second);
        own_->branches.erase(it);
        return child;
    }
    if (!presented_.branches.empty()) {
        ComPtr<COPCMemoryBranch> child = std::move(presented_.branches.back());
        presented_.branches.pop_back();
        return child;
    }
    return nullptr;
}

void COPCMemoryBranch::drop_leaves_and_link() {
    LeafMap own(less_);
    Presented presented;
    ComPtr<TemplateRootNode> root;
    std::unique_lock<std::shared_mutex> guard(lock());
    if (own_) {
        std::swap(own, own_->leaves);
        std::swap(root, own_->template_);
    }
    std::swap(presented, presented_);
    guard.unlock();
    // Children keep their parent links: a leaf still held elsewhere keeps answering its item
    // ID. Only the links downwards go, which ends every cycle.
}

// ---------------------------------------------------------------------------------------------

COPCMemoryLeaf::COPCMemoryLeaf(NodeKind kind) : COPCMemoryNode(kind, false) {}

COPCMemoryLeaf::~COPCMemoryLeaf() = default;

RootBranch::RootBranch() : COPCMemoryBranch(NodeKind::Root, u"") {}

PublishedBranch::PublishedBranch(std::u16string name, bool browsable)
    : COPCMemoryBranch(NodeKind::Other, std::move(name)), browsable_(browsable) {}

PublishedLeaf::PublishedLeaf(std::u16string name, VARTYPE type, DWORD rights)
    : COPCMemoryLeaf(NodeKind::Other), name_(std::move(name)), type_(type), rights_(rights) {}
