/*
 * Holds a client's group of Data Access items and serves it by synchronous reads and writes,
 * queued asynchronous requests and a periodic task that sends changes to callback sinks. An item
 * gets its tag from the scanner in make_item(), enters items_ under item_lock_, and must give the
 * tag back when it leaves or cannot be stored. state_lock_ covers the settings: calls that use
 * them share it, calls that change them or end the group own it, and item_lock_ or pending_lock_
 * is taken inside it. The timer follows the group's state through update_timer(), which comes
 * after a change and outside state_lock_. detach() ends the group by setting deleted_ first, so
 * client calls answer E_FAIL from then on.
 */
#include "opcda/group.h"

#include <algorithm>

#include "common/allocation.h"
#include "engine/counter_store.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "opcda/async_request.h"
#include "opcda/browse.h"
#include "opcda/item_enumerator.h"
#include "opcda/server_object.h"
#include "platform/com/task_memory.h"
#include "platform/com/vartype.h"
#include "platform/sync/clock.h"

namespace {

// Diagnostics counters of the group's operations.
constexpr DWORD kAddItems = 90;
constexpr DWORD kValidateItems = 91;
constexpr DWORD kRemoveItems = 92;
constexpr DWORD kSetActiveState = 93;
constexpr DWORD kSetClientHandles = 94;
constexpr DWORD kSetDatatypes = 95;
constexpr DWORD kCreateEnumerator = 96;
constexpr DWORD kGetState = 97;
constexpr DWORD kSetState = 98;
constexpr DWORD kSetName = 99;
constexpr DWORD kCloneGroup = 100;
constexpr DWORD kSyncRead = 103;
constexpr DWORD kSyncWrite = 104;
constexpr DWORD kAsyncRead = 118;
constexpr DWORD kAsyncWrite = 119;
constexpr DWORD kRefresh2 = 120;
constexpr DWORD kEnumConnectionPoints = 124;
constexpr DWORD kFindConnectionPoint = 125;

// An array of task memory handed to a client only when the whole call succeeds (empty when
// memory ran out).
template <class T>
TaskMemArray<T> task_array(DWORD count) {
    TaskMemArray<T> a;
    (void)a.allocate(count);  // failure leaves it empty, which the caller checks
    return a;
}

// A requested data type that a value can be changed to.
bool valid_requested_type(VARTYPE vt) {
    // VT_EMPTY asks for no conversion, so it is accepted before the type tests; the cache read
    // skips change_type() for it.
    if (vt == VT_EMPTY) {
        return true;
    }
    // An array type is VT_ARRAY combined with its element type, so the flag is taken off and the
    // element tested alone: VT_ARRAY | VT_R8 (0x2005) is judged as VT_R8 (5).
    if ((vt & VT_ARRAY) != 0) {
        return vartype_is_array_element(static_cast<VARTYPE>(vt & ~VT_ARRAY));
    }
    return vartype_is_supported_scalar(vt);
}

}  // namespace

// --- COPCSubscriptionGroup ------------------------------------------------------------------

COPCSubscriptionGroup::~COPCSubscriptionGroup() = default;

// Brings the timer into line with the group's present state, so callers need not know whether
// their change starts it, stops it or leaves it alone. timer_wanted() is read under lock_: of two
// threads refreshing at once, the later one sees the newer state and has the last word.
HRESULT COPCSubscriptionGroup::refresh() {
    TaskScheduler* scheduler = group_->host()->data_access_scheduler();
    DWORD cancel = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const bool run = group_->timer_wanted();
        // With a task already running a second one would overwrite handle_, and the first could no
        // longer be cancelled.
        if (run == running_) {
            return S_OK;
        }
        if (run) {
            // running_ stays false on both failures here, so a later refresh tries again.
            if (scheduler == nullptr) {
                return E_FAIL;
            }
            const DWORD rate = group_->revised_rate();
            // The first pass comes one whole period from now, not at once: at a rate of 50 it is
            // due in 50 ms.
            const FILETIME due = filetime_add_ms(current_clock().now(), rate);
            DWORD handle = 0;
            // The task gets this object as a raw pointer. The group reference passed with it lets
            // the scheduler keep the group, and this member of it, alive while the task exists.
            if (!scheduler->Schedule(&COPCSubscriptionGroup::update_task, this, due, rate, &handle,
                                     ComPtr<IUnknown>(static_cast<IOPCItemMgt*>(group_)))) {
                return E_FAIL;
            }
            handle_ = handle;
            running_ = true;
            return S_OK;
        }
        // The handle is taken and cleared under the lock, so one caller alone cancels it. Another
        // thread that finds running_ false returns at once, even if the cancelling is still in
        // progress.
        cancel = handle_;
        handle_ = 0;
        running_ = false;
    }
    cancel_task(cancel);
    return S_OK;
}

// Stops the timer whatever timer_wanted() says. detach() calls it after setting deleted_, which
// makes timer_wanted() false, so a later refresh cannot start the timer again.
void COPCSubscriptionGroup::stop() {
    DWORD cancel = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!running_) {
            return;
        }
        cancel = handle_;
        handle_ = 0;
        running_ = false;
    }
    cancel_task(cancel);
}

void COPCSubscriptionGroup::cancel_task(DWORD handle) {
    // Outside the lock: an update that runs now may take the group's item lock. On one of the
    // scheduler's own workers (a client's callback) it does not wait: two callbacks stopping
    // each other's groups would wait for each other for ever.
    TaskScheduler* scheduler = group_->host()->data_access_scheduler();
    if (scheduler != nullptr) {
        (void)scheduler->Cancel(handle, !scheduler->is_own_worker_thread());  // false: ended
    }
}

// Moves the running task to the new period, with its next pass a full new period from now. Without
// a running task there is nothing to do, because refresh() reads the revised rate when it starts
// one; the group must therefore store the new rate before calling this. It does not wait for a
// running update, so it may be called under the group's state lock.
void COPCSubscriptionGroup::change_rate(DWORD rate) {
    std::lock_guard<std::mutex> guard(lock_);
    TaskScheduler* scheduler = group_->host()->data_access_scheduler();
    if (running_ && scheduler != nullptr) {
        (void)scheduler->Reschedule(handle_, filetime_add_ms(current_clock().now(), rate),
                                    rate);  // a task being cancelled takes no new rate
    }
}

bool COPCSubscriptionGroup::running() const {
    std::lock_guard<std::mutex> guard(lock_);
    return running_;
}

// The scheduler calls a plain function; the context is the pointer that refresh() passed to
// Schedule().
void COPCSubscriptionGroup::update_task(void* context) {
    static_cast<COPCSubscriptionGroup*>(context)->update();
}

