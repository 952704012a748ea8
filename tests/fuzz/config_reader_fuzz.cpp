// The configuration file reader: the input is a whole configuration file, in either encoding
// (FF FE first: UTF-16LE; anything else: 8-bit). It is indexed and every table's section is read
// through to its end, rows split and turned into VARIANTs; then one table is read by a reader
// without the index, which searches from the top and decides the code page itself. The code page
// setting goes by the input's length (auto, UTF-8, Windows-1252), so that a mutation that adds
// or drops a byte reaches the other two.
//
// An ASCII file whose lines fit both encodings' limits is also written as UTF-16LE and read
// again: the two encodings must give the same answers, lines and fields.
#include <array>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/strings.h"
#include "config/records.h"
#include "config/text_table_reader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Rows read per table and opening; an input longer than this has nothing new to show.
constexpr int kMaxRows = 2000;

void note(std::u16string* log, std::size_t value) {
    log->push_back(static_cast<char16_t>(value >> 16));
    log->push_back(static_cast<char16_t>(value & 0xFFFF));
}

// Reads one table; answers what the reader said, in a form two readings can be compared by.
std::u16string read_table(std::u16string_view table, std::u16string_view file, CodePage code_page,
                          const TextFileIndex* index) {
    std::u16string log;
    TextTableReader reader(code_page);
    HRESULT hr = reader.open(table, file, index);
    note(&log, static_cast<std::uint32_t>(hr));
    if (FAILED(hr)) {
        return log;
    }
    for (int row = 0; row < kMaxRows && (hr = reader.move_next()) == S_OK; ++row) {
        note(&log, reader.line_number());
        log += reader.line();
        std::span<const SplitField> fields;
        if (FAILED(reader.split_row(&fields))) {
            std::abort();  // a current row must split
        }
        for (const SplitField& f : fields) {
            note(&log, f.value.size());
            log += f.value;
            note(&log, f.quoted ? 1 : 0);
            note(&log, f.cut_from);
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
    note(&log, static_cast<std::uint32_t>(hr));
    (void)reader.close();  // nothing left to learn from closing
    return log;
}

// Every table read with the index of the file (or without one when it cannot be built), and one
// table again without an index.
std::u16string read_file(const std::string& path, CodePage cp, std::size_t pick) {
    const std::u16string file = utf8_to_utf16(path);
    std::array<std::u16string_view, kConfigTableCount> names;
    for (std::size_t i = 0; i < kConfigTableCount; ++i) {
        names[i] = config_table_name(static_cast<ConfigTable>(i));
    }
    std::u16string log;
    TextFileIndex index;
    const bool indexed = SUCCEEDED(index.build(file, cp, names.data(), names.size()));
    for (std::u16string_view table : names) {
        log += read_table(table, file, cp, indexed ? &index : nullptr);
    }
    log += read_table(names[pick % names.size()], file, cp, nullptr);
    return log;
}

// ASCII, and no line (the tail after the last CR included) longer than a UTF-16 line may be.
bool fits_both_encodings(std::span<const std::uint8_t> bytes) {
    std::size_t line = 0;
    for (std::uint8_t b : bytes) {
        if (b >= 0x80) {
            return false;
        }
        line = b == '\r' ? 0 : line + 1;
        if (line > TextTableReader::kMaxLine16) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr CodePage kCodePages[] = {CodePage::Auto, CodePage::Utf8,
                                              CodePage::Windows1252};
    const CodePage cp = kCodePages[size % 3];
    const std::u16string eight =
        read_file(fuzz_support::write_scratch_file("reader.txt", data, size), cp, size);
    if (!fits_both_encodings({data, size})) {
        return 0;
    }
    std::vector<std::uint8_t> wide = {0xFF, 0xFE};
    for (std::size_t i = 0; i < size; ++i) {
        wide.insert(wide.end(), {data[i], 0});
    }
    const std::u16string sixteen = read_file(
        fuzz_support::write_scratch_file("reader16.txt", wide.data(), wide.size()), cp, size);
    if (eight != sixteen) {
        std::abort();  // the encodings read the same text differently
    }
    return 0;
}
