// Records of the configuration tables: one struct per row layout, and the tables that use each
// layout.
//
// Each record describes its columns once, in file order, in describe_columns(): the column's
// name (nullptr for a column that is not used), its type, its text length and the member it
// fills. Everything else is derived from that one description: the column layouts the loader
// converts rows by (record_columns, TableLayout), the column numbers (column_index), and the
// filling of a record from a converted row (fill_record, set_record_column). A column is added
// in one place, its record's description.
//
// A record starts zero-filled (0, false, 0.0, empty text). Member names are the column names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

// ---------------------------------------------------------------------------------------------
// Tables.

enum class ConfigTable : std::uint8_t {
    Conversions,
    SimulationSignals,
    DigitalAlarmDefinitions,
    LimitAlarmDefinitions,
    DeviceParameters,
    Template1FoldersRoot,
    Template1Folders,
    Template1DataItemsRoot,
    Template1DataItems,
    Template2FoldersRoot,
    Template2Folders,
    Template2DataItemsRoot,
    Template2DataItems,
    Ports,
    Devices,
    Folders,
    DataItemsRoot,
    DataItems,
};
inline constexpr std::size_t kConfigTableCount = 18;

// The eighteen tables in the order they are loaded (parameter tables first).
const std::array<ConfigTable, kConfigTableCount>& config_tables_in_load_order();
// "Conversions", "Template1FoldersRoot", ... (null-terminated).
constexpr std::u16string_view config_table_name(ConfigTable table) {
    constexpr std::u16string_view kNames[kConfigTableCount] = {
        u"Conversions",
        u"SimulationSignals",
        u"DigitalAlarmDefinitions",
        u"LimitAlarmDefinitions",
        u"DeviceParameters",
        u"Template1FoldersRoot",
        u"Template1Folders",
        u"Template1DataItemsRoot",
        u"Template1DataItems",
        u"Template2FoldersRoot",
        u"Template2Folders",
        u"Template2DataItemsRoot",
        u"Template2DataItems",
        u"Ports",
        u"Devices",
        u"Folders",
        u"DataItemsRoot",
        u"DataItems",
    };
    const auto i = static_cast<std::size_t>(table);
    return i < kConfigTableCount ? kNames[i] : std::u16string_view(u"");
}
// The parameter tables: Conversions to DeviceParameters.
bool is_parameter_table(ConfigTable table);
// The six tables of data item rows.
bool is_data_item_table(ConfigTable table);
// Template2DataItemsRoot and Template2DataItems: their items take rights by the second table.
bool is_template2_item_table(ConfigTable table);
// The four template data item tables.
bool is_template_item_table(ConfigTable table);

// ---------------------------------------------------------------------------------------------
// Columns.

// Column types as the configuration file carries them. The three integer kinds are all read as
// 32-bit values; the narrower ones keep the low bits.
enum class ColumnType : std::uint8_t { Int32, Int16, Int8, Bool, Real64, Text };

struct ColumnLayout {
    const char* name = nullptr;  // nullptr: a column that must be present but is not used
    ColumnType type = ColumnType::Int32;
    std::uint16_t length = 0;  // maximum characters, text columns only

    constexpr bool used() const { return name != nullptr; }
};

// The VARTYPE a column value is converted to before it is stored: VT_I4 for the integer kinds,
// VT_BOOL, VT_R8, VT_BSTR.
VARTYPE column_vartype(ColumnType type);

// The helpers records describe their columns with; without a name, a column that is not used.
namespace column {
constexpr ColumnLayout int32(const char* name = nullptr) {
    return {name, ColumnType::Int32, 0};
}
constexpr ColumnLayout int16(const char* name = nullptr) {
    return {name, ColumnType::Int16, 0};
}
constexpr ColumnLayout int8(const char* name = nullptr) {
    return {name, ColumnType::Int8, 0};
}
constexpr ColumnLayout boolean(const char* name = nullptr) {
    return {name, ColumnType::Bool, 0};
}
constexpr ColumnLayout real(const char* name = nullptr) {
    return {name, ColumnType::Real64, 0};
}
constexpr ColumnLayout text(const char* name, std::uint16_t length) {
    return {name, ColumnType::Text, length};
}
constexpr ColumnLayout text(std::uint16_t length) {
    return {nullptr, ColumnType::Text, length};
}
}  // namespace column

