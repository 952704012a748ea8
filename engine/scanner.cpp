/*
 * Hands out reference-counted tags from a table keyed by address-space leaf and reads groups of
 * them periodically through channels. find_tag gives a tag out and release_tag takes it back;
 * depending on the settings, an unused tag is dropped at once or stays dormant until
 * collect_dormant takes it. A channel from get_channel gains members through queue_add, is
 * started, and its scan then turns changed membership into the item list of one read operation and
 * executes it. Init must succeed before tags or channels are handed out. Shutdown opens the gate,
 * ends tasks and channels, closes the line and detaches the tags, in that order.
 */
#include "engine/scanner.h"

#include <algorithm>

#include "common/allocation.h"
#include "platform/sync/clock.h"

namespace {
// Absolute due time for a first run, taken from the same clock that collect_dormant compares
// release times with.
FILETIME due_in(DWORD ms) {
    return filetime_add_ms(current_clock().now(), ms);
}

// Orders by tag address, then by property, so all properties of one tag lie side by side: with tag
// A at the lower address, (A, 1) < (A, 5) < (B, 1). remove_tag depends on this. std::less gives
// unrelated pointers a total order, which a bare < does not guarantee.
bool member_less(COPCTag* tag_a, DWORD id_a, COPCTag* tag_b, DWORD id_b) {
    if (tag_a != tag_b) {
        return std::less<COPCTag*>()(tag_a, tag_b);
    }
    return id_a < id_b;
}
}  // namespace

// --- COPCChannel -------------------------------------------------------------------------

COPCChannel::~COPCChannel() = default;

HRESULT COPCChannel::initialise(COPCScanner* scanner, std::u16string key, DWORD rate) {
    if (scanner == nullptr) {
        return E_INVALIDARG;
    }
    scanner_ = scanner;
    key_ = std::move(key);
    rate_.store(channel_rate(rate), std::memory_order_release);
    // Not yet shared (the scanner publishes the channel after this), so no lock: taking the
    // scan lock here, under the requesting tag's general lock, would order the two locks
    // against the scan, which takes a tag's general lock under the scan lock.
    return scanner->create_read_operation(&operation_);
}

// The rate is stored before the task lock is taken, so a concurrent start() either schedules with
// the new period or is seen here as running and is rescheduled. On a stopped channel the value
// just waits for the next start(). A request of 0 or 1 becomes 2 ms.
HRESULT COPCChannel::set_rate(DWORD rate) {
    const DWORD period = channel_rate(rate);
    rate_.store(period, std::memory_order_release);
    std::lock_guard<std::mutex> guard(task_lock_);
    if (running_ && scanner_ != nullptr && scanner_->data_access_scheduler() != nullptr) {
        if (!scanner_->data_access_scheduler()->Reschedule(handle_, FILETIME{}, period)) {
            return E_FAIL;
        }
    }
    return S_OK;
}

// The rate is written even when the result is S_FALSE; it is then the period the next start()
// would use.
HRESULT COPCChannel::get_rate(DWORD* rate) const {
    if (rate == nullptr) {
        return E_POINTER;
    }
    *rate = this->rate();
    return running() ? S_OK : S_FALSE;
}

bool COPCChannel::running() const {
    std::lock_guard<std::mutex> guard(task_lock_);
    return running_;
}

HRESULT COPCChannel::start() {
    std::lock_guard<std::mutex> guard(task_lock_);
    if (running_) {
        return S_OK;
    }
    // Tested under the task lock. shutdown() sets closed_ before its stop() takes this lock, so
    // either the flag is seen here or that stop() finds the task running and cancels it.
    if (closed_.load(std::memory_order_acquire) || scanner_ == nullptr ||
        scanner_->data_access_scheduler() == nullptr) {
        return E_UNEXPECTED;
    }
    // The task gets a raw pointer as its context, so a reference to the channel is handed to the
    // scheduler along with it.
    DWORD handle = 0;
    if (!scanner_->data_access_scheduler()->Schedule(&COPCChannel::scan_task, this, FILETIME{},
                                                     rate(), &handle, ComPtr<IUnknown>(this))) {
        handle_ = 0;
        return E_FAIL;
    }
    handle_ = handle;
    running_ = true;
    return S_OK;
}

