// The node tree of the address space: ports under the root, devices under ports, folders and
// data items under devices and folders, and the template forest whose folders and items are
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
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "config/parameters.h"
#include "config/records.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

class COPCMemoryBranch;
class COPCMemoryLeaf;
class PortNode;
class DeviceNode;
class TemplateRootNode;
class TemplateRegistry;

// ---------------------------------------------------------------------------------------------
// Names.

// Separator between the names of an item ID.
inline constexpr char16_t kItemIdSeparator = u'.';

// Letters, space, underscore, hyphen, both parentheses and digits.
bool is_name_char(char16_t c);
// Every character is a name character; the empty name is valid. Names outside the set load
// (the item-ID parser splits at "." only) but earn a load warning.
bool is_valid_name(std::u16string_view name);
// The index of the first character outside the set; npos when there is none.
std::size_t first_outside_name_set(std::u16string_view name);
// A node may have the name: any text without the separator ".".
bool can_be_name(std::u16string_view name);
// Names compare case-insensitively (letters folded to lower case) unless NamesCaseSensitive.
int compare_names(std::u16string_view a, std::u16string_view b, bool case_sensitive);
// With the process setting names_case_sensitive().
int compare_names(std::u16string_view a, std::u16string_view b);

// The order of child maps. Takes the setting when the map is made, so a map keeps one order.
struct NameLess {
    bool case_sensitive = false;
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return compare_names(a, b, case_sensitive) < 0;
    }
};

// The names of an item ID, split at every ".". "" gives one empty name.
std::vector<std::u16string_view> split_item_id(std::u16string_view item_id);

// ---------------------------------------------------------------------------------------------
// Nodes.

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

// What the node operations resolve references against while a row is applied. Either may be
// null: references then stay empty.
struct ConfigContext {
    const ParameterTables* parameters = nullptr;
    const TemplateRegistry* templates = nullptr;
};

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
    HRESULT add_child(const ComPtr<COPCMemoryNode>& child);
    // Removes an own child and clears its parent link; S_FALSE when it is not a child here. A
    // removed branch keeps its own children: clear() it when it is not moved elsewhere.
    HRESULT remove_child(const ComPtr<COPCMemoryNode>& child);
    // Moves the own children (not the presented ones) to `target`, keeping their order; used
    // when a row renames a node. The first refusal of target ends the move with its error and
    // leaves the rest here.
    HRESULT move_children_to(COPCMemoryBranch& target);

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
    HRESULT resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                         std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;
    HRESULT resolve_branch(std::u16string_view item_id, ComPtr<COPCMemoryBranch>* branch,
                           std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;

    // Shows `root`'s folders and items below this branch (replacing an earlier link; null
    // unlinks). The presented nodes are made while the branch has a parent, and dropped when it
    // is removed from it, so that a linked branch that never joins a tree holds nothing that
    // holds it. E_OUTOFMEMORY (the branch then has no link); add_child answers it too when the
    // presented nodes are made as the branch is added.
    HRESULT link_template(const ComPtr<TemplateRootNode>& root);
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
        Own(std::u16string n, NameLess less) : name(std::move(n)), branches(less), leaves(less) {}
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
    static HRESULT present_children(
        const COPCMemoryBranch& from, COPCMemoryBranch& into, WORD base, Presented& out,
        std::vector<std::pair<ComPtr<COPCMemoryBranch>, COPCMemoryBranch*>>& work);
    // Makes the presented nodes of the linked template (none without a link); on failure the
    // branch is left without a link.
    HRESULT build_presented();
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
    explicit PublishedBranch(std::u16string name);
};

// ---------------------------------------------------------------------------------------------

class PortNode : public COPCMemoryBranch {
  public:
    explicit PortNode(std::u16string name);

    // Takes the row's fields (FileName normalised) and links the port-settings template when
    // the context's registry has it.
    HRESULT apply(const PortRecord& record, const ConfigContext& context);
    const PortRecord& record() const { return record_; }

