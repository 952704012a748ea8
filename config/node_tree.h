// The generic node tree: nodes, branches with their name-ordered child maps, leaves, and the
// presentation of a template's nodes below the branches that link it. The address space holds
// ports under the root, devices under ports, folders and data items under devices and folders
// (their classes are in config/config_nodes.h); the template forest's folders and items are
// presented below every device and folder that links a template.
//
// Ownership: a branch holds its children and every child holds its parent (so a leaf that a
// tag still holds keeps answering its item ID and its device after the tree was cleared).
// The two links form cycles that clear() breaks: whoever owns a tree (AddressSpace,
// TemplateRegistry) clears it before letting it go.
//
// Templates: linking a device or folder to a template root gives it one presented node per
// node of the template, with the linking node as ancestor. A presented node has its own parent
// and identity (one item ID and one tag per linking node) and holds only what differs per link:
// its parent, the template node it presents (origin(), from which it reads its name and
// configuration) and, for an item, its absolute register address. A presented leaf takes 40
// bytes, so a template linked by many devices costs little per link. Presented children live
// beside the node's own children, in the order of the template's maps; queries merge both in
// one name order, and on a clash of names the node's own child wins.
//
// Threads: nodes are built and their fields set by the loading thread, before clients see the
// tree; afterwards fields are read-only. The child maps have their own lock so that branches
// published by the server itself can be added while clients browse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "config/node_names.h"
#include "platform/com/unknown.h"

class COPCMemoryBranch;
class COPCMemoryLeaf;
class PortNode;
class DeviceNode;
class TemplateRootNode;

enum class NodeKind : std::uint8_t {
    Root,              // the root of the address space
    Port,              // "Ports"
    Device,            // "Devices"
    Folder,            // "Folders"
    DataItem,          // "DataItemsRoot", "DataItems"
    TemplateRoot,      // "Template1FoldersRoot", "Template2FoldersRoot", port settings
    TemplateFolder,    // "Template1Folders", "Template2Folders"
    TemplateDataItem,  // "Template1DataItemsRoot" ... "Template2DataItems"
    PortSetting,       // one leaf per port setting
    Other,             // branches and leaves the server publishes itself
};

// Node flags. Bit 4: a data item that carries an alarm definition (digital or limit).
inline constexpr DWORD kNodeFlagAlarm = 0x10;

// What the configuration dump calls a node: "port", "device", "folder" (folders and template
// folders, presented or not), "item" (data items and template data items), "setting",
// "template" (a template root), "root" or "other".
const char* node_kind_text(NodeKind kind);

class COPCMemoryNode : public ComObject<IUnknown>, public Counted<COPCMemoryNode> {
  public:
    static constexpr const char* kCountName = "COPCMemoryNode";

    NodeKind kind() const { return kind_; }
    bool is_branch() const { return branch_; }
    bool is_leaf() const { return !branch_; }
    // Fixed when the node is made: a row that renames a node makes a new node. A presented
    // node answers its template node's name and number.
    const std::u16string& name() const;
    LONG node_number() const;
    virtual DWORD flags() const { return 0; }
    // Whether browsing shows the node. A hidden node still resolves by its item ID (the
    // diagnostics counters are hidden unless ShowCounters is set).
    virtual bool browsable() const { return true; }

    // nullptr for the root, a template root, and a node not (or no longer) in a tree.
    ComPtr<COPCMemoryBranch> parent() const;
    // The names from below the root (the port) down to this node joined by ".". For a node of
    // the template forest the chain starts at its template root.
    std::u16string item_id() const;
    // This node and its ancestors up to, not including, the root; the top first (the port at
    // index 0 for a node of the address space).
    std::vector<ComPtr<COPCMemoryNode>> path() const;

    // The template node this one presents below a linking node; nullptr for others.
    const ComPtr<COPCMemoryNode>& origin() const { return origin_; }
    bool is_presented() const { return origin_ != nullptr; }

    // The node's own Simulate flag (ports, devices, folders, template folders, data items).
    virtual bool simulate_flag() const { return false; }
    // Its own flag or that of any ancestor, nearest first.
    bool simulated() const;

    // Devices and folders supply a BaseAddress to the template items they show.
    virtual bool supplies_base_address() const { return false; }
    virtual WORD base_address() const { return 0; }

    // The port and the device (the branch right below the port) of the node's path; nullptr
    // when there is none (a port-setting leaf has no device).
    ComPtr<PortNode> port() const;
    ComPtr<DeviceNode> device() const;

