#include "platform/com/safearray.h"

#include <stdexcept>

#include "platform/com/variant.h"

// First version: declarations only; the implementation follows.
SAFEARRAY* SafeArrayCreate(VARTYPE, std::uint32_t, const SAFEARRAYBOUND*) {
    return nullptr;
}
SAFEARRAY* SafeArrayCreateVector(VARTYPE, LONG, ULONG) {
    return nullptr;
}
HRESULT SafeArrayDestroy(SAFEARRAY*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayCopy(const SAFEARRAY*, SAFEARRAY**) {
    return E_NOTIMPL;
}
std::uint32_t SafeArrayGetDim(const SAFEARRAY*) {
    return 0;
}
std::uint32_t SafeArrayGetElemsize(const SAFEARRAY*) {
    return 0;
}
HRESULT SafeArrayGetLBound(const SAFEARRAY*, std::uint32_t, LONG*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetUBound(const SAFEARRAY*, std::uint32_t, LONG*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetVartype(const SAFEARRAY*, VARTYPE*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayGetElement(const SAFEARRAY*, const LONG*, void*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayPutElement(SAFEARRAY*, const LONG*, const void*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayPtrOfIndex(SAFEARRAY*, const LONG*, void**) {
    return E_NOTIMPL;
}
HRESULT SafeArrayAccessData(SAFEARRAY*, void**) {
    return E_NOTIMPL;
}
HRESULT SafeArrayUnaccessData(SAFEARRAY*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayLock(SAFEARRAY*) {
    return E_NOTIMPL;
}
HRESULT SafeArrayUnlock(SAFEARRAY*) {
    return E_NOTIMPL;
}
std::int64_t safearray_live_count() {
    return 0;
}

SafeArray::SafeArray(VARTYPE, ULONG, LONG) {
    throw std::invalid_argument("not yet");
}
SafeArray::SafeArray(const SafeArray&) {}
SafeArray& SafeArray::operator=(const SafeArray&) {
    return *this;
}
SafeArray& SafeArray::operator=(SafeArray&& o) noexcept {
    std::swap(a_, o.a_);
    return *this;
}
HRESULT SafeArray::create(VARTYPE, ULONG, LONG, SafeArray*) {
    return E_NOTIMPL;
}
HRESULT SafeArray::copy_from(const SAFEARRAY*) {
    return E_NOTIMPL;
}
void SafeArray::reset() {}
HRESULT SafeArray::get(LONG, Variant*) const {
    return E_NOTIMPL;
}
HRESULT SafeArray::put(LONG, const VARIANT&, LCID) {
    return E_NOTIMPL;
}