    bool simulate_flag() const override { return record_.Simulate; }
    LONG framing_mode() const { return record_.FramingMode; }
    // Normalised: "COM1:".
    const std::u16string& file_name() const { return file_name_; }
    LONG baud_rate() const { return record_.BaudRate; }
    BYTE byte_size() const { return record_.ByteSize; }
    bool outx_cts_flow() const { return record_.OutxCtsFlow; }
    bool parity_checking() const { return record_.ParityChecking; }
    BYTE parity_scheme() const { return record_.ParityScheme; }
    BYTE rts_control() const { return record_.RtsControl; }
    BYTE stop_bits() const { return record_.StopBits; }

  private:
    PortRecord record_;
    std::u16string file_name_;
};

class DeviceNode : public COPCMemoryBranch {
  public:
    explicit DeviceNode(std::u16string name);

    // Takes the row's fields, settles the parameter set (built-in set of the PlcType, then the
    // DeviceParameters record named by DeviceParametersID, 0 naming 2, when it is loaded) and
    // makes the template link (Template1 first; Template2 also takes BaseAddress). Fails only
    // with E_OUTOFMEMORY.
    HRESULT apply(const DeviceRecord& record, const ConfigContext& context);
    const DeviceRecord& record() const { return record_; }

    bool simulate_flag() const override { return record_.Simulate; }
    BYTE station_number() const { return record_.StationNumber; }
    LONG plc_type() const { return record_.PlcType; }
    LONG read_timeout() const { return record_.ReadTimeout; }
    LONG write_timeout() const { return record_.WriteTimeout; }
    LONG failure_limit() const { return record_.FailureLimit; }
    LONG offline_time() const { return record_.OfflineTime; }
    WORD read_bit_gap() const { return record_.ReadBitGap; }
    WORD read_word_gap() const { return record_.ReadWordGap; }

    // The device's parameter set and the record it came from (nullptr: the built-in set).
    const DeviceParameterSet& parameter_set() const { return parameter_set_; }
    const ComPtr<DeviceParameters>& parameters_record() const { return parameters_record_; }
    // Values of the set, before the caps that block building applies.
    LONG read_max_bits() const { return parameter_set_.read_max_bits(); }
    LONG read_max_words() const { return parameter_set_.read_max_words(); }
    LONG write_max_bits() const { return parameter_set_.write_max_bits(); }
    LONG write_max_words() const { return parameter_set_.write_max_words(); }
    bool swap_words() const { return parameter_set_.swap_words; }
    bool reverse_bits() const { return parameter_set_.reverse_bits; }

    // Block parameters for an area: the largest block (capped: bit areas 512 for reads and 32
    // for writes, word areas 32, T and C areas 3 to 6 1 for writes; compared on the low 16
    // bits, 0 taken as 1), the gap (reads: ReadBitGap or ReadWordGap; writes 0) and the
    // boundary (0). E_INVALIDARG for an area above 21 or a null output.
    HRESULT read_block_parameters(DWORD area, LONG* largest, LONG* gap, LONG* boundary) const;
    HRESULT write_block_parameters(DWORD area, LONG* largest, LONG* gap, LONG* boundary) const;

    bool supplies_base_address() const override { return true; }
    // The row's BaseAddress when the Template2 link was made, otherwise 0.
    WORD base_address() const override { return base_address_; }

  private:
    DeviceRecord record_;
    DeviceParameterSet parameter_set_;
    ComPtr<DeviceParameters> parameters_record_;
    WORD base_address_ = 0;
};

class FolderNode : public COPCMemoryBranch {
  public:
    explicit FolderNode(std::u16string name);

    // Takes the row's fields and makes the template link as a device does.
    HRESULT apply(const FolderRecord& record, const ConfigContext& context);
    const FolderRecord& record() const { return record_; }

    bool simulate_flag() const override { return record_.Simulate; }
    bool supplies_base_address() const override { return true; }
    WORD base_address() const override { return base_address_; }

  private:
    FolderRecord record_;
    WORD base_address_ = 0;
};

// The top of one template: registered under its table name and ID, never in the tree.
class TemplateRootNode : public COPCMemoryBranch {
  public:
    TemplateRootNode(std::u16string table, LONG id, std::u16string name);

    HRESULT apply(const TemplateRootRecord& record);
    // "Template1FoldersRoot", "Template2FoldersRoot", or "" for the port-settings template.
    const std::u16string& table() const { return table_; }
    LONG id() const { return id_; }

