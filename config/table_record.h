// TableRecord: the fixed-layout record of one configuration table, and the column layouts of
// the eighteen tables (derived from the records' descriptions, records.h).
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

// The eighteen tables, in loading order (the records' own enumeration).
using TableId = ConfigTable;
inline constexpr std::size_t kTableCount = kConfigTableCount;
inline constexpr std::size_t kParameterTableCount = 5;

// A table's layout is its record's description (records.h): the column layouts of
// PortRecord for "Ports", of DataItemRecord for the six data item tables, and so on.
struct TableLayout {
    TableId id;
    const char16_t* name;  // "Ports"; the section line is "#" and the name in capitals
    std::span<const ColumnLayout> columns;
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
    // fields. Columns that are not used give no notes. E_INVALIDARG when fields is not such an
    // array; E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT convert(const SafeArray& fields, std::vector<RecordNote>* notes,
                                     LCID lcid = LOCALE_USER_DEFAULT);
    // The same from the reader's split fields (TextTableReader::split_row), without VARIANTs:
    // an unquoted empty field is what VT_EMPTY is above. The result is the same column for
    // column; plain decimal integers (digits with an optional "-") are read directly, being
    // the same number in every locale, and everything else goes through the OLE rules.
    CALVEX_NODISCARD HRESULT convert(std::span<const SplitField> fields,
                                     std::vector<RecordNote>* notes,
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
    void set_text(std::size_t column, std::u16string_view v);

  private:
    // convert() without its guard: texts and notes allocate.
    CALVEX_NODISCARD HRESULT convert_variants(const SafeArray& fields,
                                              std::vector<RecordNote>* notes, LCID lcid);
    CALVEX_NODISCARD HRESULT convert_split(std::span<const SplitField> fields,
                                           std::vector<RecordNote>* notes, LCID lcid);
    void note_field_count(std::size_t fields, std::vector<RecordNote>* notes) const;
    // One field that is not empty; v is the field as a VARIANT when there is one (else it is
    // made when the OLE rules are needed).
    CALVEX_NODISCARD HRESULT convert_field(std::size_t c, std::u16string_view field, bool is_text,
                                           const VARIANT* v, std::vector<RecordNote>* notes,
                                           LCID lcid);

    const TableLayout* layout_;
    std::vector<std::int32_t> ints_;  // integers (narrow ones already cut) and booleans (0/1)
    std::vector<double> reals_;
    std::vector<std::u16string> texts_;
    std::vector<std::size_t> text_columns_;  // the columns of type text, which rows fill
    bool stray_texts_ = false;               // set_text filled a column of another type
};
