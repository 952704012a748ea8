#include "platform/com/variant.h"

// First version: declarations only; the implementation follows.
void VariantInit(VARIANT* pvarg) {
    pvarg->vt = VT_EMPTY;
}
HRESULT VariantClear(VARIANT*) {
    return E_NOTIMPL;
}
HRESULT VariantCopy(VARIANT*, const VARIANT*) {
    return E_NOTIMPL;
}
HRESULT VariantChangeType(VARIANT*, const VARIANT*, std::uint16_t, VARTYPE) {
    return E_NOTIMPL;
}
HRESULT VariantChangeTypeEx(VARIANT*, const VARIANT*, LCID, std::uint16_t, VARTYPE) {
    return E_NOTIMPL;
}
bool variant_equal(const VARIANT&, const VARIANT&) {
    return false;
}

Variant::Variant(bool) {
    VariantInit(&v_);
}
Variant::Variant(std::int8_t) {
    VariantInit(&v_);
}
Variant::Variant(std::uint8_t) {
    VariantInit(&v_);
}
Variant::Variant(std::int16_t) {
    VariantInit(&v_);
}
Variant::Variant(std::uint16_t) {
    VariantInit(&v_);
}
Variant::Variant(std::int32_t) {
    VariantInit(&v_);
}
Variant::Variant(std::uint32_t) {
    VariantInit(&v_);
}
Variant::Variant(std::int64_t) {
    VariantInit(&v_);
}
Variant::Variant(std::uint64_t) {
    VariantInit(&v_);
}
Variant::Variant(float) {
    VariantInit(&v_);
}
Variant::Variant(double) {
    VariantInit(&v_);
}
Variant::Variant(std::u16string_view) {
    VariantInit(&v_);
}
Variant::Variant(Bstr&&) {
    VariantInit(&v_);
}
Variant::Variant(SafeArray&&) {
    VariantInit(&v_);
}
Variant Variant::date(DATE) {
    return Variant();
}
Variant Variant::date(FILETIME) {
    return Variant();
}
Variant Variant::error(SCODE) {
    return Variant();
}
Variant Variant::null() {
    return Variant();
}
Variant Variant::int_value(std::int32_t) {
    return Variant();
}
Variant Variant::uint_value(std::uint32_t) {
    return Variant();
}
Variant::Variant(const Variant&) {
    VariantInit(&v_);
}
Variant& Variant::operator=(const Variant&) {
    return *this;
}
Variant& Variant::operator=(Variant&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
}
Variant Variant::attach(VARIANT*) {
    return Variant();
}
VARIANT Variant::detach() {
    return std::exchange(v_, VARIANT{});
}
void Variant::clear() {}
HRESULT Variant::copy_from(const VARIANT&) {
    return E_NOTIMPL;
}
HRESULT Variant::copy_to(VARIANT*) const {
    return E_NOTIMPL;
}
HRESULT Variant::change_type(VARTYPE, LCID, std::uint16_t) {
    return E_NOTIMPL;
}
HRESULT Variant::converted(VARTYPE, Variant*, LCID, std::uint16_t) const {
    return E_NOTIMPL;
}
HRESULT Variant::to_bool(bool*, LCID) const {
    return E_NOTIMPL;
}
HRESULT Variant::to_i4(std::int32_t*, LCID) const {
    return E_NOTIMPL;
}
HRESULT Variant::to_double(double*, LCID) const {
    return E_NOTIMPL;
}
HRESULT Variant::to_text(std::u16string*, LCID, std::uint16_t) const {
    return E_NOTIMPL;
}
HRESULT Variant::to_filetime(FILETIME*, LCID) const {
    return E_NOTIMPL;
}