  private:
    const std::u16string table_;
    const LONG id_;
};

class TemplateFolderNode : public COPCMemoryBranch {
    struct Presenting {};

  public:
    explicit TemplateFolderNode(std::u16string name);
    // A presented folder (see make_presented).
    explicit TemplateFolderNode(Presenting);

    HRESULT apply(const TemplateFolderRecord& record);
    // A presented folder answers its template folder's record.
    const TemplateFolderRecord& record() const;
    bool simulate_flag() const override { return record().Simulate; }

  protected:
    ComPtr<COPCMemoryNode> make_presented(WORD base) override;

  private:
    TemplateFolderRecord record_;
};

// A data item of any of the six data item tables; the presented node of a template data item
// below a linking node is one too. Leaf of kind DataItem or TemplateDataItem.
class DataItemNode : public COPCMemoryLeaf {
    struct Presenting {};

  public:
    // An item of `table` named `name`, its own state in the same allocation; nullptr when
    // memory runs out.
    static ComPtr<DataItemNode> make(ConfigTable table, std::u16string name);
    // A presented item (see make_presented).
    DataItemNode(Presenting, NodeKind kind);

    // Takes the row's fields and settles what they imply: data types and register count (no
    // data type when the DataType is unknown or does not fit the area), parameter objects,
    // access rights, the static value. Fails only with E_OUTOFMEMORY; a static value that
    // does not convert is kept as its result (static_value_result), not as a failure.
    // E_UNEXPECTED on a presented item.
    HRESULT apply(const DataItemRecord& record, const ConfigContext& context);
    // The same, taking the record's texts over instead of copying them; record.Name stays
    // with the caller.
    HRESULT apply(DataItemRecord&& record, const ConfigContext& context);
    // The row as loaded (a presented item answers its template item's row), without its Name:
    // name() is the item's name, kept once.
    const DataItemRecord& record() const;
    ConfigTable table() const;
    bool is_template_item() const;

    // Item record interface.
    DWORD area_code() const { return static_cast<DWORD>(record().AreaCode); }
    // The register or bit address the driver uses: a template item's own address plus the
    // BaseAddress of its nearest device or folder ancestor (the node that shows it), 16 bits
    // (settled when a presented item is made); an ordinary item's own address.
    WORD register_address() const;
    // False when the item has no data type and register count.
    bool has_data_type() const;
    WORD register_count() const;
    WORD registers_per_element() const;
    DWORD data_type() const { return static_cast<DWORD>(record().DataType); }
    WORD string_length() const { return record().StringLength; }
    bool bit_field_enabled() const { return record().BitFieldEnabled; }
    BYTE bit_field_start() const { return record().BitFieldStart; }
    BYTE bit_field_width() const { return record().BitFieldWidth; }

    VARTYPE device_data_type() const;
    VARTYPE canonical_data_type() const override;
    DWORD access_rights() const override;
    bool is_array() const { return record().IsArray; }
    LONG array_lower_bound() const { return record().ArrayLowerBound; }
    LONG element_count() const { return record().ElementCount; }

    bool use_static_value() const { return record().UseStaticValue; }
    // A copy of the static value in the canonical type (VT_EMPTY without one).
    HRESULT static_value(Variant* out) const;
    // How the StaticValue text converted: S_OK, or the conversion's error (the value is then
    // VT_EMPTY). S_OK when the item has no static value.
    HRESULT static_value_result() const;

    bool use_conversion() const { return record().UseConversion; }
    // The conversion that applies: the one named, when UseConversion is set and it is loaded.
    ComPtr<Conversion> conversion() const;
    // The conversion named by ConversionID whether or not it applies.
    ComPtr<Conversion> named_conversion() const;
    ComPtr<SimulationSignal> simulation_signal() const;
    ComPtr<DigitalAlarmDefinition> digital_alarm() const;
    ComPtr<LimitAlarmDefinition> limit_alarm() const;
    // S_OK when UseAlarms is true, S_FALSE when it is false.
    HRESULT use_alarms() const { return record().UseAlarms ? S_OK : S_FALSE; }
    const std::u16string& item_text() const { return record().ItemText; }

    bool simulate_flag() const override { return record().Simulate; }
    DWORD flags() const override;

