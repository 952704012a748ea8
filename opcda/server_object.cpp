/*
 * Makes, finds, renames, clones and removes the groups of one server object, reports its status
 * and hands browse calls to an AddressSpaceBrowser. The COM methods count themselves through the
 * host first, then clear most of their out parameters, then do the work. A new group gets a free
 * name under the group lock and passes through make_group_locked, which enters it in the
 * process-wide registry and in two maps, by name and by handle. Those maps must change together
 * under group_lock_, since lookup by name, removal by handle and duplicate checks rely on both.
 */
#include "opcda/server_object.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "common/allocation.h"
#include "config/address_space.h"
#include "engine/counter_store.h"
#include "platform/com/task_memory.h"
#include "platform/sync/clock.h"

namespace {

// Diagnostics counters of the server object's operations.
constexpr DWORD kAddGroup = 44;
constexpr DWORD kGetErrorString = 45;
constexpr DWORD kGetGroupByName = 46;
constexpr DWORD kGetStatus = 47;
constexpr DWORD kRemoveGroup = 48;
constexpr DWORD kCreateGroupEnumerator = 49;
constexpr DWORD kQueryOrganization = 57;
constexpr DWORD kChangeBrowsePosition = 58;
constexpr DWORD kBrowseOPCItemIDs = 59;
constexpr DWORD kGetItemID = 60;
constexpr DWORD kBrowseAccessPaths = 61;

// Every group of the process. Lock order: after a server object's group lock.
class GroupRegistry {
  public:
    // A function-local static is built on first use, and the language makes that thread-safe, so
    // server objects on different threads need no set-up step.
    static GroupRegistry& instance() {
        static GroupRegistry registry;
        return registry;
    }
    // Stores a plain pointer and takes no reference, so a group has to be taken out before its
    // last reference goes. The result tells whether the allocation worked, not whether the pointer
    // was new to the set.
    bool enter(COPCGroup* group) {
        std::lock_guard<std::mutex> guard(lock_);
        return try_allocation([&] { groups_.insert(group); });
    }
    // False means the group was not registered. RemoveGroup uses that to notice a group that is
    // already gone.
    bool take_out(COPCGroup* group) {
        std::lock_guard<std::mutex> guard(lock_);
        return groups_.erase(group) != 0;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> guard(lock_);
        return groups_.size();
    }

  private:
    mutable std::mutex lock_;
    std::set<COPCGroup*> groups_;
};

// Null means the client gave no deadband, which AddGroup turns into 0. Both ends count as valid,
// so 0 and 100 pass while 100.5 does not; NaN fails both comparisons and is refused as well.
bool valid_deadband(const FLOAT* deadband) {
    return deadband == nullptr || (*deadband >= 0.0F && *deadband <= 100.0F);
}

}  // namespace

COPCServer::COPCServer(IDataAccessHost* host, ComPtr<IUnknown> connection)
    : connection_(std::move(connection)),
      host_(host),
      last_update_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    // A host without an address space leaves browser_ null, and the browse methods that need it
    // answer E_FAIL.
    if (const AddressSpace* space = host_->address_space()) {
        // Without memory for it the server object cannot browse (E_FAIL), but serves groups.
        (void)try_allocation([&] {
            browser_ = std::make_unique<AddressSpaceBrowser>(space->root(), host_->counters());
            browser_->set_owner(connection_);
        });
    }
}

COPCServer::~COPCServer() {
    // Detached outside the group lock: a detach waits for a running update, whose callback
    // may be calling this server object (it then finds it gone).
    std::vector<ComPtr<COPCGroup>> groups;
    {
        std::unique_lock<std::shared_mutex> lock(group_lock_);
        // Moving the reference out empties the map entry, so the registry must be given the
        // pointer before the move. The local list then keeps the groups alive after both maps are
        // cleared.
        for (auto& [handle, group] : by_handle_) {
            (void)GroupRegistry::instance().take_out(group.get());
            groups.push_back(std::move(group));
        }
        by_handle_.clear();
        by_name_.clear();
    }
    for (const ComPtr<COPCGroup>& group : groups) {
        group->detach();
    }
}

void COPCServer::count(DWORD counter_id) const {
    // The host may have no counter store; the operation then runs uncounted.
    if (CounterStore* counters = host_->counters()) {
        counters->increment(counter_id);
    }
}

std::size_t COPCServer::registered_groups() {
    // Counts the groups of all server objects in the process, whereas GetStatus reports only this
    // object's own.
    return GroupRegistry::instance().size();
}

DWORD COPCServer::name_counter() const {
    std::shared_lock<std::shared_mutex> groups(group_lock_);
    return name_counter_;
}