// Takes the handle and clears the running state under the lock, so of several callers only one
// cancels the task. A second call finds running_ false and returns at once, possibly before the
// first caller's wait is over.
void COPCChannel::stop() {
    DWORD handle = 0;
    {
        std::lock_guard<std::mutex> guard(task_lock_);
        if (!running_) {
            return;
        }
        handle = handle_;
        handle_ = 0;
        running_ = false;
    }
    // The cancel can wait for a scan in progress, so the task lock is released first; running(),
    // start() and set_rate() are not blocked meanwhile.
    if (scanner_ != nullptr && scanner_->data_access_scheduler() != nullptr) {
        (void)scanner_->data_access_scheduler()->Cancel(handle, true);
    }
}

void COPCChannel::scan_task(void* context) {
    static_cast<COPCChannel*>(context)->scan();
}

// Binary search with the ordering of member_less. When the pair is absent, the returned position
// is where inserting it keeps the table sorted. The iterator is valid only until members_ changes
// or the member lock is released.
std::vector<COPCChannel::Member>::iterator COPCChannel::find_member(COPCTag* tag, DWORD property_id,
                                                                    bool* found) {
    auto it =
        std::lower_bound(members_.begin(), members_.end(), std::pair{tag, property_id},
                         [](const Member& m, const std::pair<COPCTag*, DWORD>& k) {
                             return member_less(m.tag.get(), m.property_id, k.first, k.second);
                         });
    *found = it != members_.end() && it->tag.get() == tag && it->property_id == property_id;
    return it;
}

// Adding a pair that is already a member changes nothing and causes no rebuild. changed_ is set
// only once the insertion has succeeded, so when memory runs out the table and the flag both stay
// as they were.
void COPCChannel::queue_add(COPCTag* tag, DWORD property_id) {
    std::lock_guard<std::mutex> guard(member_lock_);
    bool found = false;
    auto it = find_member(tag, property_id, &found);
    if (found) {
        return;
    }
    if (try_allocation([&] { members_.insert(it, Member{ComPtr<COPCTag>(tag), property_id}); })) {
        changed_ = true;
    }
}

void COPCChannel::queue_remove(COPCTag* tag, DWORD property_id) {
    std::lock_guard<std::mutex> guard(member_lock_);
    bool found = false;
    auto it = find_member(tag, property_id, &found);
    if (found) {
        members_.erase(it);
        changed_ = true;
    }
}

// Searches by tag alone and finds the first of its entries, whatever the property; the sort order
// puts the others directly behind it, so one range erase removes them. A tag with no entries
// leaves changed_ alone.
void COPCChannel::remove_tag(COPCTag* tag) {
    std::lock_guard<std::mutex> guard(member_lock_);
    auto first = std::lower_bound(
        members_.begin(), members_.end(), tag,
        [](const Member& m, COPCTag* t) { return std::less<COPCTag*>()(m.tag.get(), t); });
    auto last = first;
    while (last != members_.end() && last->tag.get() == tag) {
        ++last;
    }
    if (first != last) {
        members_.erase(first, last);
        changed_ = true;
    }
}

void COPCChannel::force_read() {
    force_read_.set();
}

DWORD COPCChannel::member_count() const {
    std::lock_guard<std::mutex> guard(member_lock_);
    return static_cast<DWORD>(members_.size());
}

