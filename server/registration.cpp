/*
 * Turns one table of COM classes into registry keys and takes the same keys away again.
 * Registration writes the AppID, then the classes, then the type library; unregistration takes the
 * classes and the library first and the AppID last. Small helpers each work on one key and return
 * an HRESULT, and in_order chains them so that the first failure stops the run. Nothing is rolled
 * back: a failed run leaves what it had already written or deleted.
 */
#include "server/registration.h"

#include <array>

#include "common/strings.h"
#include "platform/registry/registry.h"
#include "server/server_manager.h"

namespace {

// Registration and unregistration both take their key names from here, so after a ProgID or CLSID
// is changed, unregistering no longer finds keys written under the old one.
constexpr std::array<ServerClassInfo, 3> kClasses = {{
    {CLSID_DataAccessServer, u"Vantrel.MorvaneDA.3", u"Vantrel.MorvaneDA", u"VantrelMorvaneDA",
     true},
    {CLSID_AlarmsEventsServer, u"Vantrel.MorvaneAE.1", u"Vantrel.MorvaneAE", u"VantrelMorvaneAE",
     false},
    {CLSID_ServerManager, u"Vantrel.Morvane.Manager.1", u"Vantrel.Morvane.Manager",
     u"VantrelMorvane OPC Administrator", false},
}};

constexpr char16_t kAppIdDescription[] = u"VantrelMorvane DA and Morvane AE";
constexpr char16_t kExeName[] = u"Calvex.EXE";
constexpr char16_t kTypeLibDescription[] = u"Calvex DA and Calvex AE Type Library";

std::u16string braced(const GUID& g) {
    return utf8_to_utf16(guid_format(g));
}

// Creates `path` and sets one string value on it ("" names the default value).
HRESULT set_string(const std::u16string& path, std::u16string_view name,
                   std::u16string_view value) {
    RegKey key;
    HRESULT hr = key.create(HKEY_CLASSES_ROOT, path, KEY_READ_WRITE);
    return SUCCEEDED(hr) ? key.set_string(name, value) : hr;
}

CALVEX_NODISCARD HRESULT create_key(const std::u16string& path) {
    RegKey key;
    return key.create(HKEY_CLASSES_ROOT, path, KEY_READ_WRITE);
}

// Deletes parent\name with everything below it; an absent key is no error.
CALVEX_NODISCARD HRESULT delete_tree(const std::u16string& parent, const std::u16string& name) {
    RegKey key;
    HRESULT hr = key.open(HKEY_CLASSES_ROOT, parent, KEY_READ_WRITE);
    if (SUCCEEDED(hr)) {
        hr = key.delete_key(name);
    }
    // Covers a missing parent as well as a missing name, so unregistering twice succeeds and a
    // first registration can delete a class key that is not there yet.
    return hr == HRESULT_FILE_NOT_FOUND ? S_OK : hr;
}

// Runs the steps in order; the first failure ends the run.
template <class... Steps>
CALVEX_NODISCARD HRESULT in_order(Steps&&... steps) {
    // The fold runs left to right and skips every step once hr holds a failure: if the second of
    // three steps fails, the third is never called and the second's error is returned.
    HRESULT hr = S_OK;
    ((SUCCEEDED(hr) ? (hr = steps(), 0) : 0), ...);
    return hr;
}

CALVEX_NODISCARD HRESULT register_app_id() {
    const std::u16string app_id = braced(kAppId);
    return in_order(
        [&] { return set_string(u"AppID\\" + app_id, u"", kAppIdDescription); },
        [&] { return set_string(u"AppID\\" + app_id, u"RunAs", u"Interactive User"); },
        [&] { return set_string(std::u16string(u"AppID\\") + kExeName, u"AppID", app_id); });
}

CALVEX_NODISCARD HRESULT register_prog_id(const ServerClassInfo& c, const std::u16string& prog_id,
                                          const std::u16string& clsid) {
    return in_order(
        [&] { return set_string(prog_id, u"", c.description); },
        [&] { return set_string(prog_id + u"\\CLSID", u"", clsid); },
        [&] {
            return c.opc_vendor_key ? set_string(prog_id + u"\\OPC", u"Vendor", u"Vantrel") : S_OK;
        });
}

CALVEX_NODISCARD HRESULT register_class(const ServerClassInfo& c, const std::u16string& exe) {
    const std::u16string clsid = braced(c.clsid);
    const std::u16string key = u"CLSID\\" + clsid;
    const std::u16string vi = c.version_independent_prog_id;
    // The delete has to stay ahead of every write under the CLSID key, which it would otherwise
    // wipe out. For the first class, Vantrel.MorvaneDA.3 and Vantrel.MorvaneDA both lead to the
    // CLSID, and CurVer under the second names the first.
    return in_order(
        [&] { return register_prog_id(c, c.prog_id, clsid); },
        [&] { return register_prog_id(c, vi, clsid); },
        [&] { return set_string(vi + u"\\CurVer", u"", c.prog_id); },
        // Stale subkeys of an earlier registration (Programmable among them) must not survive.
        [&] { return delete_tree(u"CLSID", clsid); },
        [&] { return set_string(key, u"", c.description); },
        [&] { return set_string(key, u"AppID", braced(kAppId)); },
        [&] { return set_string(key + u"\\ProgID", u"", c.prog_id); },
        [&] { return set_string(key + u"\\VersionIndependentProgID", u"", vi); },
        [&] { return create_key(key + u"\\Programmable"); },
        [&] { return set_string(key + u"\\LocalServer32", u"", exe); });
}

CALVEX_NODISCARD HRESULT register_type_library(const std::u16string& exe) {
    const std::u16string key = u"TypeLib\\" + braced(kTypeLibId) + u"\\1.0";
    const std::size_t slash = exe.rfind(u'/');
    // The part before the last slash: /opt/calvex/server gives /opt/calvex, and a path with no
    // slash gives an empty HELPDIR.
    const std::u16string dir = slash == std::u16string::npos ? u"" : exe.substr(0, slash);
    return in_order([&] { return set_string(key, u"", kTypeLibDescription); },
                    [&] { return set_string(key + u"\\409\\win32", u"", exe); },
                    [&] { return set_string(key + u"\\FLAGS", u"", u"0"); },
                    [&] { return set_string(key + u"\\HELPDIR", u"", dir); });
}

CALVEX_NODISCARD HRESULT unregister_type_library() {
    const std::u16string lib = u"TypeLib\\" + braced(kTypeLibId);
    HRESULT hr = delete_tree(lib, u"1.0");
    if (FAILED(hr)) {
        return hr;
    }
    // The library's key goes with its last version.
    RegKey key;
    hr = key.open(HKEY_CLASSES_ROOT, lib, KEY_READ);
    // delete_tree reports an absent library as success, so its absence first shows here, and there
    // is nothing left to remove.
    if (hr == HRESULT_FILE_NOT_FOUND) {
        return S_OK;
    }
    std::vector<std::u16string> subkeys, values;
    if (SUCCEEDED(hr)) {
        hr = key.subkey_names(&subkeys);
    }
    if (SUCCEEDED(hr)) {
        hr = key.value_names(&values);
    }
    if (FAILED(hr)) {
        return hr;
    }
    key.close();
    // Another version, say a 2.0 subkey, or any value on the library's key keeps it in place.
    return subkeys.empty() && values.empty() ? delete_tree(u"TypeLib", braced(kTypeLibId)) : S_OK;
}

}  // namespace

