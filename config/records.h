// Records of the configuration tables: one struct per row layout, with its columns in file
// order, and the tables that use each layout.
//
// A record starts zero-filled (0, false, 0.0, empty text). The loader converts each field of
// a row to its column's type and hands it over with set_record_column(); columns that carry
// nothing ("not used") take their value and drop it. Member names are the column names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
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
// "Conversions", "Template1FoldersRoot", ...
std::u16string_view config_table_name(ConfigTable table);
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

// Field types of the record columns as the configuration file carries them. The three integer kinds
// are all read as 32-bit values; the narrower ones keep the low bits.
enum class FieldType : std::uint8_t { Int32, Int16, Int8, Bool, Real64, Text };

struct FieldInfo {
    std::u16string_view name;  // empty for a column that is not used
    FieldType type = FieldType::Int32;
    std::uint16_t text_length = 0;  // maximum characters of a Text column
};

// The VARTYPE a field is converted to before it is stored: VT_I4 for the integer kinds,
// VT_BOOL, VT_R8, VT_BSTR.
VARTYPE field_vartype(FieldType type);

namespace record_detail {
// Storage of a column that is not used: the value is taken and dropped.
struct Unused {
    LONG i = 0;
    bool b = false;
    double r = 0.0;
    std::u16string t;
};
inline constexpr FieldInfo int32(std::u16string_view n) {
    return {n, FieldType::Int32, 0};
}
inline constexpr FieldInfo int16(std::u16string_view n) {
    return {n, FieldType::Int16, 0};
}
inline constexpr FieldInfo int8(std::u16string_view n) {
    return {n, FieldType::Int8, 0};
}
inline constexpr FieldInfo boolean(std::u16string_view n) {
    return {n, FieldType::Bool, 0};
}
inline constexpr FieldInfo real(std::u16string_view n) {
    return {n, FieldType::Real64, 0};
}
inline constexpr FieldInfo text(std::u16string_view n, std::uint16_t len) {
    return {n, FieldType::Text, len};
}
}  // namespace record_detail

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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"Name", 50), Name);
        f(int32(u"NodeNumber"), NodeNumber);
        f(boolean(u"Simulate"), Simulate);
        f(int32(u"FramingMode"), FramingMode);
        f(text(u"FileName", 50), FileName);
        f(int32(u"BaudRate"), BaudRate);
        f(int8(u"ByteSize"), ByteSize);
        f(boolean(u"OutxCtsFlow"), OutxCtsFlow);
        f(boolean(u"ParityChecking"), ParityChecking);
        f(int8(u"ParityScheme"), ParityScheme);
        f(int8(u"RtsControl"), RtsControl);
        f(int8(u"StopBits"), StopBits);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        f(int32(u"ID"), ID);
        f(int32(u"PortID"), PortID);
        f(text(u"Name", 50), Name);
        f(int32(u"NodeNumber"), NodeNumber);
        f(boolean(u"Simulate"), Simulate);
        f(int8(u"StationNumber"), StationNumber);
        f(int32(u"PlcType"), PlcType);
        f(int32(u"DeviceParametersID"), DeviceParametersID);
        f(int32(u"ReadTimeout"), ReadTimeout);
        f(int32(u"WriteTimeout"), WriteTimeout);
        f(int32(u"FailureLimit"), FailureLimit);
        f(int32(u"OfflineTime"), OfflineTime);
        f(int16(u"ReadBitGap"), ReadBitGap);
        f(int16(u"ReadWordGap"), ReadWordGap);
        f(boolean(u"UseTemplate1"), UseTemplate1);
        f(int32(u"Template1ID"), Template1ID);
        f(boolean(u"UseTemplate2"), UseTemplate2);
        f(int32(u"Template2ID"), Template2ID);
        f(int16(u"BaseAddress"), BaseAddress);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        f(int32(u"ID"), ID);
        f(int32(u"DeviceID"), DeviceID);
        f(int32(u"ParentFolderID"), ParentFolderID);
        f(text(u"Name", 50), Name);
        f(int32(u"NodeNumber"), NodeNumber);
        f(boolean(u"Simulate"), Simulate);
        f(boolean(u"UseTemplate1"), UseTemplate1);
        f(int32(u"Template1ID"), Template1ID);
        f(boolean(u"UseTemplate2"), UseTemplate2);
        f(int32(u"Template2ID"), Template2ID);
        f(int16(u"BaseAddress"), BaseAddress);
    }
};

// Template1FoldersRoot and Template2FoldersRoot: no parent; registered under table and ID.
struct TemplateRootRecord {
    LONG ID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;

    template <class F>
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"Name", 50), Name);
        f(int32(u"NodeNumber"), NodeNumber);
        f(text(u"", 255), u.t);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        f(int32(u"ID"), ID);
        f(int32(u"TemplateRootID"), TemplateRootID);
        f(int32(u"ParentFolderID"), ParentFolderID);
        f(text(u"Name", 50), Name);
        f(int32(u"NodeNumber"), NodeNumber);
        f(boolean(u"Simulate"), Simulate);
    }
};