// describe_columns(f) calls, for each column in file order, f(layout) for a column that is not
// used and f(layout, field) for one that fills a member; field is a pointer to the member or a
// callable that gives the member of a record (an element of an array member).

// ---------------------------------------------------------------------------------------------
// Address-space records.

struct PortRecord {
    LONG ID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;
    bool Simulate = false;
    LONG FramingMode = 0;
    std::u16string FileName;  // as configured; the port node keeps it normalised
    LONG BaudRate = 0;
    BYTE ByteSize = 0;
    bool OutxCtsFlow = false;
    bool ParityChecking = false;
    BYTE ParityScheme = 0;
    BYTE RtsControl = 0;
    BYTE StopBits = 0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = PortRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text("Name", 50), &R::Name);
        f(int32("NodeNumber"), &R::NodeNumber);
        f(boolean("Simulate"), &R::Simulate);
        f(int32("FramingMode"), &R::FramingMode);
        f(text("FileName", 50), &R::FileName);
        f(int32("BaudRate"), &R::BaudRate);
        f(int8("ByteSize"), &R::ByteSize);
        f(boolean("OutxCtsFlow"), &R::OutxCtsFlow);
        f(boolean("ParityChecking"), &R::ParityChecking);
        f(int8("ParityScheme"), &R::ParityScheme);
        f(int8("RtsControl"), &R::RtsControl);
        f(int8("StopBits"), &R::StopBits);
    }
};

struct DeviceRecord {
    LONG ID = 0;
    LONG PortID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;
    bool Simulate = false;
    BYTE StationNumber = 0;
    LONG PlcType = 0;
    LONG DeviceParametersID = 0;  // 0 names the DeviceParameters row with ID 2
    LONG ReadTimeout = 0;
    LONG WriteTimeout = 0;
    LONG FailureLimit = 0;
    LONG OfflineTime = 0;
    WORD ReadBitGap = 0;
    WORD ReadWordGap = 0;
    bool UseTemplate1 = false;
    LONG Template1ID = 0;
    bool UseTemplate2 = false;
    LONG Template2ID = 0;
    WORD BaseAddress = 0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = DeviceRecord;
        f(int32("ID"), &R::ID);
        f(int32("PortID"), &R::PortID);
        f(text("Name", 50), &R::Name);
        f(int32("NodeNumber"), &R::NodeNumber);
        f(boolean("Simulate"), &R::Simulate);
        f(int8("StationNumber"), &R::StationNumber);
        f(int32("PlcType"), &R::PlcType);
        f(int32("DeviceParametersID"), &R::DeviceParametersID);
        f(int32("ReadTimeout"), &R::ReadTimeout);
        f(int32("WriteTimeout"), &R::WriteTimeout);
        f(int32("FailureLimit"), &R::FailureLimit);
        f(int32("OfflineTime"), &R::OfflineTime);
        f(int16("ReadBitGap"), &R::ReadBitGap);
        f(int16("ReadWordGap"), &R::ReadWordGap);
        f(boolean("UseTemplate1"), &R::UseTemplate1);
        f(int32("Template1ID"), &R::Template1ID);
        f(boolean("UseTemplate2"), &R::UseTemplate2);
        f(int32("Template2ID"), &R::Template2ID);
        f(int16("BaseAddress"), &R::BaseAddress);
    }
};

