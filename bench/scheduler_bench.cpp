// Throughput of the task scheduler with the real clock: once-only tasks due at once,
// scheduled in batches and run to completion.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"

namespace {

void count_run(void* context) {
    static_cast<std::atomic<long>*>(context)->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Arguments: workers, tasks per batch.
static void BM_ScheduleAndRunOnce(benchmark::State& state) {
    const auto workers = static_cast<DWORD>(state.range(0));
    const long batch = static_cast<long>(state.range(1));
    std::unique_ptr<TaskScheduler> s;
    if (TaskScheduler::Create(workers, &s) != S_OK || s->Start() != S_OK) {
        state.SkipWithError("scheduler did not start");
        return;
    }
    std::atomic<long> runs{0};
    long expected = 0;
    for (auto _ : state) {
        for (long i = 0; i < batch; ++i) {
            if (!s->Schedule(&count_run, &runs, FILETIME{}, 0, nullptr)) {
                state.SkipWithError("schedule failed");
                return;
            }
        }
        expected += batch;
        while (runs.load(std::memory_order_relaxed) < expected) {
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ScheduleAndRunOnce)
    ->ArgsProduct({{1, 2, 4}, {1, 100}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Schedule and cancel of a queued task: the cost of the queue and task table alone.
static void BM_ScheduleAndCancelQueued(benchmark::State& state) {
    std::unique_ptr<TaskScheduler> s;
    if (TaskScheduler::Create(2, &s) != S_OK || s->Start() != S_OK) {
        state.SkipWithError("scheduler did not start");
        return;
    }
    std::atomic<long> runs{0};
    const FILETIME far = filetime_add_ms(current_clock().now(), 3'600'000);
    for (auto _ : state) {
        DWORD h = 0;
        s->Schedule(&count_run, &runs, far, 0, &h);
        s->Cancel(h, false);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleAndCancelQueued);
