// The nodes the configuration tables make: ports, devices, folders, data items, and the template
// roots and folders. Each takes its row's fields (apply) and settles what they imply. Fields are
// set by the loading thread before clients see the tree and are read-only afterwards.
#pragma once

#include <memory>
#include <string>

#include "common/hresult.h"
#include "common/types.h"
#include "config/node_tree.h"
#include "config/parameters.h"
#include "config/records.h"
#include "platform/com/variant.h"

class TemplateRegistry;

// What the node operations resolve references against while a row is applied. Either may be
// null: references then stay empty.
struct ConfigContext {
    const ParameterTables* parameters = nullptr;
    const TemplateRegistry* templates = nullptr;
};

class PortNode : public COPCMemoryBranch {
  public:
    explicit PortNode(std::u16string name);

    // Takes the row's fields (FileName normalised) and links the port-settings template when
    // the context's registry has it.
    CALVEX_NODISCARD HRESULT apply(const PortRecord& record, const ConfigContext& context);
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
    CALVEX_NODISCARD HRESULT apply(const DeviceRecord& record, const ConfigContext& context);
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
    CALVEX_NODISCARD HRESULT read_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                                   LONG* boundary) const;
    CALVEX_NODISCARD HRESULT write_block_parameters(DWORD area, LONG* largest, LONG* gap,
                                                    LONG* boundary) const;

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
    CALVEX_NODISCARD HRESULT apply(const FolderRecord& record, const ConfigContext& context);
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

    CALVEX_NODISCARD HRESULT apply(const TemplateRootRecord& record);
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

    CALVEX_NODISCARD HRESULT apply(const TemplateFolderRecord& record);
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
    CALVEX_NODISCARD HRESULT apply(const DataItemRecord& record, const ConfigContext& context);
    // The same, taking the record's texts over instead of copying them; record.Name stays
    // with the caller.
    CALVEX_NODISCARD HRESULT apply(DataItemRecord&& record, const ConfigContext& context);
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
    CALVEX_NODISCARD HRESULT static_value(Variant* out) const;
    // How the StaticValue text converted: S_OK, or the conversion's error (the value is then
    // VT_EMPTY). S_OK when the item has no static value.
    CALVEX_NODISCARD HRESULT static_value_result() const;

    bool use_conversion() const { return record().UseConversion; }
    // The conversion that applies: the one named, when UseConversion is set and it is loaded.
    ComPtr<Conversion> conversion() const;
    // The conversion named by ConversionID whether or not it applies.
    ComPtr<Conversion> named_conversion() const;
    ComPtr<SimulationSignal> simulation_signal() const;
    ComPtr<DigitalAlarmDefinition> digital_alarm() const;
    ComPtr<LimitAlarmDefinition> limit_alarm() const;
    // S_OK when UseAlarms is true, S_FALSE when it is false.
    CALVEX_NODISCARD HRESULT use_alarms() const { return record().UseAlarms ? S_OK : S_FALSE; }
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
        HRESULT static_result = S_OK;
        Variant static_value;
        ComPtr<Conversion> conversion;
        ComPtr<SimulationSignal> signal;
        ComPtr<DigitalAlarmDefinition> digital_alarm;
        ComPtr<LimitAlarmDefinition> limit_alarm;
    };
    // What only an item that is not presented has: a presented item is 40 bytes.
    struct Own {
        Own(ConfigTable t, std::u16string n) : table(t), name(std::move(n)) {}
        ConfigTable table;
        LONG node_number = 0;
        std::u16string name;
        Settled settled;
    };
    // An item that is not presented; `own` lives in the derived object that makes it.
    DataItemNode(NodeKind kind, Own* own);

  private:
    const Settled& settled() const;

    Own* const own_;  // null for a presented item
};
