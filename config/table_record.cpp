#include "config/table_record.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "common/strings.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace {

using T = ColumnType;

constexpr ColumnSpec I(const char* n) {
    return {n, T::Int32, 0};
}
constexpr ColumnSpec I16(const char* n) {
    return {n, T::Int16, 0};
}
constexpr ColumnSpec I8(const char* n) {
    return {n, T::Int8, 0};
}
constexpr ColumnSpec B(const char* n) {
    return {n, T::Bool, 0};
}
constexpr ColumnSpec R(const char* n) {
    return {n, T::Real64, 0};
}
constexpr ColumnSpec S(const char* n, std::uint16_t len) {
    return {n, T::Text, len};
}

constexpr ColumnSpec kConversions[] = {
    I("ID"),     I(nullptr),  S(nullptr, 50), I(nullptr),     I("ConversionKind"), R("EuLow"),
    R("EuHigh"), R("RawLow"), R("RawHigh"),   I("ClampMode"), R("ClampLow"),       R("ClampHigh"),
};

constexpr ColumnSpec kSimulationSignals[] = {
    I("ID"),        I(nullptr),  S(nullptr, 50), I(nullptr), I("SignalType"), R("Offset"),
    R("Amplitude"), R("Period"), R("Phase"),     R("Duty"),  I("Steps"),
};

constexpr ColumnSpec kDigitalAlarms[] = {
    I("ID"),
    I(nullptr),
    S("Name", 50),
    I(nullptr),
    R("UpdatePeriod"),
    B("DefinitionFlag"),
    S("DefinitionNote", 255),
    B("Enabled"),
    B("AlarmState"),
    S("ActiveText", 255),
    I("ActiveSeverity"),
    B("AckRequired"),
};

#define CALVEX_LIMIT_GROUP(P) \
    B(P "Enabled"), R(P "Limit"), S(P "Text", 255), I(P "Severity"), B(P "AckRequired")

constexpr ColumnSpec kLimitAlarms[] = {
    I("ID"),
    I(nullptr),
    S("Name", 50),
    I(nullptr),
    R("UpdatePeriod"),
    B("DefinitionFlag"),
    S("DefinitionNote", 255),
    R("Deadband"),
    CALVEX_LIMIT_GROUP("LO_LO."),
    CALVEX_LIMIT_GROUP("LO."),
    CALVEX_LIMIT_GROUP("HI."),
    CALVEX_LIMIT_GROUP("HI_HI."),
};
#undef CALVEX_LIMIT_GROUP

constexpr ColumnSpec kDeviceParameters[] = {
    I("ID"),           I(nullptr),        S(nullptr, 50),    I(nullptr),         I("ReadMaxBits"),
    I("Value2"),       I("ReadMaxWords"), I("Value4"),       B("Value5"),        B("Value6"),
    B("Value7"),       B("Value8"),       I("WriteMaxBits"), I("WriteMaxWords"), I("Value11"),
    I("Value12"),      B("Set22Value1"),  B("Set22Value2"),  B("Set22Value3"),   B("Set22Value4"),
    B("Set22Value5"),  B("Set22Value6"),  B("Set22Value7"),  B("Set22Value8"),   B("Set22Value9"),
    B("Set22Value10"), B("Set22Value11"), B("Set22Value12"), B("Set22Value13"),  B("Set22Value14"),
    B("Set22Value15"), B("Set22Value16"), B("Set22Value17"), B("Set22Value18"),  B("Set22Value19"),
    B("Set22Value20"), B("Set22Value21"), B("SwapWords"),    B("ReverseBits"),
};

constexpr ColumnSpec kTemplateRoots[] = {
    I("ID"), I(nullptr), S("Name", 50), I("NodeNumber"), S(nullptr, 255),
};

constexpr ColumnSpec kTemplateFolders[] = {
    I("ID"),       I("TemplateRootID"), I("ParentFolderID"),
    S("Name", 50), I("NodeNumber"),     B("Simulate"),
};

constexpr ColumnSpec kDataItems[] = {
    I("ID"),
    I("ParentID"),
    S("Name", 50),
    I("NodeNumber"),
    B(nullptr),
    B("Simulate"),
    I("SimulationSignalID"),
    B("IsArray"),
    I("ArrayLowerBound"),
    I("ElementCount"),
    B("UseStaticValue"),
    S("StaticValue", 255),
    B("UseConversion"),
    I("ConversionID"),
    S(nullptr, 50),
    S(nullptr, 50),
    S(nullptr, 50),
    S(nullptr, 50),
    S(nullptr, 50),
    I(nullptr),
    I(nullptr),
    B(nullptr),
    S(nullptr, 50),
    S(nullptr, 50),
    S(nullptr, 50),
    S(nullptr, 50),
    I("AreaCode"),
    I16("RegisterAddress"),
    B("BitFieldEnabled"),
    I8("BitFieldStart"),
    I8("BitFieldWidth"),
    I("DataType"),
    I16("StringLength"),
    B("UseAlarms"),
    S("ItemText", 50),
    I("DigitalAlarmID"),
    I("LimitAlarmID"),
    I16("AccessMode"),
};

constexpr ColumnSpec kPorts[] = {
    I("ID"),          I(nullptr),       S("Name", 50),       I("NodeNumber"),
    B("Simulate"),    I("FramingMode"), S("FileName", 50),   I("BaudRate"),
    I8("ByteSize"),   B("OutxCtsFlow"), B("ParityChecking"), I8("ParityScheme"),
    I8("RtsControl"), I8("StopBits"),
};

