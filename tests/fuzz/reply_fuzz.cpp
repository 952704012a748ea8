// The reply receiver and the read-data decoders: the first four bytes choose a block (area,
// first register, count), the rest is what the line delivers. check_frames_input (shared with
// the randomized robustness test of tests/driver) checks every accepted reply and decoded value
// against its own reading of the bytes.
#include <cstdlib>

#include "tests/driver/frames_fuzz_check.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Receive failures write trace lines: into the scratch folder.
    (void)fuzz_support::scratch_folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!check_frames_input(data, size)) {
        std::abort();
    }
    return 0;
}