// Parent: the device DeviceID when ParentFolderID is 0, otherwise the folder ParentFolderID.
struct FolderRecord {
    LONG ID = 0;
    LONG DeviceID = 0;
    LONG ParentFolderID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;
    bool Simulate = false;
    bool UseTemplate1 = false;
    LONG Template1ID = 0;
    bool UseTemplate2 = false;
    LONG Template2ID = 0;
    WORD BaseAddress = 0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = FolderRecord;
        f(int32("ID"), &R::ID);
        f(int32("DeviceID"), &R::DeviceID);
        f(int32("ParentFolderID"), &R::ParentFolderID);
        f(text("Name", 50), &R::Name);
        f(int32("NodeNumber"), &R::NodeNumber);
        f(boolean("Simulate"), &R::Simulate);
        f(boolean("UseTemplate1"), &R::UseTemplate1);
        f(int32("Template1ID"), &R::Template1ID);
        f(boolean("UseTemplate2"), &R::UseTemplate2);
        f(int32("Template2ID"), &R::Template2ID);
        f(int16("BaseAddress"), &R::BaseAddress);
    }
};

// Template1FoldersRoot and Template2FoldersRoot: no parent; registered under table and ID.
struct TemplateRootRecord {
    LONG ID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = TemplateRootRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text("Name", 50), &R::Name);
        f(int32("NodeNumber"), &R::NodeNumber);
        f(text(255));
    }
};

// Template1Folders and Template2Folders. Parent: the template root TemplateRootID when
// ParentFolderID is 0, otherwise the template folder ParentFolderID of the same table.
struct TemplateFolderRecord {
    LONG ID = 0;
    LONG TemplateRootID = 0;
    LONG ParentFolderID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;
    bool Simulate = false;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = TemplateFolderRecord;
        f(int32("ID"), &R::ID);
        f(int32("TemplateRootID"), &R::TemplateRootID);
        f(int32("ParentFolderID"), &R::ParentFolderID);
        f(text("Name", 50), &R::Name);
        f(int32("NodeNumber"), &R::NodeNumber);
        f(boolean("Simulate"), &R::Simulate);
    }
};

// The six data item tables. ParentID names: DataItemsRoot a device, DataItems a folder,
// Template1/2DataItemsRoot a template root, Template1/2DataItems a template folder.
struct DataItemRecord {
    // Grouped by size, not in column order (describe_columns gives that): every data item
    // keeps one, and the padding between mixed members cost 24 bytes of each.
    std::u16string Name;
    std::u16string StaticValue;
    std::u16string ItemText;
    LONG ID = 0;
    LONG ParentID = 0;
    LONG NodeNumber = 0;
    LONG SimulationSignalID = 0;
    LONG ArrayLowerBound = 0;
    LONG ElementCount = 0;
    LONG ConversionID = 0;
    LONG AreaCode = 0;
    LONG DataType = 0;
    LONG DigitalAlarmID = 0;
    LONG LimitAlarmID = 0;
    WORD RegisterAddress = 0;
    WORD StringLength = 0;
    WORD AccessMode = 0;
    BYTE BitFieldStart = 0;
    BYTE BitFieldWidth = 0;
    bool Simulate = false;
    bool IsArray = false;
    bool UseStaticValue = false;
    bool UseConversion = false;
    bool BitFieldEnabled = false;
    bool UseAlarms = false;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = DataItemRecord;
        f(int32("ID"), &R::ID);                                  // 0
        f(int32("ParentID"), &R::ParentID);                      // 1
        f(text("Name", 50), &R::Name);                           // 2
        f(int32("NodeNumber"), &R::NodeNumber);                  // 3
        f(boolean());                                            // 4
        f(boolean("Simulate"), &R::Simulate);                    // 5
        f(int32("SimulationSignalID"), &R::SimulationSignalID);  // 6
        f(boolean("IsArray"), &R::IsArray);                      // 7
        f(int32("ArrayLowerBound"), &R::ArrayLowerBound);        // 8
        f(int32("ElementCount"), &R::ElementCount);              // 9
        f(boolean("UseStaticValue"), &R::UseStaticValue);        // 10
        f(text("StaticValue", 255), &R::StaticValue);            // 11
        f(boolean("UseConversion"), &R::UseConversion);          // 12
        f(int32("ConversionID"), &R::ConversionID);              // 13
        for (int i = 14; i <= 18; ++i) {
            f(text(50));
        }
        f(int32());    // 19
        f(int32());    // 20
        f(boolean());  // 21
        for (int i = 22; i <= 25; ++i) {
            f(text(50));
        }
        f(int32("AreaCode"), &R::AreaCode);                // 26
        f(int16("RegisterAddress"), &R::RegisterAddress);  // 27
        f(boolean("BitFieldEnabled"), &R::BitFieldEnabled);
        f(int8("BitFieldStart"), &R::BitFieldStart);
        f(int8("BitFieldWidth"), &R::BitFieldWidth);
        f(int32("DataType"), &R::DataType);  // 31
        f(int16("StringLength"), &R::StringLength);
        f(boolean("UseAlarms"), &R::UseAlarms);
        f(text("ItemText", 50), &R::ItemText);
        f(int32("DigitalAlarmID"), &R::DigitalAlarmID);
        f(int32("LimitAlarmID"), &R::LimitAlarmID);
        f(int16("AccessMode"), &R::AccessMode);  // 37
    }
};

