// What the tools print of a configuration that does not load.
#pragma once

#include <functional>
#include <string>

#include "common/hresult.h"
#include "config/configuration_database.h"

namespace calvex_config_tool {

// "error: " and the load's HRESULT in hex and by name (error: 0x80070057 E_INVALIDARG), then
// the loader's diagnostic text on its own line when there is one, to `out`; where and why it
// failed ("DataItems line 14 (ID 3): ..."), when known, to `detail`.
void report_load_failure(const ConfigurationDatabase& db, HRESULT hr,
                         const std::function<void(const std::string&)>& out,
                         const std::function<void(const std::string&)>& detail);

}  // namespace calvex_config_tool
