/*
 * Checks which identifiers the counter store accepts, how clearing works and where its readings
 * come from. Tests move stored slots with increment and add, then read them back through read_ok.
 * The block from kCounterFirstComputed up to kCounterClearCounters has no usable slots: its
 * readings come from the ICounterSources given to the store, from engine-wide counts, from object
 * counts or from the schedulers. Those last three belong to the process and outlive a store, so
 * tests compare them with a reading taken beforehand. Tests that check the cleared time install a
 * ManualClock before making the store, because construction already stamps that time.
 */
#include "engine/counter_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/object_count.h"
#include "engine/engine_counters.h"
#include "platform/sync/clock.h"

namespace {

// The variable starts with a pattern that no test expects, so a read that returns S_OK without
// filling it still shows up in the caller's comparison. EXPECT is used because ASSERT cannot
// return a value; the test carries on after a failed read.
DWORD read_ok(const CounterStore& store, DWORD id) {
    DWORD v = 0xDEADBEEF;
    EXPECT_EQ(store.read(id, &v), S_OK) << "id " << id;
    return v;
}

// Sources with a distinct value for every counter they supply.
class FakeSources final : public ICounterSources {
  public:
    // The pool number is added to each base, so pools 0, 1 and 2 give 10, 11, 12 scheduled and 20,
    // 21, 22 running. A mixed-up pool or field therefore yields a wrong number instead of a lucky
    // match.
    TaskSchedulerCounts scheduler_counts(CounterPool pool) const override {
        const DWORD p = static_cast<DWORD>(pool);
        // Completed above 2^32: the counter shows the low 32 bits.
        return {10 + p, 20 + p, (ULONGLONG{1} << 32) + 30 + p};
    }
    DWORD thread_count_setting(CounterPool pool) const override {
        return 2 + static_cast<DWORD>(pool);
    }
    // A failing tag_result returns before out is touched. On success the fields get 100 to 110 in
    // the order of identifiers 180 to 190, so swapping two of them in the store would be noticed.
    HRESULT tag_statistics(TagStatistics* out) const override {
        if (FAILED(tag_result)) {
            return tag_result;
        }
        out->dormant_tags = 100;
        out->requested_tags = 101;
        out->expired_tags = 102;
        out->good_tags = 103;
        out->bad_tags = 104;
        out->background_expired_tags = 105;
        out->tags = 106;
        out->foreground_only_tags = 107;
        out->background_only_tags = 108;
        out->foreground_tags = 109;
        out->background_tags = 110;
        return S_OK;
    }
    // The store holds a pointer to this object, so changing the result after set_sources takes
    // effect at the next read.
    HRESULT tag_result = S_OK;
};

// Identifier -> what FakeSources makes it read.
const std::vector<std::pair<DWORD, DWORD>> kSourced = {
    {165, 2},   {166, 3},   {167, 4},                            // thread-count settings
    {168, 10},  {169, 11},  {170, 12},                           // scheduled
    {171, 20},  {172, 21},  {173, 22},                           // running
    {174, 30},  {175, 31},  {176, 32},                           // completed, low 32 bits
    {180, 100}, {181, 101}, {182, 102}, {183, 103}, {184, 104},  // tag statistics, item order
    {185, 105}, {186, 106}, {187, 107}, {188, 108}, {189, 109}, {190, 110},
};

// 234 is the highest readable identifier. 999 and 1000 lie on both sides of the end of the slots,
// and 0xFFFFFFFF would catch an index that wraps. A refused read must leave the caller's variable
// alone, which the 7 shows.
TEST(CounterStoreTest, IdentifiersAbove234AreInvalid) {
    CounterStore store;
    for (DWORD id : {235u, 236u, 999u, 1000u, 0xFFFFFFFFu}) {
        DWORD v = 7;
        EXPECT_EQ(store.read(id, &v), E_INVALIDARG) << id;
        EXPECT_EQ(v, 7u) << id;
    }
    // Identifier 0 is valid, so the null pointer alone decides this result.
    EXPECT_EQ(store.read(0, nullptr), E_POINTER);
}

// One increment and an add of 41 make 42 only if both calls reach the same slot. 160 lies just
// below the computed identifiers, while 233 lies above them and is stored all the same.
TEST(CounterStoreTest, IncrementAndAddReachTheStoredCounterAndSlotsFrom1000AreIgnored) {
    CounterStore store;
    for (DWORD id : {0u, 90u, 160u, 233u}) {
        store.increment(id);
        store.add(id, 41);
        EXPECT_EQ(read_ok(store, id), 42u) << id;
    }
    // Slots past 234 exist but are not read; past 999 nothing is written (ASan watches).
    for (DWORD id : {999u, 1000u, 0xFFFFFFFFu}) {
        store.increment(id);
        store.add(id, 5);
    }
    // Slot 1 was not touched, so a nonzero reading would mean that one of the out-of-range calls
    // landed inside the store.
    EXPECT_EQ(read_ok(store, 1), 0u);
}

// A refusal has to be complete: no counter is zeroed and the cleared time stays put. The clock
// moves on after the time is saved, so a refused call that stamped it anyway would give a
// different value.
TEST(CounterStoreTest, ClearRangeRefusesEmptyAndOutOfStoreRanges) {
    ManualClock clock;
    ScopedClock scoped(clock);
    CounterStore store;
    store.increment(0);
    store.increment(5);
    const FILETIME cleared = store.cleared_time();
    clock.advance(1000);
    struct Case {
        DWORD first, count;
        const char* why;
    };
    // A range is valid when count is at least 1 and first + count is at most 1000: 999 + 1 passes
    // and 999 + 2 does not. In 32 bits 0xFFFFFFFF + 2 is 1 and 5 + 0xFFFFFFFF is 4, so a bound
    // check on the wrapped sum would accept both.
    const Case refused[] = {
        {0, 0, "count 0"},
        {5, 0, "count 0 elsewhere"},
        {999, 2, "last index 1000"},
        {0, 1001, "last index 1000 from 0"},
        {1000, 1, "first past the store"},
        {0xFFFFFFFF, 2, "first + count wraps to 1 in 32 bits"},
        {5, 0xFFFFFFFF, "count wraps to 4 in 32 bits"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(store.clear_range(c.first, c.count), E_INVALIDARG) << c.why;
    }
    // Several refused ranges start at slot 0 or 5, so clearing part of a range before refusing it
    // would zero one of these.
    EXPECT_EQ(read_ok(store, 0), 1u);
    EXPECT_EQ(read_ok(store, 5), 1u);
    EXPECT_EQ(store.cleared_time(), cleared);

    // The widest ranges the store holds are accepted.
    EXPECT_EQ(store.clear_range(999, 1), S_OK);
    EXPECT_EQ(store.clear_range(0, 1000), S_OK);
    EXPECT_EQ(read_ok(store, 5), 0u);
}

// Slots hold id + 1, so none is 0 before the clear. The range (10, 5) covers 10 to 14: slot 9 must
// still read 10 and slot 15 must still read 16.
TEST(CounterStoreTest, ClearRangeClearsExactlyThatRangeAndMovesTheClearedTime) {
    ManualClock clock;
    ScopedClock scoped(clock);
    CounterStore store;
    // A new store counts as cleared at the moment it is made.
    EXPECT_EQ(store.cleared_time(), clock.now());
    for (DWORD id = 0; id < kCounterFirstComputed; ++id) {
        store.add(id, id + 1);
    }
    // Without this step the time of the clear would equal the time of construction and the last
    // check would prove nothing.
    clock.advance(60'000);
    ASSERT_EQ(store.clear_range(10, 5), S_OK);
    for (DWORD id = 0; id < kCounterFirstComputed; ++id) {
        EXPECT_EQ(read_ok(store, id), id >= 10 && id < 15 ? 0u : id + 1) << id;
    }
    EXPECT_EQ(store.cleared_time(), clock.now());
}

TEST(CounterStoreTest, ClearAllZeroesTheStoreAndLeavesComputedCountersAlone) {
    ManualClock clock;
    ScopedClock scoped(clock);
    FakeSources sources;
    CounterStore store;
    // Set before the first readings: without sources those identifiers read 0, and a clear that
    // wrongly zeroed them would go unnoticed.
    store.set_sources(&sources);
    // Makes sure that at least one engine-wide count is nonzero, so that leaving it alone differs
    // from zeroing it.
    count_engine(EngineCount::TagCacheUpdates, 3);
    std::vector<DWORD> computed;
    for (DWORD id = kCounterFirstComputed; id < kCounterClearCounters; ++id) {
        computed.push_back(read_ok(store, id));
    }
    for (DWORD id = 0; id < kCounterFirstComputed; ++id) {
        store.increment(id);
    }
    // This identifier sits past the computed block but has a stored slot, so the clear has to
    // reach beyond that block too.
    store.increment(kCounterClearCounters);
    clock.advance(5000);

    store.clear_all();
    for (DWORD id = 0; id < kCounterFirstComputed; ++id) {
        EXPECT_EQ(read_ok(store, id), 0u) << id;
    }
    EXPECT_EQ(read_ok(store, kCounterClearCounters), 0u);
    // computed starts at kCounterFirstComputed, hence the subtraction. The comparison relies on
    // nothing else in the process moving these counts between the two readings.
    for (DWORD id = kCounterFirstComputed; id < kCounterClearCounters; ++id) {
        EXPECT_EQ(read_ok(store, id), computed[id - kCounterFirstComputed]) << id;
    }
    EXPECT_EQ(store.cleared_time(), clock.now());
}

TEST(CounterStoreTest, ComputedCountersComeFromTheSources) {
    // Declared before the store and so destroyed after it, because the store keeps only a pointer
    // to it.
    FakeSources sources;
    CounterStore store;
    for (const auto& [id, expected] : kSourced) {
        EXPECT_EQ(read_ok(store, id), 0u) << "no sources yet: " << id;
    }
    store.set_sources(&sources);
    for (const auto& [id, expected] : kSourced) {
        EXPECT_EQ(read_ok(store, id), expected) << id;
    }
    // Stored slots behind computed identifiers are never read.
    store.add(186, 1000);
    EXPECT_EQ(read_ok(store, 186), 106u);

    sources.tag_result = E_OUTOFMEMORY;
    DWORD v = 0;
    EXPECT_EQ(store.read(186, &v), E_OUTOFMEMORY);
    EXPECT_EQ(read_ok(store, 165), 2u);  // the other sources still answer

    // With the sources taken away the counter goes back to reading 0; a missing source is not an
    // error.
    store.set_sources(nullptr);
    EXPECT_EQ(read_ok(store, 176), 0u);
}

// Counted under the names of two classes that no other object of this test program uses.
struct FakeAsyncRequest : Counted<FakeAsyncRequest> {
    // This name ties the type to its counters, so it has to match the counter name at offset 14,
    // which the test asserts first.
    static constexpr const char* kCountName = "COPCAsyncRequest";
};

// Live falls when an object is destroyed and total does not. With a and b alive both are 2 above
// the start; once both are gone live is back where it was and total stays 2 higher.
TEST(CounterStoreTest, ObjectCountersAreTheLiveAndTotalCountsOfTheirClass) {
    CounterStore store;
    constexpr DWORD kLive = kCounterFirstLiveObjects + 14;    // COPCAsyncRequest
    constexpr DWORD kTotal = kCounterFirstTotalObjects + 14;  // COPCAsyncRequest(Total)
    ASSERT_EQ(std::u16string(counter_name(kLive)), u"COPCAsyncRequest");
    // A class never counted reads 0 (nothing here makes an event subscription).
    EXPECT_EQ(read_ok(store, 211), 0u);
    EXPECT_EQ(read_ok(store, 232), 0u);

    const DWORD live = read_ok(store, kLive);
    const DWORD total = read_ok(store, kTotal);
    // The optional lets a outlive b and be destroyed at a chosen point. std::in_place builds the
    // object where it stays, so no temporary is made that could be counted as well.
    std::optional<FakeAsyncRequest> a(std::in_place);
    {
        FakeAsyncRequest b;
        EXPECT_EQ(read_ok(store, kLive), live + 2);
        EXPECT_EQ(read_ok(store, kTotal), total + 2);
    }
    a.reset();
    EXPECT_EQ(read_ok(store, kLive), live);
    EXPECT_EQ(read_ok(store, kTotal), total + 2);
}

void nothing(void*) {}

// The task is due an hour ahead (3'600'000 ms), so it is still waiting when it is cancelled.
// Cancelling lowers the live count and leaves the total. The store is not told about the
// scheduler, which shows that the counts are gathered without it.
TEST(CounterStoreTest, SchedulerTaskCountersCountTheTasksOfEveryScheduler) {
    CounterStore store;
    std::unique_ptr<TaskScheduler> scheduler;
    ASSERT_EQ(TaskScheduler::Create(1, &scheduler), S_OK);
    ASSERT_EQ(scheduler->Start(), S_OK);
    const DWORD live = read_ok(store, 161);
    const DWORD total = read_ok(store, 162);
    DWORD handle = 0;
    ASSERT_TRUE(scheduler->Schedule(&nothing, nullptr,
                                    filetime_add_ms(current_clock().now(), 3'600'000), 0, &handle));
    EXPECT_EQ(read_ok(store, 161), live + 1);
    EXPECT_EQ(read_ok(store, 162), total + 1);
    EXPECT_TRUE(scheduler->Cancel(handle, true));
    EXPECT_EQ(read_ok(store, 161), live);
    EXPECT_EQ(read_ok(store, 162), total + 1);
    EXPECT_EQ(scheduler->Stop(), S_OK);
}

// Even threads use increment and odd ones add, so both paths compete for one slot: 8 * 100'000 =
// 800'000. An update made of a separate load and store would lose some of these.
TEST(CounterStoreTest, ManyThreadsIncrementingOneCounterLoseNothing) {
    CounterStore store;
    constexpr int kThreads = 8;
    constexpr DWORD kEach = 100'000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (DWORD i = 0; i < kEach; ++i) {
                if (t % 2 == 0) {
                    store.increment(44);
                } else {
                    store.add(44, 1);
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(read_ok(store, 44), kThreads * kEach);
}

// The clock is set 250 ms past a full second, and the counter drops that fraction:
// 1'700'000'000'250 ms reads as 1'700'000'000 s.
TEST(CounterStoreTest, ClearedTimeReadsAsUnixSecondsAndAsALocalDate) {
    ManualClock clock(filetime_from_unix_ms(1'700'000'000'250));
    ScopedClock scoped(clock);
    CounterStore store;
    EXPECT_EQ(read_ok(store, kCounterClearedDateTime), 1'700'000'000u);

    // A zone two hours east of UTC, without daylight saving.
    const char* old = std::getenv("TZ");
    // Copied into a string at once, since the setenv that follows may invalidate the text getenv
    // returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TZ", "XXX-2", 1);
    ::tzset();
    // A POSIX TZ offset is what must be added to local time to reach UTC, so -2 means two hours
    // ahead. The zone belongs to the whole process, so it is put back before the result is
    // checked.
    const DATE local = store.cleared_time_date();
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_DOUBLE_EQ(local, filetime_to_date(filetime_add_ms(clock.now(), 2 * 3'600'000)));
}

// The cases sit mostly at the ends of runs, where an entry added or dropped by mistake would shift
// a neighbour into view: 148 is the last group call and 149 the first enumerator call after it.
TEST(CounterNamesTest, NamesAndBranchesAtTheBoundsOfEveryRange) {
    struct Case {
        DWORD id;
        const char16_t* name;
        const char16_t* branch;
    };
    const Case cases[] = {
        {0, u"OPCEventServer_IOPCEventServer_GetStatus", u"OPC_AE_calls"},
        {43, u"OPCEventAreaBrowser_IOPCEventAreaBrowser_GetQualifiedSourceName", u"OPC_AE_calls"},
        {44, u"OPCServer_IOPCServer_AddGroup", u"OPC_DA_calls"},
        {77, u"OPCServer_IOPCShutdown_ShutdownRequest", u"OPC_DA_calls"},
        {78, u"OPCEnumGroup_IEnumUnknown_Next", u"OPC_DA_calls"},
        {89, u"OPCEnumItemID_IEnumString_Clone", u"OPC_DA_calls"},
        {90, u"OPCGroup_IOPCItemMgt_AddItems", u"OPC_DA_calls"},
        {kCounterOnDataChangeCall, u"OPCGroup_IOPCDataCallback_OnDataChange", u"OPC_DA_calls"},
        {148, u"OPCGroup_IOPCItemSamplingMgt_GetItemBufferEnable", u"OPC_DA_calls"},
        {149, u"OPCEnumItem_IEnumOPCItemAttributes_Next", u"OPC_DA_calls"},
        {156, u"OPCEnumAccessPath_IEnumString_Clone", u"OPC_DA_calls"},
        {157, u"Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount",
         u"Performance_counters"},
        {158, u"ItemAdd(Total)", u"Internal_counters"},
        {159, u"ItemAddAccepted", u"Internal_counters"},
        {160, u"ItemAddRejected", u"Internal_counters"},
        {161, u"SchedulerTask", u"Internal_counters"},
        {179, u"TagCacheUpdates", u"Internal_counters"},
        {180, u"DormantTags", u"Internal_counters"},
        {190, u"BackgroundTags", u"Internal_counters"},
        {191, u"COPCServer", u"CPP_object_counters"},
        {211, u"COPCEventSubscription", u"CPP_object_counters"},
        {212, u"COPCServer(Total)", u"CPP_object_counters"},
        {232, u"COPCEventSubscription(Total)", u"CPP_object_counters"},
        {233, u"_ClearCounters", u"__Counters"},
        {234, u"_CountersClearedDateTime", u"__Counters"},
    };
    for (const Case& c : cases) {
        // Has to be an ASSERT, because building a string from a null pointer on the next line
        // would be undefined.
        ASSERT_NE(counter_name(c.id), nullptr) << c.id;
        EXPECT_EQ(std::u16string(counter_name(c.id)), c.name) << c.id;
        EXPECT_EQ(std::u16string(counter_branch(c.id)), c.branch) << c.id;
    }
    // 235 is the first identifier past the table, and both lookups answer it with null, not with
    // an empty string.
    EXPECT_EQ(counter_name(235), nullptr);
    EXPECT_EQ(counter_branch(235), nullptr);

    std::set<std::u16string> names;
    for (DWORD id = 0; id < kCounterIds; ++id) {
        ASSERT_NE(counter_name(id), nullptr) << id;
        names.insert(counter_name(id));
    }
    // A name used twice would leave the set smaller than the number of identifiers.
    EXPECT_EQ(names.size(), 235u);
}

}  // namespace
