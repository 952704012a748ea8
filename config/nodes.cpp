/*
 * Keeps a configuration as a tree in memory: branches hold their own children in name-ordered
 * maps, and a branch linked to a template also shows light copies of that template's children. A
 * copy stores little more than its parent and its origin, and fetches names and settings from that
 * origin. Loading applies records to nodes and attaches them with add_child; the copies are built
 * once a branch has both a template link and a parent. Item IDs are then resolved by walking down
 * one name at a time. Parents and children hold counted references to each other, so a discarded
 * tree has to be cut apart with clear().
 */
#include "config/nodes.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "common/strings.h"
#include "config/data_types.h"

// ---------------------------------------------------------------------------------------------
// Names.

bool is_name_char(char16_t c) {
    // Plain range tests on the character codes, so the answer does not depend on the locale: an
    // accented letter is outside the set.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u' ' || c == u'_' || c == u'-' || c == u'(' || c == u')';
}

// An empty name passes, because the scan finds no offending character. The result only selects an
// error code in unresolved(); add_child uses the looser can_be_name.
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

// Looser than is_valid_name: a name such as "Tank#2" is accepted here although "#" is outside the
// name set. An empty name passes too.
bool can_be_name(std::u16string_view name) {
    return name.find(kItemIdSeparator) == std::u16string_view::npos;
}

// The result is negative, zero or positive as a sorts before, with or after b, so it can serve
// both for equality and for ordering.
int compare_names(std::u16string_view a, std::u16string_view b, bool case_sensitive) {
    if (case_sensitive) {
        const int c = a.compare(b);
        // compare() may return any signed number, so it is reduced to -1, 0 or 1.
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // Equal characters fold alike: only the rest after the common start needs folding (names
    // of one branch often share most of their characters).
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    // For "Pump1" and "Pump2" the loop skips four characters and leaves "1" and "2" to be folded.
    // If one name is the start of the other, an empty rest is compared with what remains of the
    // longer one.
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return compare_no_case(a.substr(i), b.substr(i));
}

// Asks for the case setting at each call, whereas a branch stores it in less_ when constructed, so
// that its maps and presented vectors keep one order for their whole life.
int compare_names(std::u16string_view a, std::u16string_view b) {
    return compare_names(a, b, names_case_sensitive());
}

// Gives at least one name: "A.B" gives "A" and "B", "A." gives "A" and an empty name, and an empty
// ID gives one empty name. resolve_leaf relies on this when it takes the last name without a test.
// The views point into the caller's text, which must outlive them.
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
    // Reached only by a value that is none of the enumerators, for instance one cast from a
    // number.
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
    // True while the outermost release on this thread runs its loop; nested calls see it and queue
    // their link.
    bool draining = false;
    // References waiting to be released by that loop. Each may be the last one to its node.
    std::vector<ComPtr<COPCMemoryNode>> links;
};
// One per thread, so the queue needs no lock and one thread's destructors never wait for another's
// chain.
thread_local ChainRelease chain_release;

// Takes the link by value, so the caller's member has already given it up before a destructor can
// run. It is noexcept because destructors call it.
void release_link(ComPtr<COPCMemoryNode> link) noexcept {
    if (!link) {
        return;
    }
    ChainRelease& chain = chain_release;
    if (chain.draining) {
        try {
            // If the vector cannot grow, the exception comes before the element is moved, so link
            // still holds the reference for the handler.
            chain.links.push_back(std::move(link));
        } catch (const std::bad_alloc&) {
            link.reset();  // no room to defer: released here, one level deeper
        }
        return;
    }
    // Take a leaf that holds the last reference to folder F, which holds the last one to device D.
    // The reset destroys F, whose destructor comes back here, sees draining and queues D. F is
    // then finished, and the loop releases D from this same stack level.
    chain.draining = true;
    link.reset();
    while (!chain.links.empty()) {
        // Taken out of the vector before it is released: the destructor that reset() may run
        // pushes onto the same vector, which could move its elements.
        ComPtr<COPCMemoryNode> next = std::move(chain.links.back());
        chain.links.pop_back();
        next.reset();
    }
    chain.draining = false;
}

}  // namespace

// Left to the members' own destructors, these two references would be released by nested calls,
// one level for each ancestor.
COPCMemoryNode::~COPCMemoryNode() {
    release_link(std::move(parent_));
    release_link(std::move(origin_));
}

// A presented node asks its origin, which may itself be presented, until a node with its own state
// answers. The returned reference points into that last node, so it is good only while the chain
// of origins is held, which this node does.
const std::u16string& COPCMemoryNode::name() const {
    return origin_ ? origin_->name() : own_name();
}