// One timer pass: collects the changed items, lays them out as the parallel arrays OnDataChange
// expects and sends them to each sink. It holds neither lock_ nor the group's locks while a sink
// runs, so a client may call the group from its callback.
void COPCSubscriptionGroup::update() {
    std::vector<ItemChange> changes = group_->take_changes();
    // A pass without changes makes no callback and leaves the update time alone, so that time
    // marks the last pass that had something to report.
    if (changes.empty()) {
        return;
    }
    const DWORD n = static_cast<DWORD>(changes.size());
    std::vector<OPCHANDLE> handles(n);
    std::vector<VARIANT> values(n);
    std::vector<WORD> qualities(n);
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> errors(n);
    // The master codes sum up the arrays: one item that is not good turns master_quality to
    // S_FALSE, one error turns master_error to S_FALSE. Three items without errors, one of them of
    // bad quality, give S_FALSE and S_OK.
    HRESULT master_quality = S_OK;
    HRESULT master_error = S_OK;
    for (DWORD i = 0; i < n; ++i) {
        handles[i] = changes[i].client_handle;
        values[i] = changes[i].value.get();  // shallow: the changes own the values
        qualities[i] = changes[i].quality;
        times[i] = changes[i].timestamp;
        errors[i] = changes[i].error;
        // The mask drops the substatus and limit bits, so each kind of good counts as good: 0xD8 &
        // 0xC0 is 0xC0. Uncertain (0x40) does not.
        if ((changes[i].quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) {
            master_quality = S_FALSE;
        }
        if (changes[i].error != S_OK) {
            master_error = S_FALSE;
        }
    }
    // The counters grow per sink, not per pass: five changes sent to two sinks add 2 calls and 10
    // items. The transaction id 0 marks a subscription update rather than the answer to a client's
    // request.
    for (const ComPtr<IOPCDataCallback>& sink : group_->callback_sinks()) {
        group_->count(kCounterOnDataChangeCall);
        group_->count(kCounterOnDataChangeItems, n);
        // A failing sink does not stop delivery to the others.
        (void)sink->OnDataChange(0, group_->client_handle(), master_quality, master_error, n,
                                 handles.data(), values.data(), qualities.data(), times.data(),
                                 errors.data());
    }
    // The stamp comes after the loop whether or not a sink was connected or accepted the data.
    group_->stamp_update(current_clock().now());
}

// --- COPCGroup ------------------------------------------------------------------------------

COPCGroup::COPCGroup(IDataAccessHost* host, COPCServer* server,
                     std::shared_ptr<std::atomic<std::uint64_t>> server_last_update,
                     ComPtr<IUnknown> connection)
    : host_(host),
      connection_(std::move(connection)),
      server_last_update_(std::move(server_last_update)),
      callback_(make_com<ConnectionPointOf<IOPCDataCallback>>(this)),
      server_(server) {
    if (!callback_) {
        throw std::bad_alloc();  // make_com's caller answers E_OUTOFMEMORY
    }
}

// detach() does nothing if the group was already removed. A client may hold the connection point
// longer than the group, so its link back to this object is cut before the memory goes.
COPCGroup::~COPCGroup() {
    detach();
    callback_->detach_container();
}

// Returns a copy that holds a reference to each sink, so a sink disconnected during delivery stays
// valid until the loop ends. When memory runs out the list is empty and that update reaches
// nobody.
std::vector<ComPtr<IOPCDataCallback>> COPCGroup::callback_sinks() const {
    std::vector<ComPtr<IOPCDataCallback>> sinks;
    if (!try_allocation([&] { sinks = callback_->sinks(); })) {
        host_->note_out_of_memory();
    }
    return sinks;
}

HRESULT COPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    count(kEnumConnectionPoints);
    // Out pointers are cleared before the checks here and in the other calls, so a client that
    // gets an error does not find an old pointer to use or free.
    if (ppEnum != nullptr) {
        *ppEnum = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    return enum_connection_points({callback_.get()}, ppEnum);
}

HRESULT COPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    count(kFindConnectionPoint);
    if (ppCP != nullptr) {
        *ppCP = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    return find_connection_point({callback_.get()}, riid, ppCP);
}

// Without a counter store, as when the core does not run, the event is not counted and the call
// goes on.
void COPCGroup::count(DWORD counter_id, DWORD n) const {
    if (CounterStore* counters = host_->counters()) {
        counters->add(counter_id, n);
    }
}

HRESULT COPCGroup::QueryInterface(REFIID riid, void** ppv) {
    if (ppv != nullptr) {
        *ppv = nullptr;
    }
    // A removed group hands out no further interface, not even IUnknown. Pointers the client
    // already has still reach the object, whose methods make the same test.
    if (deleted()) {
        return E_FAIL;
    }
    return ComObject::QueryInterface(riid, ppv);
}

// Zero asks for the default; other requests are raised to the minimum. With the default settings 0
// gives 50, 1 gives 2 and 500 stays 500.
DWORD COPCGroup::revise_rate(DWORD requested) const {
    const DataAccessSettings s = host_->settings();
    return requested == 0 ? s.DefaultUpdateRate : std::max(requested, s.MinUpdateRate);
}

// The caller holds state_lock_ exclusively. The revised rates are compared, not the requested
// ones, so asking for 1 when the group already runs at 2 changes nothing.
HRESULT COPCGroup::apply_rate(DWORD requested) {
    const DWORD revised = revise_rate(requested);
    if (revised == revised_rate_.load(std::memory_order_acquire)) {
        return S_OK;
    }
    // Stored before the items and the timer are told, so a timer started meanwhile already takes
    // the new rate.
    revised_rate_.store(revised, std::memory_order_release);
    // In an inactive group the items hold no subscription whose rate could be changed.
    if (active()) {
        std::lock_guard<std::mutex> guard(item_lock_);
        for (auto& [handle, item] : items_) {
            (void)item->change_rate(revised);  // an item that cannot move keeps its old rate
        }
    }
    subscription_.change_rate(revised);
    return S_OK;
}

// The caller holds state_lock_ exclusively, while calls that add items share it, so no item can
// slip in between the new flag and the loop and miss its subscription. Setting the value the group
// already has does nothing.
HRESULT COPCGroup::apply_active(bool active) {
    if (active == active_.load(std::memory_order_acquire)) {
        return S_OK;
    }
    active_.store(active, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(item_lock_);
        // The item's own active flag is left as it is. With A active and B inactive, switching the
        // group off unsubscribes both, and switching it on again subscribes A alone.
        for (auto& [handle, item] : items_) {
            if (active && item->active()) {
                (void)item->subscribe();  // a refused request leaves that item without updates
            } else if (!active) {
                item->unsubscribe();
            }
        }
    }
    return S_OK;  // the caller sets the timer after leaving the state lock
}

// All four conditions must hold, so an empty, inactive or disabled group costs no timer. Code that
// changes one of them has to call update_timer() afterwards, or the timer keeps its former state.
bool COPCGroup::timer_wanted() const {
    return !deleted() && active() && enabled_.load(std::memory_order_acquire) && item_count() != 0;
}

// Never under the state lock: stopping waits for a running update, whose callback may call
// the group.
void COPCGroup::update_timer() {
    (void)subscription_.refresh();  // a refused timer: no updates
}

// Gives a group its first settings under one exclusive lock, then starts the timer if they call
// for it. Copying the name is the step that can run out of memory, so it comes first, before
// another field is changed.
HRESULT COPCGroup::set_up(const Setup& setup) {
    std::unique_lock<std::shared_mutex> state(state_lock_);
    HRESULT hr = guard_allocation([&] { name_ = setup.name; });
    if (FAILED(hr)) {
        return hr;
    }
    server_handle_ = setup.server_handle;
    background_ = setup.background;
    if (FAILED(hr = apply_rate(setup.requested_rate))) {
        return hr;
    }
    client_handle_.store(setup.client_handle, std::memory_order_release);
    time_bias_ = setup.time_bias;
    deadband_.store(setup.percent_deadband, std::memory_order_release);
    locale_.store(setup.locale, std::memory_order_release);
    if (FAILED(hr = apply_active(setup.active))) {
        return hr;
    }
    enabled_.store(setup.enabled, std::memory_order_release);
    state.unlock();
    update_timer();
    return S_OK;
}

// Ends the group in a fixed order: mark it deleted, stop the timer, wait for calls in progress,
// then let go of items and requests. The object itself lives on until its last reference is
// released.
void COPCGroup::detach() {
    // The exchange gives the work to one caller, since both a removal and the destructor come
    // here. A second caller returns at once and cannot take it that the first has finished.
    if (deleted_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The timer first, without the state lock: an update in progress ends before the items go.
    subscription_.stop();
    // The exclusive lock waits for calls that work under the shared one. A call that passed its
    // first deleted() test but gets the lock after this is caught by its second test, which is why
    // several methods test twice.
    std::unique_lock<std::shared_mutex> state(state_lock_);
    active_.store(false, std::memory_order_release);
    enabled_.store(false, std::memory_order_release);
    // The server is a raw pointer without a reference. Once it is cleared here, live_server()
    // returns null and the server may go before the group does.
    server_ = nullptr;
    std::map<OPCHANDLE, std::shared_ptr<COPCItem>> items;
    {
        std::lock_guard<std::mutex> guard(item_lock_);
        // The map is emptied by a swap, so item_lock_ is free again while the items are
        // unsubscribed and their tags released.
        items.swap(items_);
        item_total_.store(0, std::memory_order_release);
    }
    std::vector<ComPtr<COPCAsyncRequest>> pending;
    {
        std::lock_guard<std::mutex> guard(pending_lock_);
        // take_pending() no longer finds these requests and answers false for them. The references
        // are dropped after pending_lock_ is free.
        pending.swap(pending_);  // requests not yet started are not performed
    }
    COPCScanner* scanner = host_->scanner();
    for (auto& [handle, item] : items) {
        // The subscription ends before the tag it uses is given back. Without a scanner there is
        // nowhere to return the tag, but the item is still unsubscribed.
        item->unsubscribe();
        if (scanner != nullptr) {
            scanner->release_tag(item->tag().get());
        }
    }
}

// Stores the name without any check. It takes state_lock_ exclusively, so the calling thread must
// not hold that lock, not even shared.
void COPCGroup::rename_for_server(std::u16string name) {
    std::unique_lock<std::shared_mutex> state(state_lock_);
    name_ = std::move(name);
}

FILETIME COPCGroup::last_update_time() const {
    return FILETIME{last_update_.load(std::memory_order_acquire)};
}

// The returned pointer keeps the item alive after the lock is left, even if another thread removes
// it from the group meanwhile. An unknown handle gives null.
std::shared_ptr<COPCItem> COPCGroup::item(OPCHANDLE server_handle) const {
    std::lock_guard<std::mutex> guard(item_lock_);
    const auto it = items_.find(server_handle);
    return it == items_.end() ? nullptr : it->second;
}

// Collects the changes of active items in the order of their server handles. The caller gets its
// own copies, so item_lock_ is free before a sink is called.
std::vector<ItemChange> COPCGroup::take_changes() {
    std::vector<ItemChange> changes;
    std::lock_guard<std::mutex> guard(item_lock_);
    // Room for all items is made before the first change is taken, so running out of memory at
    // this point loses no change, and the push_back below needs no larger buffer.
    if (!try_allocation([&] { changes.reserve(items_.size()); })) {
        host_->note_out_of_memory();
        return changes;
    }
    for (auto& [handle, item] : items_) {
        ItemChange change;
        if (item->active() && item->take_change(&change)) {
            if (!try_allocation([&] { changes.push_back(std::move(change)); })) {
                host_->note_out_of_memory();
                break;
            }
        }
    }
    return changes;
}

void COPCGroup::stamp_update(FILETIME t) {
    last_update_.store(t.ticks, std::memory_order_release);  // every item's update time too
    // The server's time is a shared atomic, so the group can stamp it without taking a lock or a
    // reference on the server.
    if (server_last_update_) {
        server_last_update_->store(t.ticks, std::memory_order_release);
    }
}

// Builds an item that is not yet in the group. On success the item carries a tag reference the
// caller must give back with release_tag() if it does not store the item; on failure nothing is
// left to return. The caller holds state_lock_, which keeps background_ steady, but not
// item_lock_, which is taken here.
HRESULT COPCGroup::make_item(const std::u16string& id, VARTYPE requested,
                             std::shared_ptr<COPCItem>* item) {
    // Tested before the scanner is asked, so a bad type has no tag to give back.
    if (!valid_requested_type(requested)) {
        return OPC_E_BADTYPE;
    }
    COPCScanner* scanner = host_->scanner();
    if (scanner == nullptr) {
        return E_FAIL;
    }
    ComPtr<COPCTag> tag;
    HRESULT hr = scanner->find_tag(id, true, &tag);
    if (FAILED(hr)) {
        return hr;
    }
    COPCItem::Options options;
    const DataAccessSettings settings = host_->settings();
    options.always_force_update = settings.AlwaysForceUpdate != 0;
    options.always_update_timestamp = settings.AlwaysUpdateTimestamp != 0;
    options.background = background_;
    hr = guard_allocation([&] {
        std::lock_guard<std::mutex> guard(item_lock_);
        *item = std::make_shared<COPCItem>(this, next_item_handle_, tag, id, options);
        // Counted on only after the item exists, so a failed allocation uses up no handle: if the
        // next one is 7 and memory runs out, the next item still gets 7. The lock keeps two
        // threads from taking the same number.
        ++next_item_handle_;
    });
    if (FAILED(hr)) {
        // find_tag() succeeded but no item took charge of the tag, so it is returned here.
        scanner->release_tag(tag.get());
        return hr;
    }
    (*item)->set_requested_type(requested);
    // Engineering unit data is optional: a tag without a memory leaf, or one whose lookup fails,
    // still makes a usable item.
    OPCEUTYPE eu_type = OPC_NOENUM;
    Variant eu_info;
    const ComPtr<COPCMemoryLeaf>& leaf = tag->data_source().leaf();
    if (leaf && SUCCEEDED(leaf_eu_info(*leaf, &eu_type, &eu_info))) {
        (*item)->set_eu(eu_type, std::move(eu_info));
    }
    return S_OK;
}

// Adds items by id with no requested type. The call answers S_OK even when ids were refused, so
// the caller must look at errors, which has one entry per id in the same order. The same id given
// twice makes two items with different handles.
HRESULT COPCGroup::add_item_ids(const std::vector<std::u16string>& ids,
                                std::vector<HRESULT>* errors) {
    if (deleted()) {
        return E_FAIL;
    }
    // Shared is enough, because items_ has its own lock. It keeps the group from being activated,
    // deactivated or detached between storing an item and testing active().
    std::shared_lock<std::shared_mutex> state(state_lock_);
    HRESULT hr = guard_allocation([&] { errors->assign(ids.size(), S_OK); });
    if (FAILED(hr)) {
        return hr;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::shared_ptr<COPCItem> item;
        (*errors)[i] = make_item(ids[i], VT_EMPTY, &item);
        if (FAILED((*errors)[i])) {
            continue;
        }
        std::lock_guard<std::mutex> guard(item_lock_);
        // The total is updated with the map under one lock, so the two agree whenever item_lock_
        // is free.
        if (!try_allocation([&] {
                items_.emplace(item->server_handle(), item);
                item_total_.store(items_.size(), std::memory_order_release);
            })) {
            host_->scanner()->release_tag(item->tag().get());
            (*errors)[i] = E_OUTOFMEMORY;
            continue;
        }
        if (active()) {
            (void)item->subscribe();  // a refused request leaves the item without updates
        }
    }
    state.unlock();
    update_timer();
    return S_OK;
}

// Takes plain values out of the group, so another group can build items from them without this
// group's item_lock_ being held. Running out of memory here leaves as an exception, not as an
// HRESULT.
std::vector<COPCGroup::ItemCopy> COPCGroup::item_copies() const {
    std::vector<ItemCopy> copies;
    std::lock_guard<std::mutex> guard(item_lock_);
    for (const auto& [handle, item] : items_) {
        copies.push_back(
            {item->item_id(), item->client_handle(), item->active(), item->requested_type()});
    }
    return copies;
}

// Builds fresh items from the copies. Client handle, active flag and requested type carry over,
// while the server handles come from this group's own counter and so may differ from the source's.
HRESULT COPCGroup::add_copies(const std::vector<ItemCopy>& copies) {
    std::shared_lock<std::shared_mutex> state(state_lock_);
    for (const ItemCopy& c : copies) {
        std::shared_ptr<COPCItem> item;
        const HRESULT hr = make_item(c.id, c.requested_type, &item);
        if (FAILED(hr)) {
            continue;  // an item that no longer resolves is not cloned
        }
        // Set before the item enters the map, because from then on an update pass can see it.
        item->set_client_handle(c.client_handle);
        item->set_active(c.active);
        std::lock_guard<std::mutex> guard(item_lock_);
        if (!try_allocation([&] {
                items_.emplace(item->server_handle(), item);
                item_total_.store(items_.size(), std::memory_order_release);
            })) {
            host_->scanner()->release_tag(item->tag().get());
            return E_OUTOFMEMORY;
        }
        if (active() && item->active()) {
            (void)item->subscribe();
        }
    }
    state.unlock();
    update_timer();
    return S_OK;
}

// --- IOPCItemMgt ----------------------------------------------------------------------------

HRESULT COPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
    count(kAddItems);
    if (ppAddResults != nullptr) {
        *ppAddResults = nullptr;
    }
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (dwCount == 0 || pItemArray == nullptr || ppAddResults == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    // Both arrays exist before the first item is added, so the call cannot add items and then lack
    // the memory to report their handles.
    TaskMemArray<OPCITEMRESULT> results = task_array<OPCITEMRESULT>(dwCount);
    TaskMemArray<HRESULT> errors = task_array<HRESULT>(dwCount);
    if (!results || !errors) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    count(kCounterItemAddTotal, dwCount);
    DWORD accepted = 0;
    {
        std::shared_lock<std::shared_mutex> state(state_lock_);
        // The group may have been removed between the first test and the lock; an item added now
        // would not be cleaned up by detach().
        if (deleted()) {
            return E_FAIL;
        }
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = pItemArray[i];
            // A missing id, an unknown tag or a bad type refuses that entry alone, and the loop
            // goes on with the rest. Each step below runs only if the one before it succeeded.
            HRESULT hr = def.szItemID == nullptr ? E_INVALIDARG : S_OK;
            std::shared_ptr<COPCItem> item;
            std::u16string id;
            if (SUCCEEDED(hr)) {
                hr = guard_allocation([&] { id = def.szItemID; });
            }
            if (SUCCEEDED(hr)) {
                hr = make_item(id, def.vtRequestedDataType, &item);
            }
            if (SUCCEEDED(hr)) {
                // The client handle and the active flag are set before the item is stored, so an
                // update pass cannot report it half prepared.
                item->set_client_handle(def.hClient);
                item->set_active(def.bActive != 0);
                std::lock_guard<std::mutex> guard(item_lock_);
                hr = guard_allocation([&] {
                    items_.emplace(item->server_handle(), item);
                    item_total_.store(items_.size(), std::memory_order_release);
                });
                if (FAILED(hr)) {
                    // The item never got into the map, so neither RemoveItems() nor detach() would
                    // return its tag.
                    host_->scanner()->release_tag(item->tag().get());
                } else if (active() && item->active()) {
                    (void)item->subscribe();  // a refused request: the item gets no updates
                }
            }
            errors[i] = hr;
            if (SUCCEEDED(hr)) {
                ++accepted;
                results[i].hServer = item->server_handle();
                results[i].vtCanonicalDataType = item->canonical_type();
                results[i].dwAccessRights = item->access_rights();
            }
            if (hr == E_OUTOFMEMORY) {
                host_->note_out_of_memory();
            }
        }
    }
    // With five items of which two are refused, the total grows by 5, accepted by 3 and rejected
    // by 2, and the call answers S_FALSE.
    count(kCounterItemAddAccepted, accepted);
    count(kCounterItemAddRejected, dwCount - accepted);
    update_timer();
    *ppAddResults = results.release();
    *ppErrors = errors.release();
    return accepted == dwCount ? S_OK : S_FALSE;
}

HRESULT COPCGroup::ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT** ppValidationResults,
                                 HRESULT** ppErrors) {
    count(kValidateItems);
    if (ppValidationResults != nullptr) {
        *ppValidationResults = nullptr;
    }
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    // Validation is not offered; the output pointers are null in either answer.
    return deleted() ? E_FAIL : E_NOTIMPL;
}

