/*
 * Puts each fuzz input on disk for parsers that take a path; the first write also creates the
 * per-process folder and sets the trace variable.
 */
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fuzz_support {

const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        // The process id keeps parallel fuzzers from overwriting each other's files.
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / ("calvex-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        ::setenv("CALVEX_TRACE_DIR", p.c_str(), 1);
        return p;
    }();
    return folder;
}

std::string write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = (scratch_folder() / name).string();
    // Truncates, so a shorter input leaves no tail of the previous one.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is checked because buffered data may fail only when flushed there.
    if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) ||
        std::fclose(f) != 0) {
        // The folder is ours; failing to write there is a broken machine, not a finding.
        std::perror(path.c_str());
        std::_Exit(2);
    }
    return path;
}

}  // namespace fuzz_support