// The pointer is to static storage and stays valid for the process's life; count must not be null.
const ServerClassInfo* server_classes(std::size_t* count) {
    *count = kClasses.size();
    return kClasses.data();
}

HRESULT register_server(const std::string& executable) {
    const std::u16string exe = utf8_to_utf16(executable);
    HRESULT hr = register_app_id();
    for (const ServerClassInfo& c : kClasses) {
        if (SUCCEEDED(hr)) {
            hr = register_class(c, exe);
        }
    }
    return SUCCEEDED(hr) ? register_type_library(exe) : hr;
}

HRESULT unregister_server() {
    HRESULT hr = S_OK;
    for (const ServerClassInfo& c : kClasses) {
        // hr is overwritten on each pass, so a failure has to return before the next class.
        hr = in_order([&] { return delete_tree(u"", c.prog_id); },
                      [&] { return delete_tree(u"", c.version_independent_prog_id); },
                      [&] { return delete_tree(u"CLSID", braced(c.clsid)); });
        if (FAILED(hr)) {
            return hr;
        }
    }
    hr = unregister_type_library();
    if (FAILED(hr)) {
        return hr;
    }
    return in_order([] { return delete_tree(u"AppID", braced(kAppId)); },
                    [] { return delete_tree(u"AppID", kExeName); });
}