namespace {

// The common frame of the per-handle item calls: checks, the error array, S_FALSE when any
// item failed.
template <class Step>
HRESULT for_each_handle(COPCGroup& group, DWORD count, const OPCHANDLE* handles, HRESULT** ppErrors,
                        Step step) {
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    if (group.deleted()) {
        return E_FAIL;
    }
    if (count == 0 || handles == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    // Allocated before the first step runs, so no item is changed without room to report the
    // result.
    TaskMemArray<HRESULT> errors = task_array<HRESULT>(count);
    if (!errors) {
        group.host()->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
        errors[i] = step(i, handles[i]);
        // Any code but S_OK counts, success codes such as S_FALSE included, and the remaining
        // handles are still processed.
        all = all && errors[i] == S_OK;
    }
    *ppErrors = errors.release();
    return all ? S_OK : S_FALSE;
}

// The per-item calls that carry one value per handle: a missing value array is E_INVALIDARG
// (a removed group answers E_FAIL first); the item of each handle goes to the step with its
// value.
template <class Value, class Step>
HRESULT for_each_item_value(COPCGroup& group, DWORD count, const OPCHANDLE* handles,
                            const Value* values, HRESULT** ppErrors, Step step) {
    // for_each_handle() knows nothing of the value array, so it is tested here. For a removed
    // group a null array is let through: the frame answers E_FAIL before any step could read it.
    if (values == nullptr && !group.deleted()) {
        if (ppErrors != nullptr) {
            *ppErrors = nullptr;
        }
        return E_INVALIDARG;
    }
    return for_each_handle(group, count, handles, ppErrors, [&](DWORD i, OPCHANDLE handle) {
        // The shared pointer keeps the item alive during the step, which runs without item_lock_.
        const std::shared_ptr<COPCItem> item = group.item(handle);
        return item ? step(*item, values[i]) : OPC_E_INVALIDHANDLE;
    });
}

}  // namespace

// Removes each item under item_lock_ and releases its tag outside it. A handle listed twice gives
// S_OK and then OPC_E_INVALIDHANDLE, so the call answers S_FALSE.
HRESULT COPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    count(kRemoveItems);
    std::shared_lock<std::shared_mutex> state(state_lock_);
    const HRESULT hr =
        for_each_handle(*this, dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) {
            std::shared_ptr<COPCItem> item;
            {
                std::lock_guard<std::mutex> guard(item_lock_);
                const auto it = items_.find(handle);
                if (it == items_.end()) {
                    return OPC_E_INVALIDHANDLE;
                }
                // This copy keeps the item, and the tag needed below, alive after the map entry is
                // erased.
                item = it->second;
                item->unsubscribe();
                items_.erase(it);
                item_total_.store(items_.size(), std::memory_order_release);
            }
            if (COPCScanner* scanner = host_->scanner()) {
                scanner->release_tag(item->tag().get());
            }
            return S_OK;
        });
    // The state lock goes before the timer is touched. If the last item was removed, the refresh
    // stops the timer.
    state.unlock();
    update_timer();
    return hr;
}