// The device name of a port's FileName: of the first 51 characters, the part from the last
// capital "C" on (all of it without one), with ":" appended unless it ends with one already:
// "COM1" -> "COM1:", "\\.\COM3" -> "COM3:". A name that begins with "/" is a device path of
// this platform and is kept as it is ("/dev/ttyACM0").
std::u16string normalize_port_file_name(std::u16string_view file_name);

// ---------------------------------------------------------------------------------------------
// Parameter records.

struct ConversionRecord {
    LONG ID = 0;
    LONG ConversionKind = 0;  // 1 linear, 2 square root, other: no scaling
    double EuLow = 0.0;
    double EuHigh = 0.0;
    double RawLow = 0.0;
    double RawHigh = 0.0;
    LONG ClampMode = 0;  // 0 none, 1 engineering range, 2 ClampLow..ClampHigh
    double ClampLow = 0.0;
    double ClampHigh = 0.0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = ConversionRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text(50));
        f(int32());
        f(int32("ConversionKind"), &R::ConversionKind);
        f(real("EuLow"), &R::EuLow);
        f(real("EuHigh"), &R::EuHigh);
        f(real("RawLow"), &R::RawLow);
        f(real("RawHigh"), &R::RawHigh);
        f(int32("ClampMode"), &R::ClampMode);
        f(real("ClampLow"), &R::ClampLow);
        f(real("ClampHigh"), &R::ClampHigh);
    }
};

struct SimulationSignalRecord {
    LONG ID = 0;
    LONG SignalType = 0;  // 0 counter ... 7 staircase
    double Offset = 0.0;
    double Amplitude = 0.0;
    double Period = 0.0;  // seconds
    double Phase = 0.0;   // radians
    double Duty = 0.0;
    LONG Steps = 0;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = SimulationSignalRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text(50));
        f(int32());
        f(int32("SignalType"), &R::SignalType);
        f(real("Offset"), &R::Offset);
        f(real("Amplitude"), &R::Amplitude);
        f(real("Period"), &R::Period);
        f(real("Phase"), &R::Phase);
        f(real("Duty"), &R::Duty);
        f(int32("Steps"), &R::Steps);
    }
};

struct DigitalAlarmRecord {
    LONG ID = 0;
    std::u16string Name;
    double UpdatePeriod = 0.0;  // seconds
    bool DefinitionFlag = false;
    std::u16string DefinitionNote;
    bool Enabled = false;
    bool AlarmState = false;
    std::u16string ActiveText;
    LONG ActiveSeverity = 0;
    bool AckRequired = false;

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = DigitalAlarmRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text("Name", 50), &R::Name);
        f(int32());
        f(real("UpdatePeriod"), &R::UpdatePeriod);
        f(boolean("DefinitionFlag"), &R::DefinitionFlag);
        f(text("DefinitionNote", 255), &R::DefinitionNote);
        f(boolean("Enabled"), &R::Enabled);
        f(boolean("AlarmState"), &R::AlarmState);
        f(text("ActiveText", 255), &R::ActiveText);
        f(int32("ActiveSeverity"), &R::ActiveSeverity);
        f(boolean("AckRequired"), &R::AckRequired);
    }
};

