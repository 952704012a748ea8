/*
 * Walks the registry from HKEY_LOCAL_MACHINE down to the server's key and copies its values into
 * ServerSettings, into a caller's variable or into process-wide values. Two kinds of failure are
 * kept apart: something missing or of another type falls back to a default or to what the caller
 * had, while a registry that cannot be read as a whole is traced and returned by read_settings and
 * read_configuration_file_name. The single-value readers fold both kinds into E_FAIL, so what is
 * built on them treats both alike. The root is opened anew on every call, and no key is shared
 * between calls.
 */
#include "server/settings.h"

#include <unistd.h>

#include <climits>

#include "common/process_settings.h"
#include "common/strings.h"
#include "platform/registry/registry.h"
#include "platform/trace/trace.h"

namespace {

// A registry that cannot be read as a whole (a malformed or unreadable file), as opposed to a
// key or value that is missing or of another type.
bool registry_fault(HRESULT hr) {
    // Success gives false as well, so a result can be passed in without testing it first. A
    // not-found code is absent from the list, which is what makes callers treat it as "use the
    // default".
    return hr == HRESULT_BADDB || hr == HRESULT_REGISTRY_IO_FAILED || hr == E_ACCESSDENIED;
}

// The registry's own words (file and line), once per failed reading.
CALVEX_NODISCARD HRESULT trace_registry_fault(HRESULT hr) {
    const std::string text = registry_last_error();
    save_trace_msg(text.data(), static_cast<int>(text.size()));
    return hr;
}

CALVEX_NODISCARD HRESULT open_root(RegKey* root) {
    // Each level is opened for reading, as the settings are never written by the server.
    RegKey software, company;
    // The levels opened are those spelled out in kSettingsRoot. A failure skips the levels below
    // it and its own code is returned, so the caller can still tell a missing key from a registry
    // fault.
    HRESULT hr = software.open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ);
    if (SUCCEEDED(hr)) {
        hr = company.open(software, kCompanyName, KEY_READ);
    }
    if (SUCCEEDED(hr)) {
        hr = root->open(company, kProductDisplayName, KEY_READ);
    }
    return hr;
}

// The reads below keep the field when the value is missing or of another type, and give the
// registry's fault, with the field kept, when the registry cannot be read.
CALVEX_NODISCARD HRESULT read_dword(const RegKey& root, const char16_t* name, DWORD* field) {
    // The query fills a local, so a failed one cannot disturb the field's earlier value.
    DWORD v = 0;
    const HRESULT hr = root.query_dword(name, &v);
    if (SUCCEEDED(hr)) {
        *field = v;
    }
    // A missing value is reported as S_OK too: with no ScanRate stored, a field holding 50 still
    // holds 50 and the reading goes on.
    return registry_fault(hr) ? hr : S_OK;
}

CALVEX_NODISCARD HRESULT read_string(const RegKey& key, const char16_t* name,
                                     std::u16string* field) {
    std::u16string v;
    const HRESULT hr = key.query_string(name, &v);
    if (SUCCEEDED(hr)) {
        *field = std::move(v);
    }
    return registry_fault(hr) ? hr : S_OK;
}

}  // namespace