// Sets each item's own flag. In an inactive group nothing more happens now; apply_active()
// subscribes the flagged items later. The timer needs no refresh, because it depends on the number
// of items and not on their flags.
HRESULT COPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
    count(kSetActiveState);
    std::shared_lock<std::shared_mutex> state(state_lock_);
    return for_each_handle(*this, dwCount, phServer, ppErrors, [&](DWORD, OPCHANDLE handle) {
        std::lock_guard<std::mutex> guard(item_lock_);
        const auto it = items_.find(handle);
        if (it == items_.end()) {
            return OPC_E_INVALIDHANDLE;
        }
        COPCItem& item = *it->second;
        item.set_active(bActive != 0);
        if (bActive != 0 && active()) {
            // The result becomes this handle's error, whereas AddItems() drops it. The active flag
            // stays set even if the subscription was refused.
            return item.subscribe();
        }
        if (bActive == 0) {
            item.unsubscribe();
        }
        return S_OK;
    });
}

HRESULT COPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
    count(kSetClientHandles);
    std::shared_lock<std::shared_mutex> state(state_lock_);
    return for_each_item_value(*this, dwCount, phServer, phClient, ppErrors,
                               [](COPCItem& item, OPCHANDLE client) {
                                   item.set_client_handle(client);
                                   return S_OK;
                               });
}