  protected:
    const std::u16string& own_name() const override;
    LONG own_node_number() const override;
    ComPtr<COPCMemoryNode> make_presented(WORD base) override;

    struct Settled {
        DataItemRecord record;
        bool has_data_type = false;
        WORD registers_per_element = 0;
        WORD register_count = 0;
        VARTYPE device_type = VT_EMPTY;
        VARTYPE canonical_type = VT_EMPTY;
        DWORD rights = 0;
        Variant static_value;
        HRESULT static_result = S_OK;
        ComPtr<Conversion> conversion;
        ComPtr<SimulationSignal> signal;
        ComPtr<DigitalAlarmDefinition> digital_alarm;
        ComPtr<LimitAlarmDefinition> limit_alarm;
    };
    // What only an item that is not presented has: a presented item is 40 bytes.
    struct Own {
        Own(ConfigTable t, std::u16string n) : table(t), name(std::move(n)) {}
        ConfigTable table;
        std::u16string name;
        LONG node_number = 0;
        Settled settled;
    };
    // An item that is not presented; `own` lives in the derived object that makes it.
    DataItemNode(NodeKind kind, Own* own);

  private:
    const Settled& settled() const;

    Own* const own_;  // null for a presented item
};

// Which port setting a port-setting leaf shows.
enum class PortSetting : std::uint8_t {
    FileName,
    BaudRate,
    ByteSize,
    OutxCtsFlow,
    ParityChecking,
    ParityScheme,
    RtsControl,
    StopBits,
};
inline constexpr std::size_t kPortSettingCount = 8;
// "FileName", "BaudRate", ... exactly as the leaves are named.
std::u16string_view port_setting_name(PortSetting setting);
// VT_BSTR for FileName, VT_I4 for BaudRate, VT_BOOL for the two flags, VT_I2 for the others.
VARTYPE port_setting_type(PortSetting setting);
// The setting of `port` as that type.
HRESULT port_setting_value(const PortNode& port, PortSetting setting, Variant* out);

// One leaf of the port-settings template; presented below every port. Readable only.
class PortSettingLeaf : public COPCMemoryLeaf {
  public:
    explicit PortSettingLeaf(PortSetting setting);

    PortSetting setting() const { return setting_; }
    VARTYPE canonical_data_type() const override { return port_setting_type(setting_); }
    DWORD access_rights() const override { return 1; }
    // The setting of the port this leaf stands below; E_FAIL when it is not below a port.
    HRESULT read_value(Variant* out) const;

  protected:
    const std::u16string& own_name() const override;
    ComPtr<COPCMemoryNode> make_presented(WORD base) override;

  private:
    const PortSetting setting_;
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

// ---------------------------------------------------------------------------------------------

// The ID under which the port-settings template is registered, with an empty table name.
inline constexpr LONG kPortSettingsTemplateId = 0x7FFFFFFE;

// The built-in port-settings template: a root named "" with one PortSettingLeaf per setting.
// nullptr when memory runs out.
ComPtr<TemplateRootNode> make_port_settings_template();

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
    HRESULT register_root(const ComPtr<TemplateRootNode>& root);
    // Makes and registers the port-settings template. E_OUTOFMEMORY.
    HRESULT register_port_settings_template();
    // nullptr when nothing is registered there.
    ComPtr<TemplateRootNode> find(std::u16string_view table, LONG id) const;
    // Removes the root without clearing it (a renamed root's children move first).
    void remove(std::u16string_view table, LONG id);
    std::size_t size() const { return roots_.size(); }
    // Drops and clears every root, the port-settings template included.
    void clear();

  private:
    std::map<std::pair<std::u16string, LONG>, ComPtr<TemplateRootNode>> roots_;
};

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
    HRESULT resolve_leaf(std::u16string_view item_id, ComPtr<COPCMemoryLeaf>* leaf,
                         std::vector<ComPtr<COPCMemoryNode>>* path = nullptr) const;
    // Drops every node below the root.
    void clear();

  private:
    ComPtr<COPCMemoryBranch> root_;
};

// A node as a more derived class; nullptr when it is not one.
template <class T, class U>
ComPtr<T> node_cast(const ComPtr<U>& node) {
    return ComPtr<T>(dynamic_cast<T*>(node.get()));
}