LONG COPCMemoryNode::node_number() const {
    return origin_ ? origin_->node_number() : own_node_number();
}

ComPtr<COPCMemoryBranch> COPCMemoryNode::parent() const {
    return parent_;
}

// Gives the nodes from the top down to this one, without the root. A detached node's path begins
// at its highest ancestor, and the root's own path is empty.
std::vector<ComPtr<COPCMemoryNode>> COPCMemoryNode::path() const {
    std::vector<ComPtr<COPCMemoryNode>> chain;
    // The counted pointer needs a non-const node. The walk itself changes nothing but reference
    // counts.
    ComPtr<COPCMemoryNode> node(const_cast<COPCMemoryNode*>(this));
    while (node && node->kind() != NodeKind::Root) {
        chain.push_back(node);
        node = node->parent();
    }
    // The walk collected the nodes from the bottom up, so they are returned in reverse.
    return {chain.rbegin(), chain.rend()};
}

// Built on demand from the parent links, so it follows the node when it moves: Port1, Dev1 and
// Temp give "Port1.Dev1.Temp". The root gives an empty ID.
std::u16string COPCMemoryNode::item_id() const {
    std::u16string id;
    // A flag, not a test for an empty id: if the first name were empty, that test would lose the
    // separator after it.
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

// Simulation is inherited: a flag on the node or on any branch above it is enough, so switching it
// on at a port covers everything below.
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

// The walk starts at the node itself, so a port finds itself. Without a port on the way up it ends
// at null.
ComPtr<PortNode> COPCMemoryNode::port() const {
    ComPtr<COPCMemoryNode> node(const_cast<COPCMemoryNode*>(this));
    while (node && node->kind() != NodeKind::Port) {
        node = node->parent();
    }
    return node_cast<PortNode>(node);
}

// Finds the node directly below a port by its position. For an item in Port1.Dev1.Folder1 the walk
// passes the item and Folder1, then sees that Dev1's parent is a port and stops at Dev1. A port
// has no port above it and gives null.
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
    // Dividing by 64 drops the low address bits, which vary little between allocated objects.
    // Address 4160 gives 65, and 65 % 64 selects lock 1. A given branch gets the same mutex at
    // every call, which the locking depends on.
    return locks[(reinterpret_cast<std::uintptr_t>(branch) / 64) % kPresentedLocks];
}

// Returned by reference where a node has no name of its own, so it must outlive the call; a local
// string would not.
const std::u16string kNoName;

}  // namespace

COPCMemoryBranch::COPCMemoryBranch(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, true),
      less_{names_case_sensitive()},
      own_(std::make_unique<Own>(std::move(name), less_)) {}

// Makes a presented branch. The missing own_ is what marks it: it has no maps, no name, no node
// number and no template link, and its children sit in presented_ alone.
COPCMemoryBranch::COPCMemoryBranch(NodeKind kind)
    : COPCMemoryNode(kind, true), less_{names_case_sensitive()} {}

COPCMemoryBranch::~COPCMemoryBranch() {
    if (own_) {
        // The link to the template root can be the last one and set off a chain of destructors
        // too, so it takes the same way out as the base class's links. This runs before the base
        // destructor releases parent_ and origin_.
        release_link(std::move(own_->template_));
    }
}

const std::u16string& COPCMemoryBranch::own_name() const {
    return own_ ? own_->name : kNoName;
}

LONG COPCMemoryBranch::own_node_number() const {
    return own_ ? own_->node_number : 0;
}

// Does nothing on a presented branch, whose number comes from its origin.
void COPCMemoryBranch::set_node_number(LONG number) {
    if (own_) {
        own_->node_number = number;
    }
}

// An own branch has its private mutex; a presented one may share its mutex with other branches.
// Code that holds this lock must therefore not take another branch's lock, nor call a method that
// does.
std::shared_mutex& COPCMemoryBranch::lock() const {
    return own_ ? own_->lock : presented_lock(this);
}