HRESULT COPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
    count(kSetDatatypes);
    std::shared_lock<std::shared_mutex> state(state_lock_);
    return for_each_item_value(*this, dwCount, phServer, pRequestedDatatypes, ppErrors,
                               [](COPCItem& item, VARTYPE requested) {
                                   // A bad type leaves the item's former type in place and does
                                   // not stop the handles after it.
                                   if (!valid_requested_type(requested)) {
                                       return OPC_E_BADTYPE;
                                   }
                                   item.set_requested_type(requested);
                                   return S_OK;
                               });
}

// Gives the client an enumerator over a copy of the item attributes, so items added, removed or
// changed later do not show in it and the group's locks are not needed while the client walks it.
HRESULT COPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    count(kCreateEnumerator);
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    if (riid != IEnumOPCItemAttributes::kIID && riid != IUnknown::kIID) {
        return E_NOINTERFACE;
    }
    auto snapshot = std::make_shared<std::vector<ItemAttributes>>();
    const HRESULT hr = guard_allocation([&] {
        std::lock_guard<std::mutex> guard(item_lock_);
        snapshot->reserve(items_.size());
        for (const auto& [handle, item] : items_) {
            ItemAttributes a;
            a.item_id = item->item_id();
            a.active = item->active();
            a.client_handle = item->client_handle();
            a.server_handle = handle;
            a.access_rights = item->access_rights();
            a.requested_type = item->requested_type();
            a.canonical_type = item->canonical_type();
            a.eu_type = item->eu_type();
            // Throwing inside guard_allocation() leaves the loop and reports a failed copy in the
            // same way as memory running out elsewhere in it.
            if (FAILED(a.eu_info.copy_from(item->eu_info().get()))) {
                throw std::bad_alloc();
            }
            snapshot->push_back(std::move(a));
        }
    });
    if (FAILED(hr)) {
        host_->note_out_of_memory();
        return hr;
    }
    // S_FALSE passes a SUCCEEDED() test although the returned pointer is null, so a client has to
    // test the pointer or the exact code.
    if (snapshot->empty()) {
        return S_FALSE;  // nothing to enumerate: no enumerator
    }
    ComPtr<COPCEnumItemAttributes> e =
        make_com<COPCEnumItemAttributes>(std::move(snapshot), host_->counters(), connection_);
    if (!e) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    // QueryInterface() takes the client's reference; the one held by e is released on return.
    return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