HRESULT COPCServer::generate_name(std::u16string* name) {
    return guard_allocation([&] {
        // The search starts at the counter and skips names in use, including ones a client chose
        // itself. With the counter at 0 and $Group_0 and $Group_1 taken, the result is $Group_2
        // and the counter becomes 1; the next call starts at $Group_1. A number is used up even if
        // making the group fails later.
        for (DWORD trial = name_counter_;; ++trial) {
            char text[32];
            std::snprintf(text, sizeof text, "$Group_%u", static_cast<unsigned>(trial));
            std::u16string candidate(text, text + std::strlen(text));
            if (by_name_.find(candidate) == by_name_.end()) {
                *name = std::move(candidate);
                break;
            }
        }
        ++name_counter_;  // by one, however many numbers were taken
    });
}

// The caller must have checked that the name is free: emplace on a taken name would insert nothing
// and report no error, leaving the group reachable by handle only. On failure everything done here
// is undone, so callers have nothing to clean up.
HRESULT COPCServer::make_group_locked(COPCGroup::Setup setup, ComPtr<COPCGroup>* out) {
    ComPtr<COPCGroup> group;
    if (FAILED(guard_allocation(
            [&] { group = make_com<COPCGroup>(host_, this, last_update_, connection_); })) ||
        !group) {
        return E_OUTOFMEMORY;
    }
    setup.server_handle = next_handle_;
    HRESULT hr = group->set_up(setup);
    // Registration comes only after a successful set_up, so a group that failed there never has to
    // be taken out of the registry.
    if (SUCCEEDED(hr) && !GroupRegistry::instance().enter(group.get())) {
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        hr = guard_allocation([&] {
            by_name_.emplace(setup.name, group);
            // If the second insertion throws, the name entry is removed again so that the maps
            // stay in step. The rethrow lets guard_allocation turn the exception into a failure
            // code.
            try {
                by_handle_.emplace(setup.server_handle, group);
            } catch (...) {
                by_name_.erase(setup.name);
                throw;
            }
        });
        if (FAILED(hr)) {
            (void)GroupRegistry::instance().take_out(group.get());
        }
    }
    if (FAILED(hr)) {
        group->detach();  // inactive, disabled, deleted, unlinked
        return hr;
    }
    // Only a finished group uses up a handle. The first one gets 1, and a failed attempt leaves
    // its number for the next.
    ++next_handle_;
    *out = std::move(group);
    return S_OK;
}

// The argument must be a reference the caller owns, not one inside a map, because both map entries
// are erased before detach is called on it. The name and handle kept by the group must still match
// the map keys.
void COPCServer::drop_group_locked(const ComPtr<COPCGroup>& group) {
    (void)GroupRegistry::instance().take_out(group.get());
    by_name_.erase(group->name_for_server());
    by_handle_.erase(group->server_handle());
    group->detach();
}

// Unlike AddGroup, this uses the name as given: an empty one is not replaced by a generated one.
HRESULT COPCServer::add_group(const COPCGroup::Setup& setup, ComPtr<COPCGroup>* group) {
    if (!valid_deadband(&setup.percent_deadband)) {
        return E_INVALIDARG;
    }
    std::unique_lock<std::shared_mutex> groups(group_lock_);
    if (by_name_.count(setup.name) != 0) {
        return OPC_E_DUPLICATENAME;
    }
    return make_group_locked(setup, group);
}

HRESULT COPCServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                             OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                             DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                             REFIID riid, LPUNKNOWN* ppUnk) {
    count(kAddGroup);
    if (phServerGroup != nullptr) {
        *phServerGroup = 0;
    }
    if (pRevisedUpdateRate != nullptr) {
        *pRevisedUpdateRate = 0;
    }
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    if (phServerGroup == nullptr || ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    // Held to the end of the call, so the name checked as free stays free until it is entered, and
    // no other thread can find or remove the group before its interface has been handed out.
    std::unique_lock<std::shared_mutex> groups(group_lock_);
    if (!valid_deadband(pPercentDeadband)) {
        return E_INVALIDARG;
    }
    COPCGroup::Setup setup;
    HRESULT hr = S_OK;
    // An empty name is treated like a missing one: the server makes one up.
    if (szName == nullptr || *szName == u'\0') {
        hr = generate_name(&setup.name);
    } else {
        hr = guard_allocation([&] { setup.name = szName; });
        if (SUCCEEDED(hr) && by_name_.count(setup.name) != 0) {
            return OPC_E_DUPLICATENAME;
        }
    }
    if (FAILED(hr)) {
        // Only allocations can have failed up to here. Noting it makes GetStatus report
        // OPC_STATUS_FAILED while the host keeps the note.
        host_->note_out_of_memory();
        return hr;
    }
    if (pTimeBias != nullptr) {
        setup.time_bias = *pTimeBias;
    } else if (FAILED(hr = host_->default_time_bias(&setup.time_bias))) {
        return hr;
    }
    setup.requested_rate = dwRequestedUpdateRate;
    setup.client_handle = hClientGroup;
    setup.percent_deadband = pPercentDeadband != nullptr ? *pPercentDeadband : 0.0F;
    setup.locale = dwLCID;
    setup.active = bActive != 0;
    setup.enabled = true;
    ComPtr<COPCGroup> group;
    if (FAILED(hr = make_group_locked(setup, &group))) {
        if (hr == E_OUTOFMEMORY) {
            host_->note_out_of_memory();
        }
        return hr;
    }
    const DWORD revised = group->revised_rate();
    // The group is already in the maps and the registry, so a refused interface has to take it out
    // again; the client would otherwise have no handle to remove it with.
    if (FAILED(hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk)))) {
        drop_group_locked(group);
        return hr;
    }
    *phServerGroup = group->server_handle();
    if (pRevisedUpdateRate != nullptr) {
        *pRevisedUpdateRate = revised;
    }
    // OPC_S_UNSUPPORTEDRATE is a success code: the group exists and the outputs are filled. A
    // request for 150 that the group revises to 200 returns it, even if the client passed no
    // pRevisedUpdateRate.
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

