/*
 * Turns configuration rows into the nodes of the address tree. An apply call takes over a row's
 * fields and, for the kinds that carry references, resolves their IDs through ConfigContext at
 * once; nothing is looked up again later, so the parameter tables and template registry have to be
 * filled first. Ports, devices and folders end by linking a template root, while data items settle
 * their types, rights and static value for the getters to read. Items and template folders shown
 * below a linking node are light presented nodes that forward questions about their row to
 * origin().
 */
#include "config/config_nodes.h"

#include <utility>

#include "common/allocation.h"
#include "common/strings.h"
#include "config/data_types.h"
#include "config/port_settings.h"
#include "config/template_registry.h"

namespace {

// own_name() returns a reference, so a nameless presented item needs a string that outlives the
// call; a temporary would dangle.
const std::u16string kNoName;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Template links of devices and folders.

namespace {

// The defaults mean no link and no offset, which is also the answer when there is no registry.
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
    // The choice depends on the flag and ID, not on whether the root is found. UseTemplate1 with
    // ID 0 falls through to Template2, but a Template1 ID missing from the registry gives no link
    // even if Template2 is set and loaded.
    if (use1 && id1 != 0) {
        choice.root =
            context.templates->find(config_table_name(ConfigTable::Template1FoldersRoot), id1);
    } else if (use2 && id2 != 0) {
        choice.root =
            context.templates->find(config_table_name(ConfigTable::Template2FoldersRoot), id2);
        // The offset is taken only with a root in hand, so a missing Template2 root leaves
        // base_address at 0.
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
    // Copying the row and normalizing the file name both allocate. If either runs out of memory,
    // apply returns before the node number or the template link is touched.
    const HRESULT hr = guard_allocation([&] {
        record_ = record;
        file_name_ = normalize_port_file_name(record.FileName);
    });
    if (FAILED(hr)) {
        return hr;
    }
    set_node_number(record.NodeNumber);
    ComPtr<TemplateRootNode> settings;
    if (context.templates != nullptr) {
        settings = context.templates->find(u"", kPortSettingsTemplateId);
    }
    // Without a registry or a matching template, settings is null here, and link_template is still
    // called with it.
    return link_template(settings);
}

// ---------------------------------------------------------------------------------------------

DeviceNode::DeviceNode(std::u16string name) : COPCMemoryBranch(NodeKind::Device, std::move(name)) {}

HRESULT DeviceNode::apply(const DeviceRecord& record, const ConfigContext& context) {
    if (const HRESULT hr = guard_allocation([&] { record_ = record; }); FAILED(hr)) {
        return hr;
    }
    set_node_number(record.NodeNumber);

    // The built-in set is the fallback and is assigned first. The old record pointer is dropped
    // too, so that applying a second row whose parameters are not loaded cannot leave the earlier
    // record paired with the new set.
    parameter_set_ = builtin_parameter_set(record.PlcType);
    parameters_record_.reset();
    if (context.parameters != nullptr) {
        // A row with ID 0 looks up record 2 and a row with ID 7 looks up record 7. If the lookup
        // finds nothing, the built-in set stays and no error is raised.
        const LONG id = record.DeviceParametersID == 0 ? 2 : record.DeviceParametersID;
        ComPtr<DeviceParameters> found = context.parameters->device_parameters.find(id);
        if (found) {
            // The set is copied out before found is moved from; in the other order found would be
            // null here.
            parameter_set_ = found->set();
            parameters_record_ = std::move(found);
        }
    }

    LinkChoice link = choose_template(record.UseTemplate1, record.Template1ID, record.UseTemplate2,
                                      record.Template2ID, record.BaseAddress, context);
    base_address_ = link.base_address;
    const HRESULT hr = link_template(link.root);
    // A failed link takes the offset back to 0, so after apply a nonzero base_address() implies a
    // Template2 link that succeeded.
    if (FAILED(hr)) {
        base_address_ = 0;
    }
    return hr;
}

namespace {

// Decides whether block limits are counted in bits or in words. An area missing from this list
// gets the word limits, so a new bit area has to be added here for both reads and writes.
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
    // The cut to 16 bits comes before the cap, so large and negative settings behave unexpectedly:
    // with a cap of 512, 65536 becomes 0 and then 1, 65546 becomes 10, and -1 becomes 65535 and
    // then 512.
    LONG v = static_cast<WORD>(value);
    if (v > cap) {
        v = cap;
    }
    return v == 0 ? 1 : v;
}

}  // namespace

HRESULT DeviceNode::read_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                          LONG* boundary) const {
    // All arguments are checked before anything is written, so the outputs are untouched on
    // E_INVALIDARG. The area is unsigned and needs no lower bound.
    if (largest == nullptr || gap == nullptr || boundary == nullptr || area > 21) {
        return E_INVALIDARG;
    }
    // For example, a read_max_bits() of 2000 gives 512 in area 0, while a read_max_words() of 20
    // gives 20 in area 3.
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
    // The bit test has to come first only for its own areas; the range 3 to 6 does not overlap it.
    // With a cap of 1 the result there is 1 whatever the setting: a write_max_words() of 10 gives
    // 1 in area 4 but 10 in area 7.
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
    if (const HRESULT hr = guard_allocation([&] { record_ = record; }); FAILED(hr)) {
        return hr;
    }
    set_node_number(record.NodeNumber);
    // The same selection and rollback as for a device, so a folder's offset also comes from a
    // Template2 link alone.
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

// Only the node number is taken from the row; the table and ID are fixed at construction. Nothing
// here allocates, hence the constant S_OK.
HRESULT TemplateRootNode::apply(const TemplateRootRecord& record) {
    set_node_number(record.NodeNumber);
    return S_OK;
}

TemplateFolderNode::TemplateFolderNode(std::u16string name)
    : COPCMemoryBranch(NodeKind::TemplateFolder, std::move(name)) {}

HRESULT TemplateFolderNode::apply(const TemplateFolderRecord& record) {
    if (const HRESULT hr = guard_allocation([&] { record_ = record; }); FAILED(hr)) {
        return hr;
    }
    set_node_number(record.NodeNumber);
    return S_OK;
}

// The record_ of a presented folder stays at its defaults and must not be read directly. The cast
// relies on origin() being a template folder, and the returned reference belongs to that origin.
const TemplateFolderRecord& TemplateFolderNode::record() const {
    return is_presented() ? static_cast<const TemplateFolderNode&>(*origin()).record() : record_;
}

TemplateFolderNode::TemplateFolderNode(Presenting) : COPCMemoryBranch(NodeKind::TemplateFolder) {}

// The base is ignored because a folder has no register address of its own; only data items apply
// it.
ComPtr<COPCMemoryNode> TemplateFolderNode::make_presented(WORD /*base*/) {
    return make_com<TemplateFolderNode>(Presenting{});
}

// ---------------------------------------------------------------------------------------------
// DataItemNode.

DataItemNode::DataItemNode(NodeKind kind, Own* own) : COPCMemoryLeaf(kind), own_(own) {}

// The null own_ is what marks an item as presented; the other methods test it to decide between
// answering themselves and asking origin().
DataItemNode::DataItemNode(Presenting, NodeKind kind) : COPCMemoryLeaf(kind), own_(nullptr) {}

namespace {

// An item that is not presented: the node and its own state in one allocation (two cost an
// allocation more per data item).
class OwnDataItemNode final : public DataItemNode {
  public:
    // The base class is constructed before own_state_, so its constructor may store the address
    // but must not read through it. Likewise own_state_ is already destroyed when the base
    // destructor runs.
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

HRESULT DataItemNode::apply(const DataItemRecord& record, const ConfigContext& context) {
    DataItemRecord copy;
    // The copy is made outside the node, so running out of memory here leaves the node as it was.
    // The moving overload then does the real work on the copy.
    const HRESULT hr = guard_allocation([&] {
        copy = record;
        copy.Name.clear();  // not needed: apply leaves it with the caller anyway
    });
    return FAILED(hr) ? hr : apply(std::move(copy), context);
}

HRESULT DataItemNode::apply(DataItemRecord&& record, const ConfigContext& context) {
    // A presented item has nowhere to store a row; changes go through its template item.
    if (!own_) {
        return E_UNEXPECTED;
    }
    const ConfigTable item_table = own_->table;
    return guard_allocation([&]() -> HRESULT {
        // Results are collected in a local and moved into the node at the end, so a failure on the
        // way leaves the earlier state in place. The caller's record has been moved from by then,
        // apart from its Name.
        Settled s;
        // Every field but the name (the node keeps that in its own state; the caller keeps
        // reading record.Name, which gets its own text back).
        std::u16string name = std::move(record.Name);
        s.record = std::move(record);
        record.Name = std::move(name);
        // From here on the fields must be read through r, since the texts in record have been
        // moved away.
        const DataItemRecord& r = s.record;

        WORD per = 0;
        WORD count = 0;
        // The leading :: is required, because inside the class the plain name finds the member
        // function. A failure is not returned: the counts stay 0 and the device type stays
        // VT_EMPTY.
        s.has_data_type = SUCCEEDED(::register_count(static_cast<DWORD>(r.AreaCode),
                                                     static_cast<DWORD>(r.DataType), r.StringLength,
                                                     r.IsArray, r.ElementCount, &per, &count));
        if (s.has_data_type) {
            s.registers_per_element = per;
            s.register_count = count;
            // An array item's device value is the array of that type, as its canonical one.
            s.device_type = static_cast<VARTYPE>(
                ::device_data_type(static_cast<DWORD>(r.DataType)) | (r.IsArray ? VT_ARRAY : 0));
        }

        // An ID of 0 means no reference. An ID that is not loaded leaves its pointer null, and the
        // item still loads.
        if (context.parameters != nullptr) {
            const ParameterTables& p = *context.parameters;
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

        // A conversion shapes the canonical type only when it is enabled and loaded. With
        // UseConversion false the object is still kept in s.conversion for named_conversion(), but
        // the type is settled as if there were none.
        const VARTYPE conversion_type =
            (r.UseConversion && s.conversion) ? s.conversion->canonical_type() : VT_EMPTY;
        s.canonical_type = ::canonical_data_type(s.device_type, r.IsArray, conversion_type);
        s.rights = item_access_rights(is_template2_item_table(item_table), r.AreaCode,
                                      r.BitFieldEnabled, r.AccessMode, r.UseStaticValue);

        // This has to follow the canonical type, which the text is converted to. Only
        // E_OUTOFMEMORY stops the load; other errors stay in static_result.
        if (r.UseStaticValue) {
            s.static_result = make_static_value(r.StaticValue, r.IsArray, r.ArrayLowerBound,
                                                r.ElementCount, s.canonical_type, &s.static_value);
            if (s.static_result == E_OUTOFMEMORY) {
                return E_OUTOFMEMORY;
            }
        }
        own_->node_number = r.NodeNumber;
        own_->settled = std::move(s);
        return S_OK;
    });
}

// Presented items share their template item's settled state instead of copying it, so a reference
// returned here is tied to the origin and not to the presented node.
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

WORD DataItemNode::register_address() const {
    // This address was fixed when the node was made. Applying a new row to the template item later
    // changes record() here but not this value.
    if (!own_) {
        return presented_address_;
    }
    const WORD own = record().RegisterAddress;
    if (!is_template_item()) {
        return own;
    }
    // The node that shows the template (a device or folder) offsets its registers.
    for (ComPtr<COPCMemoryBranch> up = parent(); up; up = up->parent()) {
        // The nearest supplier ends the search even when its base is 0, and bases further up are
        // not added. The sum wraps at 16 bits: 100 with base 50 gives 150, while 65530 with base
        // 10 gives 4.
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

// The result tells only whether the copy worked; a StaticValue text that failed to convert is
// reported by static_value_result().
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

// The flag follows the loaded definitions and not UseAlarms: an item with UseAlarms false and a
// loaded limit alarm has it, while one whose alarm IDs are not loaded does not.
DWORD DataItemNode::flags() const {
    const Settled& s = settled();
    return (s.digital_alarm || s.limit_alarm) ? kNodeFlagAlarm : 0;
}

ComPtr<COPCMemoryNode> DataItemNode::make_presented(WORD base) {
    ComPtr<DataItemNode> copy = make_com<DataItemNode>(Presenting{}, kind());
    if (copy) {
        // The linking node's BaseAddress offsets a template item's registers; an ordinary item
        // (presented only if someone links a branch holding one) keeps its own.
        const WORD own = record().RegisterAddress;
        // The sum starts from the row's address rather than register_address(), so presenting an
        // already presented item does not add two bases together.
        copy->presented_address_ = is_template_item() ? static_cast<WORD>(own + base) : own;
    }
    return copy;
}
