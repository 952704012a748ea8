/*
 * Turns the fields of one table row into typed column values and binds each configuration table to
 * its column layout. Both convert overloads run under an allocation guard, clear the record, note
 * a wrong field count and then walk the fields by position. Split fields that are plain integers
 * are stored on the spot; other non-empty fields meet in convert_field, which cuts texts and uses
 * the OLE rules where it has no shortcut of its own. Integers and booleans share one vector, reals
 * and texts have their own, and all are indexed by column number. A bad value leaves a zero and
 * perhaps a note, while a failing HRESULT means an unusable array or lack of memory.
 */
#include "config/table_record.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

using T = ColumnType;

// Only the name's pointer is kept, not its length, so the name must end with a null character:
// table_name_utf8 has nothing else to find its end by.
template <class Record>
constexpr TableLayout layout_of(TableId id) {
    return {id, config_table_name(id).data(), record_columns<Record>()};
}

// Which record each table's rows fill; the order is the tables' own.
constexpr std::array<TableLayout, kTableCount> kLayouts = {
    layout_of<ConversionRecord>(TableId::Conversions),
    layout_of<SimulationSignalRecord>(TableId::SimulationSignals),
    layout_of<DigitalAlarmRecord>(TableId::DigitalAlarmDefinitions),
    layout_of<LimitAlarmRecord>(TableId::LimitAlarmDefinitions),
    layout_of<DeviceParametersRecord>(TableId::DeviceParameters),
    layout_of<TemplateRootRecord>(TableId::Template1FoldersRoot),
    layout_of<TemplateFolderRecord>(TableId::Template1Folders),
    layout_of<DataItemRecord>(TableId::Template1DataItemsRoot),
    layout_of<DataItemRecord>(TableId::Template1DataItems),
    layout_of<TemplateRootRecord>(TableId::Template2FoldersRoot),
    layout_of<TemplateFolderRecord>(TableId::Template2Folders),
    layout_of<DataItemRecord>(TableId::Template2DataItemsRoot),
    layout_of<DataItemRecord>(TableId::Template2DataItems),
    layout_of<PortRecord>(TableId::Ports),
    layout_of<DeviceRecord>(TableId::Devices),
    layout_of<FolderRecord>(TableId::Folders),
    layout_of<DataItemRecord>(TableId::DataItemsRoot),
    layout_of<DataItemRecord>(TableId::DataItems),
};

// Evaluated by the compiler through the static_assert below, so an entry added or moved out of
// step with TableId stops the build instead of giving a table another table's columns.
constexpr bool layouts_in_table_order() {
    for (std::size_t i = 0; i < kLayouts.size(); ++i) {
        if (static_cast<std::size_t>(kLayouts[i].id) != i) {
            return false;
        }
    }
    return true;
}
static_assert(layouts_in_table_order(), "table_layout() indexes kLayouts by table");

const char* type_word(ColumnType t) {
    switch (t) {
        case T::Int32:
            return "an integer";
        case T::Int16:
            return "a 16-bit integer";
        case T::Int8:
            return "an 8-bit integer";
        case T::Bool:
            return "a boolean";
        case T::Real64:
            return "a real number";
        case T::Text:
            return "a text";
    }
    return "a value";
}

// The field as people wrote it, shortened for a message.
std::string quoted_field(std::u16string_view v) {
    // The limit counts UTF-16 units: a field of 40 is quoted whole, one of 41 shows its first 40
    // and the dots.
    std::string s = utf16_to_utf8(v.substr(0, 40));
    if (v.size() > 40) {
        s += "...";
    }
    return "\"" + s + "\"";
}

}  // namespace

// The id is used as an index without a range check, so it must be one of the eighteen tables. The
// reference is to static data and stays valid for the whole run.
const TableLayout& table_layout(TableId id) {
    return kLayouts[static_cast<std::size_t>(id)];
}

std::span<const TableLayout> all_table_layouts() {
    return kLayouts;
}

std::string table_name_utf8(TableId id) {
    return utf16_to_utf8(table_layout(id).name);
}

// The number in the fallback counts from 0, so the row's first field is "column 0". A RecordNote
// about the whole row carries SIZE_MAX, which would come out here as a huge number; tell such
// notes apart before asking for a label.
std::string column_label(const TableLayout& layout, std::size_t column) {
    if (column < layout.columns.size() && layout.columns[column].used()) {
        return layout.columns[column].name;
    }
    return "column " + std::to_string(column);
}

