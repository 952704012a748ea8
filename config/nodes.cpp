#include "config/nodes.h"

bool is_name_char(char16_t) {
    return false;
}
bool is_valid_name(std::u16string_view) {
    return false;
}
int compare_names(std::u16string_view, std::u16string_view, bool) {
    return 0;
}
int compare_names(std::u16string_view, std::u16string_view) {
    return 0;
}
std::vector<std::u16string_view> split_item_id(std::u16string_view) {
    return {};
}
const char* node_kind_text(NodeKind) {
    return "";
}

COPCMemoryNode::COPCMemoryNode(NodeKind kind, bool branch, std::u16string name)
    : kind_(kind), branch_(branch), name_(std::move(name)) {}
COPCMemoryNode::~COPCMemoryNode() = default;
LONG COPCMemoryNode::node_number() const {
    return node_number_;
}
ComPtr<COPCMemoryBranch> COPCMemoryNode::parent() const {
    return parent_;
}
std::u16string COPCMemoryNode::item_id() const {
    return {};
}
std::vector<ComPtr<COPCMemoryNode>> COPCMemoryNode::path() const {
    return {};
}
bool COPCMemoryNode::simulated() const {
    return false;
}
ComPtr<PortNode> COPCMemoryNode::port() const {
    return nullptr;
}
ComPtr<DeviceNode> COPCMemoryNode::device() const {
    return nullptr;
}
void COPCMemoryNode::set_presented_origin(COPCMemoryNode&) {}

COPCMemoryBranch::COPCMemoryBranch(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, true, std::move(name)) {}
COPCMemoryBranch::~COPCMemoryBranch() = default;
HRESULT COPCMemoryBranch::add_child(const ComPtr<COPCMemoryNode>&) {
    return E_NOTIMPL;
}
HRESULT COPCMemoryBranch::remove_child(const ComPtr<COPCMemoryNode>&) {
    return E_NOTIMPL;
}
HRESULT COPCMemoryBranch::move_children_to(COPCMemoryBranch&) {
    return E_NOTIMPL;
}
ComPtr<COPCMemoryBranch> COPCMemoryBranch::find_branch(std::u16string_view) const {
    return nullptr;
}
ComPtr<COPCMemoryLeaf> COPCMemoryBranch::find_leaf(std::u16string_view) const {
    return nullptr;
}
std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::branches() const {
    return {};
}
std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::leaves() const {
    return {};
}
std::vector<ComPtr<COPCMemoryBranch>> COPCMemoryBranch::own_branches() const {
    return {};
}
std::vector<ComPtr<COPCMemoryLeaf>> COPCMemoryBranch::own_leaves() const {
    return {};
}
bool COPCMemoryBranch::has_children() const {
    return false;
}
HRESULT COPCMemoryBranch::resolve_leaf(std::u16string_view, ComPtr<COPCMemoryLeaf>*,
                                       std::vector<ComPtr<COPCMemoryNode>>*) const {
    return E_NOTIMPL;
}
HRESULT COPCMemoryBranch::resolve_branch(std::u16string_view, ComPtr<COPCMemoryBranch>*,
                                         std::vector<ComPtr<COPCMemoryNode>>*) const {
    return E_NOTIMPL;
}
HRESULT COPCMemoryBranch::link_template(const ComPtr<TemplateRootNode>&) {
    return E_NOTIMPL;
}
void COPCMemoryBranch::unlink_template() {}
ComPtr<TemplateRootNode> COPCMemoryBranch::linked_template() const {
    return nullptr;
}
void COPCMemoryBranch::clear() {}
HRESULT COPCMemoryBranch::add_presented(const COPCMemoryBranch&) {
    return E_NOTIMPL;
}
ComPtr<COPCMemoryNode> COPCMemoryBranch::find_child(std::u16string_view, bool) const {
    return nullptr;
}

COPCMemoryLeaf::COPCMemoryLeaf(NodeKind kind, std::u16string name)
    : COPCMemoryNode(kind, false, std::move(name)) {}
COPCMemoryLeaf::~COPCMemoryLeaf() = default;

RootBranch::RootBranch() : COPCMemoryBranch(NodeKind::Root, u"") {}
PublishedBranch::PublishedBranch(std::u16string name)
    : COPCMemoryBranch(NodeKind::Other, std::move(name)) {}

PortNode::PortNode(std::u16string name) : COPCMemoryBranch(NodeKind::Port, std::move(name)) {}
HRESULT PortNode::apply(const PortRecord&, const ConfigContext&) {
    return E_NOTIMPL;
}
DeviceNode::DeviceNode(std::u16string name) : COPCMemoryBranch(NodeKind::Device, std::move(name)) {}
HRESULT DeviceNode::apply(const DeviceRecord&, const ConfigContext&) {
    return E_NOTIMPL;
}
HRESULT DeviceNode::read_block_parameters(DWORD, LONG*, LONG*, LONG*) const {
    return E_NOTIMPL;
}
HRESULT DeviceNode::write_block_parameters(DWORD, LONG*, LONG*, LONG*) const {
    return E_NOTIMPL;
}
FolderNode::FolderNode(std::u16string name) : COPCMemoryBranch(NodeKind::Folder, std::move(name)) {}
HRESULT FolderNode::apply(const FolderRecord&, const ConfigContext&) {
    return E_NOTIMPL;
}
TemplateRootNode::TemplateRootNode(std::u16string table, LONG id, std::u16string name)
    : COPCMemoryBranch(NodeKind::TemplateRoot, std::move(name)),
      table_(std::move(table)),
      id_(id) {}
