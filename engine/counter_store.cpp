/*
 * Keeps the activity counts in an array of atomics and answers reads for stored and computed
 * counters alike. A read goes by the identifier's range: a stored slot, the cleared time, an
 * object counter looked up by class name, a process-wide engine count, or a call to the sources
 * given to set_sources. The name tables are indexed by identifier, so their order is part of the
 * contract, and a compile-time check ties the class names to the item names. Construction and both
 * ways of clearing stamp the cleared time.
 */
#include "engine/counter_store.h"

#include <ctime>
#include <string>

#include "common/allocation.h"
#include "common/object_count.h"
#include "engine/engine_counters.h"
#include "platform/sync/clock.h"

namespace {

// Item names by identifier.
constexpr std::array<const char16_t*, kCounterIds> kNames = {
    // 0..43: OPC AE server, subscription and area browser operations
    u"OPCEventServer_IOPCEventServer_GetStatus",
    u"OPCEventServer_IOPCEventServer_CreateEventSubscription",
    u"OPCEventServer_IOPCEventServer_QueryAvailableFilters",
    u"OPCEventServer_IOPCEventServer_QueryEventCategories",
    u"OPCEventServer_IOPCEventServer_QueryConditionNames",
    u"OPCEventServer_IOPCEventServer_QuerySubConditionNames",
    u"OPCEventServer_IOPCEventServer_QuerySourceConditions",
    u"OPCEventServer_IOPCEventServer_QueryEventAttributes",
    u"OPCEventServer_IOPCEventServer_TranslateToItemIDs",
    u"OPCEventServer_IOPCEventServer_GetConditionState",
    u"OPCEventServer_IOPCEventServer_EnableConditionByArea",
    u"OPCEventServer_IOPCEventServer_EnableConditionBySource",
    u"OPCEventServer_IOPCEventServer_DisableConditionByArea",
    u"OPCEventServer_IOPCEventServer_DisableConditionBySource",
    u"OPCEventServer_IOPCEventServer_AckCondition",
    u"OPCEventServer_IOPCEventServer_CreateAreaBrowser",
    u"OPCEventServer_IOPCEventServer2_EnableConditionByArea2",
    u"OPCEventServer_IOPCEventServer2_EnableConditionBySource2",
    u"OPCEventServer_IOPCEventServer2_DisableConditionByArea2",
    u"OPCEventServer_IOPCEventServer2_DisableConditionBySource2",
    u"OPCEventServer_IOPCEventServer2_GetEnableStateByArea",
    u"OPCEventServer_IOPCEventServer2_GetEnableStateBySource",
    u"OPCEventServer_IOPCCommon_SetLocaleID",
    u"OPCEventServer_IOPCCommon_GetLocaleID",
    u"OPCEventServer_IOPCCommon_QueryAvailableLocaleIDs",
    u"OPCEventServer_IOPCCommon_GetErrorString",
    u"OPCEventServer_IOPCCommon_SetClientName",
    u"OPCEventServer_IConnectionPointContainer_",
    u"OPCEventServer_IOPCShutdown_",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_SetFilter",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_GetFilter",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_SelectReturnedAttributes",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_GetReturnedAttributes",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_Refresh",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_CancelRefresh",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_GetState",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt_SetState",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt2_SetKeepAlive",
    u"OPCEventSubscription_IOPCEventSubscriptionMgt2_GetKeepAlive",
    u"OPCEventSubscription_IOPCEventSink_OnEvent",
    u"OPCEventAreaBrowser_IOPCEventAreaBrowser_ChangeBrowsePosition",
    u"OPCEventAreaBrowser_IOPCEventAreaBrowser_BrowseOPCAreas",
    u"OPCEventAreaBrowser_IOPCEventAreaBrowser_GetQualifiedAreaName",
    u"OPCEventAreaBrowser_IOPCEventAreaBrowser_GetQualifiedSourceName",
    // 44..77: OPC DA server object operations
    u"OPCServer_IOPCServer_AddGroup",
    u"OPCServer_IOPCServer_GetErrorString",
    u"OPCServer_IOPCServer_GetGroupByName",
    u"OPCServer_IOPCServer_GetStatus",
    u"OPCServer_IOPCServer_RemoveGroup",
    u"OPCServer_IOPCServer_CreateGroupEnumerator",
    u"OPCServer_IOPCCommon_SetLocaleID",
    u"OPCServer_IOPCCommon_GetLocaleID",
    u"OPCServer_IOPCCommon_QueryAvailableLocaleIDs",
    u"OPCServer_IOPCCommon_GetErrorString",
    u"OPCServer_IOPCCommon_SetClientName",
    u"OPCServer_IOPCServerPublicGroups_GetPublicGroupByName",
    u"OPCServer_IOPCServerPublicGroups_RemovePublicGroup",
    u"OPCServer_IOPCBrowseServerAddressSpace_QueryOrganization",
    u"OPCServer_IOPCBrowseServerAddressSpace_ChangeBrowsePosition",
    u"OPCServer_IOPCBrowseServerAddressSpace_BrowseOPCItemIDs",
    u"OPCServer_IOPCBrowseServerAddressSpace_GetItemID",
    u"OPCServer_IOPCBrowseServerAddressSpace_BrowseAccessPaths",
    u"OPCServer_IPersistFile_GetClassID",
    u"OPCServer_IPersistFile_IsDirty",
    u"OPCServer_IPersistFile_Load",
    u"OPCServer_IPersistFile_Save",
    u"OPCServer_IPersistFile_SaveCompleted",
    u"OPCServer_IPersistFile_GetCurFile",
    u"OPCServer_IOPCItemProperties_QueryAvailableProperties",
    u"OPCServer_IOPCItemProperties_GetItemProperties",
    u"OPCServer_IOPCItemProperties_LookupItemIDs",
    u"OPCServer_IOPCBrowse_GetProperties",
    u"OPCServer_IOPCBrowse_Browse",
    u"OPCServer_IOPCItemIO_Read",
    u"OPCServer_IOPCItemIO_WriteVQT",
    u"OPCServer_IConnectionPointContainer_EnumConnectionPoints",
    u"OPCServer_IConnectionPointContainer_FindConnectionPoint",
    u"OPCServer_IOPCShutdown_ShutdownRequest",
    // 78..89: group and item ID enumerators
    u"OPCEnumGroup_IEnumUnknown_Next",
    u"OPCEnumGroup_IEnumUnknown_Skip",
    u"OPCEnumGroup_IEnumUnknown_Reset",
    u"OPCEnumGroup_IEnumUnknown_Clone",
    u"OPCEnumGroup_IEnumString_Next",
    u"OPCEnumGroup_IEnumString_Skip",
    u"OPCEnumGroup_IEnumString_Reset",
    u"OPCEnumGroup_IEnumString_Clone",
    u"OPCEnumItemID_IEnumString_Next",
    u"OPCEnumItemID_IEnumString_Skip",
    u"OPCEnumItemID_IEnumString_Reset",
    u"OPCEnumItemID_IEnumString_Clone",
    // 90..148: group operations
    u"OPCGroup_IOPCItemMgt_AddItems",
    u"OPCGroup_IOPCItemMgt_ValidateItems",
    u"OPCGroup_IOPCItemMgt_RemoveItems",
    u"OPCGroup_IOPCItemMgt_SetActiveState",
    u"OPCGroup_IOPCItemMgt_SetClientHandles",
    u"OPCGroup_IOPCItemMgt_SetDatatypes",
    u"OPCGroup_IOPCItemMgt_CreateEnumerator",
    u"OPCGroup_IOPCGroupStateMgt_GetState",
    u"OPCGroup_IOPCGroupStateMgt_SetState",
    u"OPCGroup_IOPCGroupStateMgt_SetName",
    u"OPCGroup_IOPCGroupStateMgt_CloneGroup",
    u"OPCGroup_IOPCPublicGroupStateMgt_GetState",
    u"OPCGroup_IOPCPublicGroupStateMgt_MoveToPublic",
    u"OPCGroup_IOPCSyncIO_Read",
    u"OPCGroup_IOPCSyncIO_Write",
    u"OPCGroup_IOPCAsyncIO_Read",
    u"OPCGroup_IOPCAsyncIO_Write",
    u"OPCGroup_IOPCAsyncIO_Refresh",
    u"OPCGroup_IOPCAsyncIO_Cancel",
    u"OPCGroup_IDataObject_DAdvise",
    u"OPCGroup_IDataObject_DUnadvise",
    u"OPCGroup_IDataObject_EnumDAdvise",
    u"OPCGroup_IDataObject_GetData",
    u"OPCGroup_IDataObject_QueryGetData",
    u"OPCGroup_IDataObject_GetDataHere",
    u"OPCGroup_IDataObject_GetCanonicalFormatEtc",
    u"OPCGroup_IDataObject_SetData",
    u"OPCGroup_IDataObject_EnumFormatEtc",
    u"OPCGroup_IOPCAsyncIO2_Read",
    u"OPCGroup_IOPCAsyncIO2_Write",
    u"OPCGroup_IOPCAsyncIO2_Refresh2",
    u"OPCGroup_IOPCAsyncIO2_Cancel2",
    u"OPCGroup_IOPCAsyncIO2_SetEnable",
    u"OPCGroup_IOPCAsyncIO2_GetEnable",
    u"OPCGroup_IConnectionPointContainer_EnumConnectionPoints",
    u"OPCGroup_IConnectionPointContainer_FindConnectionPoint",
    u"OPCGroup_IDataAdviseHolder_Advise",
    u"OPCGroup_IDataAdviseHolder_Unadvise",
    u"OPCGroup_IDataAdviseHolder_EnumAdvise",
    u"OPCGroup_IDataAdviseHolder_SendOnDataChange",
    u"OPCGroup_IOPCDataCallback_OnDataChange",
    u"OPCGroup_IOPCDataCallback_OnReadComplete",
    u"OPCGroup_IOPCDataCallback_OnWriteComplete",
    u"OPCGroup_IOPCDataCallback_OnCancelComplete",
    u"OPCGroup_IOPCGroupStateMgt2_SetKeepAlive",
    u"OPCGroup_IOPCGroupStateMgt2_GetKeepAlive",
    u"OPCGroup_IOPCSyncIO2_ReadMaxAge",
    u"OPCGroup_IOPCSyncIO2_WriteVQT",
    u"OPCGroup_IOPCAsyncIO3_ReadMaxAge",
    u"OPCGroup_IOPCAsyncIO3_WriteVQT",
    u"OPCGroup_IOPCAsyncIO3_RefreshMaxAge",
    u"OPCGroup_IOPCItemDeadbandMgt_SetItemDeadband",
    u"OPCGroup_IOPCItemDeadbandMgt_GetItemDeadband",
    u"OPCGroup_IOPCItemDeadbandMgt_ClearItemDeadband",
    u"OPCGroup_IOPCItemSamplingMgt_SetItemSamplingRate",
    u"OPCGroup_IOPCItemSamplingMgt_GetItemSamplingRate",
    u"OPCGroup_IOPCItemSamplingMgt_ClearItemSamplingRate",
    u"OPCGroup_IOPCItemSamplingMgt_SetItemBufferEnable",
    u"OPCGroup_IOPCItemSamplingMgt_GetItemBufferEnable",
    // 149..156: item attribute and access path enumerators
    u"OPCEnumItem_IEnumOPCItemAttributes_Next",
    u"OPCEnumItem_IEnumOPCItemAttributes_Skip",
    u"OPCEnumItem_IEnumOPCItemAttributes_Reset",
    u"OPCEnumItem_IEnumOPCItemAttributes_Clone",
    u"OPCEnumAccessPath_IEnumString_Next",
    u"OPCEnumAccessPath_IEnumString_Skip",
    u"OPCEnumAccessPath_IEnumString_Reset",
    u"OPCEnumAccessPath_IEnumString_Clone",
    // 157..160: OnDataChange items, item additions
    u"Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount",
    u"ItemAdd(Total)",
    u"ItemAddAccepted",
    u"ItemAddRejected",
    // 161..190: computed (schedulers, tag engine, tag statistics)
    u"SchedulerTask",
    u"SchedulerTask(Total)",
    u"RequestedTag(Total)",
    u"ReleasedTag(Total)",
    u"ComponentNumThreads",
    u"DAComponentNumThreads",
    u"AEComponentNumThreads",
    u"ScheduledComponentTasks",
    u"ScheduledDAComponentTasks",
    u"ScheduledAEComponentTasks",
    u"RunningComponentTasks",
    u"RunningDAComponentTasks",
    u"RunningAEComponentTasks",
    u"CompletedComponentTasks",
    u"CompletedDAComponentTasks",
    u"CompletedAEComponentTasks",
    u"TagDeviceReads",
    u"TagDeviceWrite",
    u"TagCacheUpdates",
    u"DormantTags",
    u"RequestedTags",
    u"ExpiredTags",
    u"GoodTags",
    u"BadTags",
    u"BackgroundExpiredTags",
    u"Tags",
    u"ForegroundOnlyTags",
    u"BackgroundOnlyTags",
    u"ForegroundTags",
    u"BackgroundTags",
    // 191..211: live objects per class
    u"COPCServer",
    u"COPCGroup",
    u"COPCSubscriptionGroup",
    u"COPCItem",
    u"COPCMemoryNode",
    u"COPCMemoryBranch",
    u"COPCMemoryLeaf",
    u"COPCClassBranch",
    u"COPCProperty",
    u"COPCScanner",
    u"COPCTag",
    u"COPCReadOperation",
    u"COPCWriteOperation",
    u"COPCChannel",
    u"COPCAsyncRequest",
    u"CReadLock",
    u"CWriteLock",
    u"COPCLeafPos",
    u"COPCBranchPos",
    u"COPCEventServer",
    u"COPCEventSubscription",
    // 212..232: objects ever made per class
    u"COPCServer(Total)",
    u"COPCGroup(Total)",
    u"COPCSubscriptionGroup(Total)",
    u"COPCItem(Total)",
    u"COPCMemoryNode(Total)",
    u"COPCMemoryBranch(Total)",
    u"COPCMemoryLeaf(Total)",
    u"COPCClassBranch(Total)",
    u"COPCProperty(Total)",
    u"COPCScanner(Total)",
    u"COPCTag(Total)",
    u"COPCReadOperation(Total)",
    u"COPCWriteOperation(Total)",
    u"COPCChannel(Total)",
    u"COPCAsyncRequest(Total)",
    u"CReadLock(Total)",
    u"CWriteLock(Total)",
    u"COPCLeafPos(Total)",
    u"COPCBranchPos(Total)",
    u"COPCEventServer(Total)",
    u"COPCEventSubscription(Total)",
    // 233, 234: the command and the cleared time
    u"_ClearCounters",
    u"_CountersClearedDateTime",
};

// The classes whose objects are counted (191..211, and with "(Total)" 212..232), as they name
// themselves in their kCountName.
constexpr std::array<const char*, kCounterFirstTotalObjects - kCounterFirstLiveObjects>
    kCountedClasses = {
        "COPCServer",         "COPCGroup",       "COPCSubscriptionGroup",
        "COPCItem",           "COPCMemoryNode",  "COPCMemoryBranch",
        "COPCMemoryLeaf",     "COPCClassBranch", "COPCProperty",
        "COPCScanner",        "COPCTag",         "COPCReadOperation",
        "COPCWriteOperation", "COPCChannel",     "COPCAsyncRequest",
        "CReadLock",          "CWriteLock",      "COPCLeafPos",
        "COPCBranchPos",      "COPCEventServer", "COPCEventSubscription",
};
// The scheduler's tasks count themselves under this name (161, 162).
constexpr const char* kSchedulerTaskClass = "SchedulerTask";

// The loop runs until both strings have ended, so a prefix does not count as equal: "COPCTag"
// against "COPCTag(Total)" differs at index 7, where the first has its terminator and the second
// "(". Returning there also keeps either pointer from running past its end.
constexpr bool same_name(const char* a, const char16_t* b) {
    for (; *a != '\0' || *b != u'\0'; ++a, ++b) {
        if (static_cast<char16_t>(*a) != *b) {
            return false;
        }
    }
    return true;
}

// Guards the lookup by class name: if the two tables were ordered differently, an item would show
// another class's objects. Only 161 and the live names 191..211 are compared; the "(Total)" names
// must be kept in the same order by hand.
constexpr bool class_names_match_items() {
    if (!same_name(kSchedulerTaskClass, kNames[161])) {
        return false;
    }
    for (std::size_t i = 0; i < kCountedClasses.size(); ++i) {
        if (!same_name(kCountedClasses[i], kNames[kCounterFirstLiveObjects + i])) {
            return false;
        }
    }
    return true;
}
// Evaluated by the compiler, so a mismatch stops the build and costs nothing at run time.
static_assert(class_names_match_items(), "the counted class names are the item names");

// The object counters, found once each: a counter exists from its class's first object
// for the rest of the process, so a found one is kept. Slot 0 is the scheduler's tasks.
std::array<std::atomic<const ObjectCounter*>, kCountedClasses.size() + 1> g_object_counters{};

// Live or total objects of a class, 0 when none was ever made.
HRESULT object_count(std::size_t slot, const char* name, bool total, DWORD* value) {
    // The acquire pairs with the release store below: a thread that sees the pointer also sees
    // what was written before it was stored.
    const ObjectCounter* counter = g_object_counters[slot].load(std::memory_order_acquire);
    // Two threads may both find the slot empty and both search. As a class has one counter for the
    // life of the process, they store the same pointer and no lock is needed.
    if (counter == nullptr) {
        // A failed search comes back as an error and leaves the slot empty, so the next read
        // searches again.
        const HRESULT hr = guard_allocation([&] { counter = find_object_counter(name); });
        if (FAILED(hr)) {
            return hr;
        }
        // The absence is not cached: a class without objects now may get its first one later, and
        // a later read must then find its counter.
        if (counter == nullptr) {
            *value = 0;
            return S_OK;
        }
        g_object_counters[slot].store(counter, std::memory_order_release);
    }
    *value = static_cast<DWORD>(total ? counter->total() : counter->live());
    return S_OK;
}

// Keeps the low 32 bits, as unsigned conversion is modulo 2^32: 4294967301 becomes 5. A wide count
// therefore wraps just as a stored counter does.
DWORD truncate(std::uint64_t v) {
    return static_cast<DWORD>(v);
}

// `id` must be 180..190, as there is no check here; read gets this far with no other identifier.
// The array order must follow the names table: 183 takes index 3, good_tags, for the item
// "GoodTags".
DWORD tag_statistic(const TagStatistics& s, DWORD id) {
    // In the order of the items 180..190.
    const DWORD values[] = {s.dormant_tags,
                            s.requested_tags,
                            s.expired_tags,
                            s.good_tags,
                            s.bad_tags,
                            s.background_expired_tags,
                            s.tags,
                            s.foreground_only_tags,
                            s.background_only_tags,
                            s.foreground_tags,
                            s.background_tags};
    return values[id - 180];
}

// UTC to the local time of this machine (the offset in force at that moment).
FILETIME utc_to_local(FILETIME utc) {
    const std::int64_t ms = filetime_to_unix_ms(utc);
    // Rounds down rather than towards zero, which matters before 1970: -1500 ms divides to -1 with
    // remainder -500, so one more is taken off to give -2. An exact -2000 ms has no remainder and
    // stays at -2.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    // When the time cannot be broken down into local time, the UTC value is used as it is.
    if (localtime_r(&seconds, &local) == nullptr) {
        return utc;
    }
    // tm_gmtoff is in seconds east of UTC, so an offset of 3600 adds 3600000 ms. The offset is
    // added to the original time, not to the rounded seconds, so the fraction of a second is kept.
    return filetime_add_ms(utc, static_cast<std::int64_t>(local.tm_gmtoff) * 1000);
}

}  // namespace