// One level of a limit alarm: LO_LO, LO, HI, HI_HI.
struct LimitLevelRecord {
    bool Enabled = false;
    double Limit = 0.0;
    std::u16string Text;
    LONG Severity = 0;
    bool AckRequired = false;
};
inline constexpr std::size_t kLimitLevelCount = 4;
// The column names of each level's five columns, as warnings name them.
inline constexpr const char* kLimitLevelColumnNames[kLimitLevelCount][5] = {
    {"LO_LO.Enabled", "LO_LO.Limit", "LO_LO.Text", "LO_LO.Severity", "LO_LO.AckRequired"},
    {"LO.Enabled", "LO.Limit", "LO.Text", "LO.Severity", "LO.AckRequired"},
    {"HI.Enabled", "HI.Limit", "HI.Text", "HI.Severity", "HI.AckRequired"},
    {"HI_HI.Enabled", "HI_HI.Limit", "HI_HI.Text", "HI_HI.Severity", "HI_HI.AckRequired"},
};
// "LO_LO", "LO", "HI", "HI_HI" for levels 0 to 3.
std::u16string_view limit_level_name(std::size_t level);

struct LimitAlarmRecord {
    LONG ID = 0;
    std::u16string Name;
    double UpdatePeriod = 0.0;
    bool DefinitionFlag = false;
    std::u16string DefinitionNote;
    double Deadband = 0.0;
    std::array<LimitLevelRecord, kLimitLevelCount> Levels;  // LO_LO, LO, HI, HI_HI

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = LimitAlarmRecord;
        f(int32("ID"), &R::ID);
        f(int32());
        f(text("Name", 50), &R::Name);
        f(int32());
        f(real("UpdatePeriod"), &R::UpdatePeriod);
        f(boolean("DefinitionFlag"), &R::DefinitionFlag);
        f(text("DefinitionNote", 255), &R::DefinitionNote);
        f(real("Deadband"), &R::Deadband);
        // Five columns per level, LO_LO to HI_HI.
        for (std::size_t k = 0; k < kLimitLevelCount; ++k) {
            const auto level = [k](auto member) {
                return [ k, member ](R & r) -> auto& {
                    return r.Levels[k].*member;
                };
            };
            const auto& names = kLimitLevelColumnNames[k];
            f(boolean(names[0]), level(&LimitLevelRecord::Enabled));
            f(real(names[1]), level(&LimitLevelRecord::Limit));
            f(text(names[2], 255), level(&LimitLevelRecord::Text));
            f(int32(names[3]), level(&LimitLevelRecord::Severity));
            f(boolean(names[4]), level(&LimitLevelRecord::AckRequired));
        }
    }
};

// The names of the columns of values 1 to 21 of the 22-value set, as warnings name them.
inline constexpr std::array<const char*, 21> kSet22ColumnNames = {
    "Set22Value1",  "Set22Value2",  "Set22Value3",  "Set22Value4",  "Set22Value5",  "Set22Value6",
    "Set22Value7",  "Set22Value8",  "Set22Value9",  "Set22Value10", "Set22Value11", "Set22Value12",
    "Set22Value13", "Set22Value14", "Set22Value15", "Set22Value16", "Set22Value17", "Set22Value18",
    "Set22Value19", "Set22Value20", "Set22Value21",
};

// Columns 4 to 15 are values 1 to 12 of the 14-value set (ReadMaxBits is value 1, ReadMaxWords
// value 3, WriteMaxBits value 9, WriteMaxWords value 10); columns 16 to 36 are values 1 to 21
// of the 22-value set. Boolean columns of the sets are kept as 32-bit values, -1 for true.
struct DeviceParametersRecord {
    LONG ID = 0;
    std::array<LONG, 12> SetValues{};    // values 1 to 12 of the 14-value set
    std::array<LONG, 21> ExtraValues{};  // values 1 to 21 of the 22-value set
    bool SwapWords = false;
    bool ReverseBits = false;