  protected:
    COPCMemoryNode(NodeKind kind, bool branch);
    ~COPCMemoryNode() override;

    // The name and number of a node that is not presented; each class keeps its own.
    virtual const std::u16string& own_name() const = 0;
    virtual LONG own_node_number() const { return 0; }

    // A node of the same kind that presents this one below a linking node whose BaseAddress
    // is `base` (template folders and template leaves); the caller links it to this node and
    // its parent. nullptr when this node cannot be presented or memory ran out.
    virtual ComPtr<COPCMemoryNode> make_presented(WORD /*base*/) { return nullptr; }

    // A presented item's absolute register address, settled when it is presented. Kept here
    // where it costs no room (it fills the gap after the reference count).
    WORD presented_address_ = 0;

  private:
    friend class COPCMemoryBranch;
    const NodeKind kind_;
    const bool branch_;
    ComPtr<COPCMemoryBranch> parent_;
    ComPtr<COPCMemoryNode> origin_;
};

// A node with children: two name-ordered maps, one of branches and one of leaves, and the
// nodes presented from its template. A presented branch has no maps of its own (none of the
// own-children state), only what its template node presents through it.
class COPCMemoryBranch : public COPCMemoryNode, public Counted<COPCMemoryBranch> {
  public:
    static constexpr const char* kCountName = "COPCMemoryBranch";

    // Adds an own child (E_INVALIDARG on a presented branch). E_INVALIDARG for a null child, a
    // child that has a parent already, a name holding "." (can_be_name), or a child that is this
    // branch or one of its ancestors; OPC_E_DUPLICATENAME when an own child of the same sort
    // (branch or leaf) has the same name under the name comparison.
    CALVEX_NODISCARD HRESULT add_child(const ComPtr<COPCMemoryNode>& child);
    // Removes an own child and clears its parent link; S_FALSE when it is not a child here. A
    // removed branch keeps its own children: clear() it when it is not moved elsewhere.
    CALVEX_NODISCARD HRESULT remove_child(const ComPtr<COPCMemoryNode>& child);
    // Moves the own children (not the presented ones) to `target`, keeping their order; used
    // when a row renames a node. The first refusal of target ends the move with its error and
    // leaves the rest here, the refused child put back (when even that fails, the answer is
    // that failure: the child is then in neither branch).
    CALVEX_NODISCARD HRESULT move_children_to(COPCMemoryBranch& target);

    // Children as clients see them: own and presented merged, own winning a name clash.
    ComPtr<COPCMemoryBranch> find_branch(std::u16string_view name) const;
    ComPtr<COPCMemoryLeaf> find_leaf(std::u16string_view name) const;
    std::vector<ComPtr<COPCMemoryBranch>> branches() const;
    std::vector<ComPtr<COPCMemoryLeaf>> leaves() const;
    // Own children only.
    std::vector<ComPtr<COPCMemoryBranch>> own_branches() const;
    std::vector<ComPtr<COPCMemoryLeaf>> own_leaves() const;
    bool has_children() const;

