// libFuzzer entry for the reply receiver and the decoders (built with clang only):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
//       -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -DCALVEX_BENCH=OFF
//   cmake --build build-fuzz --target driver_frames_fuzz
//   build-fuzz/tests/driver/driver_frames_fuzz -max_total_time=60
#include <cstdlib>
#include <filesystem>

#include "frames_fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Receive failures write trace lines; keep them out of the working directory.
    const auto dir = std::filesystem::temp_directory_path() / "calvex-frames-fuzz";
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_TRACE_DIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!check_frames_input(data, size)) {
        std::abort();
    }
    return 0;
}