// --- IOPCGroupStateMgt ----------------------------------------------------------------------

HRESULT COPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
    count(kGetState);
    if (ppName != nullptr) {
        *ppName = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    // Unlike SetState(), this call takes no null for a value the client does not want.
    if (pUpdateRate == nullptr || pActive == nullptr || ppName == nullptr || pTimeBias == nullptr ||
        pPercentDeadband == nullptr || pLCID == nullptr || phClientGroup == nullptr ||
        phServerGroup == nullptr) {
        return E_INVALIDARG;
    }
    std::shared_lock<std::shared_mutex> state(state_lock_);
    // The name is the one step that can fail, so it is copied before any result is written. The
    // shared lock makes the values belong together, without half of a concurrent SetState() among
    // them. The copy is task memory that the client frees.
    LPWSTR name = co_task_string(name_);
    if (name == nullptr) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    *pUpdateRate = revised_rate();
    *pActive = active() ? 1 : 0;
    *ppName = name;
    *pTimeBias = time_bias_;
    *pPercentDeadband = percent_deadband();
    *pLCID = locale();
    *phClientGroup = client_handle();
    *phServerGroup = server_handle_;
    return S_OK;
}

// A null input pointer leaves that setting as it is; only the revised rate must have a place to
// go. The arguments are checked before the first change, so a bad deadband does not leave a new
// rate behind.
HRESULT COPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                            OPCHANDLE* phClientGroup) {
    count(kSetState);
    if (deleted()) {
        return E_FAIL;
    }
    if (pRevisedUpdateRate == nullptr) {
        return E_INVALIDARG;
    }
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and the negation makes that an error. Both 0 and 100 are accepted.
    if (pPercentDeadband != nullptr &&
        !(*pPercentDeadband >= 0.0F && *pPercentDeadband <= 100.0F)) {
        return E_INVALIDARG;
    }
    {
        std::unique_lock<std::shared_mutex> state(state_lock_);
        if (deleted()) {
            return E_FAIL;
        }
        HRESULT hr = S_OK;
        if (pRequestedUpdateRate != nullptr && FAILED(hr = apply_rate(*pRequestedUpdateRate))) {
            return hr;
        }
        if (pTimeBias != nullptr) {
            time_bias_ = *pTimeBias;
        }
        if (pPercentDeadband != nullptr) {
            deadband_.store(*pPercentDeadband, std::memory_order_release);
        }
        if (pLCID != nullptr) {
            locale_.store(*pLCID, std::memory_order_release);
        }
        if (phClientGroup != nullptr) {
            client_handle_.store(*phClientGroup, std::memory_order_release);
        }
        *pRevisedUpdateRate = revised_rate();
    }
    // The active state comes last, so a group switched on with a new rate in the same call starts
    // at that rate. It has its own lock scope because the timer must be refreshed with the lock
    // released.
    if (pActive != nullptr) {
        {
            std::unique_lock<std::shared_mutex> state(state_lock_);
            (void)apply_active(*pActive != 0);  // answers S_OK: items refused are left inactive
        }
        update_timer();
    }
    // A success code that tells the client its rate was not taken as asked. With the default
    // settings a request of 1 is revised to 2 and a request of 0 to 50, and both answer
    // OPC_S_UNSUPPORTEDRATE.
    return pRequestedUpdateRate != nullptr && *pRevisedUpdateRate != *pRequestedUpdateRate
               ? OPC_S_UNSUPPORTEDRATE
               : S_OK;
}

// Turns the raw server pointer into a counted one. The shared lock keeps detach() from clearing it
// during the test, and add_ref_if_alive() refuses a server whose last reference is gone. attach()
// takes over the reference just added, so it must not add another.
ComPtr<COPCServer> COPCGroup::live_server() const {
    std::shared_lock<std::shared_mutex> state(state_lock_);
    if (server_ == nullptr || !server_->add_ref_if_alive()) {
        return nullptr;  // removed, or the server object is being destroyed
    }
    return ComPtr<COPCServer>::attach(server_);
}

HRESULT COPCGroup::SetName(LPCWSTR szName) {
    count(kSetName);
    if (deleted()) {
        return E_FAIL;
    }
    if (szName == nullptr || *szName == u'\0') {
        return E_INVALIDARG;
    }
    // The server is called with no group lock held: rename_for_server() needs state_lock_
    // exclusively and would block for ever under a shared hold of the same thread.
    const ComPtr<COPCServer> server = live_server();
    return server ? server->rename_group(this, szName) : E_FAIL;
}

HRESULT COPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    count(kCloneGroup);
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (ppUnk == nullptr) {
        return E_INVALIDARG;
    }
    const ComPtr<COPCServer> server = live_server();
    Setup setup;
    {
        // The settings are copied under the lock and the server is called after it is released.
        // The revised rate goes in as the requested one, so the clone starts from the rate in use,
        // not from what the client once asked for.
        std::shared_lock<std::shared_mutex> state(state_lock_);
        setup.requested_rate = revised_rate();
        setup.client_handle = client_handle();
        setup.time_bias = time_bias_;
        setup.percent_deadband = percent_deadband();
        setup.locale = locale();
        setup.active = false;  // a clone starts inactive
    }
    return server ? server->clone_group(this, szName, setup, riid, ppUnk) : E_FAIL;
}

// --- IOPCSyncIO -----------------------------------------------------------------------------

