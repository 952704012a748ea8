#include "platform/com/value_text.h"

// First version: declarations only; the implementation follows.
std::u16string format_r8(double, LCID) {
    return {};
}
std::u16string format_r4(float, LCID) {
    return {};
}
HRESULT format_date(double, LCID, std::u16string*) {
    return E_NOTIMPL;
}
HRESULT format_date_iso(double, std::u16string*) {
    return E_NOTIMPL;
}
HRESULT parse_date(std::u16string_view, LCID, double*) {
    return E_NOTIMPL;
}
HRESULT parse_r8(std::u16string_view, LCID, double*) {
    return E_NOTIMPL;
}
