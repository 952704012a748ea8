// The configuration loader: the input is a whole configuration file, in either encoding, loaded
// into a ConfigurationDatabase as the server loads it (parameter tables, then the address space
// with its templates). Names are compared with regard to case for inputs of odd length, so that
// both orders of the address space are reached.
//
// The file is loaded twice into the same database, as a reload does: every load starts from
// empty tables, so the second must tell exactly what the first told.
#include <cstdlib>
#include <string>

#include "common/process_settings.h"
#include "common/strings.h"
#include "config/configuration_database.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// What a load told: its answer, its report and what it built.
std::string outcome(const ConfigurationDatabase& db, HRESULT hr) {
    const LoadReport& r = db.report();
    std::string text = std::to_string(static_cast<std::uint32_t>(hr)) + "|" + r.diagnostic + "|" +
                       r.detail + "|" + std::to_string(r.warnings_dropped) + "|";
    for (const LoadWarning& w : r.warnings) {
        text += format_warning(w) + "\n";
    }
    for (std::size_t t = 0; t < kTableCount; ++t) {
        text += std::to_string(r.rows[t]) + (r.loaded[t] ? "+" : "-") +
                std::to_string(db.exchange().node_count(static_cast<TableId>(t))) + ",";
    }
    for (const auto& [table, id] : db.parameter_order()) {
        text += std::to_string(static_cast<int>(table)) + ":" + std::to_string(id) + ",";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string file =
        utf8_to_utf16(fuzz_support::write_scratch_file("loader.txt", data, size));
    set_names_case_sensitive(size % 2 == 1);
    ConfigurationDatabase db;
    db.set_code_page(CodePage::Auto);
    const HRESULT hr = db.load(file);
    // A failed load leaves nothing behind, and a load never answers success with a diagnostic.
    if (FAILED(hr) && (!db.parameter_order().empty() || !db.file_name().empty())) {
        std::abort();
    }
    if (SUCCEEDED(hr) && !db.detail().empty()) {
        std::abort();
    }
    const std::string first = outcome(db, hr);
    const HRESULT again = db.load(file);
    if (outcome(db, again) != first) {
        std::abort();  // the reload kept something of the load before it
    }
    return 0;
}