// Attaches a node that has no parent yet. The map entry and the parent link are made together
// under the lock; the child's template copies are built afterwards, and if that fails the
// attachment is undone. A presented branch refuses children, since its content comes from the
// template alone.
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
    try {
        // Branches and leaves live in separate maps, so a branch and a leaf may have the same name
        // under one parent. Lookups say which kind they want.
        if (child->is_branch()) {
            // The key is handed over as a view of the child's name, so that text has to stay
            // unchanged while the child is in the map. An existing entry is left as it is, and the
            // new child is refused.
            auto [it, inserted] = own_->branches.try_emplace(
                std::u16string_view(child->name()),
                ComPtr<COPCMemoryBranch>(static_cast<COPCMemoryBranch*>(child.get())));
            if (!inserted) {
                return OPC_E_DUPLICATENAME;
            }
        } else {
            auto [it, inserted] = own_->leaves.try_emplace(
                std::u16string_view(child->name()),
                ComPtr<COPCMemoryLeaf>(static_cast<COPCMemoryLeaf*>(child.get())));
            if (!inserted) {
                return OPC_E_DUPLICATENAME;
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Set only after the insertion succeeded: a refused child still has no parent and can be added
    // elsewhere. From here on, parent and child keep each other alive.
    child->parent_ = ComPtr<COPCMemoryBranch>(this);
    // Released before the child is built, because building takes the child's lock, and the
    // remove_child below takes this same mutex again, which is not recursive.
    guard.unlock();
    if (child->is_branch()) {
        // A child may have been linked to a template before it had a parent. link_template only
        // stored the link then, and the copies are made now.
        const HRESULT hr = static_cast<COPCMemoryBranch*>(child.get())->build_presented();
        if (FAILED(hr)) {
            // The failed build has already removed the child's template link; this takes the child
            // out of the map again and clears its parent link.
            remove_child(child);
            return hr;
        }
    }
    return S_OK;
}

// Returns S_FALSE, which is not a failure, when the child is not among this branch's own children.
// Presented children cannot be removed this way.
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
            // Finding the name is not enough: another node may hold that name here, and it must
            // not be removed in this child's place.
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
        // The copies below the removed branch hold references back to it, and it holds them; left
        // in place, they would keep it alive after its last outside user let go. They are built
        // again when the branch is next added somewhere.
        static_cast<COPCMemoryBranch*>(child.get())->drop_presented();
    }
    return S_OK;
}

// Moves the own children only; presented ones belong to the template link. If one cannot be added
// to the target, it is put back here and the move stops, while those moved before it remain in the
// target.
HRESULT COPCMemoryBranch::move_children_to(COPCMemoryBranch& target) {
    // The children are collected first, since remove_child changes the maps that a direct walk
    // would be stepping through.
    std::vector<ComPtr<COPCMemoryNode>> children;
    for (const auto& b : own_branches()) {
        children.emplace_back(b);
    }
    for (const auto& l : own_leaves()) {
        children.emplace_back(l);
    }
    for (const ComPtr<COPCMemoryNode>& child : children) {
        // Has to come before the add: add_child refuses a node that still has a parent.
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

namespace {

// A presented child by name: the vector is in the name order of the template's map.
template <class Vec>
typename Vec::value_type find_presented(const Vec& presented, std::u16string_view name,
                                        const NameLess& less) {
    // Finds the first entry that does not sort before the name. It works only if the vector is
    // sorted by the same less that is passed in.
    const auto it = std::lower_bound(presented.begin(), presented.end(), name,
                                     [&](const typename Vec::value_type& node,
                                         std::u16string_view n) { return less(node->name(), n); });
    // Neither name sorts before the other, so they are equal under less. Without case sensitivity,
    // "pump" finds "Pump" in this way.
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
    // A presented branch has no own map, so its presented children are the whole answer.
    if (own == nullptr) {
        out = presented;
        return out;
    }
    out.reserve(own->size() + presented.size());
    auto a = own->begin();
    auto b = presented.begin();
    while (a != own->end() || b != presented.end()) {
        // Own children B and D with presented A, B and C give A, own B, C and own D. The end tests
        // stand before the comparisons, so neither iterator is read past its end.
        if (b == presented.end() || (a != own->end() && less(a->first, (*b)->name()))) {
            out.push_back(a->second);
            ++a;
        } else if (a == own->end() || less((*b)->name(), a->first)) {
            out.push_back(*b);
            ++b;
        } else {  // the same name: the node's own child hides the template's
            out.push_back(a->second);
            ++a;
            // Both sides advance, so the hidden template child does not turn up in the next round.
            ++b;
        }
    }
    return out;
}

template <class Map>
auto values_of(const Map& map) {
    // The result holds counted references, so the caller can go on using the children after the
    // lock is released, even if the map changes.
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& entry : map) {
        out.push_back(entry.second);
    }
    return out;
}

}  // namespace

// Looks at the own children first, so that an own child hides a presented one of the same name,
// just as in the merged lists. Both places are searched under one shared lock, so a rebuild cannot
// fall between the two searches.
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

// A snapshot in name order, made under the shared lock. Later additions or removals do not affect
// the returned vector.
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

// Presented children count as well, so a branch that merely shows a template is not empty.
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
    // Looks at all the names, not just the one where the walk stopped: if "Port1.Tank#2" fails at
    // Port1, the "#" still makes it a syntax error. An empty ID gives OPC_E_UNKNOWNITEMID, since
    // an empty name passes the check.
    for (const std::u16string_view name : names) {
        if (!is_valid_name(name)) {
            return OPC_E_INVALIDITEMID;
        }
    }
    return OPC_E_UNKNOWNITEMID;
}

}  // namespace

