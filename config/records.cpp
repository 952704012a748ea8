/*
 * Holds the parts of the record layer that need no template: the load order and grouping of the
 * tables, port name normalisation, and the store overloads that put one converted value into a
 * record member. set_record_column() finds the column, and the member's type picks the overload at
 * compile time; the overload then checks the value's VARTYPE at run time. An empty value leaves
 * the member alone, and a value of the wrong type is refused before the member is touched.
 */
#include "config/records.h"

#include <algorithm>

#include "common/allocation.h"

// Tables come before the rows that refer to them: parameter and template tables before the devices
// and items that name their IDs, and Ports before Devices before Folders before DataItems.
const std::array<ConfigTable, kConfigTableCount>& config_tables_in_load_order() {
    static const std::array<ConfigTable, kConfigTableCount> order{
        ConfigTable::Conversions,
        ConfigTable::SimulationSignals,
        ConfigTable::DigitalAlarmDefinitions,
        ConfigTable::LimitAlarmDefinitions,
        ConfigTable::DeviceParameters,
        ConfigTable::Template1FoldersRoot,
        ConfigTable::Template1Folders,
        ConfigTable::Template1DataItemsRoot,
        ConfigTable::Template1DataItems,
        ConfigTable::Template2FoldersRoot,
        ConfigTable::Template2Folders,
        ConfigTable::Template2DataItemsRoot,
        ConfigTable::Template2DataItems,
        ConfigTable::Ports,
        ConfigTable::Devices,
        ConfigTable::Folders,
        ConfigTable::DataItemsRoot,
        ConfigTable::DataItems,
    };
    return order;
}

bool is_parameter_table(ConfigTable table) {
    // Depends on the enumeration order: an enumerator inserted before DeviceParameters would count
    // as a parameter table.
    return table <= ConfigTable::DeviceParameters;
}

bool is_data_item_table(ConfigTable table) {
    return table == ConfigTable::DataItemsRoot || table == ConfigTable::DataItems ||
           is_template_item_table(table);
}

bool is_template2_item_table(ConfigTable table) {
    return table == ConfigTable::Template2DataItemsRoot || table == ConfigTable::Template2DataItems;
}

bool is_template_item_table(ConfigTable table) {
    return table == ConfigTable::Template1DataItemsRoot ||
           table == ConfigTable::Template1DataItems || is_template2_item_table(table);
}

VARTYPE column_vartype(ColumnType type) {
    // The narrower integers also travel as VT_I4; they lose their high bits only when stored in a
    // WORD or BYTE member.
    switch (type) {
        case ColumnType::Int32:
        case ColumnType::Int16:
        case ColumnType::Int8:
            return VT_I4;
        case ColumnType::Bool:
            return VT_BOOL;
        case ColumnType::Real64:
            return VT_R8;
        case ColumnType::Text:
            return VT_BSTR;
    }
    return VT_EMPTY;
}

std::u16string_view limit_level_name(std::size_t level) {
    static constexpr std::u16string_view kNames[kLimitLevelCount] = {u"LO_LO", u"LO", u"HI",
                                                                     u"HI_HI"};
    return level < kLimitLevelCount ? kNames[level] : std::u16string_view();
}

std::u16string normalize_port_file_name(std::u16string_view file_name) {
    // Device paths of this platform carry no "COMn" part to cut out.
    if (!file_name.empty() && file_name.front() == u'/') {
        return std::u16string(file_name);
    }
    // The FileName column holds at most 50 characters, so this limit matters only for names that
    // come from elsewhere.
    std::u16string_view text = file_name.substr(0, 51);
    // Case-sensitive: "com4" has no capital C, stays whole and becomes "com4:".
    const std::size_t c = text.rfind(u'C');
    if (c != std::u16string_view::npos) {
        text = text.substr(c);
    }
    std::u16string out(text);
    // The empty test must come first, since back() needs a character; an empty name becomes ":".
    if (out.empty() || out.back() != u':') {
        out.push_back(u':');
    }
    return out;
}