HRESULT COPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
    count(kSyncRead);
    if (ppItemValues != nullptr) {
        *ppItemValues = nullptr;
    }
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (dwCount == 0 || phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr ||
        (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE)) {
        return E_INVALIDARG;
    }
    // Held for the whole read, device access included, so detach() cannot release the tags while
    // the scanner works on them. Other calls that share the lock still run.
    std::shared_lock<std::shared_mutex> state(state_lock_);
    if (deleted()) {
        return E_FAIL;
    }
    TaskMemArray<OPCITEMSTATE> states = task_array<OPCITEMSTATE>(dwCount);
    TaskMemArray<HRESULT> errors = task_array<HRESULT>(dwCount);
    std::vector<std::shared_ptr<COPCItem>> items;
    std::vector<Variant> values;
    std::vector<Quality> qualities;
    std::vector<FILETIME> times;
    HRESULT hr = guard_allocation([&] {
        items.resize(dwCount);
        values.resize(dwCount);
        qualities.assign(dwCount, OPC_QUALITY_BAD);
        times.resize(dwCount);
    });
    if (FAILED(hr) || !states || !errors) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < dwCount; ++i) {
        // The shared pointers keep the items alive although item_lock_ is left after each lookup.
        // An unknown handle keeps its place in the arrays, with an error and bad quality.
        items[i] = item(phServer[i]);
        errors[i] = items[i] ? S_OK : OPC_E_INVALIDHANDLE;
    }
    const LCID lcid = locale();
    if (dwSource == OPC_DS_CACHE) {
        for (DWORD i = 0; i < dwCount; ++i) {
            if (!items[i]) {
                continue;
            }
            COPCItem& item = *items[i];
            // Read rights are tested here for the cache. The device path makes no test of its own
            // and passes on the errors that read_tags() reports.
            if ((item.access_rights() & OPC_READABLE) == 0) {
                errors[i] = OPC_E_BADRIGHTS;
                continue;
            }
            HRESULT result = S_OK;
            item.tag()->read_cache(kPropertyValue, &times[i], nullptr, &qualities[i], &values[i],
                                   &result);
            // A cache that an inactive item or group does not keep current is out of service.
            if (!active() || !item.active()) {
                qualities[i] = OPC_QUALITY_OUT_OF_SERVICE;
            }
            const VARTYPE requested = item.requested_type();
            // A conversion is made only for a good read whose type differs from the one asked for:
            // a VT_R8 value is changed for an item that wants VT_BSTR and left alone for one that
            // wants VT_R8. A failed conversion becomes the item's error.
            if (SUCCEEDED(result) && requested != VT_EMPTY && values[i].vt() != requested) {
                result = values[i].change_type(requested, lcid);
            }
            errors[i] = result;
        }
    } else {
        // The scanner gets dense arrays without the unknown handles, and where keeps each entry's
        // place in the client's order. For handles 5, 99 and 7 with 99 unknown, where is {0, 2},
        // so the second result goes to position 2.
        std::vector<COPCTag*> tags;
        std::vector<DWORD> ids;
        std::vector<VARTYPE> types;
        std::vector<DWORD> where;
        hr = guard_allocation([&] {
            for (DWORD i = 0; i < dwCount; ++i) {
                if (items[i]) {
                    tags.push_back(items[i]->tag().get());
                    ids.push_back(kPropertyValue);
                    types.push_back(items[i]->requested_type());
                    where.push_back(i);
                }
            }
        });
        if (FAILED(hr)) {
            host_->note_out_of_memory();
            return hr;
        }
        if (!tags.empty()) {
            COPCScanner* scanner = host_->scanner();
            if (scanner == nullptr) {
                return E_FAIL;
            }
            const DWORD n = static_cast<DWORD>(tags.size());
            std::vector<Variant> read_values(n);
            std::vector<Quality> read_qualities(n, OPC_QUALITY_BAD);
            std::vector<FILETIME> read_times(n);
            std::vector<HRESULT> read_errors(n, S_OK);
            hr = scanner->read_tags(n, tags.data(), ids.data(), read_values.data(),
                                    read_qualities.data(), read_times.data(), read_errors.data(),
                                    types.data(), lcid);
            for (DWORD k = 0; k < n; ++k) {
                const DWORD i = where[k];
                // A failure of the whole call goes to each item that was read; otherwise each gets
                // its own code. Unknown handles keep the error set earlier.
                errors[i] = FAILED(hr) ? hr : read_errors[k];
                values[i] = std::move(read_values[k]);
                qualities[i] = read_qualities[k];
                times[i] = read_times[k];
            }
        }
    }
    bool all = true;
    for (DWORD i = 0; i < dwCount; ++i) {
        OPCITEMSTATE& out = states[i];
        out.hClient = items[i] ? items[i]->client_handle() : 0;
        out.ftTimeStamp = times[i];
        out.wQuality = qualities[i];
        // A failed item goes out with bad quality and an empty VARIANT, so the client can clear
        // each entry alike. This also replaces an out-of-service quality set above.
        if (FAILED(errors[i])) {
            out.wQuality = OPC_QUALITY_BAD;
            VariantInit(&out.vDataValue);
        } else {
            // Ownership moves to the client; without the detach the vector would free a value the
            // client still uses.
            out.vDataValue = values[i].detach();
        }
        all = all && errors[i] == S_OK;
    }
    *ppItemValues = states.release();
    *ppErrors = errors.release();
    return all ? S_OK : S_FALSE;
}

HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         HRESULT** ppErrors) {
    count(kSyncWrite);
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (dwCount == 0 || phServer == nullptr || pItemValues == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    // As in the synchronous read, the lock stays held until the scanner is done with the tags.
    std::shared_lock<std::shared_mutex> state(state_lock_);
    if (deleted()) {
        return E_FAIL;
    }
    TaskMemArray<HRESULT> errors = task_array<HRESULT>(dwCount);
    std::vector<std::shared_ptr<COPCItem>> items;
    std::vector<COPCTag*> tags;
    std::vector<DWORD> ids;
    std::vector<WriteValue> in;
    std::vector<DWORD> where;
    // Known handles go into dense arrays, with where as the way back to the client's positions.
    // Each WriteValue points at the client's own VARIANT instead of copying it, which works
    // because the write finishes before this call returns.
    HRESULT hr = guard_allocation([&] {
        items.resize(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            items[i] = item(phServer[i]);
            if (items[i]) {
                tags.push_back(items[i]->tag().get());
                ids.push_back(kPropertyValue);
                WriteValue w;
                w.value = &pItemValues[i];
                in.push_back(w);
                where.push_back(i);
            }
        }
    });
    if (FAILED(hr) || !errors) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < dwCount; ++i) {
        errors[i] = items[i] ? S_OK : OPC_E_INVALIDHANDLE;
    }
    if (!tags.empty()) {
        COPCScanner* scanner = host_->scanner();
        if (scanner == nullptr) {
            return E_FAIL;
        }
        const DWORD n = static_cast<DWORD>(tags.size());
        std::vector<HRESULT> write_errors(n, S_OK);
        hr = scanner->write_tags(n, tags.data(), ids.data(), in.data(), write_errors.data(),
                                 locale());
        for (DWORD k = 0; k < n; ++k) {
            // Written through where, so an unknown handle keeps OPC_E_INVALIDHANDLE even when the
            // whole write fails.
            errors[where[k]] = FAILED(hr) ? hr : write_errors[k];
        }
    }
    bool all = true;
    for (DWORD i = 0; i < dwCount; ++i) {
        all = all && errors[i] == S_OK;
    }
    *ppErrors = errors.release();
    return all ? S_OK : S_FALSE;
}