// Runs in three steps: wait at the gate, copy the members if a rebuild is due, then execute the
// operation. The member lock is released before the operation is used, because executing it takes
// tag locks and those are never taken under the member lock.
void COPCChannel::scan() {
    if (closed_.load(std::memory_order_acquire) || scanner_ == nullptr) {
        return;
    }
    (void)scanner_->gate().wait(INFINITE);
    // Claimed only after the gate, so a caller held there does not mark the channel busy. If
    // several are released together, one reads and those that find the flag set give up their turn
    // instead of queueing on the scan lock.
    if (busy_.exchange(true, std::memory_order_acq_rel)) {
        return;  // the previous read of this channel is still outstanding
    }
    {
        std::lock_guard<std::mutex> scan(scan_lock_);
        // Empty once shutdown() has taken the operation away; a scan that passed the closed_ test
        // earlier and was then delayed ends here without reading.
        if (operation_) {
            HRESULT hr = S_OK;
            bool rebuild = false;
            std::vector<COPCTag*> tags;
            std::vector<DWORD> ids;
            {
                std::lock_guard<std::mutex> guard(member_lock_);
                // An unchanged channel keeps the item list of the previous scan, so the usual
                // period costs no copying.
                rebuild = changed_ || force_read_.is_set();
                if (rebuild) {
                    hr = guard_allocation([&] {
                        tags.reserve(members_.size());
                        ids.reserve(members_.size());
                        for (const Member& m : members_) {
                            tags.push_back(m.tag.get());
                            ids.push_back(m.property_id);
                        }
                    });
                    // Cleared under the same lock as the copy: a change made after this point sets
                    // changed_ again and is picked up by the next scan. If the copy failed, both
                    // flags stay set and the next scan repeats it.
                    if (SUCCEEDED(hr)) {
                        changed_ = false;
                        force_read_.reset();
                    }
                }
            }
            if (rebuild && SUCCEEDED(hr)) {
                // The operation takes its own references, so members removed meanwhile stay
                // alive until the next rebuild.
                hr =
                    operation_->set_items(static_cast<DWORD>(tags.size()), tags.data(), ids.data());
                // The forced-read event has already been reset by now, but setting changed_ is
                // enough to bring about the rebuild.
                if (FAILED(hr)) {
                    std::lock_guard<std::mutex> guard(member_lock_);
                    changed_ = true;  // try again next period
                }
            }
            // Running out of memory skips the read for this period. After another failure the
            // operation still runs with the items it reports, and with no items there is nothing
            // to execute.
            if (hr == E_OUTOFMEMORY) {
                note_out_of_memory();
            } else if (operation_->item_count() != 0) {
                (void)operation_->execute(operation_->item_count(), nullptr, nullptr, nullptr,
                                          nullptr);
            }
        }
    }
    busy_.store(false, std::memory_order_release);
}

// The order matters: closed_ blocks new starts, stop() ends the task, and only then is the
// operation taken under the scan lock. The exchange lets a single caller through. Leaving the
// scanner's table comes last and needs its channel lock, so the caller must not hold that lock.
void COPCChannel::shutdown() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    stop();
    // Operation and members are moved into locals so that their references are released when the
    // function returns, with neither channel lock held.
    ComPtr<COPCReadOperation> operation;
    {
        std::lock_guard<std::mutex> scan(scan_lock_);
        operation = std::move(operation_);
    }
    std::vector<Member> members;
    {
        std::lock_guard<std::mutex> guard(member_lock_);
        members.swap(members_);
    }
    if (scanner_ != nullptr) {
        scanner_->remove_channel(key_, this);
    }
}

// --- COPCScanner -------------------------------------------------------------------------

COPCScanner::COPCScanner() = default;

// Virtual calls made during this destructor reach the base versions. A derived scanner's own
// close_line and close_all_ports therefore run only if Shutdown was called before destruction got
// this far.
COPCScanner::~COPCScanner() {
    Shutdown();
}