    // Item ID resolution below this branch: the names split at "." are walked down, each one
    // compared by the name rule; every name but the last must be a branch.
    // resolve_leaf: the last name must be a leaf. resolve_branch: the last must be a branch
    // (an empty ID is this branch itself, with an empty path).
    // A name is found whatever its characters; when one is not found the answer is
    // OPC_E_INVALIDITEMID if some name of the ID holds a character outside the name set,
    // otherwise OPC_E_UNKNOWNITEMID. `path`, when given, receives the nodes
    // walked through, the first name's node first.
    CALVEX_NODISCARD HRESULT
    resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                 std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;
    CALVEX_NODISCARD HRESULT
    resolve_branch(std::u16string_view item_id, ComPtr<COPCMemoryBranch>* branch,
                   std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;

    // Shows `root`'s folders and items below this branch (replacing an earlier link; null
    // unlinks). The presented nodes are made while the branch has a parent, and dropped when it
    // is removed from it, so that a linked branch that never joins a tree holds nothing that
    // holds it. E_OUTOFMEMORY (the branch then has no link); add_child answers it too when the
    // presented nodes are made as the branch is added.
    CALVEX_NODISCARD HRESULT link_template(const ComPtr<TemplateRootNode>& root);
    void unlink_template();
    ComPtr<TemplateRootNode> linked_template() const;

    // Drops every child, own and presented, and the template link, down the whole subtree
    // (without recursion: the depth of a tree is not bounded). Children keep their parent links.
    void clear();

  protected:
    COPCMemoryBranch(NodeKind kind, std::u16string name);
    // A presented branch.
    explicit COPCMemoryBranch(NodeKind kind);
    ~COPCMemoryBranch() override;

    const std::u16string& own_name() const override;
    LONG own_node_number() const override;
    void set_node_number(LONG number);

  private:
    // Keyed by a view of the child's own name: a name is fixed when its node is made and the
    // entry holds the node, so the key lives as long as the entry (a copy of every name cost a
    // string per data item).
    using BranchMap = std::map<std::u16string_view, ComPtr<COPCMemoryBranch>, NameLess>;
    using LeafMap = std::map<std::u16string_view, ComPtr<COPCMemoryLeaf>, NameLess>;
    // What only a branch that is not presented has.
    struct Own {
        Own(std::u16string n, NameLess less);  // out of line: needs TemplateRootNode whole
        std::u16string name;
        LONG node_number = 0;
        // Guards the maps, the link and the presented vectors of this branch. Lock order: a
        // thread holds at most one branch's lock at a time.
        mutable std::shared_mutex lock;
        BranchMap branches;
        LeafMap leaves;
        ComPtr<TemplateRootNode> template_;
    };
    // Presented children, each vector in the name order of the template's map.
    struct Presented {
        std::vector<ComPtr<COPCMemoryBranch>> branches;
        std::vector<ComPtr<COPCMemoryLeaf>> leaves;
    };
    // The branch's own lock, or for a presented branch one of a fixed set shared by address.
    std::shared_mutex& lock() const;
    // Presents the children of `from` below `into` (offset by `base`), into `out`; branches to
    // fill next go on `work`.
    CALVEX_NODISCARD static HRESULT present_children(
        const COPCMemoryBranch& from, COPCMemoryBranch& into, WORD base, Presented& out,
        std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>>& work);
    // Makes the presented nodes of the linked template (none without a link); on failure the
    // branch is left without a link.
    CALVEX_NODISCARD HRESULT build_presented();
    // Drops the presented nodes, keeping the link.
    void drop_presented();
    // For clear(): takes one branch child (own first, then presented) out of the maps.
    ComPtr<COPCMemoryBranch> take_branch_child();
    // For clear(): drops every leaf and the template link.
    void drop_leaves_and_link();
    ComPtr<COPCMemoryNode> find_child(std::u16string_view name, bool branch) const;

    const NameLess less_;
    const std::unique_ptr<Own> own_;  // null for a presented branch
    Presented presented_;
};

// A node without children: a data item or a published value.
class COPCMemoryLeaf : public COPCMemoryNode, public Counted<COPCMemoryLeaf> {
  public:
    static constexpr const char* kCountName = "COPCMemoryLeaf";

    // VT_EMPTY when the leaf has no data type.
    virtual VARTYPE canonical_data_type() const = 0;
    // OPC access rights: 1 readable, 2 writeable, 3 both, 0 none.
    virtual DWORD access_rights() const = 0;

  protected:
    explicit COPCMemoryLeaf(NodeKind kind);
    ~COPCMemoryLeaf() override;
};

// The root of the address space; ports hang below it.
class RootBranch : public COPCMemoryBranch {
  public:
    RootBranch();
};

// A branch the server publishes itself (the diagnostics counters, say).
class PublishedBranch : public COPCMemoryBranch {
  public:
    explicit PublishedBranch(std::u16string name, bool browsable = true);
    bool browsable() const override { return browsable_; }

  private:
    const bool browsable_;
};

// A leaf the server publishes itself with a fixed type and rights (the diagnostics counters,
// say); what it reads is up to its owner.
class PublishedLeaf : public COPCMemoryLeaf {
  public:
    PublishedLeaf(std::u16string name, VARTYPE type, DWORD rights);
    VARTYPE canonical_data_type() const override { return type_; }
    DWORD access_rights() const override { return rights_; }

  protected:
    const std::u16string& own_name() const override { return name_; }

  private:
    const std::u16string name_;
    const VARTYPE type_;
    const DWORD rights_;
};

// A node as a more derived class; nullptr when it is not one.
template <class T, class U>
ComPtr<T> node_cast(const ComPtr<U>& node) {
    return ComPtr<T>(dynamic_cast<T*>(node.get()));
}
