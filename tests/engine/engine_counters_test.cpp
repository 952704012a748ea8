/*
 * Checks the engine-wide event counts, first as exact 64-bit sums across threads and then as
 * CounterStore shows them, cut to 32 bits. The counts belong to the process and are not reset
 * here, so both tests work with the difference between two readings.
 */
#include "engine/engine_counters.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/counter_store.h"

namespace {

// The order gives the snapshot indexes 0 to 4 their meaning, and the checks on after[0] to
// after[4] depend on it.
constexpr std::array<EngineCount, 5> kAll = {
    EngineCount::RequestedTagTotal, EngineCount::ReleasedTagTotal, EngineCount::TagDeviceReads,
    EngineCount::TagDeviceWrite, EngineCount::TagCacheUpdates};

std::array<std::uint64_t, 5> snapshot() {
    std::array<std::uint64_t, 5> s{};
    for (std::size_t i = 0; i < kAll.size(); ++i) {
        s[i] = engine_count(kAll[i]);
    }
    return s;
}

// Thread t adds t to the first count, so 40 threads give 0 + 1 + ... + 39 = 780. Device reads grow
// by 40 * 20'000 = 800'000 and cache updates by three times that. The two counts left alone must
// not move.
TEST(EngineCountersTest, CountsFromManyThreadsAreSummedExactly) {
    const auto before = snapshot();
    // More threads than shards would share slots: counts must still add up.
    constexpr int kThreads = 40;
    constexpr std::uint32_t kEach = 20'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (std::uint32_t i = 0; i < kEach; ++i) {
                count_engine(EngineCount::TagDeviceReads);
                count_engine(EngineCount::TagCacheUpdates, 3);
            }
            count_engine(EngineCount::RequestedTagTotal, static_cast<std::uint32_t>(t));
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto after = snapshot();
    const std::uint64_t n = std::uint64_t{kThreads} * kEach;
    EXPECT_EQ(after[0] - before[0], std::uint64_t{kThreads} * (kThreads - 1) / 2);
    EXPECT_EQ(after[1] - before[1], 0u);
    EXPECT_EQ(after[2] - before[2], n);
    EXPECT_EQ(after[3] - before[3], 0u);
    EXPECT_EQ(after[4] - before[4], 3 * n);
}

TEST(EngineCountersTest, TheCounterStoreReadsThemTruncatedTo32BitsAndNeverClearsThem) {
    struct Case {
        EngineCount which;
        DWORD id;
    };
    const Case cases[] = {{EngineCount::RequestedTagTotal, 163},
                          {EngineCount::ReleasedTagTotal, 164},
                          {EngineCount::TagDeviceReads, 177},
                          {EngineCount::TagDeviceWrite, 178},
                          {EngineCount::TagCacheUpdates, 179}};
    CounterStore store;
    for (const Case& c : cases) {
        // Cut to 32 bits before the 1 is added, so the expected value wraps in the same way as the
        // counter does.
        const DWORD before = static_cast<DWORD>(engine_count(c.which));
        // 2^32 + 1 in all: the 32-bit counter moves by 1.
        count_engine(c.which, 0xFFFFFFFFu);
        count_engine(c.which, 2);
        // Both ways of clearing run between counting and reading; had either reached the engine
        // counts, the reading would not be before + 1.
        store.clear_all();
        ASSERT_EQ(store.clear_range(0, 1000), S_OK);
        DWORD v = 0;
        ASSERT_EQ(store.read(c.id, &v), S_OK);
        EXPECT_EQ(v, static_cast<DWORD>(before + 1)) << c.id;
        EXPECT_EQ(v, static_cast<DWORD>(engine_count(c.which))) << c.id;
    }
}

}  // namespace
