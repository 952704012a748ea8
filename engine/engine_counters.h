// The tag engine's own process-wide counts, which every tag touches on every scan: tags
// requested and released, device reads and writes, cache updates. They feed the diagnostics
// counters of the same names (counter_store.h).
//
// Tens of thousands of tags a second update them from every worker thread at once, so one
// shared atomic per count would bounce its cache line between the cores on every update.
// Each count is instead kept in a fixed set of cache-line-sized shards; a thread always adds
// to the shard of its own slot (relaxed atomic additions, no lock) and a reader sums the
// shards. Nothing is lost: threads that share a slot still add atomically.
#pragma once

#include <cstdint>

enum class EngineCount {
    RequestedTagTotal,  // "RequestedTag(Total)"
    ReleasedTagTotal,   // "ReleasedTag(Total)"
    TagDeviceReads,     // "TagDeviceReads"
    TagDeviceWrite,     // "TagDeviceWrite"
    TagCacheUpdates,    // "TagCacheUpdates"
};

// Adds n to the count. Any thread, never blocks, never allocates.
void count_engine(EngineCount which, std::uint32_t n = 1) noexcept;

// The count since the process started (clearing the diagnostics counters leaves it alone).
// A reader racing with writers sees each shard at some moment of its own.
std::uint64_t engine_count(EngineCount which) noexcept;