HRESULT COPCScanner::Init(const ScannerSettings& settings, const ScannerContext& context) {
    if (context.address_space == nullptr || context.general == nullptr ||
        context.data_access == nullptr) {
        return E_INVALIDARG;
    }
    if (initialised_.exchange(true, std::memory_order_acq_rel)) {
        return E_UNEXPECTED;
    }
    settings_ = settings;
    context_ = context;
    // The first collection is due one full period from now, not at once. With a rate of 0 there is
    // no task, and release_tag then keeps every unused tag, since no DormantTime is below 0. A
    // refused schedule does not fail Init either; the handle just stays 0 and Shutdown has nothing
    // to cancel.
    if (settings_.DormantCollectionRate != 0) {
        std::lock_guard<std::mutex> guard(task_lock_);
        if (!context_.general->Schedule(
                &COPCScanner::dormant_task, this, due_in(settings_.DormantCollectionRate),
                settings_.DormantCollectionRate, &dormant_handle_, ComPtr<IUnknown>(this))) {
            dormant_handle_ = 0;
        }
    }
    return S_OK;
}

void COPCScanner::dormant_task(void* context) {
    static_cast<COPCScanner*>(context)->collect_dormant();
}

// shut_down_ is set before any of the table locks is taken. find_tag, get_channel and activate
// test it again under their own lock, so each either finishes before the matching step here or
// refuses.
void COPCScanner::Shutdown() {
    if (!initialised_.load(std::memory_order_acquire) ||
        shut_down_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    gate_.set();  // no scan may stay held at the gate
    {
        DWORD handle = 0;
        {
            std::lock_guard<std::mutex> guard(task_lock_);
            handle = dormant_handle_;
            dormant_handle_ = 0;
        }
        if (handle != 0) {
            (void)context_.general->Cancel(handle, true);
        }
    }
    {
        // The handle is taken under the start lock but cancelled outside it: stop_task needs that
        // lock, so waiting for it while holding the lock would never end.
        DWORD handle = 0;
        {
            std::lock_guard<std::mutex> guard(start_lock_);
            handle = stop_handle_;
            stop_handle_ = 0;
        }
        if (handle != 0) {
            (void)context_.general->Cancel(handle, true);
        }
    }
    // Works on a copy of the list, because a channel's shutdown() calls remove_channel, which
    // takes the channel lock and edits the very table being walked.
    std::vector<ComPtr<COPCChannel>> all;
    {
        std::lock_guard<std::mutex> guard(channel_lock_);
        for (auto& [key, list] : channels_) {
            for (ComPtr<COPCChannel>& c : list) {
                (void)try_allocation([&] { all.push_back(c); });
            }
        }
    }
    for (ComPtr<COPCChannel>& c : all) {
        c->shutdown();
    }
    {
        std::lock_guard<std::mutex> guard(channel_lock_);
        channels_.clear();
    }
    {
        // Comes after the channels so that their scans have ended before the line closes.
        // activate() tests shut_down_ under this lock, so a line it managed to open is seen as
        // started here and no later call opens it again.
        std::lock_guard<std::mutex> guard(start_lock_);
        if (started()) {
            (void)close_line();
            started_.store(false, std::memory_order_release);
        }
    }
    close_all_ports();
    // Swapped out and detached without the tag lock, since detaching can wait for a read in
    // progress. A release_tag that comes later finds no entry and leaves the dormant count alone.
    std::unordered_map<const COPCMemoryLeaf*, ComPtr<COPCTag>> tags;
    {
        std::lock_guard<std::mutex> guard(tag_lock_);
        tags.swap(tags_);
        dormant_ = 0;
    }
    for (auto& [leaf, tag] : tags) {
        tag->detach_scanner();
    }
}

HRESULT COPCScanner::create_tag(ComPtr<COPCTag>* tag) {
    *tag = make_com<COPCTag>();
    return *tag ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPCScanner::create_channel(ComPtr<COPCChannel>* channel) {
    *channel = make_com<COPCChannel>();
    return *channel ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPCScanner::create_read_operation(ComPtr<COPCReadOperation>* operation) {
    *operation = make_com<COPCReadOperation>(context_.events);
    return *operation ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPCScanner::create_write_operation(ComPtr<COPCWriteOperation>* operation) {
    *operation = make_com<COPCWriteOperation>(context_.events, settings_.TrackingWrites,
                                              settings_.WriteAutoUpdateCache != 0);
    return *operation ? S_OK : E_OUTOFMEMORY;
}

// The item ID is resolved before the tag lock is taken, so a lookup in the address space does not
// hold up other users of the table. On success the caller owns one client reference and must give
// it back through release_tag.
HRESULT COPCScanner::find_tag(std::u16string_view item_id, bool create, ComPtr<COPCTag>* tag) {
    if (tag == nullptr) {
        return E_POINTER;
    }
    if (!initialised_.load(std::memory_order_acquire) ||
        shut_down_.load(std::memory_order_acquire)) {
        return E_UNEXPECTED;
    }
    ComPtr<COPCMemoryLeaf> leaf;
    std::vector<ComPtr<COPCMemoryNode>> path;
    HRESULT hr = context_.address_space->resolve_leaf(item_id, &leaf, &path);
    if (FAILED(hr) || !leaf) {
        // Apart from lack of memory, every failure is reported as an unknown item, and so is a
        // successful lookup that yields no leaf.
        return hr == E_OUTOFMEMORY ? hr : OPC_E_UNKNOWNITEMID;
    }
    std::lock_guard<std::mutex> guard(tag_lock_);
    if (shut_down_.load(std::memory_order_acquire)) {
        return E_UNEXPECTED;  // checked under the lock that Shutdown empties the table under
    }
    auto it = tags_.find(leaf.get());
    if (it != tags_.end()) {
        // A count of 1 after adding means the tag had no client and was counted as dormant; it is
        // in use again and leaves that count.
        if (it->second->add_references(1) == 1) {
            --dormant_;
        }
        it->second->count_request();
        *tag = it->second;
        return S_OK;
    }
    if (!create) {
        return OPC_E_UNKNOWNITEMID;
    }
    // Only tags in use count against the limit: with 10 tags in the table, 3 of them dormant, 7
    // are in use, so a MaxTags of 7 refuses a new tag and 8 allows it.
    const DWORD limit = std::min<DWORD>(settings_.MaxTags, 0x7FFFFFFF);
    if (tags_.size() - dormant_ >= limit) {
        return E_FAIL;
    }
    ComPtr<COPCTag> made;
    hr = create_tag(&made);
    if (FAILED(hr)) {
        return hr;
    }
    hr = guard_allocation([&] { return made->initialise(this, leaf, path); });
    if (FAILED(hr)) {
        return hr;
    }
    hr = guard_allocation([&] { tags_.emplace(leaf.get(), made); });
    if (FAILED(hr)) {
        return hr;
    }
    // Counted only once the tag is in the table. On the failure paths above, the local reference
    // simply goes away and no count has to be undone.
    made->add_references(1);
    made->count_request();
    *tag = std::move(made);
    return S_OK;
}

// Moves the table's reference to the caller, so erasing the entry does not destroy the tag.
// dormant_ is left to the caller: collect_dormant lowers it, while release_tag drops a tag that
// was never counted.
ComPtr<COPCTag> COPCScanner::take_tag(COPCMemoryLeaf* leaf) {
    auto it = tags_.find(leaf);
    if (it == tags_.end()) {
        return nullptr;
    }
    ComPtr<COPCTag> tag = std::move(it->second);
    tags_.erase(it);
    return tag;
}

void COPCScanner::release_tag(COPCTag* tag) {
    if (tag == nullptr) {
        return;
    }
    tag->count_release();
    ComPtr<COPCTag> dropped;
    {
        std::lock_guard<std::mutex> guard(tag_lock_);
        if (tag->add_references(-1) != 0) {
            return;
        }
        COPCMemoryLeaf* leaf = tag->data_source().leaf().get();
        auto it = tags_.find(leaf);
        // Compared by pointer as well as by leaf, so that an entry for the same leaf holding a
        // different tag is left alone.
        if (it == tags_.end() || it->second.get() != tag) {
            return;  // not ours any more (shut down)
        }
        // With a DormantTime of 5000 and a collection rate of 10000 the tag would be due before
        // the next run might come, so it is dropped now. With the defaults, 600000 and 10000, it
        // becomes dormant and is taken by a collection run at least ten minutes after its last
        // release.
        if (settings_.DormantTime < settings_.DormantCollectionRate) {
            dropped = take_tag(leaf);
        } else {
            ++dormant_;
        }
    }
    if (dropped) {
        // Outside the tag-table lock: detaching waits for a read of the tag in progress.
        dropped->detach_scanner();
    }
}

void COPCScanner::collect_dormant() {
    std::vector<ComPtr<COPCTag>> collected;
    {
        std::lock_guard<std::mutex> guard(tag_lock_);
        if (dormant_ == 0) {
            return;
        }
        const FILETIME now = current_clock().now();
        // Due leaves are gathered first and removed in a second loop, because erasing from the map
        // while iterating over it would invalidate the iterator.
        std::vector<COPCMemoryLeaf*> leaves;
        for (auto& entry : tags_) {
            const COPCTag& tag = *entry.second;
            if (tag.is_deleted() || tag.client_references() != 0) {
                continue;
            }
            if (filetime_add_ms(tag.last_release_time(), settings_.DormantTime) <= now) {
                COPCMemoryLeaf* leaf = const_cast<COPCMemoryLeaf*>(entry.first);
                // When memory is short the search ends here; the leaves found so far are still
                // collected and the others are left for a later run.
                if (!try_allocation([&] { leaves.push_back(leaf); })) {
                    break;
                }
            }
        }
        (void)try_allocation([&] { collected.reserve(leaves.size()); });
        for (COPCMemoryLeaf* leaf : leaves) {
            ComPtr<COPCTag> tag = take_tag(leaf);
            --dormant_;
            if (collected.capacity() > collected.size()) {
                collected.push_back(std::move(tag));
            } else {
                tag->detach_scanner();  // no room to defer: at once, under the lock
            }
        }
    }
    for (ComPtr<COPCTag>& tag : collected) {
        tag->detach_scanner();  // a collected tag someone still holds no longer joins channels
    }
}

// A step runs only if the one before it succeeded. The item list must be set before the requested
// types, which are passed without a count of their own. The output arrays go to execute alone, so
// after an earlier failure they hold nothing from this call and only the returned code counts.
HRESULT COPCScanner::read_tags(DWORD count, COPCTag* const* tags, const DWORD* property_ids,
                               Variant* values, Quality* qualities, FILETIME* timestamps,
                               HRESULT* errors, const VARTYPE* requested_types, LCID locale) {
    ComPtr<COPCReadOperation> operation;
    HRESULT hr = create_read_operation(&operation);
    if (SUCCEEDED(hr)) {
        operation->set_locale(locale);
        hr = operation->set_items(count, tags, property_ids);
    }
    if (SUCCEEDED(hr)) {
        hr = operation->set_requested_types(requested_types);
    }
    if (SUCCEEDED(hr)) {
        hr = operation->execute(count, values, qualities, timestamps, errors);
    }
    return hr;
}

HRESULT COPCScanner::write_tags(DWORD count, COPCTag* const* tags, const DWORD* property_ids,
                                const WriteValue* values, HRESULT* errors, LCID locale) {
    ComPtr<COPCWriteOperation> operation;
    HRESULT hr = create_write_operation(&operation);
    if (SUCCEEDED(hr)) {
        operation->set_locale(locale);
        hr = operation->set_items(count, tags, property_ids);
    }
    if (SUCCEEDED(hr)) {
        hr = operation->execute(count, values, errors);
    }
    return hr;
}

// Only the change from 0 to 1 users touches the line. If opening fails the count stays 0, so that
// call must not be paired with a deactivate() and the next activate() tries again.
HRESULT COPCScanner::activate() {
    std::unique_lock<std::mutex> guard(start_lock_);
    if (!initialised_.load(std::memory_order_acquire) ||
        shut_down_.load(std::memory_order_acquire)) {
        return E_UNEXPECTED;
    }
    if (activations_ == 0) {
        // The cancel below must not wait: a stop_task already running may be blocked on the start
        // lock held here, and each would wait for the other. Such a late task finds the handle
        // cleared once it gets the lock.
        bool kept_open = false;
        if (stop_handle_ != 0) {
            // A delayed stop still pending: cancel it and the line simply stays open.
            kept_open = context_.general->Cancel(stop_handle_, false);
            stop_handle_ = 0;
        }
        if (!kept_open || !started()) {
            const HRESULT hr = open_line();
            if (FAILED(hr)) {
                return hr;
            }
            started_.store(true, std::memory_order_release);
        }
    }
    ++activations_;
    return S_OK;
}

// With more than one user only the count falls. For the last one the line is closed at once when
// the delay is 0 or the scheduler refuses the task; otherwise it stays open and started() stays
// true until stop_task runs. S_FALSE marks a call with no matching activation.
HRESULT COPCScanner::deactivate() {
    std::unique_lock<std::mutex> guard(start_lock_);
    if (activations_ == 0) {
        return S_FALSE;
    }
    if (activations_ == 1) {
        if (shut_down_.load(std::memory_order_acquire)) {
            // Shutdown closed the line and cancels the tasks: nothing to close or schedule.
        } else if (settings_.ScannerStopDelay == 0) {
            const HRESULT hr = close_line();
            // After a failed close started_ remains true, so Shutdown makes another attempt. The
            // activation is given back in either case.
            if (SUCCEEDED(hr)) {
                started_.store(false, std::memory_order_release);
            }
        } else if (!context_.general->Schedule(&COPCScanner::stop_task, this,
                                               due_in(settings_.ScannerStopDelay), 0, &stop_handle_,
                                               ComPtr<IUnknown>(this))) {
            stop_handle_ = 0;
            stop_line_now();
        }
    }
    --activations_;
    return S_OK;
}

void COPCScanner::stop_line_now() {
    if (SUCCEEDED(close_line())) {
        started_.store(false, std::memory_order_release);
    }
}

void COPCScanner::stop_task(void* context) {
    auto* self = static_cast<COPCScanner*>(context);
    // The scheduling call stores stop_handle_ while deactivate() holds this lock, so even a task
    // that fires immediately sees the handle and the lowered count.
    std::lock_guard<std::mutex> guard(self->start_lock_);
    if (self->stop_handle_ == 0 || self->activations_ != 0) {
        return;  // cancelled, or activated again meanwhile
    }
    self->stop_handle_ = 0;
    self->stop_line_now();
}

LONG COPCScanner::activation_count() const {
    std::lock_guard<std::mutex> guard(start_lock_);
    return activations_;
}

// Returns the first channel of the key below the limit: with ChannelMaxTags at 1000, one with 999
// members is chosen and one with 1000 is passed over. The rate is used only when a channel is
// made; an existing one keeps its own.
HRESULT COPCScanner::get_channel(const std::u16string& key, DWORD rate,
                                 ComPtr<COPCChannel>* channel) {
    if (shut_down_.load(std::memory_order_acquire) || !initialised_.load()) {
        return E_UNEXPECTED;
    }
    std::lock_guard<std::mutex> guard(channel_lock_);
    if (shut_down_.load(std::memory_order_acquire)) {
        return E_UNEXPECTED;  // checked under the lock that Shutdown empties the table under
    }
    return guard_allocation([&]() -> HRESULT {
        std::vector<ComPtr<COPCChannel>>& list = channels_[key];
        for (ComPtr<COPCChannel>& c : list) {
            if (c->member_count() < settings_.ChannelMaxTags) {
                *channel = c;
                return S_OK;
            }
        }
        ComPtr<COPCChannel> made;
        HRESULT hr = create_channel(&made);
        if (SUCCEEDED(hr)) {
            hr = made->initialise(this, key, rate);
        }
        if (FAILED(hr)) {
            // The lookup above created the entry if the key was new, so an empty list is removed
            // again when no channel could be made.
            if (list.empty()) {
                channels_.erase(key);
            }
            return hr;
        }
        list.push_back(made);
        // Started by the first tag that joins it (COPCChannel::start), once it is a member:
        // the first scan, which runs at once, then reads it rather than an empty channel.
        *channel = std::move(made);
        return S_OK;
    });
}

// The key may be the channel's own key_, and erasing can release a reference to that channel; it
// is therefore read only for the lookup, before anything is erased. The last channel of a key
// takes the entry with it. An unknown key or channel changes nothing.
void COPCScanner::remove_channel(const std::u16string& key, COPCChannel* channel) {
    std::lock_guard<std::mutex> guard(channel_lock_);
    auto it = channels_.find(key);
    if (it == channels_.end()) {
        return;
    }
    auto& list = it->second;
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [channel](const ComPtr<COPCChannel>& c) { return c.get() == channel; }),
        list.end());
    if (list.empty()) {
        channels_.erase(it);
    }
}

// The result is a copy with its own references, so a caller can walk it, and even shut channels
// down, without holding the channel lock.
std::vector<ComPtr<COPCChannel>> COPCScanner::channels(const std::u16string& key) const {
    std::lock_guard<std::mutex> guard(channel_lock_);
    auto it = channels_.find(key);
    return it == channels_.end() ? std::vector<ComPtr<COPCChannel>>{} : it->second;
}

// Dormant tags are included, unlike in the limit test of find_tag.
DWORD COPCScanner::tag_count() const {
    std::lock_guard<std::mutex> guard(tag_lock_);
    return static_cast<DWORD>(tags_.size());
}

DWORD COPCScanner::dormant_count() const {
    std::lock_guard<std::mutex> guard(tag_lock_);
    return dormant_;
}

// Counts everything in one pass under the tag lock, so no tag enters or leaves the table midway.
// Dormant tags are counted from their client references here, not taken from dormant_.
TagStatistics COPCScanner::statistics() const {
    std::lock_guard<std::mutex> guard(tag_lock_);
    TagStatistics s;
    s.tags = static_cast<DWORD>(tags_.size());
    for (const auto& [leaf, tag] : tags_) {
        if (tag->client_references() == 0) {
            ++s.dormant_tags;
        }
        // Each flag is read once per tag, so the combined counts agree with the single ones. A tag
        // with 2 foreground and 0 background requests counts as foreground and foreground-only;
        // with 1 of each it counts as foreground and background but as neither "only", and is left
        // out of the expired background count.
        const bool expired = tag->is_expired();
        const bool foreground = tag->foreground_requests() > 0;
        const bool background = tag->background_requests() > 0;
        s.expired_tags += expired ? 1 : 0;
        s.good_tags += tag->is_good(kPropertyValue) ? 1 : 0;
        s.bad_tags += tag->is_bad(kPropertyValue) ? 1 : 0;
        s.foreground_tags += foreground ? 1 : 0;
        s.background_tags += background ? 1 : 0;
        s.foreground_only_tags += foreground && !background ? 1 : 0;
        s.background_only_tags += background && !foreground ? 1 : 0;
        s.background_expired_tags += background && !foreground && expired ? 1 : 0;
    }
    // With 10 tags of which 4 have no client, 6 are requested.
    s.requested_tags = s.tags - s.dormant_tags;
    return s;
}