// --- IOPCAsyncIO2 ---------------------------------------------------------------------------

bool COPCGroup::take_pending(COPCAsyncRequest* request) {
    std::lock_guard<std::mutex> guard(pending_lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->get() == request) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

// Starts a filled request in a fixed order: identifiers, waiting list, schedule. The request must
// be on the list before it is scheduled, because its task may run at once and look for it there.
// The cancel id is written only on success.
HRESULT COPCGroup::queue(const ComPtr<COPCAsyncRequest>& request, DWORD* cancel_id) {
    HRESULT hr = request->take_ids();
    if (FAILED(hr)) {
        return hr;
    }
    const DWORD id = request->cancel_id();  // the task may end the request before we go on
    {
        std::lock_guard<std::mutex> guard(pending_lock_);
        hr = guard_allocation([&] { pending_.push_back(request); });
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (!request->schedule()) {
        (void)take_pending(request.get());  // ended: its identifiers go with it
        return E_FAIL;
    }
    *cancel_id = id;
    return S_OK;
}

// The common path of asynchronous reads and writes. Items that fail a check are reported in
// ppErrors at once and left out of the request, so the callback covers only the accepted ones.
HRESULT COPCGroup::start_async(bool write, DWORD count, const OPCHANDLE* handles,
                               const VARIANT* values, DWORD transaction_id, DWORD* cancel_id,
                               HRESULT** ppErrors) {
    if (cancel_id != nullptr) {
        *cancel_id = 0;
    }
    if (ppErrors != nullptr) {
        *ppErrors = nullptr;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (count == 0 || handles == nullptr || cancel_id == nullptr || ppErrors == nullptr ||
        (write && values == nullptr)) {
        return E_INVALIDARG;
    }
    std::shared_lock<std::shared_mutex> state(state_lock_);
    if (deleted()) {
        return E_FAIL;
    }
    // Without a sink there is nobody to send the result to, so the call ends before anything is
    // built.
    if (!callback_->has_connections()) {
        return CONNECT_E_NOCONNECTION;
    }
    ComPtr<COPCAsyncRequest> request = make_com<COPCAsyncRequest>(
        write ? COPCAsyncRequest::Kind::Write : COPCAsyncRequest::Kind::Read, this, transaction_id,
        OPC_DS_DEVICE);
    TaskMemArray<HRESULT> errors = task_array<HRESULT>(count);
    if (!request || !errors) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
        const std::shared_ptr<COPCItem> it = item(handles[i]);
        HRESULT hr = S_OK;
        if (!it) {
            hr = OPC_E_INVALIDHANDLE;
        } else if ((it->access_rights() & (write ? OPC_WRITEABLE : OPC_READABLE)) == 0) {
            hr = OPC_E_BADRIGHTS;
        } else {
            hr = request->add(it, write ? &values[i] : nullptr);
        }
        errors[i] = hr;
        all = all && hr == S_OK;
    }
    // If every item was refused, nothing is queued: the cancel id stays 0, no callback follows,
    // and the client gets S_FALSE with the errors.
    if (!request->empty()) {
        const HRESULT hr = queue(request, cancel_id);
        // The error array is freed on this path, so ppErrors stays null when the call as a whole
        // fails.
        if (FAILED(hr)) {
            return hr;
        }
    }
    *ppErrors = errors.release();
    return all ? S_OK : S_FALSE;
}

HRESULT COPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                        DWORD* pdwCancelID, HRESULT** ppErrors) {
    count(kAsyncRead);
    return start_async(false, dwCount, phServer, nullptr, dwTransactionID, pdwCancelID, ppErrors);
}

HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
    count(kAsyncWrite);
    return start_async(true, dwCount, phServer, pItemValues, dwTransactionID, pdwCancelID,
                       ppErrors);
}

// Queues one request with all active items of an active group, from the cache or the device. The
// state is tested before the source, so an inactive group answers E_FAIL even for an unknown
// source.
HRESULT COPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    count(kRefresh2);
    if (pdwCancelID != nullptr) {
        *pdwCancelID = 0;
    }
    if (deleted()) {
        return E_FAIL;
    }
    if (pdwCancelID == nullptr) {
        return E_INVALIDARG;
    }
    std::shared_lock<std::shared_mutex> state(state_lock_);
    if (deleted() || !active()) {
        return E_FAIL;
    }
    if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) {
        return E_INVALIDARG;
    }
    ComPtr<COPCAsyncRequest> request = make_com<COPCAsyncRequest>(COPCAsyncRequest::Kind::Refresh,
                                                                  this, dwTransactionID, dwSource);
    if (!request) {
        host_->note_out_of_memory();
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard<std::mutex> guard(item_lock_);
        for (const auto& [handle, it] : items_) {
            // One item that cannot be added ends the whole call with nothing queued, since the
            // client has no per-item errors here to show what is missing.
            if (it->active() && FAILED(request->add(it, nullptr))) {
                host_->note_out_of_memory();
                return E_OUTOFMEMORY;
            }
        }
    }
    // Tested before the connection, so a group without active items answers E_FAIL whether or not
    // a sink is connected.
    if (request->empty()) {
        return E_FAIL;  // no active item
    }
    if (!callback_->has_connections()) {
        return CONNECT_E_NOCONNECTION;
    }
    return queue(request, pdwCancelID);
}

// Not counted: a started request cannot be cancelled, and the enable state is not the
// client's to see.
HRESULT COPCGroup::Cancel2(DWORD) {
    return deleted() ? E_FAIL : E_NOTIMPL;
}

HRESULT COPCGroup::SetEnable(BOOL) {
    return deleted() ? E_FAIL : E_NOTIMPL;
}

// The client's variable is left unwritten, so its content means nothing after this call.
HRESULT COPCGroup::GetEnable(BOOL*) {
    return deleted() ? E_FAIL : E_NOTIMPL;
}
