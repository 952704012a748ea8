// The configuration loader: the input is a whole configuration file, in either encoding, loaded
// into a ConfigurationDatabase as the server loads it (parameter tables, then the address space
// with its templates). Names are compared with regard to case for inputs of odd length, so that
// both orders of the address space are reached.
#include <cstdlib>

#include "common/process_settings.h"
#include "common/strings.h"
#include "config/configuration_database.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string file =
        utf8_to_utf16(fuzz_support::write_scratch_file("loader.txt", data, size));
    set_names_case_sensitive(size % 2 == 1);
    ConfigurationDatabase db;
    db.set_code_page(CodePage::Auto);
    const HRESULT hr = db.load(file);
    // A failed load leaves nothing behind, and a load never answers success with a diagnostic.
    if (FAILED(hr) && (!db.parameter_order().empty() || db.file_name().size() != 0)) {
        std::abort();
    }
    if (SUCCEEDED(hr) && !db.detail().empty()) {
        std::abort();
    }
    return 0;
}
