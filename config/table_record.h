// TableRecord: the fixed-layout record of one configuration table, and the column layouts of
// the eighteen tables.
//
// Each row is converted into a freshly zero-filled record, column by column, by position: field
// 1 is column 0. How a field becomes a column value:
// - 32-bit integer: OLE Automation text-to-VT_I4 in the user's default locale (a fraction is
//   rounded to the nearest integer, half to even); empty or unconvertible text leaves 0.
// - 16-bit and 8-bit: read as a 32-bit integer, then the low bits are kept.
// - boolean: text-to-VT_BOOL (a number, 0 false, or the words True and False); otherwise false.
// - 64-bit real: text-to-VT_R8 with the locale's decimal separator; otherwise 0.0.
// - text: the field as it is, cut to the column's length.
// Nothing here fails a row: what does not convert, is cut or is missing is reported as a note,
// which the loader keeps as a warning for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "config/records.h"
#include "config/text_table_reader.h"
#include "platform/com/locale.h"
#include "platform/com/safearray.h"

enum class ColumnType : std::uint8_t { Int32, Int16, Int8, Bool, Real64, Text };

struct ColumnSpec {
    const char* name;  // nullptr: a column that must be present but is not used
    ColumnType type;
    std::uint16_t length = 0;  // characters, text columns only
};

// The eighteen tables, in loading order (the records' own enumeration).
using TableId = ConfigTable;
inline constexpr std::size_t kTableCount = kConfigTableCount;
inline constexpr std::size_t kParameterTableCount = 5;

struct TableLayout {
    TableId id;
    const char16_t* name;  // "Ports"; the section line is "#" and the name in capitals
    std::span<const ColumnSpec> columns;
};

const TableLayout& table_layout(TableId id);
// The tables in loading order.
std::span<const TableLayout> all_table_layouts();
std::string table_name_utf8(TableId id);
// The column's name, or "column N" for a column that is not used.
std::string column_label(const TableLayout& layout, std::size_t column);

// Something people should know about one row; never a failure.
struct RecordNote {
    std::size_t column;  // SIZE_MAX for the row as a whole
    std::string text;
};

class TableRecord {
  public:
    explicit TableRecord(const TableLayout& layout);

    const TableLayout& layout() const { return *layout_; }
    std::size_t column_count() const { return layout_->columns.size(); }

    // Every column back to 0, false, 0.0 or empty text.
    void clear();
    // Clears, then fills the columns from the row's fields (a one-dimensional array of VARIANT,
    // as TextTableReader::get_fields gives). Missing fields read as empty; fields after the
    // last column are ignored. Notes (may be nullptr) receive what people should know: cut
    // texts, values that did not convert, narrow values that did not fit, missing or extra
    // fields. Unused columns give no notes. E_INVALIDARG when fields is not such an array;
    // E_OUTOFMEMORY.
    HRESULT convert(const SafeArray& fields, std::vector<RecordNote>* notes,
                    LCID lcid = LOCALE_USER_DEFAULT);
    // The same from the reader's split fields (TextTableReader::split_row), without VARIANTs:
    // an unquoted empty field is what VT_EMPTY is above. The result is the same column for
    // column; plain decimal integers (digits with an optional "-") are read directly, being
    // the same number in every locale, and everything else goes through the OLE rules.
    HRESULT convert(std::span<const SplitField> fields, std::vector<RecordNote>* notes,
                    LCID lcid = LOCALE_USER_DEFAULT);

    // Column values. Integer columns of every width read through int32() as well.
    std::int32_t int32(std::size_t column) const { return ints_[column]; }
    std::int16_t int16(std::size_t column) const {
        return static_cast<std::int16_t>(ints_[column]);
    }
    std::uint16_t uint16(std::size_t column) const {
        return static_cast<std::uint16_t>(ints_[column]);
    }
    std::uint8_t uint8(std::size_t column) const {
        return static_cast<std::uint8_t>(ints_[column]);
    }
    bool boolean(std::size_t column) const { return ints_[column] != 0; }
    double real(std::size_t column) const { return reals_[column]; }
    const std::u16string& text(std::size_t column) const { return texts_[column]; }

    // For tests and tools that build records directly.
    void set_int32(std::size_t column, std::int32_t v);
    void set_real(std::size_t column, double v) { reals_[column] = v; }
    void set_text(std::size_t column, std::u16string_view v) { texts_[column] = v; }

