// The diagnostics counter store: the server's counts of its own activity, published as
// read-only items under "__Counters".
//
// Identifiers 0 to 234 name the counters; the same number indexes the store:
//   0..160    stored: OPC call counts, OnDataChange items, item additions
//   161..232  computed on each read: scheduler, tag engine and tag statistics (161..190), live
//             and total objects per class (191..232)
//   233       "_ClearCounters", the command item; reads its (unused) store slot
//   234       "_CountersClearedDateTime", the time of the last clear
// The store has 1000 slots. increment and add accept any slot below 1000 (and ignore the
// rest); read answers only identifiers up to 234.
//
// Updates are relaxed atomic additions, so increments from COM threads and worker threads at
// once lose nothing; no lock is taken anywhere in the store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "engine/tag_statistics.h"
#include "engine/task_scheduler.h"
#include "platform/com/variant.h"

inline constexpr DWORD kCounterSlots = 1000;  // stored counters, index 0..999
inline constexpr DWORD kCounterIds = 235;     // identifiers 0..234

// Identifiers that code outside the store names.
inline constexpr DWORD kCounterOnDataChangeCall = 130;  // OPCGroup_IOPCDataCallback_OnDataChange
inline constexpr DWORD kCounterOnDataChangeItems = 157;
inline constexpr DWORD kCounterItemAddTotal = 158;
inline constexpr DWORD kCounterItemAddAccepted = 159;
inline constexpr DWORD kCounterItemAddRejected = 160;
inline constexpr DWORD kCounterFirstComputed = 161;
inline constexpr DWORD kCounterFirstLiveObjects = 191;
inline constexpr DWORD kCounterFirstTotalObjects = 212;
inline constexpr DWORD kCounterClearCounters = 233;
inline constexpr DWORD kCounterClearedDateTime = 234;

// The item name of a counter ("OPCServer_IOPCServer_AddGroup", "COPCTag(Total)", ...), and
// the branch under "__Counters" that holds it ("OPC_AE_calls", "OPC_DA_calls",
// "Performance_counters", "Internal_counters", "CPP_object_counters"; "__Counters" itself for
// 233 and 234). Null above 234.
const char16_t* counter_name(DWORD id);
const char16_t* counter_branch(DWORD id);

// The worker pools whose counts and thread-count settings are counters.
enum class CounterPool : int {
    General = 0,       // ComponentNumThreads
    DataAccess = 1,    // DAComponentNumThreads
    AlarmsEvents = 2,  // AEComponentNumThreads
};

// Where the computed counters that belong to other objects come from (the server core).
// Called on any thread, on every read of such a counter; must not call back into the store.
struct ICounterSources {
    // The pool's scheduler counts; zeros when it has no scheduler.
    virtual TaskSchedulerCounts scheduler_counts(CounterPool pool) const = 0;
    // The pool's thread-count setting.
    virtual DWORD thread_count_setting(CounterPool pool) const = 0;
    // The tag statistics; zeros (and S_OK) when nothing keeps them yet.
    CALVEX_NODISCARD virtual HRESULT tag_statistics(TagStatistics* out) const = 0;

  protected:
    ~ICounterSources() = default;
};

class CounterStore {
  public:
    // All counters 0, cleared time now.
    CounterStore();
    CounterStore(const CounterStore&) = delete;
    CounterStore& operator=(const CounterStore&) = delete;

    // Null: none. Without sources, the counters they supply (165..176, 180..190) read 0; the
    // process-wide ones (scheduler tasks, tag engine counts, object counts) read as always.
    // The sources must outlive the store or be replaced first.
    void set_sources(const ICounterSources* sources);

    // Slots from 1000 on are ignored. Counters wrap at 2^32, as 32-bit counters do.
    void increment(DWORD id);
    void add(DWORD id, DWORD n);

    // E_INVALIDARG above 234, E_POINTER for a null value. Computed counters are truncated to
    // 32 bits. 234 reads the cleared time as seconds since 1970-01-01 UTC (a 32-bit number
    // until 2106; 0 for a time before 1970): the item itself shows cleared_time_date().
    // Any error of the sources is passed on.
    CALVEX_NODISCARD HRESULT read(DWORD id, DWORD* value) const;

    // Sets all 1000 stored counters to 0 and the cleared time to now. Computed counters are
    // not affected.
    void clear_all();
    // Sets counters first..first + count - 1 to 0 and the cleared time to now. E_INVALIDARG
    // for a count of 0 or a last index above 999 (worked out in 64 bits, so that a large
    // first plus count cannot wrap round to a small number).
    CALVEX_NODISCARD HRESULT clear_range(DWORD first, DWORD count);

    FILETIME cleared_time() const;
    // The cleared time as a VT_DATE in the local time of this machine.
    DATE cleared_time_date() const;

  private:
    void stamp_cleared();

    std::array<std::atomic<DWORD>, kCounterSlots> counters_{};
    std::atomic<std::uint64_t> cleared_ticks_{0};  // FILETIME ticks, UTC
    std::atomic<const ICounterSources*> sources_{nullptr};
};