HRESULT COPCServer::GetErrorString(HRESULT, LCID, LPWSTR* ppString) {
    count(kGetErrorString);
    if (ppString != nullptr) {
        *ppString = nullptr;
    }
    // The out pointer is cleared even though nothing is implemented, since COM expects null there
    // on failure.
    return E_NOTIMPL;
}

HRESULT COPCServer::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    count(kGetGroupByName);
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    if (szName == nullptr || ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    ComPtr<COPCGroup> group;
    {
        std::shared_lock<std::shared_mutex> groups(group_lock_);
        // The map's transparent comparison accepts a string view, so the lookup builds no
        // temporary string and cannot run out of memory.
        const auto it = by_name_.find(std::u16string_view(szName));
        if (it == by_name_.end()) {
            return E_INVALIDARG;
        }
        // Taking a reference under the lock keeps the group alive if another thread removes it
        // before QueryInterface runs, which happens with the lock released.
        group = it->second;
    }
    return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

HRESULT COPCServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    count(kGetStatus);
    if (ppServerStatus == nullptr) {
        return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    auto* status = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    char16_t* vendor = co_task_string(kVendorInfo);
    // Both allocations are checked together. CoTaskMemFree ignores null, so whichever one
    // succeeded is released without telling the cases apart.
    if (status == nullptr || vendor == nullptr) {
        CoTaskMemFree(status);
        CoTaskMemFree(vendor);
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    // CoTaskMemAlloc returns uninitialised memory. Zeroing it first keeps members not set below,
    // such as wReserved, from carrying stray bytes to the client.
    new (status) OPCSERVERSTATUS{};
    status->ftStartTime = host_->start_time();
    status->ftCurrentTime = current_clock().now();
    // The same atomic is handed to the groups in make_group_locked. It starts at 0, so the time is
    // zero until something is stored there.
    status->ftLastUpdateTime = FILETIME{last_update_->load(std::memory_order_acquire)};
    // A noted memory shortage overrides whatever state the host reports.
    status->dwServerState = host_->out_of_memory_noted()
                                ? OPC_STATUS_FAILED
                                : static_cast<OPCSERVERSTATE>(host_->server_state());
    {
        std::shared_lock<std::shared_mutex> groups(group_lock_);
        status->dwGroupCount = static_cast<DWORD>(by_name_.size());
    }
    status->dwBandWidth = 0xFFFFFFFF;  // the scanner gives no load figure
    status->wMajorVersion = 3;
    status->wMinorVersion = 50;
    status->wBuildNumber = 1;
    status->szVendorInfo = vendor;
    *ppServerStatus = status;
    return S_OK;
}

HRESULT COPCServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    count(kRemoveGroup);
    ComPtr<COPCGroup> group;
    {
        std::unique_lock<std::shared_mutex> groups(group_lock_);
        const auto it = by_handle_.find(hServerGroup);
        if (it == by_handle_.end()) {
            return E_INVALIDARG;
        }
        group = it->second;
        if (!GroupRegistry::instance().take_out(group.get())) {
            return E_FAIL;
        }
        if (by_name_.find(group->name_for_server()) == by_name_.end()) {
            return E_INVALIDARG;
        }
        by_name_.erase(group->name_for_server());
        by_handle_.erase(it);
    }
    // Runs after the group lock is released, because detach waits for a running update whose
    // callback may itself call this server object and need that lock.
    group->detach();
    // bForce changes only the result, as the group has been removed either way. If a client still
    // holds one pointer, the count is 2 and an unforced call returns OPC_S_INUSE.
    if (bForce != 0) {
        return S_OK;
    }
    // Only this call's reference left: nobody else holds the group.
    return group->ref_count() > 1 ? OPC_S_INUSE : S_OK;
}

HRESULT COPCServer::CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN* ppUnk) {
    count(kCreateGroupEnumerator);
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    return E_NOTIMPL;
}