// Resolves relative to this branch: for "A.B.C" it goes through branches A and B, then looks for
// leaf C. On success path receives those nodes in that order, without the starting branch. On
// failure leaf is null and path is left as it was.
HRESULT COPCMemoryBranch::resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                                       std::vector<ComPtr<COPCMemoryNode>>* path) const {
    if (leaf == nullptr) {
        return E_POINTER;
    }
    leaf->reset();
    const std::vector<std::u16string_view> names = split_item_id(item_id);
    std::vector<ComPtr<COPCMemoryNode>> walked;
    ComPtr<COPCMemoryBranch> at(const_cast<COPCMemoryBranch*>(this));
    // Written as i + 1 < size so that the last name is left for the leaf lookup. An ID with one
    // name skips the loop and is looked up directly in this branch.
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
    // An empty ID means the starting branch itself, with an empty path. Without this test the
    // split would deliver one empty name and the code would search for a child called that.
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

// Copies one level. Each child of from gets a presented copy in out with into as its parent;
// copied branches are still empty and go onto the work list together with their source. The
// children arrive in name order and are stored in that order, which find_presented needs for its
// binary search.
HRESULT COPCMemoryBranch::present_children(
    const COPCMemoryBranch& from, COPCMemoryBranch& into, WORD base, Presented& out,
    std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>>& work) {
    // Uses the merged lists, so children that from itself presents from a template are carried
    // along.
    const std::vector<ComPtr<COPCMemoryBranch>> branches = from.branches();
    const std::vector<ComPtr<COPCMemoryLeaf>> leaves = from.leaves();
    out.branches.reserve(branches.size());
    out.leaves.reserve(leaves.size());
    const ComPtr<COPCMemoryBranch> parent(&into);
    for (const ComPtr<COPCMemoryBranch>& b : branches) {
        // Makes an unlinked node; the parent and origin set below are what make it answer as part
        // of this tree.
        ComPtr<COPCMemoryBranch> copy = node_cast<COPCMemoryBranch>(b->make_presented(base));
        if (!copy) {
            return E_OUTOFMEMORY;
        }
        copy->parent_ = parent;
        copy->origin_ = b;
        // The plain pointer is taken before copy is moved away. The copy stays alive through its
        // entry in out, and the work list merely notes what to fill.
        COPCMemoryBranch* const raw = copy.get();
        out.branches.push_back(std::move(copy));
        work.emplace_back(b, raw);
    }
    for (const ComPtr<COPCMemoryLeaf>& l : leaves) {
        const ComPtr<COPCMemoryNode> made = l->make_presented(base);
        // Checked before the static_cast below, which would not notice a node of the wrong kind.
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

// Replaces the template link; a null root just removes it. Only a branch with its own state can
// have a link, so a presented one accepts null and nothing else.
HRESULT COPCMemoryBranch::link_template(const ComPtr<TemplateRootNode>& root) {
    if (!own_) {
        return root ? E_INVALIDARG : S_OK;
    }
    const ComPtr<COPCMemoryBranch> self(this);
    // The copies of the former template go before the link changes, so the new link never appears
    // together with the old children.
    drop_presented();
    {
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        own_->template_ = root;
    }
    // Without a parent the link is only stored, and add_child builds the copies when the branch is
    // attached.
    return parent() ? build_presented() : S_OK;
}

// Builds a complete new set of copies beside the current one and exchanges them at the end, so
// readers see either the old children or the new ones. Without a linked template the new set is
// empty, which clears what was shown before.
HRESULT COPCMemoryBranch::build_presented() {
    if (!own_) {
        return S_OK;
    }
    const ComPtr<COPCMemoryBranch> self(this);
    const ComPtr<TemplateRootNode> root = linked_template();
    Presented fresh;
    HRESULT hr = S_OK;
    if (root) {
        // Read once for the whole build. The device or folder must therefore have its base address
        // settled before it calls link_template.
        const WORD base = base_address();
        // From a work list, not by recursion: template folders nest without bound. A
        // presented branch is filled before anything can see it.
        std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>> work;
        try {
            hr = present_children(*root, *this, base, fresh, work);
            while (SUCCEEDED(hr) && !work.empty()) {
                // The entry is taken out and popped before the call, because present_children
                // appends to the same vector. New folders land at the back, so the build goes deep
                // first. The template's nesting costs entries in work, not stack.
                auto [from, into] = std::move(work.back());
                work.pop_back();
                hr = present_children(*from, *into, base, into->presented_, work);
            }
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (FAILED(hr)) {
        for (auto& b : fresh.branches) {
            // A copied branch and the copies below it refer to each other, so dropping fresh alone
            // would not free them.
            b->clear();
        }
        // After a failure the branch stays without a link and without presented children, not with
        // half a template.
        unlink_template();
        return hr;
    }
    Presented old;
    {
        std::unique_lock<std::shared_mutex> guard(own_->lock);
        // The old copies are only moved aside under the lock. Clearing them takes further branch
        // locks, so it waits until this one is released.
        std::swap(old, presented_);
        presented_ = std::move(fresh);
    }
    for (auto& b : old.branches) {
        b->clear();
    }
    return S_OK;
}

// Safe to call when nothing is presented. The template link itself stays, so build_presented can
// make the copies anew.
void COPCMemoryBranch::drop_presented() {
    const ComPtr<COPCMemoryBranch> self(this);
    Presented old;
    {
        std::unique_lock<std::shared_mutex> guard(lock());
        // Swapped out first and cleared after unlocking: a presented branch and one of its copies
        // may share the same mutex, and clearing under the lock would then wait for itself.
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
        // Declared before the guard, so it is destroyed after it: if this was the last reference
        // to the template, the root's destructor runs without the lock held.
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
        // For a root with Port1 and Dev1 the walk takes out Port1, then Dev1, empties Dev1,
        // returns to Port1, empties it, and ends at the root.
        ComPtr<COPCMemoryBranch> down = at->take_branch_child();
        if (down) {
            // The branch just left has no reference from above any more, but the child's parent
            // link keeps it alive until the walk returns to it.
            at = std::move(down);
            continue;
        }
        at->drop_leaves_and_link();
        if (at.get() == this) {
            break;
        }
        ComPtr<COPCMemoryBranch> up = at->parent_;
        // A branch without a parent link offers no way back up, so the walk ends there.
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
        // The reference is moved out before the entry is erased, so the child survives the removal
        // and goes to the caller.
        ComPtr<COPCMemoryBranch> child = std::move(it->second);
        own_->branches.erase(it);
        return child;
    }
    if (!presented_.branches.empty()) {
        // Taken from the back, so the remaining entries need not be shifted.
        ComPtr<COPCMemoryBranch> child = std::move(presented_.branches.back());
        presented_.branches.pop_back();
        return child;
    }
    return nullptr;
}

void COPCMemoryBranch::drop_leaves_and_link() {
    // These three locals stand before the guard and take over the contents by swapping, so the
    // leaves and the template root are released after the unlock. The empty map carries less_,
    // which leaves the branch with a map that still sorts by its own rule.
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

// The empty name does not show in item IDs, because path() stops before the root.
RootBranch::RootBranch() : COPCMemoryBranch(NodeKind::Root, u"") {}

PublishedBranch::PublishedBranch(std::u16string name)
    : COPCMemoryBranch(NodeKind::Other, std::move(name)) {}

PublishedLeaf::PublishedLeaf(std::u16string name, VARTYPE type, DWORD rights)
    : COPCMemoryLeaf(NodeKind::Other), name_(std::move(name)), type_(type), rights_(rights) {}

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
    // Starts as no root and offset 0, which is also the answer when no template registry is given.
    LinkChoice choice;
    if (context.templates == nullptr) {
        return choice;
    }
    // An ID of 0 counts as not set even with the flag on. With Template1 on but ID 0, Template2 on
    // with ID 5 and base 100, the choice is Template2 root 5 with offset 100. A Template1 ID that
    // is set but not found does not fall back to Template2.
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

// A port's settings are shown as children through a template link like any other. The record keeps
// the file name as configured, and file_name_ holds the normalised form that the FileName setting
// returns.
HRESULT PortNode::apply(const PortRecord& record, const ConfigContext& context) {
    try {
        record_ = record;
        file_name_ = normalize_port_file_name(record.FileName);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    set_node_number(record.NodeNumber);
    ComPtr<TemplateRootNode> settings;
    if (context.templates != nullptr) {
        settings = context.templates->find(u"", kPortSettingsTemplateId);
    }
    // If no settings template was found, the null link removes any earlier one.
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
    set_node_number(record.NodeNumber);

    // The built-in set for the PLC type is the starting point and stays in force unless the loaded
    // tables hold the record looked up below.
    parameter_set_ = builtin_parameter_set(record.PlcType);
    // Drops the record of an earlier apply, so a device applied again does not hold on to
    // parameters it no longer uses.
    parameters_record_.reset();
    if (context.parameters != nullptr) {
        // An ID of 0 selects entry 2, not no entry.
        const LONG id = record.DeviceParametersID == 0 ? 2 : record.DeviceParametersID;
        ComPtr<DeviceParameters> found = context.parameters->device_parameters.find(id);
        if (found) {
            parameter_set_ = found->set();
            parameters_record_ = std::move(found);
        }
    }

    LinkChoice link = choose_template(record.UseTemplate1, record.Template1ID, record.UseTemplate2,
                                      record.Template2ID, record.BaseAddress, context);
    // Must precede link_template: if the device already has a parent, the copies are built during
    // that call and take their register offset from the base address.
    base_address_ = link.base_address;
    const HRESULT hr = link_template(link.root);
    if (FAILED(hr)) {
        // A failed build leaves the device without a template, so no offset may remain either.
        base_address_ = 0;
    }
    return hr;
}

namespace {

// Decides whether a block is limited by the bit or by the word settings. The eight listed codes
// use bits; all others use words.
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
    // The cut to 16 bits comes first: 70000 becomes 4464 and is then capped, 65536 becomes 0 and
    // ends as 1, and -1 becomes 65535 and ends at the cap.
    LONG v = static_cast<WORD>(value);
    if (v > cap) {
        v = cap;
    }
    return v == 0 ? 1 : v;
}

}  // namespace

HRESULT DeviceNode::read_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                          LONG* boundary) const {
    // Areas 0 to 21 are accepted; area is unsigned, so no lower test is needed. On an error none
    // of the outputs is written.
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

// Differs from reading in its limits, at most 32 bits or 32 words, and in allowing no gap: the gap
// is 0 whatever the record says. For areas 3 to 6 the cap of 1 makes the answer 1 for any setting.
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
    set_node_number(record.NodeNumber);
    LinkChoice link = choose_template(record.UseTemplate1, record.Template1ID, record.UseTemplate2,
                                      record.Template2ID, record.BaseAddress, context);
    // As with a device, the offset has to be in place before link_template may build the copies,
    // and it returns to 0 if linking fails.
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

// The record supplies nothing but the node number. Table, ID and name are fixed at construction,
// since the registry uses the first two as its key.
HRESULT TemplateRootNode::apply(const TemplateRootRecord& record) {
    set_node_number(record.NodeNumber);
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
    set_node_number(record.NodeNumber);
    return S_OK;
}

// A presented folder holds an empty record_ of its own and reads its origin's, so all copies share
// one record.
const TemplateFolderRecord& TemplateFolderNode::record() const {
    return is_presented() ? static_cast<const TemplateFolderNode&>(*origin()).record() : record_;
}

TemplateFolderNode::TemplateFolderNode(Presenting) : COPCMemoryBranch(NodeKind::TemplateFolder) {}

// The offset is not needed for a folder. It still reaches the items below, because build_presented
// passes the same base to each level.
ComPtr<COPCMemoryNode> TemplateFolderNode::make_presented(WORD /*base*/) {
    return make_com<TemplateFolderNode>(Presenting{});
}

// ---------------------------------------------------------------------------------------------
// DataItemNode.

DataItemNode::DataItemNode(NodeKind kind, Own* own) : COPCMemoryLeaf(kind), own_(own) {}

// A null own_ marks a presented item: its settings come from the origin, and it stores just its
// absolute register address.
DataItemNode::DataItemNode(Presenting, NodeKind kind) : COPCMemoryLeaf(kind), own_(nullptr) {}

namespace {

// An item that is not presented: the node and its own state in one allocation (two cost an
// allocation more per data item).
class OwnDataItemNode final : public DataItemNode {
  public:
    // The base class receives the address of own_state_ before that member is constructed. It may
    // store the pointer but not read through it in its constructor.
    OwnDataItemNode(ConfigTable table, std::u16string name)
        : DataItemNode(
              is_template_item_table(table) ? NodeKind::TemplateDataItem : NodeKind::DataItem,
              &own_state_),
          own_state_(table, std::move(name)) {}

  private:
    Own own_state_;
};

}  // namespace

ComPtr<DataItemNode> DataItemNode::make(ConfigTable table, std::u16string name) {
    return make_com<OwnDataItemNode>(table, std::move(name));
}

// The budget of a presented item: the node, the reference count, the links to its parent and
// template item, and its absolute address.
static_assert(sizeof(DataItemNode) <= 40, "a presented item must stay small");

const std::u16string& DataItemNode::own_name() const {
    return own_ ? own_->name : kNoName;
}

LONG DataItemNode::own_node_number() const {
    return own_ ? own_->node_number : 0;
}

// For callers that need their record afterwards: it works on a copy and passes that to the moving
// overload.
HRESULT DataItemNode::apply(const DataItemRecord& record, const ConfigContext& context) {
    DataItemRecord copy;
    const HRESULT hr = guard_allocation([&] {
        copy = record;
        copy.Name.clear();  // not needed: apply leaves it with the caller anyway
    });
    return FAILED(hr) ? hr : apply(std::move(copy), context);
}

// Works out everything that follows from the record and stores it in one step at the end, so a
// failure on the way leaves the node with its previous settings. Presented items are refused, as
// their settings belong to the origin.
HRESULT DataItemNode::apply(DataItemRecord&& record, const ConfigContext& context) {
    if (!own_) {
        return E_UNEXPECTED;
    }
    const ConfigTable item_table = own_->table;
    return guard_allocation([&]() -> HRESULT {
        Settled s;
        // Every field but the name (the node keeps that in its own state; the caller keeps
        // reading record.Name, which gets its own text back).
        std::u16string name = std::move(record.Name);
        s.record = std::move(record);
        record.Name = std::move(name);
        // Refers into s, because record has been emptied by the move. It must not be used once s
        // itself is moved away at the end.
        const DataItemRecord& r = s.record;

        WORD per = 0;
        WORD count = 0;
        // A combination without a register count does not fail the apply: the item is kept with
        // has_data_type false and its counts at their defaults. The leading :: selects the free
        // function, since a member has the same name.
        s.has_data_type = SUCCEEDED(::register_count(static_cast<DWORD>(r.AreaCode),
                                                     static_cast<DWORD>(r.DataType), r.StringLength,
                                                     r.IsArray, r.ElementCount, &per, &count));
        if (s.has_data_type) {
            s.registers_per_element = per;
            s.register_count = count;
            s.device_type = ::device_data_type(static_cast<DWORD>(r.DataType));
        }

        if (context.parameters != nullptr) {
            const ParameterTables& p = *context.parameters;
            // An ID of 0 means that nothing is referenced, so the table is not asked. The same
            // holds for the three lookups below.
            if (r.SimulationSignalID != 0) {
                s.signal = p.signals.find(r.SimulationSignalID);
            }
            if (r.ConversionID != 0) {
                s.conversion = p.conversions.find(r.ConversionID);
            }
            if (r.DigitalAlarmID != 0) {
                s.digital_alarm = p.digital_alarms.find(r.DigitalAlarmID);
            }
            if (r.LimitAlarmID != 0) {
                s.limit_alarm = p.limit_alarms.find(r.LimitAlarmID);
            }
        }

        // A conversion affects the type only if it is switched on and was found. It stays in
        // s.conversion either way, so named_conversion can report one that is switched off.
        const VARTYPE conversion_type =
            (r.UseConversion && s.conversion) ? s.conversion->canonical_type() : VT_EMPTY;
        s.canonical_type = ::canonical_data_type(s.device_type, r.IsArray, conversion_type);
        s.rights = item_access_rights(is_template2_item_table(item_table), r.AreaCode,
                                      r.BitFieldEnabled, r.AccessMode, r.UseStaticValue);

        if (r.UseStaticValue) {
            // Comes after the canonical type, which the static value is made to fit. A value that
            // cannot be made leaves its error in static_result and the item is still applied; only
            // lack of memory ends the apply.
            s.static_result = make_static_value(r.StaticValue, r.IsArray, r.ArrayLowerBound,
                                                r.ElementCount, s.canonical_type, &s.static_value);
            if (s.static_result == E_OUTOFMEMORY) {
                return E_OUTOFMEMORY;
            }
        }
        // The number is read through r, so this comes before s is moved.
        own_->node_number = r.NodeNumber;
        own_->settled = std::move(s);
        return S_OK;
    });
}

// One set of settings serves a template item and all its copies, so applying the template item
// again shows in each copy at once. The exception is a copy's register address, which was fixed
// when the copy was made.
const DataItemNode::Settled& DataItemNode::settled() const {
    return own_ ? own_->settled : static_cast<const DataItemNode&>(*origin()).settled();
}

const DataItemRecord& DataItemNode::record() const {
    return settled().record;
}

ConfigTable DataItemNode::table() const {
    return own_ ? own_->table : static_cast<const DataItemNode&>(*origin()).table();
}

bool DataItemNode::is_template_item() const {
    return is_template_item_table(table());
}

// A presented item returns its stored address, and an ordinary one the address from its record. An
// own template item looks for an offset on the way up.
WORD DataItemNode::register_address() const {
    if (!own_) {
        return presented_address_;
    }
    const WORD own = record().RegisterAddress;
    if (!is_template_item()) {
        return own;
    }
    // The node that shows the template (a device or folder) offsets its registers.
    for (ComPtr<COPCMemoryBranch> up = parent(); up; up = up->parent()) {
        if (up->supplies_base_address()) {
            // The nearest branch that supplies an offset wins. The sum is cut to 16 bits: 40 with
            // base 100 gives 140, and 65530 with base 10 wraps to 4.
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

// Gives the conversion only when the item uses it; named_conversion gives the one the record
// refers to even when it is switched off.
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

// The alarm flag follows the definitions that were found, not the IDs in the record.
DWORD DataItemNode::flags() const {
    const Settled& s = settled();
    return (s.digital_alarm || s.limit_alarm) ? kNodeFlagAlarm : 0;
}

// Makes the small copy that stands for this item under a linked branch. The address is worked out
// here, once, so reading it later needs no walk up the tree.
ComPtr<COPCMemoryNode> DataItemNode::make_presented(WORD base) {
    ComPtr<DataItemNode> copy = make_com<DataItemNode>(Presenting{}, kind());
    if (copy) {
        // The linking node's BaseAddress offsets a template item's registers; an ordinary item
        // (presented only if someone links a branch holding one) keeps its own.
        const WORD own = record().RegisterAddress;
        // The offset is added to the address in the record, not to an offset one, so copying an
        // item that is itself presented does not add two bases together.
        copy->presented_address_ = is_template_item() ? static_cast<WORD>(own + base) : own;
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

// These types go with the casts in port_setting_value: 32 bits for the baud rate and 16 bits for
// the other numbers. A change here needs the same change there.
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

// Reads the port's current value at each call. On an error out keeps its former content, as it is
// assigned only after the new value has been built.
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
    : COPCMemoryLeaf(NodeKind::PortSetting), setting_(setting) {}

const std::u16string& PortSettingLeaf::own_name() const {
    // Built once, on the first call, so that a reference can be returned. The entries are found by
    // the numeric value of the setting, so their order must follow the enumeration.
    static const std::u16string names[kPortSettingCount] = {
        std::u16string(port_setting_name(PortSetting::FileName)),
        std::u16string(port_setting_name(PortSetting::BaudRate)),
        std::u16string(port_setting_name(PortSetting::ByteSize)),
        std::u16string(port_setting_name(PortSetting::OutxCtsFlow)),
        std::u16string(port_setting_name(PortSetting::ParityChecking)),
        std::u16string(port_setting_name(PortSetting::ParityScheme)),
        std::u16string(port_setting_name(PortSetting::RtsControl)),
        std::u16string(port_setting_name(PortSetting::StopBits)),
    };
    const auto i = static_cast<std::size_t>(setting_);
    return i < kPortSettingCount ? names[i] : kNoName;
}

// The value belongs to the port found above the leaf. The leaf in the template itself has no port
// above it and gives E_FAIL; its copy under a port answers for that port.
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

// The copy needs its own setting_, because read_value runs on the copy and not on its origin.
ComPtr<COPCMemoryNode> PortSettingLeaf::make_presented(WORD /*base*/) {
    return make_com<PortSettingLeaf>(setting_);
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
                // The leaves added so far hold the root through their parent links, so returning
                // without this would leave root and leaves keeping each other alive.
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

// Files the root under its table and ID. A different root already there is replaced and taken
// apart.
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
    // Registering the same root again must not empty it.
    if (previous && previous.get() != root.get()) {
        // Branches linked to the replaced root keep the copies they already show, since each copy
        // holds its own reference to its origin.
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

// Building the key copies the table name and can run out of memory. That gives null, the same
// answer as for a template that is not loaded.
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
    // The roots are moved out first, so the registry is already empty while the trees are being
    // taken apart. The clear() that follows is there because a moved-from map need not be empty.
    auto roots = std::move(roots_);
    roots_.clear();
    for (auto& entry : roots) {
        entry.second->clear();
    }
}

AddressSpace::AddressSpace() : root_(make_com<RootBranch>()) {
    // Throwing here means that a constructed address space has a root, so the other methods use
    // root_ without a test.
    if (!root_) {
        throw std::bad_alloc();
    }
}

AddressSpace::~AddressSpace() {
    // Dropping root_ alone would not free the tree, since the ports refer back to the root.
    clear();
}

HRESULT AddressSpace::resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                                   std::vector<ComPtr<COPCMemoryNode>>* path) const {
    // The walk starts at the root, so an ID begins with the name of one of the root's children.
    return root_->resolve_leaf(item_id, leaf, path);
}

void AddressSpace::clear() {
    // Only the content goes; the root stays, so the space can be filled again. Nodes that a caller
    // still holds live on with their links upwards.
    root_->clear();
}