    LONG ReadMaxBits() const { return SetValues[0]; }
    LONG ReadMaxWords() const { return SetValues[2]; }
    LONG WriteMaxBits() const { return SetValues[8]; }
    LONG WriteMaxWords() const { return SetValues[9]; }

    template <class F>
    static constexpr void describe_columns(F&& f) {
        using namespace column;
        using R = DeviceParametersRecord;
        const auto set = [](std::size_t i) {
            return [i](R& r) -> LONG& { return r.SetValues[i]; };
        };
        f(int32("ID"), &R::ID);
        f(int32());
        f(text(50));
        f(int32());
        f(int32("ReadMaxBits"), set(0));                              // 4
        f(int32("Value2"), set(1));                                   // 5
        f(int32("ReadMaxWords"), set(2));                             // 6
        f(int32("Value4"), set(3));                                   // 7
        f(boolean("Value5"), set(4));                                 // 8
        f(boolean("Value6"), set(5));                                 // 9
        f(boolean("Value7"), set(6));                                 // 10
        f(boolean("Value8"), set(7));                                 // 11
        f(int32("WriteMaxBits"), set(8));                             // 12
        f(int32("WriteMaxWords"), set(9));                            // 13
        f(int32("Value11"), set(10));                                 // 14
        f(int32("Value12"), set(11));                                 // 15
        for (std::size_t i = 0; i < kSet22ColumnNames.size(); ++i) {  // 16 to 36
            f(boolean(kSet22ColumnNames[i]), [i](R& r) -> LONG& { return r.ExtraValues[i]; });
        }
        f(boolean("SwapWords"), &R::SwapWords);  // 37
        f(boolean("ReverseBits"), &R::ReverseBits);
    }
};

// ---------------------------------------------------------------------------------------------
// Layouts and filling, derived from the descriptions.

namespace record_detail {

template <class Record>
constexpr std::size_t column_count() {
    std::size_t n = 0;
    Record::describe_columns([&](const ColumnLayout&, const auto&...) { ++n; });
    return n;
}

// The type of the member a description's field names.
template <class Record, class Field>
struct member_type {
    using type = std::remove_cvref_t<std::invoke_result_t<const Field&, Record&>>;
};
template <class Record, class M, class Owner>
struct member_type<Record, M Owner::*> {
    using type = M;
};

// Whether a member of type T can hold a column of `type`: 32-bit integers (also booleans of the
// parameter sets, -1 for true), WORD for 16-bit, BYTE for 8-bit, bool, double, text.
template <class T>
constexpr bool holds(ColumnType type) {
    switch (type) {
        case ColumnType::Int32:
            return std::is_same_v<T, LONG>;
        case ColumnType::Int16:
            return std::is_same_v<T, WORD>;
        case ColumnType::Int8:
            return std::is_same_v<T, BYTE>;
        case ColumnType::Bool:
            return std::is_same_v<T, bool> || std::is_same_v<T, LONG>;
        case ColumnType::Real64:
            return std::is_same_v<T, double>;
        case ColumnType::Text:
            return std::is_same_v<T, std::u16string>;
    }
    return false;
}

template <class Record>
constexpr bool members_hold_their_columns() {
    bool ok = true;
    Record::describe_columns([&](const ColumnLayout& c, const auto&... where) {
        if constexpr (sizeof...(where) == 1) {
            ok = ok &&
                 holds<typename member_type<Record, std::remove_cvref_t<decltype(where)>...>::type>(
                     c.type);
        }
    });
    return ok;
}

template <class Record>
constexpr std::array<ColumnLayout, column_count<Record>()> columns() {
    static_assert(members_hold_their_columns<Record>(),
                  "a column's member does not have the type of the column");
    std::array<ColumnLayout, column_count<Record>()> out{};
    std::size_t i = 0;
    Record::describe_columns([&](const ColumnLayout& c, const auto&...) { out[i++] = c; });
    return out;
}

template <class Record>
inline constexpr std::array<ColumnLayout, column_count<Record>()> kColumns = columns<Record>();

// The member a description's field names in `record`.
template <class Record, class Field>
constexpr auto& member(Record& record, const Field& field) {
    if constexpr (std::is_member_object_pointer_v<Field>) {
        return record.*field;
    } else {
        return field(record);
    }
}

constexpr bool same_name(const char* a, std::string_view b) {
    return a != nullptr && std::string_view(a) == b;
}

CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value, LONG& field);
CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value, WORD& field);
CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value, BYTE& field);
CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value, bool& field);
CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value, double& field);
CALVEX_NODISCARD HRESULT store(const ColumnLayout& column, const VARIANT& value,
                               std::u16string& field);
