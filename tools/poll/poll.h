// calvex-poll's work: one read or write operation through the driver, run once or in a loop.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>

#include "driver/transaction.h"

#include "tools/poll/options.h"

namespace poll_tool {

// The execute step of one run; execute_plan() without a scheduler unless a test puts another.
using ExecuteStep = std::function<HRESULT(BlockPlan&, DriverTables&, BlockResults*)>;

// Runs the operation that `options` describe and prints its results to `out` (error lines to
// `err`). Returns the exit status: 0 every block of every run succeeded, 1 otherwise, when the
// port does not open or when a run cannot execute at all (one error line, the loop ends).
// `stop`, when set, ends a loop after the run in progress.
int run(const Options& options, std::FILE* out, std::FILE* err,
        const std::atomic<bool>* stop = nullptr, const ExecuteStep& execute = {});

}  // namespace poll_tool