// The bound is tested first because the table has no entry past 234.
const char16_t* counter_name(DWORD id) {
    return id < kCounterIds ? kNames[id] : nullptr;
}

// The limits are tested in rising order, so each test relies on the ones above having returned:
// 158 is neither below 157 nor equal to it, and falls to "Internal_counters". Each range must stay
// in one piece, since build_counter_branch starts a new branch at each change of name.
const char16_t* counter_branch(DWORD id) {
    if (id < 44) {
        return u"OPC_AE_calls";
    }
    if (id < 157) {
        return u"OPC_DA_calls";
    }
    if (id == 157) {
        return u"Performance_counters";
    }
    if (id < kCounterFirstLiveObjects) {
        return u"Internal_counters";
    }
    if (id < kCounterClearCounters) {
        return u"CPP_object_counters";
    }
    if (id < kCounterIds) {
        return u"__Counters";
    }
    return nullptr;
}

// The slots are zeroed by their member initialiser; only the time needs code. Without the stamp
// the cleared time would be tick 0 until the first clear.
CounterStore::CounterStore() {
    stamp_cleared();
}

// The release pairs with the acquire in read, so a reader that gets the pointer sees the object as
// it was built before this call. Nothing waits for reads under way: one that has already loaded
// the old pointer goes on using it, so the old object must last until such reads end.
void CounterStore::set_sources(const ICounterSources* sources) {
    sources_.store(sources, std::memory_order_release);
}