// The six data item tables. ParentID names: DataItemsRoot a device, DataItems a folder,
// Template1/2DataItemsRoot a template root, Template1/2DataItems a template folder.
struct DataItemRecord {
    LONG ID = 0;
    LONG ParentID = 0;
    std::u16string Name;
    LONG NodeNumber = 0;
    bool Simulate = false;
    LONG SimulationSignalID = 0;
    bool IsArray = false;
    LONG ArrayLowerBound = 0;
    LONG ElementCount = 0;
    bool UseStaticValue = false;
    std::u16string StaticValue;
    bool UseConversion = false;
    LONG ConversionID = 0;
    LONG AreaCode = 0;
    WORD RegisterAddress = 0;
    bool BitFieldEnabled = false;
    BYTE BitFieldStart = 0;
    BYTE BitFieldWidth = 0;
    LONG DataType = 0;
    WORD StringLength = 0;
    bool UseAlarms = false;
    std::u16string ItemText;
    LONG DigitalAlarmID = 0;
    LONG LimitAlarmID = 0;
    WORD AccessMode = 0;

    template <class F>
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);                                  // 0
        f(int32(u"ParentID"), ParentID);                      // 1
        f(text(u"Name", 50), Name);                           // 2
        f(int32(u"NodeNumber"), NodeNumber);                  // 3
        f(boolean(u""), u.b);                                 // 4
        f(boolean(u"Simulate"), Simulate);                    // 5
        f(int32(u"SimulationSignalID"), SimulationSignalID);  // 6
        f(boolean(u"IsArray"), IsArray);                      // 7
        f(int32(u"ArrayLowerBound"), ArrayLowerBound);        // 8
        f(int32(u"ElementCount"), ElementCount);              // 9
        f(boolean(u"UseStaticValue"), UseStaticValue);        // 10
        f(text(u"StaticValue", 255), StaticValue);            // 11
        f(boolean(u"UseConversion"), UseConversion);          // 12
        f(int32(u"ConversionID"), ConversionID);              // 13
        for (int i = 14; i <= 18; ++i) {
            f(text(u"", 50), u.t);
        }
        f(int32(u""), u.i);    // 19
        f(int32(u""), u.i);    // 20
        f(boolean(u""), u.b);  // 21
        for (int i = 22; i <= 25; ++i) {
            f(text(u"", 50), u.t);
        }
        f(int32(u"AreaCode"), AreaCode);                // 26
        f(int16(u"RegisterAddress"), RegisterAddress);  // 27
        f(boolean(u"BitFieldEnabled"), BitFieldEnabled);
        f(int8(u"BitFieldStart"), BitFieldStart);
        f(int8(u"BitFieldWidth"), BitFieldWidth);
        f(int32(u"DataType"), DataType);  // 31
        f(int16(u"StringLength"), StringLength);
        f(boolean(u"UseAlarms"), UseAlarms);
        f(text(u"ItemText", 50), ItemText);
        f(int32(u"DigitalAlarmID"), DigitalAlarmID);
        f(int32(u"LimitAlarmID"), LimitAlarmID);
        f(int16(u"AccessMode"), AccessMode);  // 37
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"", 50), u.t);
        f(int32(u""), u.i);
        f(int32(u"ConversionKind"), ConversionKind);
        f(real(u"EuLow"), EuLow);
        f(real(u"EuHigh"), EuHigh);
        f(real(u"RawLow"), RawLow);
        f(real(u"RawHigh"), RawHigh);
        f(int32(u"ClampMode"), ClampMode);
        f(real(u"ClampLow"), ClampLow);
        f(real(u"ClampHigh"), ClampHigh);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"", 50), u.t);
        f(int32(u""), u.i);
        f(int32(u"SignalType"), SignalType);
        f(real(u"Offset"), Offset);
        f(real(u"Amplitude"), Amplitude);
        f(real(u"Period"), Period);
        f(real(u"Phase"), Phase);
        f(real(u"Duty"), Duty);
        f(int32(u"Steps"), Steps);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"Name", 50), Name);
        f(int32(u""), u.i);
        f(real(u"UpdatePeriod"), UpdatePeriod);
        f(boolean(u"DefinitionFlag"), DefinitionFlag);
        f(text(u"DefinitionNote", 255), DefinitionNote);
        f(boolean(u"Enabled"), Enabled);
        f(boolean(u"AlarmState"), AlarmState);
        f(text(u"ActiveText", 255), ActiveText);
        f(int32(u"ActiveSeverity"), ActiveSeverity);
        f(boolean(u"AckRequired"), AckRequired);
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"Name", 50), Name);
        f(int32(u""), u.i);
        f(real(u"UpdatePeriod"), UpdatePeriod);
        f(boolean(u"DefinitionFlag"), DefinitionFlag);
        f(text(u"DefinitionNote", 255), DefinitionNote);
        f(real(u"Deadband"), Deadband);
        for (LimitLevelRecord& level : Levels) {
            f(boolean(u"Enabled"), level.Enabled);
            f(real(u"Limit"), level.Limit);
            f(text(u"Text", 255), level.Text);
            f(int32(u"Severity"), level.Severity);
            f(boolean(u"AckRequired"), level.AckRequired);
        }
    }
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
    void for_each_column(F&& f) {
        using namespace record_detail;
        Unused u;
        f(int32(u"ID"), ID);
        f(int32(u""), u.i);
        f(text(u"", 50), u.t);
        f(int32(u""), u.i);
        f(int32(u"ReadMaxBits"), SetValues[0]);   // 4
        f(int32(u""), SetValues[1]);              // 5
        f(int32(u"ReadMaxWords"), SetValues[2]);  // 6
        f(int32(u""), SetValues[3]);              // 7
        for (std::size_t i = 4; i <= 7; ++i) {    // 8 to 11
            f(boolean(u""), SetValues[i]);
        }
        f(int32(u"WriteMaxBits"), SetValues[8]);   // 12
        f(int32(u"WriteMaxWords"), SetValues[9]);  // 13
        f(int32(u""), SetValues[10]);              // 14
        f(int32(u""), SetValues[11]);              // 15
        for (LONG& value : ExtraValues) {          // 16 to 36
            f(boolean(u""), value);
        }
        f(boolean(u"SwapWords"), SwapWords);  // 37
        f(boolean(u"ReverseBits"), ReverseBits);
    }
};