  private:
    void note_field_count(std::size_t fields, std::vector<RecordNote>* notes) const;
    // One field that is not empty; v is the field as a VARIANT when there is one (else it is
    // made when the OLE rules are needed).
    HRESULT convert_field(std::size_t c, std::u16string_view field, bool is_text, const VARIANT* v,
                          std::vector<RecordNote>* notes, LCID lcid);

    const TableLayout* layout_;
    std::vector<std::int32_t> ints_;  // integers (narrow ones already cut) and booleans (0/1)
    std::vector<double> reals_;
    std::vector<std::u16string> texts_;
};

// Column numbers, by table, of the columns the loader reads.
namespace col {
// Address-space tables.
namespace port {
inline constexpr std::size_t ID = 0, Name = 2, NodeNumber = 3, Simulate = 4, FramingMode = 5,
                             FileName = 6, BaudRate = 7, ByteSize = 8, OutxCtsFlow = 9,
                             ParityChecking = 10, ParityScheme = 11, RtsControl = 12, StopBits = 13;
}
namespace device {
inline constexpr std::size_t ID = 0, PortID = 1, Name = 2, NodeNumber = 3, Simulate = 4,
                             StationNumber = 5, PlcType = 6, DeviceParametersID = 7,
                             ReadTimeout = 8, WriteTimeout = 9, FailureLimit = 10, OfflineTime = 11,
                             ReadBitGap = 12, ReadWordGap = 13, UseTemplate1 = 14, Template1ID = 15,
                             UseTemplate2 = 16, Template2ID = 17, BaseAddress = 18;
}
namespace folder {
inline constexpr std::size_t ID = 0, DeviceID = 1, ParentFolderID = 2, Name = 3, NodeNumber = 4,
                             Simulate = 5, UseTemplate1 = 6, Template1ID = 7, UseTemplate2 = 8,
                             Template2ID = 9, BaseAddress = 10;
}
namespace template_root {
inline constexpr std::size_t ID = 0, Name = 2, NodeNumber = 3;
}
namespace template_folder {
inline constexpr std::size_t ID = 0, TemplateRootID = 1, ParentFolderID = 2, Name = 3,
                             NodeNumber = 4, Simulate = 5;
}
namespace item {
inline constexpr std::size_t ID = 0, ParentID = 1, Name = 2, NodeNumber = 3, Simulate = 5,
                             SimulationSignalID = 6, IsArray = 7, ArrayLowerBound = 8,
                             ElementCount = 9, UseStaticValue = 10, StaticValue = 11,
                             UseConversion = 12, ConversionID = 13, AreaCode = 26,
                             RegisterAddress = 27, BitFieldEnabled = 28, BitFieldStart = 29,
                             BitFieldWidth = 30, DataType = 31, StringLength = 32, UseAlarms = 33,
                             ItemText = 34, DigitalAlarmID = 35, LimitAlarmID = 36, AccessMode = 37;
}
// Parameter tables.
namespace conversion {
inline constexpr std::size_t ID = 0, ConversionKind = 4, EuLow = 5, EuHigh = 6, RawLow = 7,
                             RawHigh = 8, ClampMode = 9, ClampLow = 10, ClampHigh = 11;
}
namespace signal {
inline constexpr std::size_t ID = 0, SignalType = 4, Offset = 5, Amplitude = 6, Period = 7,
                             Phase = 8, Duty = 9, Steps = 10;
}
namespace digital {
inline constexpr std::size_t ID = 0, Name = 2, UpdatePeriod = 4, DefinitionFlag = 5,
                             DefinitionNote = 6, Enabled = 7, AlarmState = 8, ActiveText = 9,
                             ActiveSeverity = 10, AckRequired = 11;
}
namespace limit {
inline constexpr std::size_t ID = 0, Name = 2, UpdatePeriod = 4, DefinitionFlag = 5,
                             DefinitionNote = 6, Deadband = 7;
// Sub-condition k (0 LO_LO .. 3 HI_HI) starts at column 8 + 5k: Enabled, Limit, Text,
// Severity, AckRequired.
inline constexpr std::size_t sub(std::size_t k, std::size_t offset) {
    return 8 + 5 * k + offset;
}
inline constexpr std::size_t Enabled = 0, Limit = 1, Text = 2, Severity = 3, AckRequired = 4;
}  // namespace limit
namespace devparams {
inline constexpr std::size_t ID = 0, ReadMaxBits = 4, ReadMaxWords = 6, WriteMaxBits = 12,
                             WriteMaxWords = 13, FirstSet22 = 16, SwapWords = 37, ReverseBits = 38;
}
}  // namespace col