void CounterStore::increment(DWORD id) {
    add(id, 1);
}

void CounterStore::add(DWORD id, DWORD n) {
    // The limit is the size of the array, not the number of identifiers: slots 235..999 count too,
    // though read does not answer them. An addition to 161..232 is likewise kept but does not
    // show, since read computes those.
    if (id < kCounterSlots) {
        // Relaxed is enough because the counters are independent and no other data is published
        // through them. The atomic addition alone keeps simultaneous updates from being lost.
        counters_[id].fetch_add(n, std::memory_order_relaxed);
    }
}

HRESULT CounterStore::read(DWORD id, DWORD* value) const {
    // The identifier is checked before the pointer, so a bad identifier with a null pointer
    // answers E_INVALIDARG.
    if (id >= kCounterIds) {
        return E_INVALIDARG;
    }
    if (value == nullptr) {
        return E_POINTER;
    }
    // The command item is taken here with the stored counters; it lies above the computed ranges
    // and would otherwise be treated as an object count below.
    if (id < kCounterFirstComputed || id == kCounterClearCounters) {
        *value = counters_[id].load(std::memory_order_relaxed);
        return S_OK;
    }
    if (id == kCounterClearedDateTime) {
        // Ticks are divided down to whole seconds since the FILETIME epoch of 1601. The comparison
        // comes before the subtraction because both are unsigned: an earlier time would wrap to a
        // huge number instead of giving 0.
        const std::uint64_t seconds = cleared_time().ticks / (kTicksPerMs * 1000);
        *value = seconds < kUnixEpochSeconds ? 0 : truncate(seconds - kUnixEpochSeconds);
        return S_OK;
    }
    // With 233 and 234 already answered, this is exactly 191..232.
    if (id >= kCounterFirstLiveObjects) {
        const bool total = id >= kCounterFirstTotalObjects;
        // Live and total items of a class map to the same index: 201 - 191 and 222 - 212 both give
        // 10, "COPCTag". They share cache slot 11, one further on because slot 0 belongs to the
        // scheduler's tasks.
        const std::size_t i = id - (total ? kCounterFirstTotalObjects : kCounterFirstLiveObjects);
        return object_count(i + 1, kCountedClasses[i], total, value);
    }
    // Loaded once, so the null test and the call below use the same object even if set_sources
    // runs in between.
    const ICounterSources* sources = sources_.load(std::memory_order_acquire);
    // The process-wide counts are answered before the null test on `sources`, so they work without
    // any sources being set.
    switch (id) {
        case 161:
        // Both items read the same object counter; only 162 asks for its total.
        case 162:
            return object_count(0, kSchedulerTaskClass, id == 162, value);
        case 163:
            *value = truncate(engine_count(EngineCount::RequestedTagTotal));
            return S_OK;
        case 164:
            *value = truncate(engine_count(EngineCount::ReleasedTagTotal));
            return S_OK;
        case 177:
            *value = truncate(engine_count(EngineCount::TagDeviceReads));
            return S_OK;
        case 178:
            *value = truncate(engine_count(EngineCount::TagDeviceWrite));
            return S_OK;
        case 179:
            *value = truncate(engine_count(EngineCount::TagCacheUpdates));
            return S_OK;
        // What remains is 165..176 and 180..190, the counters that need the sources.
        default:
            break;
    }
    *value = 0;
    // The 0 has been stored already, so a store without sources answers a plain 0 with success.
    // The same 0 is what *value holds if the tag statistics fail.
    if (sources == nullptr) {
        return S_OK;
    }
    // 163 and 164 have returned above, so `id` is at least 165 and the difference is 0..2, the
    // values of CounterPool. Its order must match the item names: 166 gives 1, DataAccess, for
    // "DAComponentNumThreads".
    if (id <= 167) {  // the thread-count settings, per pool
        *value = sources->thread_count_setting(static_cast<CounterPool>(id - 165));
        return S_OK;
    }
    if (id <= 176) {  // scheduled, running, completed tasks; per pool within each
        // The nine items are three groups of three pools. For 172 the offset is 4: 4 % 3 = 1 picks
        // DataAccess and 4 / 3 = 1 picks running, which is "RunningDAComponentTasks".
        const TaskSchedulerCounts c =
            sources->scheduler_counts(static_cast<CounterPool>((id - 168) % 3));
        const DWORD which = (id - 168) / 3;
        *value = which == 0 ? c.queued : which == 1 ? c.running : truncate(c.completed);
        return S_OK;
    }
    // Only 180..190 are left. The statistics are asked for anew on each read, so items read one
    // after another may come from different moments and need not add up.
    TagStatistics s;
    const HRESULT hr = sources->tag_statistics(&s);
    if (FAILED(hr)) {
        return hr;
    }
    *value = tag_statistic(s, id);
    return S_OK;
}