// ---------------------------------------------------------------------------------------------
// Filling records.

// The columns of a record type in file order.
template <class Record>
std::vector<FieldInfo> record_columns() {
    std::vector<FieldInfo> out;
    Record r;
    r.for_each_column([&](const FieldInfo& info, auto&) { out.push_back(info); });
    return out;
}

template <class Record>
std::size_t record_column_count() {
    std::size_t n = 0;
    Record r;
    r.for_each_column([&](const FieldInfo&, auto&) { ++n; });
    return n;
}

namespace record_detail {
HRESULT store(const FieldInfo& info, const VARIANT& value, LONG& field);
HRESULT store(const FieldInfo& info, const VARIANT& value, WORD& field);
HRESULT store(const FieldInfo& info, const VARIANT& value, BYTE& field);
HRESULT store(const FieldInfo& info, const VARIANT& value, bool& field);
HRESULT store(const FieldInfo& info, const VARIANT& value, double& field);
HRESULT store(const FieldInfo& info, const VARIANT& value, std::u16string& field);
}  // namespace record_detail

// Fills every column of `record` from a row source with typed accessors by column number:
// int32(i) for the integer kinds (the narrower ones keep its low bits), boolean(i), real(i)
// and text(i) (cut here to the column's length). The loader's TableRecord is such a source.
template <class Record, class Row>
void fill_record(Record& record, const Row& row) {
    std::size_t i = 0;
    record.for_each_column([&](const FieldInfo& info, auto& field) {
        using T = std::remove_reference_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::u16string>) {
            const std::u16string& t = row.text(i);
            field.assign(t, 0, std::min<std::size_t>(t.size(), info.text_length));
        } else if constexpr (std::is_same_v<T, bool>) {
            field = row.boolean(i);
        } else if constexpr (std::is_same_v<T, double>) {
            field = row.real(i);
        } else if constexpr (std::is_same_v<T, LONG>) {
            // Boolean columns kept as 32-bit values hold -1 for true.
            field = info.type == FieldType::Bool ? (row.boolean(i) ? -1 : 0) : row.int32(i);
        } else {
            field = static_cast<T>(row.int32(i));
        }
        ++i;
    });
}

// Stores one column value. `value` is of the column's VARTYPE (field_vartype) or VT_EMPTY,
// which leaves the column as it is (zero in a fresh record). Integer columns take VT_I4 (the
// narrower ones its low bits); Bool VT_BOOL (kept as -1 or 0 where the record holds a 32-bit
// value); Real64 VT_R8; Text VT_BSTR, cut to the column's length.
// Results: S_OK; S_FALSE when a text was cut to the column's length (the record holds the cut
// text); DISP_E_TYPEMISMATCH for a value of another type (the column is unchanged);
// E_INVALIDARG for an index past the last column.
template <class Record>
HRESULT set_record_column(Record& record, std::size_t index, const VARIANT& value) {
    HRESULT hr = E_INVALIDARG;
    std::size_t i = 0;
    record.for_each_column([&](const FieldInfo& info, auto& field) {
        if (i++ == index) {
            hr = record_detail::store(info, value, field);
        }
    });
    return hr;
}