HRESULT TemplateRootNode::apply(const TemplateRootRecord&) {
    return E_NOTIMPL;
}
TemplateFolderNode::TemplateFolderNode(std::u16string name)
    : COPCMemoryBranch(NodeKind::TemplateFolder, std::move(name)) {}
HRESULT TemplateFolderNode::apply(const TemplateFolderRecord&) {
    return E_NOTIMPL;
}
const TemplateFolderRecord& TemplateFolderNode::record() const {
    return record_;
}
ComPtr<COPCMemoryNode> TemplateFolderNode::make_presented() {
    return nullptr;
}

DataItemNode::DataItemNode(ConfigTable table, std::u16string name)
    : COPCMemoryLeaf(NodeKind::DataItem, std::move(name)), table_(table) {}
HRESULT DataItemNode::apply(const DataItemRecord&, const ConfigContext&) {
    return E_NOTIMPL;
}
const DataItemRecord& DataItemNode::record() const {
    return settled_.record;
}
ConfigTable DataItemNode::table() const {
    return table_;
}
bool DataItemNode::is_template_item() const {
    return false;
}
WORD DataItemNode::register_address() const {
    return 0;
}
bool DataItemNode::has_data_type() const {
    return false;
}
WORD DataItemNode::register_count() const {
    return 0;
}
WORD DataItemNode::registers_per_element() const {
    return 0;
}
VARTYPE DataItemNode::device_data_type() const {
    return VT_EMPTY;
}
VARTYPE DataItemNode::canonical_data_type() const {
    return VT_EMPTY;
}
DWORD DataItemNode::access_rights() const {
    return 0;
}
HRESULT DataItemNode::static_value(Variant*) const {
    return E_NOTIMPL;
}
HRESULT DataItemNode::static_value_result() const {
    return E_NOTIMPL;
}
ComPtr<Conversion> DataItemNode::conversion() const {
    return nullptr;
}
ComPtr<Conversion> DataItemNode::named_conversion() const {
    return nullptr;
}
ComPtr<SimulationSignal> DataItemNode::simulation_signal() const {
    return nullptr;
}
ComPtr<DigitalAlarmDefinition> DataItemNode::digital_alarm() const {
    return nullptr;
}
ComPtr<LimitAlarmDefinition> DataItemNode::limit_alarm() const {
    return nullptr;
}
DWORD DataItemNode::flags() const {
    return 0;
}
ComPtr<COPCMemoryNode> DataItemNode::make_presented() {
    return nullptr;
}
const DataItemNode::Settled& DataItemNode::settled() const {
    return settled_;
}

std::u16string_view port_setting_name(PortSetting) {
    return {};
}
VARTYPE port_setting_type(PortSetting) {
    return VT_EMPTY;
}
HRESULT port_setting_value(const PortNode&, PortSetting, Variant*) {
    return E_NOTIMPL;
}
PortSettingLeaf::PortSettingLeaf(PortSetting setting)
    : COPCMemoryLeaf(NodeKind::PortSetting, std::u16string(port_setting_name(setting))),
      setting_(setting) {}
HRESULT PortSettingLeaf::read_value(Variant*) const {
    return E_NOTIMPL;
}
ComPtr<COPCMemoryNode> PortSettingLeaf::make_presented() {
    return nullptr;
}
PublishedLeaf::PublishedLeaf(std::u16string name, VARTYPE type, DWORD rights)
    : COPCMemoryLeaf(NodeKind::Other, std::move(name)), type_(type), rights_(rights) {}

ComPtr<TemplateRootNode> make_port_settings_template() {
    return nullptr;
}
TemplateRegistry::~TemplateRegistry() = default;
HRESULT TemplateRegistry::register_root(const ComPtr<TemplateRootNode>&) {
    return E_NOTIMPL;
}
HRESULT TemplateRegistry::register_port_settings_template() {
    return E_NOTIMPL;
}
ComPtr<TemplateRootNode> TemplateRegistry::find(std::u16string_view, LONG) const {
    return nullptr;
}
void TemplateRegistry::remove(std::u16string_view, LONG) {}
void TemplateRegistry::clear() {}

AddressSpace::AddressSpace() : root_(make_com<RootBranch>()) {}
AddressSpace::~AddressSpace() = default;
HRESULT AddressSpace::resolve_leaf(std::u16string_view, ComPtr<COPCMemoryLeaf>*,
                                   std::vector<ComPtr<COPCMemoryNode>>*) const {
    return E_NOTIMPL;
}
void AddressSpace::clear() {}