// A column that is not used takes a value of its type and drops it.
CALVEX_NODISCARD HRESULT store_unused(const ColumnLayout& column, const VARIANT& value);

}  // namespace record_detail

// The columns of a record type in file order.
template <class Record>
constexpr std::span<const ColumnLayout> record_columns() {
    return record_detail::kColumns<Record>;
}

template <class Record>
constexpr std::size_t record_column_count() {
    return record_detail::kColumns<Record>.size();
}

// The number of the column `name` of a record type; a name the record has no column of does
// not compile.
template <class Record>
consteval std::size_t column_index(std::string_view name) {
    const auto& columns = record_detail::kColumns<Record>;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (record_detail::same_name(columns[i].name, name)) {
            return i;
        }
    }
    throw "no column of that name";
}

// Fills every column of `record` from a row source with typed accessors by column number:
// int32(i) for the integer kinds (the narrower ones keep its low bits), boolean(i), real(i)
// and text(i) (cut here to the column's length). The loader's TableRecord is such a source.
template <class Record, class Row>
void fill_record(Record& record, const Row& row) {
    std::size_t i = 0;
    Record::describe_columns([&](const ColumnLayout& column, const auto&... where) {
        if constexpr (sizeof...(where) == 1) {
            auto& field = record_detail::member(record, where...);
            using T = std::remove_reference_t<decltype(field)>;
            if constexpr (std::is_same_v<T, std::u16string>) {
                const std::u16string& t = row.text(i);
                field.assign(t, 0, std::min<std::size_t>(t.size(), column.length));
            } else if constexpr (std::is_same_v<T, bool>) {
                field = row.boolean(i);
            } else if constexpr (std::is_same_v<T, double>) {
                field = row.real(i);
            } else if constexpr (std::is_same_v<T, LONG>) {
                // Boolean columns kept as 32-bit values hold -1 for true.
                field = column.type == ColumnType::Bool ? (row.boolean(i) ? -1 : 0) : row.int32(i);
            } else {
                field = static_cast<T>(row.int32(i));
            }
        }
        ++i;
    });
}

// Stores one column value. `value` is of the column's VARTYPE (column_vartype) or VT_EMPTY,
// which leaves the column as it is (zero in a fresh record). Integer columns take VT_I4 (the
// narrower ones its low bits); Bool VT_BOOL (kept as -1 or 0 where the record holds a 32-bit
// value); Real64 VT_R8; Text VT_BSTR, cut to the column's length. A column that is not used
// takes its value and drops it.
// Results: S_OK; S_FALSE when a text was cut to the column's length (the record holds the cut
// text); DISP_E_TYPEMISMATCH for a value of another type (the column is unchanged);
// E_INVALIDARG for an index past the last column.
template <class Record>
CALVEX_NODISCARD HRESULT set_record_column(Record& record, std::size_t index,
                                           const VARIANT& value) {
    HRESULT hr = E_INVALIDARG;
    std::size_t i = 0;
    Record::describe_columns([&](const ColumnLayout& column, const auto&... where) {
        if (i++ != index) {
            return;
        }
        if constexpr (sizeof...(where) == 1) {
            hr = record_detail::store(column, value, record_detail::member(record, where...));
        } else {
            hr = record_detail::store_unused(column, value);
        }
    });
    return hr;
}
