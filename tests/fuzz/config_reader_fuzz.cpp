// The configuration file reader: the input is a whole configuration file, in either encoding
// (FF FE first: UTF-16LE; anything else: 8-bit). It is indexed and every table's section is read
// through to its end, rows split and turned into VARIANTs; then one table is read by a reader
// without the index, which searches from the top and decides the code page itself. The code page
// setting goes by the input's length (auto, UTF-8, Windows-1252), so that a mutation that adds
// or drops a byte reaches the other two.
#include <array>
#include <cstdlib>
#include <span>

#include "common/strings.h"
#include "config/records.h"
#include "config/text_table_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Rows read per table and opening; an input longer than this has nothing new to show.
constexpr int kMaxRows = 2000;

void read_table(std::u16string_view table, std::u16string_view file, CodePage code_page,
                const TextFileIndex* index) {
    TextTableReader reader(code_page);
    if (FAILED(reader.open(table, file, index))) {
        return;
    }
    for (int row = 0; row < kMaxRows && reader.move_next() == S_OK; ++row) {
        std::span<const SplitField> fields;
        if (FAILED(reader.split_row(&fields))) {
            std::abort();  // a current row must split
        }
        SafeArray values;
        if (SUCCEEDED(reader.get_fields(&values))) {
            LONG upper = -1;
            if (FAILED(SafeArrayGetUBound(values.get(), 1, &upper)) ||
                static_cast<std::size_t>(upper + 1) != fields.size()) {
                std::abort();  // one VARIANT per field
            }
        }
    }
    (void)reader.close();  // nothing left to learn from closing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string file =
        utf8_to_utf16(fuzz_support::write_scratch_file("reader.txt", data, size));
    std::array<std::u16string_view, kConfigTableCount> names;
    for (std::size_t i = 0; i < kConfigTableCount; ++i) {
        names[i] = config_table_name(static_cast<ConfigTable>(i));
    }
    static constexpr CodePage kCodePages[] = {CodePage::Auto, CodePage::Utf8,
                                              CodePage::Windows1252};
    const CodePage cp = kCodePages[size % 3];
    TextFileIndex index;
    const bool indexed = SUCCEEDED(index.build(file, cp, names.data(), names.size()));
    for (std::u16string_view table : names) {
        read_table(table, file, cp, indexed ? &index : nullptr);
    }
    read_table(names[size % names.size()], file, cp, nullptr);
    return 0;
}
