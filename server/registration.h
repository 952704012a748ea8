// The registry entries of the server's COM classes, AppID and type library, written by
// "RegServer" and removed by "UnregServer" (all under HKEY_CLASSES_ROOT).
#pragma once

#include <string>

#include "common/guid.h"
#include "common/hresult.h"

inline constexpr GUID kAppId = make_guid("{8A1DB1E0-11CD-416F-B147-D01D337A08ED}");
inline constexpr GUID kTypeLibId = make_guid("{D5AED1E1-904C-11D2-B067-009027242C59}");

struct ServerClassInfo {
    CLSID clsid;
    const char16_t* prog_id;
    const char16_t* version_independent_prog_id;
    const char16_t* description;
    bool opc_vendor_key;  // only the Data Access class carries the "OPC" key
};

// The server's class table, in the order of registration and unregistration.
const ServerClassInfo* server_classes(std::size_t* count);

// Writes the AppID entries, then each class's entries, then the type library's, pointing at
// `executable` (its full path). The first failing registry operation ends it with its error.
CALVEX_NODISCARD HRESULT register_server(const std::string& executable);

// Removes each class's entries and the type library's, then, when that succeeded, the AppID
// entries. The root keys CLSID, AppID and TypeLib stay; keys already absent are no error.
CALVEX_NODISCARD HRESULT unregister_server();
