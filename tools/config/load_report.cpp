/*
 * Reports a failed load through two sinks, so the caller can send error and reason to different
 * streams; an empty text gives no line.
 */
#include "tools/config/load_report.h"

namespace calvex_config_tool {

void report_load_failure(const ConfigurationDatabase& db, HRESULT hr,
                         const std::function<void(const std::string&)>& out,
                         const std::function<void(const std::string&)>& detail) {
    out("error: " + hresult_text(hr));
    if (!db.diagnostic().empty()) {
        out(db.diagnostic());
    }
    if (!db.detail().empty()) {
        detail(db.detail());
    }
}

}  // namespace calvex_config_tool
