#include "server/settings.h"

#include <unistd.h>

#include <climits>

#include "common/process_settings.h"
#include "common/strings.h"
#include "platform/registry/registry.h"

namespace {

HRESULT open_root(RegKey* root) {
    // Each level is opened for reading, as the settings are never written by the server.
    RegKey software, company;
    HRESULT hr = software.open(HKEY_LOCAL_MACHINE, u"SOFTWARE", KEY_READ);
    if (SUCCEEDED(hr)) {
        hr = company.open(software, kCompanyName, KEY_READ);
    }
    if (SUCCEEDED(hr)) {
        hr = root->open(company, kProductDisplayName, KEY_READ);
    }
    return hr;
}

void read_dword(const RegKey& root, const char16_t* name, DWORD* field) {
    DWORD v = 0;
    if (SUCCEEDED(root.query_dword(name, &v))) {
        *field = v;
    }
}

void read_string(const RegKey& key, const char16_t* name, std::u16string* field) {
    std::u16string v;
    if (SUCCEEDED(key.query_string(name, &v))) {
        *field = std::move(v);
    }
}

}  // namespace

HRESULT read_settings(ServerSettings* s) {
    RegKey root;
    if (FAILED(open_root(&root))) {
        set_names_case_sensitive(false);
        return S_OK;
    }
    read_dword(root, u"AlwaysForceUpdate", &s->AlwaysForceUpdate);
    read_dword(root, u"AlwaysUpdateTimestamp", &s->AlwaysUpdateTimestamp);
    read_dword(root, u"ShowPropertyNodes", &s->ShowPropertyNodes);
    read_string(root, u"DefaultAlarmMessageFormat", &s->DefaultAlarmMessageFormat);
    read_dword(root, u"DormantTime", &s->DormantTime);
    read_dword(root, u"DormantCollectionRate", &s->DormantCollectionRate);
    read_dword(root, u"ScannerStopDelay", &s->ScannerStopDelay);
    read_dword(root, u"MaxTags", &s->MaxTags);
    read_dword(root, u"ScanRate", &s->ScanRate);
    read_dword(root, u"BackgroundMinIdle", &s->BackgroundMinIdle);
    read_dword(root, u"BackgroundPoll", &s->BackgroundPoll);
    read_dword(root, u"BackgroundPollRate", &s->BackgroundPollRate);
    read_dword(root, u"BackgroundPollDelay", &s->BackgroundPollDelay);
    DWORD case_sensitive = 0;
    read_dword(root, u"NamesCaseSensitive", &case_sensitive);
    s->NamesCaseSensitive = case_sensitive;
    set_names_case_sensitive(case_sensitive != 0);
    read_dword(root, u"ConversionStrictness", &s->ConversionStrictness);
    read_dword(root, u"ComponentNumThreads", &s->ComponentNumThreads);
    read_dword(root, u"DAComponentNumThreads", &s->DAComponentNumThreads);
    read_dword(root, u"AEComponentNumThreads", &s->AEComponentNumThreads);
    read_dword(root, u"ChannelMaxTags", &s->ChannelMaxTags);
    read_dword(root, u"SubscriptionUpdateMethod", &s->SubscriptionUpdateMethod);
    read_dword(root, u"DebugWatchEnable", &s->DebugWatchEnable);
    read_dword(root, u"WriteAutoUpdateCache", &s->WriteAutoUpdateCache);
    read_dword(root, u"TrackingWrites", &s->TrackingWrites);
    read_dword(root, u"CreateCounters", &s->CreateCounters);
    read_dword(root, u"ShowCounters", &s->ShowCounters);
    read_dword(root, u"InitialUpdateDelay", &s->InitialUpdateDelay);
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
        return E_FAIL;
    }
    *value = v;
    return S_OK;
}

HRESULT read_configuration_string(const std::u16string& name, std::u16string* value) {
    RegKey root, config;
    std::u16string v;
    if (FAILED(open_root(&root)) || FAILED(config.open(root, kConfigurationSubkey, KEY_READ)) ||
        FAILED(config.query_string(name, &v))) {
        return E_FAIL;
    }
    *value = std::move(v);
    return S_OK;
}

std::string executable_path() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::u16string configuration_file_name() {
    std::u16string name;
    if (SUCCEEDED(read_configuration_string(u"FileName", &name))) {
        return name;
    }
    const std::string exe = executable_path();
    const std::size_t slash = exe.rfind('/');
    const std::u16string dir =
        slash == std::string::npos ? std::u16string() : utf8_to_utf16(exe.substr(0, slash + 1));
    return dir + kProductShortName + u".mdb";
}

void read_minimum_frame_timeout() {
    DWORD ms = 0;
    if (SUCCEEDED(read_dword_setting(u"MinimumRTUFrameTimeout", &ms))) {
        set_minimum_rtu_frame_timeout(static_cast<float>(static_cast<double>(ms) * 0.001));
    }
}