// Keeps a pointer to the layout, which must therefore outlive the record; those from table_layout
// do. Each vector gets a slot for every column whatever its type, so a column number indexes any
// of them without translation.
TableRecord::TableRecord(const TableLayout& layout)
    : layout_(&layout),
      ints_(layout.columns.size()),
      reals_(layout.columns.size()),
      texts_(layout.columns.size()) {
    for (std::size_t c = 0; c < layout.columns.size(); ++c) {
        if (layout.columns[c].type == T::Text) {
            text_columns_.push_back(c);
        }
    }
}

// Runs before every row, so one record can serve a whole table. Clearing a string keeps its
// buffer, which later rows can fill again without allocating.
void TableRecord::clear() {
    std::fill(ints_.begin(), ints_.end(), 0);
    std::fill(reals_.begin(), reals_.end(), 0.0);
    // Only text columns get texts from a row (a clear per column and row showed in profiles);
    // set_text may have put one elsewhere.
    if (stray_texts_) {
        for (auto& t : texts_) {
            t.clear();
        }
        stray_texts_ = false;
        return;
    }
    for (const std::size_t c : text_columns_) {
        texts_[c].clear();
    }
}

// Stores the text whole: the cut to the column's length happens only in convert_field. Without the
// flag, a text put in a column of another type would survive the next clear.
void TableRecord::set_text(std::size_t column, std::u16string_view v) {
    texts_[column] = v;
    if (layout_->columns[column].type != T::Text) {
        stray_texts_ = true;
    }
}

// Stores the same form that a converted row would have. For a 16-bit column -1 becomes 65535,
// which int16() reads back as -1 and uint16() as 65535, while int32() shows 65535.
void TableRecord::set_int32(std::size_t column, std::int32_t v) {
    switch (layout_->columns[column].type) {
        case T::Int16:
            ints_[column] = static_cast<std::uint16_t>(v);
            break;
        case T::Int8:
            ints_[column] = static_cast<std::uint8_t>(v);
            break;
        case T::Bool:
            ints_[column] = v != 0 ? 1 : 0;
            break;
        default:
            ints_[column] = v;
            break;
    }
}

// Field count notes belong to no single column, hence SIZE_MAX. The row is still converted: the
// callers stop at the shorter of the two counts, and clear has already zeroed the columns that get
// no field.
void TableRecord::note_field_count(std::size_t fields, std::vector<RecordNote>* notes) const {
    const std::size_t columns = layout_->columns.size();
    if (notes == nullptr || fields == columns) {
        return;
    }
    if (fields < columns) {
        notes->push_back({SIZE_MAX, "the row has " + std::to_string(fields) + " field" +
                                        (fields == 1 ? "" : "s") + " for " +
                                        std::to_string(columns) +
                                        " columns; the missing columns read as empty"});
    } else {
        notes->push_back({SIZE_MAX, "the row has " + std::to_string(fields) + " fields for " +
                                        std::to_string(columns) + " columns; the last " +
                                        std::to_string(fields - columns) + " are ignored"});
    }
}

// Texts and notes may throw when memory runs out, and the guard turns that into a failing HRESULT.
// After a failure the record may be half filled and notes already added stay in the vector.
HRESULT TableRecord::convert(const SafeArray& fields, std::vector<RecordNote>* notes, LCID lcid) {
    return guard_allocation([&] { return convert_variants(fields, notes, lcid); });
}

HRESULT TableRecord::convert(std::span<const SplitField> fields, std::vector<RecordNote>* notes,
                             LCID lcid) {
    return guard_allocation([&] { return convert_split(fields, notes, lcid); });
}

namespace {

// A plain decimal integer: an optional "-" and one to nine digits. Such a text is the same
// number under every locale's rules, so it needs no OLE conversion.
inline bool plain_integer(std::u16string_view s, std::int32_t* out) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == u'-';
    if (negative) {
        i = 1;
    }
    const std::size_t digits = s.size() - i;
    // Nine digits cannot overflow 32 bits, as 999999999 is below 2147483647, so the loop needs no
    // overflow check. A longer text such as "1234567890" is left to the OLE conversion although it
    // would fit, and a lone "-" has no digits and is refused.
    if (digits == 0 || digits > 9) {
        return false;
    }
    std::int32_t v = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c < u'0' || c > u'9') {
            return false;
        }
        v = v * 10 + (c - u'0');
    }
    *out = negative ? -v : v;
    return true;
}

}  // namespace