HRESULT read_settings(ServerSettings* s) {
    RegKey root;
    const HRESULT opened = open_root(&root);
    if (registry_fault(opened)) {
        return trace_registry_fault(opened);
    }
    // No root key is a normal state: the fields stay as the caller passed them. The process-wide
    // flag must still be reset, as an earlier initialisation may have turned it on.
    if (FAILED(opened)) {
        set_names_case_sensitive(false);
        return S_OK;
    }
    // Pairs a value's name with a pointer to its member, so that one loop can serve many fields.
    struct DwordSetting {
        const char16_t* name;
        DWORD ServerSettings::*field;
    };
    using S = ServerSettings;
    // In the order of the settings table; NamesCaseSensitive also sets the process-wide value.
    static constexpr DwordSetting kBeforeFormat[] = {
        {u"AlwaysForceUpdate", &S::AlwaysForceUpdate},
        {u"AlwaysUpdateTimestamp", &S::AlwaysUpdateTimestamp},
        {u"ShowPropertyNodes", &S::ShowPropertyNodes},
    };
    // Two tables are needed because the one string setting comes between them and the reading
    // follows declaration order.
    static constexpr DwordSetting kAfterFormat[] = {
        {u"DormantTime", &S::DormantTime},
        {u"DormantCollectionRate", &S::DormantCollectionRate},
        {u"ScannerStopDelay", &S::ScannerStopDelay},
        {u"MaxTags", &S::MaxTags},
        {u"ScanRate", &S::ScanRate},
        {u"BackgroundMinIdle", &S::BackgroundMinIdle},
        {u"BackgroundPoll", &S::BackgroundPoll},
        {u"BackgroundPollRate", &S::BackgroundPollRate},
        {u"BackgroundPollDelay", &S::BackgroundPollDelay},
        {u"NamesCaseSensitive", &S::NamesCaseSensitive},
        {u"ConversionStrictness", &S::ConversionStrictness},
        {u"ComponentNumThreads", &S::ComponentNumThreads},
        {u"DAComponentNumThreads", &S::DAComponentNumThreads},
        {u"AEComponentNumThreads", &S::AEComponentNumThreads},
        {u"ChannelMaxTags", &S::ChannelMaxTags},
        {u"SubscriptionUpdateMethod", &S::SubscriptionUpdateMethod},
        {u"DebugWatchEnable", &S::DebugWatchEnable},
        {u"WriteAutoUpdateCache", &S::WriteAutoUpdateCache},
        {u"TrackingWrites", &S::TrackingWrites},
        {u"CreateCounters", &S::CreateCounters},
        {u"ShowCounters", &S::ShowCounters},
        {u"InitialUpdateDelay", &S::InitialUpdateDelay},
    };
    // The first fault ends the reading: the file is read as a whole, so every later value
    // would fail alike.
    for (const auto& d : kBeforeFormat) {
        if (const HRESULT hr = read_dword(root, d.name, &(s->*d.field)); FAILED(hr)) {
            return trace_registry_fault(hr);
        }
    }
    if (const HRESULT hr =
            read_string(root, u"DefaultAlarmMessageFormat", &s->DefaultAlarmMessageFormat);
        FAILED(hr)) {
        return trace_registry_fault(hr);
    }
    for (const auto& d : kAfterFormat) {
        DWORD* field = &(s->*d.field);
        DWORD case_sensitive = 0;
        // The row is recognised by its member pointer. It is read through a local, because
        // read_dword would otherwise keep the old field when the value is missing.
        const bool names = d.field == &S::NamesCaseSensitive;
        if (names) {
            field = &case_sensitive;  // absent: 0, whatever was read before
        }
        if (const HRESULT hr = read_dword(root, d.name, field); FAILED(hr)) {
            return trace_registry_fault(hr);
        }
        // Reached only when the read met no fault, so a fault leaves both the field and the
        // process-wide flag as they were. A stored 2 is kept as 2 in the field and turns the flag
        // on.
        if (names) {
            s->NamesCaseSensitive = case_sensitive;
            set_names_case_sensitive(case_sensitive != 0);
        }
    }
    return S_OK;
}

HRESULT read_dword_setting(const std::u16string& name, DWORD* value) {
    RegKey root;
    HRESULT hr = open_root(&root);
    DWORD v = 0;
    if (SUCCEEDED(hr)) {
        hr = root.query_dword(name, &v);
    }
    if (FAILED(hr)) {
        // A registry fault ends here as well, untraced, and *value has not been touched.
        return E_FAIL;
    }
    *value = v;
    return S_OK;
}

HRESULT read_configuration_string(const std::u16string& name, std::u16string* value) {
    RegKey root, config;
    std::u16string v;
    // The order matters: the subkey is opened through root and the value queried through config,
    // and the first failure stops the chain.
    if (FAILED(open_root(&root)) || FAILED(config.open(root, kConfigurationSubkey, KEY_READ)) ||
        FAILED(config.query_string(name, &v))) {
        return E_FAIL;
    }
    *value = std::move(v);
    return S_OK;
}

std::string executable_path() {
    char buf[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length; -1 and
    // 0 both give "".
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

HRESULT read_configuration_file_name(std::u16string* name) {
    RegKey root, config;
    std::u16string v;
    HRESULT hr = open_root(&root);
    if (SUCCEEDED(hr)) {
        hr = config.open(root, kConfigurationSubkey, KEY_READ);
    }
    if (SUCCEEDED(hr)) {
        hr = config.query_string(u"FileName", &v);
    }
    // One test covers all three steps, since hr keeps the first failure. What is left is a success
    // or something missing; in the second case configuration_file_name repeats the lookup and then
    // builds the default.
    if (registry_fault(hr)) {
        return trace_registry_fault(hr);
    }
    *name = SUCCEEDED(hr) ? std::move(v) : configuration_file_name();
    return S_OK;
}

std::u16string configuration_file_name() {
    std::u16string name;
    if (SUCCEEDED(read_configuration_string(u"FileName", &name))) {
        return name;
    }
    const std::string exe = executable_path();
    // The slash stays in the directory part: "/opt/x/server" gives "/opt/x/", and so
    // "/opt/x/Calvex.mdb".
    const std::size_t slash = exe.rfind('/');
    const std::u16string dir =
        slash == std::string::npos ? std::u16string() : utf8_to_utf16(exe.substr(0, slash + 1));
    return dir + kProductShortName + u".mdb";
}

void read_minimum_frame_timeout() {
    DWORD ms = 0;
    if (SUCCEEDED(read_dword_setting(u"MinimumRTUFrameTimeout", &ms))) {
        // A stored 250 becomes 0.25 seconds. When the read fails, the setter is not called and the
        // process-wide value stays as it was.
        set_minimum_rtu_frame_timeout(static_cast<float>(static_cast<double>(ms) * 0.001));
    }
}