namespace record_detail {
namespace {

// S_FALSE here means that the value was empty and *out was not written, unlike the S_FALSE of the
// text overload, which reports a cut.
HRESULT store_integer(const ColumnLayout& column, const VARIANT& value, LONG* out) {
    if (value.vt == VT_EMPTY) {
        return S_FALSE;
    }
    // Serves the Bool columns that a record keeps in a LONG, such as the device parameter sets.
    if (column.type == ColumnType::Bool) {
        if (value.vt != VT_BOOL) {
            return DISP_E_TYPEMISMATCH;
        }
        *out = value.boolVal != VARIANT_FALSE ? -1 : 0;
        return S_OK;
    }
    if (value.vt != VT_I4) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = value.lVal;
    return S_OK;
}

}  // namespace

HRESULT store(const ColumnLayout& column, const VARIANT& value, LONG& field) {
    LONG v = 0;
    const HRESULT hr = store_integer(column, value, &v);
    if (hr == S_OK) {
        field = v;
    }
    // The helper's S_FALSE becomes S_OK, otherwise an empty value would look like a shortened text
    // to the caller.
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT store(const ColumnLayout& column, const VARIANT& value, WORD& field) {
    LONG v = 0;
    const HRESULT hr = store_integer(column, value, &v);
    if (hr == S_OK) {
        // Keeps the low 16 bits without reporting a loss: 65537 is stored as 1, and -1 as 65535.
        field = static_cast<WORD>(v);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT store(const ColumnLayout& column, const VARIANT& value, BYTE& field) {
    LONG v = 0;
    const HRESULT hr = store_integer(column, value, &v);
    if (hr == S_OK) {
        // Keeps the low 8 bits in the same way: 300 is stored as 44.
        field = static_cast<BYTE>(v);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

// The column is not needed: holds() admits a bool member for Bool columns only, and this is
// checked at compile time.
HRESULT store(const ColumnLayout&, const VARIANT& value, bool& field) {
    if (value.vt == VT_EMPTY) {
        return S_OK;
    }
    if (value.vt != VT_BOOL) {
        return DISP_E_TYPEMISMATCH;
    }
    field = value.boolVal != VARIANT_FALSE;
    return S_OK;
}

HRESULT store(const ColumnLayout&, const VARIANT& value, double& field) {
    if (value.vt == VT_EMPTY) {
        return S_OK;
    }
    if (value.vt != VT_R8) {
        return DISP_E_TYPEMISMATCH;
    }
    field = value.dblVal;
    return S_OK;
}

HRESULT store(const ColumnLayout& column, const VARIANT& value, std::u16string& field) {
    if (value.vt == VT_EMPTY) {
        return S_OK;
    }
    if (value.vt != VT_BSTR) {
        return DISP_E_TYPEMISMATCH;
    }
    const std::u16string_view text = bstr_view(value.bstrVal);
    // For a column of length 50, a text of 50 characters fits and gives S_OK; one of 51 loses its
    // last character and gives S_FALSE.
    const bool cut = text.size() > column.length;
    const HRESULT hr = guard_allocation([&] { field.assign(text.substr(0, column.length)); });
    if (FAILED(hr)) {
        return hr;
    }
    return cut ? S_FALSE : S_OK;
}

// Runs the value through the ordinary overloads into a throwaway local, so an unused column
// reports a type mismatch or a cut text just as a used one does. A LONG suffices for all integer
// kinds because the result is discarded.
HRESULT store_unused(const ColumnLayout& column, const VARIANT& value) {
    switch (column.type) {
        case ColumnType::Int32:
        case ColumnType::Int16:
        case ColumnType::Int8: {
            LONG dropped = 0;
            return store(column, value, dropped);
        }
        case ColumnType::Bool: {
            bool dropped = false;
            return store(column, value, dropped);
        }
        case ColumnType::Real64: {
            double dropped = 0.0;
            return store(column, value, dropped);
        }
        case ColumnType::Text: {
            std::u16string dropped;
            return store(column, value, dropped);
        }
    }
    // Reached only for a type outside the enumeration.
    return E_INVALIDARG;
}

}  // namespace record_detail
