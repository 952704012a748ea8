#include "driver/port_names.h"

#include <string>

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/registry/registry.h"

namespace {

// Highest n of a COMn: name that maps to a default device.
constexpr unsigned kMaxComNumber = 256;

// The registry's device path for `name`, tried also without its trailing ":". S_FALSE when no
// value names it.
CALVEX_NODISCARD HRESULT registry_device_path(std::u16string_view name, std::u16string* path) {
    RegKey key;
    HRESULT hr = key.open(HKEY_LOCAL_MACHINE, kSerialPortsKey, KEY_READ);
    if (hr == HRESULT_FILE_NOT_FOUND) {
        return S_FALSE;
    }
    if (FAILED(hr)) {
        return hr;
    }
    std::u16string_view bare = name;
    if (!bare.empty() && bare.back() == u':') {
        bare.remove_suffix(1);
    }
    for (const std::u16string_view candidate : {name, bare}) {
        if (candidate.empty()) {
            continue;
        }
        std::u16string value;
        hr = key.query_string(candidate, &value);
        if (hr == HRESULT_FILE_NOT_FOUND) {
            continue;
        }
        if (FAILED(hr)) {
            return hr;
        }
        // An empty value maps nothing: the name falls back to its default device.
        if (!value.empty()) {
            *path = std::move(value);
            return S_OK;
        }
    }
    return S_FALSE;
}

}  // namespace

std::string default_serial_device_path(std::u16string_view port_name) {
    if (!port_name.empty() && port_name.back() == u':') {
        port_name.remove_suffix(1);
    }
    if (port_name.size() < 4 || !equals_no_case(port_name.substr(0, 3), u"COM")) {
        return {};
    }
    unsigned n = 0;
    for (const char16_t c : port_name.substr(3)) {
        if (c < u'0' || c > u'9') {
            return {};
        }
        n = n * 10 + static_cast<unsigned>(c - u'0');
        if (n > kMaxComNumber) {
            return {};
        }
    }
    if (n == 0) {
        return {};
    }
    return "/dev/ttyS" + std::to_string(n - 1);
}

HRESULT serial_device_path(std::u16string_view port_name, std::string* path) {
    if (path == nullptr) {
        return E_POINTER;
    }
    if (port_name.empty()) {
        return HRESULT_FILE_NOT_FOUND;
    }
    return guard_allocation([&]() -> HRESULT {
        if (port_name.front() == u'/') {
            // The configuration loader ends every port name with ":"; a device path never does.
            if (port_name.back() == u':') {
                port_name.remove_suffix(1);
            }
            *path = utf16_to_utf8(port_name);
            return S_OK;
        }
        std::u16string mapped;
        const HRESULT hr = registry_device_path(port_name, &mapped);
        if (FAILED(hr)) {
            return hr;
        }
        if (hr == S_OK) {
            *path = utf16_to_utf8(mapped);
            return S_OK;
        }
        std::string fallback = default_serial_device_path(port_name);
        if (fallback.empty()) {
            return HRESULT_FILE_NOT_FOUND;
        }
        *path = std::move(fallback);
        return S_OK;
    });
}
