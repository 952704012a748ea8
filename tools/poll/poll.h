// calvex-poll's work: one read or write operation through the driver, run once or in a loop.
#pragma once

#include <atomic>
#include <cstdio>

#include "tools/poll/options.h"

namespace poll_tool {

// Runs the operation that `options` describe and prints its results to `out` (error lines to
// `err`). Returns the exit status: 0 every block of every run succeeded, 1 otherwise or when the
// port does not open. `stop`, when set, ends a loop after the run in progress.
int run(const Options& options, std::FILE* out, std::FILE* err,
        const std::atomic<bool>* stop = nullptr);

}  // namespace poll_tool
