#include "engine/engine_counters.h"

#include <array>
#include <atomic>
#include <cstddef>

#include "common/object_count.h"

namespace {

constexpr std::size_t kCounts = 5;  // the members of EngineCount
// More slots than the threads that count at once on a small machine (worker pools of a few
// threads each, plus COM threads); threads beyond that share slots, which costs speed only.
constexpr std::size_t kShards = ObjectCounter::kShards;
// A cache line on the machines this runs on. Written out rather than taken from
// std::hardware_destructive_interference_size, whose value the compiler warns may change.
constexpr std::size_t kCacheLine = 64;

struct alignas(kCacheLine) Shard {
    std::array<std::atomic<std::uint64_t>, kCounts> counts{};
};
static_assert(sizeof(Shard) == kCacheLine);

// Constant-initialised: usable from any static constructor or destructor.
std::array<Shard, kShards> g_shards;

// The calling thread's shard: the slot the object counts gave the thread (round robin at its
// first use), so a thread has one slot for all its counts.
Shard& own_shard() noexcept {
    return g_shards[shard_slot()];
}

}  // namespace

void count_engine(EngineCount which, std::uint32_t n) noexcept {
    const auto i = static_cast<std::size_t>(which);
    if (i >= kCounts) {
        return;
    }
    own_shard().counts[i].fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t engine_count(EngineCount which) noexcept {
    const auto i = static_cast<std::size_t>(which);
    if (i >= kCounts) {
        return 0;
    }
    std::uint64_t sum = 0;
    for (const Shard& s : g_shards) {
        sum += s.counts[i].load(std::memory_order_relaxed);
    }
    return sum;
}