HRESULT COPCServer::rename_group(COPCGroup* group, const std::u16string& name) {
    std::unique_lock<std::shared_mutex> groups(group_lock_);
    const auto it = by_name_.find(group->name_for_server());
    // Comparing the pointer matters as well as the name: after a removal, another group may have
    // been added under the same name, and its entry must not be touched.
    if (it == by_name_.end() || it->second.get() != group) {
        return E_FAIL;  // removed meanwhile
    }
    // Has to come before the duplicate check, which would otherwise find the group's own entry and
    // refuse the call.
    if (name == group->name_for_server()) {
        return S_OK;
    }
    if (by_name_.count(name) != 0) {
        return OPC_E_DUPLICATENAME;
    }
    return guard_allocation([&] {
        ComPtr<COPCGroup> keep = it->second;
        // The new entry goes in before the old one is erased, so a failed allocation leaves the
        // group under its old name. Inserting into a std::map does not invalidate the iterator.
        // The handle map needs no change.
        by_name_.emplace(name, keep);
        by_name_.erase(it);
        group->rename_for_server(name);
    });
}

HRESULT COPCServer::clone_group(COPCGroup* source, LPCWSTR name, const COPCGroup::Setup& setup,
                                REFIID riid, LPUNKNOWN* ppUnk) {
    std::vector<COPCGroup::ItemCopy> copies;
    // The items are copied before the server's group lock is taken, so items added to the source
    // after this point are not in the clone.
    HRESULT hr = guard_allocation([&] { copies = source->item_copies(); });
    if (FAILED(hr)) {
        return hr;
    }
    ComPtr<COPCGroup> group;
    {
        std::unique_lock<std::shared_mutex> groups(group_lock_);
        COPCGroup::Setup s = setup;
        if (name == nullptr || *name == u'\0') {
            hr = generate_name(&s.name);
        } else {
            hr = guard_allocation([&] { s.name = name; });
            if (SUCCEEDED(hr) && by_name_.count(s.name) != 0) {
                return OPC_E_DUPLICATENAME;
            }
        }
        if (SUCCEEDED(hr)) {
            hr = make_group_locked(s, &group);
        }
        // make_group_locked has already undone its own work, so there is nothing to drop here.
        if (FAILED(hr)) {
            return hr;
        }
    }
    // The lock has been released, so the clone can already be found by name while its items are
    // still being added.
    hr = group->add_copies(copies);
    if (SUCCEEDED(hr)) {
        hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }
    if (FAILED(hr)) {
        // From here on the clone is in the maps and the registry, so a failure must take the lock
        // again to remove it.
        std::unique_lock<std::shared_mutex> groups(group_lock_);
        drop_group_locked(group);
        return hr;
    }
    return S_OK;
}

// --- IOPCBrowseServerAddressSpace -----------------------------------------------------------

HRESULT COPCServer::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    count(kQueryOrganization);
    if (browser_ == nullptr) {
        return E_FAIL;
    }
    return browser_->QueryOrganization(pNameSpaceType);
}

HRESULT COPCServer::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    count(kChangeBrowsePosition);
    if (browser_ == nullptr) {
        return E_FAIL;
    }
    return browser_->ChangeBrowsePosition(dwBrowseDirection, szString);
}

HRESULT COPCServer::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     LPENUMSTRING* ppIEnumString) {
    count(kBrowseOPCItemIDs);
    if (ppIEnumString != nullptr) {
        *ppIEnumString = nullptr;
    }
    // The out pointer is cleared before this test, so the client also gets null when there is no
    // browser.
    if (browser_ == nullptr) {
        return E_FAIL;
    }
    return browser_->BrowseOPCItemIDs(dwBrowseFilterType, szFilterCriteria, vtDataTypeFilter,
                                      dwAccessRightsFilter, ppIEnumString);
}

HRESULT COPCServer::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    count(kGetItemID);
    if (szItemID != nullptr) {
        *szItemID = nullptr;
    }
    if (browser_ == nullptr) {
        return E_FAIL;
    }
    return browser_->GetItemID(szItemDataID, szItemID);
}

HRESULT COPCServer::BrowseAccessPaths(LPCWSTR, LPENUMSTRING* ppIEnumString) {
    count(kBrowseAccessPaths);
    if (ppIEnumString != nullptr) {
        *ppIEnumString = nullptr;
    }
    // Answers the same with or without a browser: the call is counted, the enumerator pointer is
    // cleared and no access paths are offered.
    return E_NOTIMPL;
}
