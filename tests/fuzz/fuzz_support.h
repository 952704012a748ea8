// What the fuzz targets share: a scratch folder for files a parser must read from disk and for
// the trace file, both under the temporary folder (scripts/fuzz.sh points TMPDIR into
// build-fuzz/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fuzz_support {

// The folder of this process, made at the first call; CALVEX_TRACE_DIR points into it so that
// trace lines written on failures stay out of the working directory.
const std::filesystem::path& scratch_folder();

// Writes the input to `name` in the scratch folder and answers its path.
std::string write_scratch_file(const char* name, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz_support
