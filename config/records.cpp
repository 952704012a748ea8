#include "config/records.h"

const std::array<ConfigTable, kConfigTableCount>& config_tables_in_load_order() {
    static const std::array<ConfigTable, kConfigTableCount> order{};
    return order;
}
std::u16string_view config_table_name(ConfigTable) {
    return {};
}
bool is_parameter_table(ConfigTable) {
    return false;
}
bool is_data_item_table(ConfigTable) {
    return false;
}
bool is_template2_item_table(ConfigTable) {
    return false;
}
bool is_template_item_table(ConfigTable) {
    return false;
}
VARTYPE field_vartype(FieldType) {
    return VT_EMPTY;
}
std::u16string_view limit_level_name(std::size_t) {
    return {};
}
std::u16string normalize_port_file_name(std::u16string_view s) {
    return std::u16string(s);
}
namespace record_detail {
HRESULT store(const FieldInfo&, const VARIANT&, LONG&) {
    return E_NOTIMPL;
}
HRESULT store(const FieldInfo&, const VARIANT&, WORD&) {
    return E_NOTIMPL;
}
HRESULT store(const FieldInfo&, const VARIANT&, BYTE&) {
    return E_NOTIMPL;
}
HRESULT store(const FieldInfo&, const VARIANT&, bool&) {
    return E_NOTIMPL;
}
HRESULT store(const FieldInfo&, const VARIANT&, double&) {
    return E_NOTIMPL;
}
HRESULT store(const FieldInfo&, const VARIANT&, std::u16string&) {
    return E_NOTIMPL;
}
}  // namespace record_detail
