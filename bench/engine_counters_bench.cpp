// The tag engine's counts under contention: count_engine (per-thread shards) against one
// shared relaxed atomic, from 1, 2 and 4 threads. Time per update and per thread; real time,
// since the threads run at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "engine/engine_counters.h"

namespace {

std::atomic<std::uint64_t> g_shared{0};

void BM_CountEngineSharded(benchmark::State& state) {
    for (auto _ : state) {
        count_engine(EngineCount::TagCacheUpdates);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountEngineSharded)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_CountOneSharedAtomic(benchmark::State& state) {
    for (auto _ : state) {
        g_shared.fetch_add(1, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOneSharedAtomic)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Reading sums every shard: what a counter item's read costs.
void BM_EngineCountRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine_count(EngineCount::TagCacheUpdates));
    }
}
BENCHMARK(BM_EngineCountRead);

}  // namespace
