#include "config/data_types.h"

#include "platform/com/variant.h"

bool is_data_type(DWORD) {
    return false;
}
VARTYPE device_data_type(DWORD) {
    return VT_EMPTY;
}
VARTYPE canonical_data_type(VARTYPE, bool, VARTYPE) {
    return VT_EMPTY;
}
HRESULT registers_per_element(DWORD, DWORD, WORD, WORD*) {
    return E_NOTIMPL;
}
HRESULT register_count(DWORD, DWORD, WORD, bool, LONG, WORD*, WORD*) {
    return E_NOTIMPL;
}
DWORD item_access_rights(bool, LONG, bool, WORD, bool) {
    return 0;
}
std::vector<std::u16string> static_value_elements(std::u16string_view, LONG, bool*) {
    return {};
}
HRESULT make_static_value(std::u16string_view, bool, LONG, LONG, VARTYPE, Variant*) {
    return E_NOTIMPL;
}