void CounterStore::clear_all() {
    // The slots are cleared one by one without a lock. An increment made meanwhile is kept or lost
    // according to whether it falls after or before its slot's turn, and a reader may see some
    // counters cleared and others not yet.
    for (auto& c : counters_) {
        c.store(0, std::memory_order_relaxed);
    }
    stamp_cleared();
}

HRESULT CounterStore::clear_range(DWORD first, DWORD count) {
    // The index is inclusive. With first 4294967295 and count 2 the 64-bit sum is 4294967296 and
    // is refused; in 32 bits it would wrap to 0 and pass.
    const std::uint64_t last = std::uint64_t{first} + count - 1;
    // The count needs its own test: first 5 with count 0 gives a last index of 4, which is within
    // the limit. Both tests come before the loop, so a refused call changes neither counters nor
    // cleared time.
    if (count == 0 || last >= kCounterSlots) {
        return E_INVALIDARG;
    }
    // `last` is at most 999 here, so the 32-bit index can pass it and the loop ends. First 158
    // with count 3 clears 158, 159 and 160.
    for (DWORD i = first; i <= last; ++i) {
        counters_[i].store(0, std::memory_order_relaxed);
    }
    // The one cleared time serves the whole store, so clearing a part moves it as well.
    stamp_cleared();
    return S_OK;
}

// The ticks sit in a single 64-bit atomic, so a read during a clear gets the old or the new time,
// never half of each.
FILETIME CounterStore::cleared_time() const {
    return FILETIME{cleared_ticks_.load(std::memory_order_relaxed)};
}

// Local time is for the item that people see; read(234) works from the UTC ticks instead. The
// shift is made on each call, from the offset that applied at the time of the clear.
DATE CounterStore::cleared_time_date() const {
    return filetime_to_date(utc_to_local(cleared_time()));
}

void CounterStore::stamp_cleared() {
    // The stamp is relaxed like the counters, so it gives no order between them: a thread that
    // sees the new time may still read a count from before the clear.
    cleared_ticks_.store(current_clock().now().ticks, std::memory_order_relaxed);
}