HRESULT TableRecord::convert_variants(const SafeArray& fields, std::vector<RecordNote>* notes,
                                      LCID lcid) {
    clear();
    SAFEARRAY* psa = fields.get();
    // The elements are read as VARIANTs below, so an array of any other element type has to be
    // turned away first. The record is already cleared by then.
    if (psa == nullptr || psa->vt != VT_VARIANT) {
        return E_INVALIDARG;
    }
    SafeArrayAccess<const VARIANT> access(psa);
    if (FAILED(access.hr())) {
        return E_INVALIDARG;
    }
    const std::span<const VARIANT> values = access.span();
    note_field_count(values.size(), notes);
    const std::size_t n = std::min(values.size(), layout_->columns.size());
    for (std::size_t c = 0; c < n; ++c) {
        const VARIANT& v = values[c];
        if (v.vt == VT_EMPTY) {
            continue;  // the zero value
        }
        const bool is_text = v.vt == VT_BSTR;
        // A field that is not a string goes along as its VARIANT with an empty view; is_text tells
        // convert_field not to take that view for the field's text.
        const HRESULT hr =
            convert_field(c, is_text ? bstr_view(v.bstrVal) : u"", is_text, &v, notes, lcid);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT TableRecord::convert_split(std::span<const SplitField> fields,
                                   std::vector<RecordNote>* notes, LCID lcid) {
    clear();
    note_field_count(fields.size(), notes);
    const std::size_t n = std::min(fields.size(), layout_->columns.size());
    const ColumnLayout* const columns = layout_->columns.data();
    for (std::size_t c = 0; c < n; ++c) {
        const SplitField& f = fields[c];
        // Only an unquoted empty field is skipped. A quoted one ("") goes on to convert_field,
        // matching the empty BSTR that get_fields makes of it.
        if (!f.quoted && f.value.empty()) {
            continue;  // the zero value
        }
        // Most fields of a configuration are plain integers in integer or boolean columns:
        // stored here without the detour through a VARIANT. One digit, the commonest, fits
        // every kind.
        const ColumnType type = columns[c].type;
        if (f.value.size() == 1 && type != T::Text && type != T::Real64) {
            // The subtraction is unsigned, so a character below '0' wraps to a huge number and one
            // test covers both ends. A lone "-" or a letter falls through to the general path.
            const unsigned digit = static_cast<unsigned>(f.value[0]) - u'0';
            if (digit < 10) {
                ints_[c] =
                    type == T::Bool ? (digit != 0 ? 1 : 0) : static_cast<std::int32_t>(digit);
                continue;
            }
        }
        std::int32_t plain = 0;
        if (type != T::Text && type != T::Real64 && plain_integer(f.value, &plain)) {
            if (type == T::Int32) {
                ints_[c] = plain;
                continue;
            }
            if (type == T::Bool) {
                ints_[c] = plain != 0 ? 1 : 0;
                continue;
            }
            // A narrow value that fits (one that does not is noted below).
            const std::int32_t hi = type == T::Int16 ? 0xFFFF : 0xFF;
            const std::int32_t lo = type == T::Int16 ? -0x8000 : -0x80;
            // The range joins the signed and unsigned readings of the width, -128 to 255 for 8
            // bits. There -1 is stored as 255 and 200 as 200, but 300 falls through to
            // convert_field, which parses it again, keeps the low bits and writes the note.
            if (plain >= lo && plain <= hi) {
                ints_[c] = plain & hi;
                continue;
            }
        }
        const HRESULT hr = convert_field(c, f.value, true, nullptr, notes, lcid);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// The column must still hold its cleared value on entry, because the paths that give up on a field
// return S_OK without storing anything. Notes are made only for used columns, yet unused ones are
// converted all the same.
HRESULT TableRecord::convert_field(std::size_t c, std::u16string_view field, bool is_text,
                                   const VARIANT* v, std::vector<RecordNote>* notes, LCID lcid) {
    const ColumnLayout& col = layout_->columns[c];
    const bool used = col.used();
    auto note = [&](std::string text) {
        if (notes != nullptr) {
            notes->push_back({c, std::move(text)});
        }
    };
    if (col.type == T::Text) {
        if (!is_text) {
            return S_OK;
        }
        std::size_t length = field.size();
        if (length > col.length) {
            length = col.length;
            const char16_t last = field[length - 1];
            // A high surrogate at the cut has lost its other half, so it goes too: with a length
            // of 5 and such a unit at index 4, four units are kept.
            if (last >= 0xD800 && last <= 0xDBFF) {
                --length;
            }
            if (used) {
                note("text of " + std::to_string(field.size()) +
                     " characters cut to the column's " + std::to_string(col.length));
            }
        }
        texts_[c].assign(field.substr(0, length));
        return S_OK;
    }
    std::int32_t plain = 0;
    // Split fields for integer and boolean columns have mostly been dealt with by now. This serves
    // reals, narrow values out of range and strings that came as VARIANTs: "12" in a real column
    // becomes 12.0 without an OLE call.
    const bool fast = is_text && plain_integer(field, &plain);
    VARIANT out;
    VariantInit(&out);
    if (fast) {
        // What the OLE rules give for such a text.
        switch (col.type) {
            case T::Bool:
                out.vt = VT_BOOL;
                out.boolVal = plain != 0 ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case T::Real64:
                out.vt = VT_R8;
                out.dblVal = plain;
                break;
            default:
                out.vt = VT_I4;
                out.lVal = plain;
                break;
        }
    } else {
        VARIANT text;
        VariantInit(&text);
        // Only split fields come without a VARIANT. The temporary BSTR belongs to this function
        // and is freed right after the conversion, before any of the returns that follow; for a
        // caller's VARIANT, text stays empty and clearing it does nothing.
        if (v == nullptr) {
            text.vt = VT_BSTR;
            text.bstrVal = bstr_alloc(field);
            if (text.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
            v = &text;
        }
        // Narrow integers are converted as 32-bit ones, so that a value too large for the column
        // can be cut and noted below rather than fail in the conversion.
        const VARTYPE target =
            col.type == T::Bool ? VT_BOOL : (col.type == T::Real64 ? VT_R8 : VT_I4);
        const HRESULT hr = VariantChangeTypeEx(&out, v, lcid, 0, target);
        (void)VariantClear(&text);  // a plain string: clearing it cannot fail
        // Lack of memory says nothing about the field, so it ends the row; any other failure means
        // that the text does not convert, and the column keeps its zero.
        if (hr == E_OUTOFMEMORY) {
            return hr;
        }
        if (FAILED(hr)) {
            // An empty text ("") is as good as an empty field: nothing to tell.
            if (used && !field.empty()) {
                note(quoted_field(field) + " is not " + type_word(col.type) + "; read as " +
                     (col.type == T::Bool ? "false" : "0"));
            }
            return S_OK;
        }
    }
    switch (col.type) {
        case T::Bool:
            ints_[c] = out.boolVal != VARIANT_FALSE ? 1 : 0;
            break;
        case T::Real64:
            reals_[c] = out.dblVal;
            break;
        case T::Int32:
            ints_[c] = out.lVal;
            break;
        case T::Int16:
        case T::Int8: {
            const int bits = col.type == T::Int16 ? 16 : 8;
            const std::int64_t x = out.lVal;
            const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
            const std::int64_t hi = (std::int64_t{1} << bits) - 1;
            const std::uint32_t mask = (1u << bits) - 1;
            // For 8 bits, 300 is stored as 44 (300 - 256) with a note, and -1 as 255 without one,
            // since it lies within lo and hi. The note is written after the store because it
            // quotes the value that was kept.
            ints_[c] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out.lVal) & mask);
            if (used && (x < lo || x > hi)) {
                note(std::to_string(x) + " does not fit in " + std::to_string(bits) +
                     " bits; the low bits give " + std::to_string(ints_[c]));
            }
            break;
        }
        case T::Text:
            break;
    }
    // `out` holds a number or a boolean: nothing to clear (a call per field of every row).
    return S_OK;
}