constexpr ColumnSpec kDevices[] = {
    I("ID"),           I("PortID"),         S("Name", 50),      I("NodeNumber"),
    B("Simulate"),     I8("StationNumber"), I("PlcType"),       I("DeviceParametersID"),
    I("ReadTimeout"),  I("WriteTimeout"),   I("FailureLimit"),  I("OfflineTime"),
    I16("ReadBitGap"), I16("ReadWordGap"),  B("UseTemplate1"),  I("Template1ID"),
    B("UseTemplate2"), I("Template2ID"),    I16("BaseAddress"),
};

constexpr ColumnSpec kFolders[] = {
    I("ID"),           I("DeviceID"),    I("ParentFolderID"), S("Name", 50),
    I("NodeNumber"),   B("Simulate"),    B("UseTemplate1"),   I("Template1ID"),
    B("UseTemplate2"), I("Template2ID"), I16("BaseAddress"),
};

const std::array<TableLayout, kTableCount> kLayouts = {{
    {TableId::Conversions, u"Conversions", kConversions},
    {TableId::SimulationSignals, u"SimulationSignals", kSimulationSignals},
    {TableId::DigitalAlarmDefinitions, u"DigitalAlarmDefinitions", kDigitalAlarms},
    {TableId::LimitAlarmDefinitions, u"LimitAlarmDefinitions", kLimitAlarms},
    {TableId::DeviceParameters, u"DeviceParameters", kDeviceParameters},
    {TableId::Template1FoldersRoot, u"Template1FoldersRoot", kTemplateRoots},
    {TableId::Template1Folders, u"Template1Folders", kTemplateFolders},
    {TableId::Template1DataItemsRoot, u"Template1DataItemsRoot", kDataItems},
    {TableId::Template1DataItems, u"Template1DataItems", kDataItems},
    {TableId::Template2FoldersRoot, u"Template2FoldersRoot", kTemplateRoots},
    {TableId::Template2Folders, u"Template2Folders", kTemplateFolders},
    {TableId::Template2DataItemsRoot, u"Template2DataItemsRoot", kDataItems},
    {TableId::Template2DataItems, u"Template2DataItems", kDataItems},
    {TableId::Ports, u"Ports", kPorts},
    {TableId::Devices, u"Devices", kDevices},
    {TableId::Folders, u"Folders", kFolders},
    {TableId::DataItemsRoot, u"DataItemsRoot", kDataItems},
    {TableId::DataItems, u"DataItems", kDataItems},
}};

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
    std::string s = utf16_to_utf8(v.substr(0, 40));
    if (v.size() > 40) {
        s += "...";
    }
    return "\"" + s + "\"";
}

}  // namespace

const TableLayout& table_layout(TableId id) {
    return kLayouts[static_cast<std::size_t>(id)];
}

std::span<const TableLayout> all_table_layouts() {
    return kLayouts;
}

std::string table_name_utf8(TableId id) {
    return utf16_to_utf8(table_layout(id).name);
}

std::string column_label(const TableLayout& layout, std::size_t column) {
    if (column < layout.columns.size() && layout.columns[column].name != nullptr) {
        return layout.columns[column].name;
    }
    return "column " + std::to_string(column);
}

TableRecord::TableRecord(const TableLayout& layout)
    : layout_(&layout),
      ints_(layout.columns.size()),
      reals_(layout.columns.size()),
      texts_(layout.columns.size()) {}

void TableRecord::clear() {
    std::fill(ints_.begin(), ints_.end(), 0);
    std::fill(reals_.begin(), reals_.end(), 0.0);
    for (auto& t : texts_) {
        t.clear();
    }
}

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

HRESULT TableRecord::convert(const SafeArray& fields, std::vector<RecordNote>* notes, LCID lcid) {
    clear();
    SAFEARRAY* psa = fields.get();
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
        const HRESULT hr =
            convert_field(c, is_text ? bstr_view(v.bstrVal) : u"", is_text, &v, notes, lcid);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT TableRecord::convert(std::span<const SplitField> fields, std::vector<RecordNote>* notes,
                             LCID lcid) {
    clear();
    note_field_count(fields.size(), notes);
    const std::size_t n = std::min(fields.size(), layout_->columns.size());
    for (std::size_t c = 0; c < n; ++c) {
        const SplitField& f = fields[c];
        if (!f.quoted && f.value.empty()) {
            continue;  // the zero value
        }
        const HRESULT hr = convert_field(c, f.value, true, nullptr, notes, lcid);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

namespace {

// A plain decimal integer: an optional "-" and one to nine digits. Such a text is the same
// number under every locale's rules, so it needs no OLE conversion.
bool plain_integer(std::u16string_view s, std::int32_t* out) {
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == u'-';
    if (negative) {
        i = 1;
    }
    const std::size_t digits = s.size() - i;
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

HRESULT TableRecord::convert_field(std::size_t c, std::u16string_view field, bool is_text,
                                   const VARIANT* v, std::vector<RecordNote>* notes, LCID lcid) {
    const ColumnSpec& col = layout_->columns[c];
    const bool used = col.name != nullptr;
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
        if (v == nullptr) {
            text.vt = VT_BSTR;
            text.bstrVal = bstr_alloc(field);
            if (text.bstrVal == nullptr) {
                return E_OUTOFMEMORY;
            }
            v = &text;
        }
        const VARTYPE target =
            col.type == T::Bool ? VT_BOOL : (col.type == T::Real64 ? VT_R8 : VT_I4);
        const HRESULT hr = VariantChangeTypeEx(&out, v, lcid, 0, target);
        (void)VariantClear(&text);  // a plain string: clearing it cannot fail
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
    (void)VariantClear(&out);  // a number or a boolean: clearing it cannot fail
    return S_OK;
}
