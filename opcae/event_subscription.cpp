/*
 * Filters, buffers and sends events to the sinks of one client subscription. offer() copies a
 * passing event into buffer_; a full buffer moves to pending_, and a scheduled flush task empties
 * both through deliver(). A refresh is a second task that sends the host's current events to one
 * chosen sink. mutex_ guards settings and queues and is released before a sink is called;
 * delivery_mutex_ is taken before it and keeps flush runs one after the other. create() registers
 * with the host before it starts the flush task, and the destructor unregisters before it cancels
 * the tasks.
 */
#include "opcae/event_subscription.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "engine/counter_store.h"
#include "engine/task_scheduler.h"
#include "opcae/categories.h"
#include "opcda/browse.h"
#include "platform/sync/clock.h"
#include "platform/sync/lock_check.h"

namespace {

// Diagnostics counters of the subscription's operations.
constexpr DWORD kSetFilter = 29;
constexpr DWORD kGetFilter = 30;
constexpr DWORD kSelectReturnedAttributes = 31;
constexpr DWORD kGetReturnedAttributes = 32;
constexpr DWORD kRefresh = 33;
constexpr DWORD kCancelRefresh = 34;
constexpr DWORD kGetState = 35;
constexpr DWORD kSetState = 36;
constexpr DWORD kOnEvent = 39;

constexpr DWORD kMaxSeverity = 1000;

// Raises a short time to the minimum and has no upper limit. Callers compare the result with the
// request to decide whether to answer OPC_S_INVALIDBUFFERTIME.
DWORD revised_buffer_time(DWORD requested) {
    return std::max(requested, COPCEventSubscription::kMinBufferTime);
}

// A request of 0 means no limit of the client's own and becomes kMaxSize, so the size in use
// differs from the request and is reported as revised.
DWORD revised_max_size(DWORD requested) {
    return requested == 0 || requested > COPCEventSubscription::kMaxSize
               ? COPCEventSubscription::kMaxSize
               : requested;
}

// An empty pattern list is no restriction, so it matches every text; otherwise one matching
// pattern is enough.
bool matches_any(std::u16string_view text, const std::vector<std::u16string>& patterns,
                 bool case_sensitive) {
    if (patterns.empty()) {
        return true;
    }
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::u16string& p) {
        return match_pattern(text, p, case_sensitive);
    });
}

// ONEVENTSTRUCT has non-const string pointers. The result points into `s`, so it holds only while
// that string lives unchanged.
LPWSTR text_of(const std::u16string& s) {
    return const_cast<LPWSTR>(s.c_str());
}

// The [in] array of one OnEvent call. Its strings and values point into the events, which
// outlive the call; the server frees them after it.
class OnEventArray {
  public:
    // Throws std::bad_alloc.
    OnEventArray(const ConditionEvent* events, std::size_t count) : structs_(count) {
        // The outer vector gets its full size before any pointer is taken: growing it later could
        // move the inner vectors while structs_ already points at their data.
        values_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const ConditionEvent& e = events[i];
            values_[i].reserve(e.attributes.size());
            for (const EventAttribute& a : e.attributes) {
                values_[i].push_back(a.value.get());  // shallow: the event owns the value
            }
            ONEVENTSTRUCT& s = structs_[i];
            s = ONEVENTSTRUCT{};
            s.wChangeMask = e.change_mask;
            s.wNewState = e.new_state;
            s.szSource = text_of(e.source);
            s.ftTime = e.time;
            s.szMessage = text_of(e.message);
            s.dwEventType = e.event_type;
            s.dwEventCategory = e.category;
            s.dwSeverity = e.severity;
            s.szConditionName = text_of(e.condition_name);
            s.szSubconditionName = text_of(e.subcondition_name);
            s.wQuality = e.quality;
            s.bAckRequired = e.ack_required ? 1 : 0;
            s.ftActiveTime = e.active_time;
            s.dwCookie = e.cookie;
            s.dwNumEventAttrs = static_cast<DWORD>(values_[i].size());
            // Attributes are passed as bare values without their ids, so a client can tell them
            // apart only by position. The order set in with_returned_attributes_locked() therefore
            // has to survive here.
            s.pEventAttributes = values_[i].empty() ? nullptr : values_[i].data();
            s.szActorID = text_of(e.actor_id);
        }
    }
    // Null for no events, which is what the closing call of an empty refresh passes along with a
    // count of 0.
    ONEVENTSTRUCT* data() { return structs_.empty() ? nullptr : structs_.data(); }

  private:
    std::vector<ONEVENTSTRUCT> structs_;
    std::vector<std::vector<VARIANT>> values_;
};

}  // namespace

COPCEventSubscription::COPCEventSubscription(ComPtr<IUnknown> server, IEventSubscriptionHost* host)
    : server_(std::move(server)),
      host_(host),
      case_sensitive_(names_case_sensitive()),
      sink_point_(make_com<ConnectionPointOf<IOPCEventSink>>(this)) {
    // A constructor has no result to return, so a missing connection point is reported by
    // throwing. The other methods can then use sink_point_ without a null check.
    if (!sink_point_) {
        throw std::bad_alloc();  // make_com's caller answers E_OUTOFMEMORY
    }
}

COPCEventSubscription::~COPCEventSubscription() {
    // Nothing is offered once unregistered; then no task runs any more, and only then go the
    // sinks. A task that runs now holds no reference (it could not take one: the count is 0)
    // and ends at once; the task whose own run released the last reference is not waited for.
    unregister();
    DWORD flush = 0;
    DWORD refresh = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flush = std::exchange(flush_handle_, 0);
        refresh = std::exchange(refresh_handle_, 0);
    }
    // The tasks hold a bare pointer to this object, and a run that has just begun still reads the
    // reference count through it. Hence the waiting form of Cancel: the memory must not go before
    // such a run has ended.
    if (TaskScheduler* scheduler = host_->ae_scheduler()) {
        if (flush != 0) {
            (void)scheduler->Cancel(flush, true);  // false: it had ended already
        }
        if (refresh != 0) {
            (void)scheduler->Cancel(refresh, true);
        }
    }
    // A client may still hold the connection point it got from FindConnectionPoint, so the point
    // is cut loose from this object before the object goes.
    sink_point_->detach_container();
    sink_point_->disconnect_all();
}

// May be called repeatedly: the first call swaps registered_ to false and later ones do nothing.
// create() relies on this when it fails after registering, because the destructor then calls it
// again.
void COPCEventSubscription::unregister() {
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        registered = std::exchange(registered_, false);
    }
    if (registered) {
        host_->unregister_subscription(this);  // outside mutex_: an offer under way takes it
    }
}

// Builds, registers and starts a subscription. On failure *ppUnk stays null once the arguments
// have passed, the revised values are not written, and the local reference lets the object go.
HRESULT COPCEventSubscription::create(ComPtr<IUnknown> server, IEventSubscriptionHost* host,
                                      BOOL active, DWORD buffer_time, DWORD max_size,
                                      OPCHANDLE client_handle, REFIID riid, LPUNKNOWN* ppUnk,
                                      DWORD* revised_buffer_time_out, DWORD* revised_max_size_out) {
    if (ppUnk == nullptr || revised_buffer_time_out == nullptr || revised_max_size_out == nullptr ||
        host == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    ComPtr<COPCEventSubscription> s;
    const HRESULT made =
        guard_allocation([&] { s = make_com<COPCEventSubscription>(std::move(server), host); });
    if (FAILED(made) || !s) {
        return E_OUTOFMEMORY;
    }
    {
        // Set before registering, because the host may offer events as soon as it knows the
        // subscription, and offer() drops them while active_ is false.
        std::lock_guard<std::mutex> lock(s->mutex_);
        s->active_ = active != 0;
        s->client_handle_ = client_handle;
    }
    const HRESULT registered = host->register_subscription(s.get());
    // registered_ is still false here, so the destructor does not unregister something the host
    // refused.
    if (FAILED(registered)) {
        return registered;
    }
    const DWORD revised_time = revised_buffer_time(buffer_time);
    const DWORD revised_size = revised_max_size(max_size);
    {
        std::lock_guard<std::mutex> lock(s->mutex_);
        // Events offered before the flush task exists collect in buffer_ and pending_;
        // kick_flush_locked() does nothing without a handle, and the first run picks them up.
        s->registered_ = true;
        s->buffer_time_ = revised_time;
        s->max_size_ = revised_size;
    }
    ComPtr<IUnknown> result;
    HRESULT hr = s->QueryInterface(riid, result.put_void());
    if (SUCCEEDED(hr)) {
        // Last, so that a subscription that is not handed out never had a task running: it
        // goes here and now, not at the end of a run.
        std::lock_guard<std::mutex> lock(s->mutex_);
        if (s->active_ && !s->start_flush_locked()) {
            hr = E_FAIL;
        }
    }
    if (FAILED(hr)) {
        s->unregister();
        return hr;
    }
    *ppUnk = result.detach();
    *revised_buffer_time_out = revised_time;
    *revised_max_size_out = revised_size;
    // Both codes are successes, and only one can be returned: when size and time were both
    // revised, the size is the one reported. The client still sees both values in the out
    // parameters.
    if (revised_size != max_size) {
        return OPC_S_INVALIDMAXSIZE;
    }
    return revised_time != buffer_time ? OPC_S_INVALIDBUFFERTIME : S_OK;
}

// --- the settings ----------------------------------------------------------------------------

bool COPCEventSubscription::active() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

DWORD COPCEventSubscription::buffer_time() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_time_;
}

DWORD COPCEventSubscription::max_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_size_;
}

OPCHANDLE COPCEventSubscription::client_handle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_handle_;
}

bool COPCEventSubscription::refresh_in_progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refresh_in_progress_;
}

// Counts the closed batches and the open buffer. With a maximum of 100 and 250 events unsent,
// pending_ holds two batches of 100 and buffer_ holds 50. A batch that flush() has already taken
// is not included.
std::size_t COPCEventSubscription::buffered_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = buffer_.size();
    for (const Batch& b : pending_) {
        n += b.size();
    }
    return n;
}

void COPCEventSubscription::count(DWORD counter_id) const {
    if (CounterStore* counters = host_->counters()) {
        counters->increment(counter_id);
    }
}

HRESULT COPCEventSubscription::SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                        OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                                        DWORD* pdwRevisedMaxSize) {
    // Applies the active flag, then the buffer time, then the maximum size. A null pointer leaves
    // its setting as it is, and a failed step skips those after it. Past the null check, the
    // revised values are written even on failure and give what is now in force.
    count(kSetState);
    if (pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    DWORD cancel = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The client handle comes by value, so each call sets it, and it stays set even when a
        // later step fails.
        if (hClientSubscription != client_handle_) {
            client_handle_ = hClientSubscription;
        }
        if (pbActive != nullptr) {
            const bool active = *pbActive != 0;
            if (active && !active_) {
                // Set first and taken back if no task could be started. The lock is held
                // throughout, so no offer sees the state in between.
                active_ = true;
                if (!start_flush_locked()) {
                    active_ = false;
                    result = E_FAIL;
                }
            } else if (!active && active_) {
                // Nothing held goes out any more: an inactive subscription sends nothing.
                active_ = false;
                // The handle is taken out under the lock and cancelled after it. With
                // flush_handle_ at 0, a later activation schedules a task of its own.
                cancel = stop_flush_locked();
                buffer_.clear();
                pending_.clear();
                // A leftover mark would make the first run after the next activation take itself
                // for a full-buffer run and leave buffer_ unsent.
                kicked_ = false;
            }
        }
        if (pdwBufferTime != nullptr && SUCCEEDED(result)) {
            const DWORD revised = revised_buffer_time(*pdwBufferTime);
            if (revised != buffer_time_) {
                buffer_time_ = revised;
                // The running task keeps the period it was scheduled with, so it is given the new
                // one. With 1000 ms, the next run is due 1000 ms from now.
                if (flush_handle_ != 0) {
                    if (TaskScheduler* scheduler = host_->ae_scheduler()) {
                        // A task being cancelled takes no new period; nothing to do then.
                        (void)scheduler->Reschedule(flush_handle_,
                                                    filetime_add_ms(current_clock().now(), revised),
                                                    revised);
                    }
                }
            }
            if (revised != *pdwBufferTime) {
                result = OPC_S_INVALIDBUFFERTIME;
            }
        }
        if (pdwMaxSize != nullptr && SUCCEEDED(result)) {
            const DWORD revised = revised_max_size(*pdwMaxSize);
            // Example: 80 events are held and the new maximum is 50. All 80 leave as one batch,
            // gathered under the old limit. With exactly 50 held nothing moves, and the next offer
            // closes the buffer.
            if (revised < buffer_.size()) {
                // What is held goes out at once, through the flush task, before the buffer
                // shrinks.
                const HRESULT moved = guard_allocation([&] { pending_.push_back(Batch{}); });
                // The empty batch was added first because only that step can fail for lack of
                // memory; the swap cannot. On failure the events stay in buffer_ and the old
                // maximum stays in force.
                if (SUCCEEDED(moved)) {
                    pending_.back().swap(buffer_);
                    kick_flush_locked();
                } else {
                    result = moved;
                }
            }
            if (SUCCEEDED(result)) {
                max_size_ = revised;
                if (revised != *pdwMaxSize) {
                    result = OPC_S_INVALIDMAXSIZE;
                }
            }
        }
        *pdwRevisedBufferTime = buffer_time_;
        *pdwRevisedMaxSize = max_size_;
    }
    if (cancel != 0) {
        if (TaskScheduler* scheduler = host_->ae_scheduler()) {
            // Without waiting: a client may deactivate from inside OnEvent of any task. A run
            // under way ends by itself; a new flush waits for it (delivery_mutex_).
            (void)scheduler->Cancel(cancel, false);
        }
    }
    return result;
}

HRESULT COPCEventSubscription::GetState(BOOL*, DWORD*, DWORD*, OPCHANDLE*) {
    count(kGetState);
    return E_NOTIMPL;
}

// --- the filter and the returned attributes --------------------------------------------------

HRESULT COPCEventSubscription::SetFilter(DWORD dwEventType, DWORD dwNumCategories,
                                         DWORD* pdwEventCategories, DWORD dwLowSeverity,
                                         DWORD dwHighSeverity, DWORD dwNumAreas,
                                         LPWSTR* pszAreaList, DWORD dwNumSources,
                                         LPWSTR* pszSourceList) {
    // The whole request is checked and copied before filter_ is touched, so any error leaves the
    // old filter in force.
    count(kSetFilter);
    if (dwEventType == 0 || (dwEventType & ~OPC_ALL_EVENTS) != 0) {
        return E_INVALIDARG;
    }
    if (dwNumCategories > 0 && pdwEventCategories == nullptr) {
        return E_INVALIDARG;
    }
    // Both ends belong to the range: 1 to 1000 is the widest accepted, 500 to 500 is accepted,
    // while a low end of 0 or a range of 600 to 500 is refused.
    if (dwHighSeverity > kMaxSeverity || dwLowSeverity == 0 || dwLowSeverity > dwHighSeverity) {
        return E_INVALIDARG;
    }
    if (dwNumAreas > 0 && pszAreaList == nullptr) {
        return E_INVALIDARG;
    }
    if (dwNumSources > 0 && pszSourceList == nullptr) {
        return E_INVALIDARG;
    }
    // An early answer that saves the work below. The lock is not kept, so the check that decides
    // is the one made just before the filter is stored.
    if (refresh_in_progress()) {
        return OPC_E_BUSY;
    }
    for (DWORD i = 0; i < dwNumCategories; ++i) {
        if (find_event_category(pdwEventCategories[i]) == nullptr) {
            return E_INVALIDARG;
        }
    }
    for (DWORD i = 0; i < dwNumAreas; ++i) {
        if (pszAreaList[i] == nullptr) {
            return E_INVALIDARG;
        }
    }
    for (DWORD i = 0; i < dwNumSources; ++i) {
        if (pszSourceList[i] == nullptr) {
            return E_INVALIDARG;
        }
    }
    // The client's strings are copied outside mutex_, which keeps offers from waiting on it. A
    // count of 0 gives an empty list, which passes_locked() takes as no restriction.
    Filter filter;
    const HRESULT copied = guard_allocation([&] {
        filter.event_types = dwEventType;
        filter.categories.assign(pdwEventCategories, pdwEventCategories + dwNumCategories);
        filter.low_severity = dwLowSeverity;
        filter.high_severity = dwHighSeverity;
        filter.areas.assign(pszAreaList, pszAreaList + dwNumAreas);
        filter.sources.assign(pszSourceList, pszSourceList + dwNumSources);
    });
    if (FAILED(copied)) {
        return copied;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (refresh_in_progress_) {
        return OPC_E_BUSY;  // one began since the check above
    }
    // Applies to events offered from now on and to later refreshes; events already buffered were
    // judged by the old filter and still go out.
    filter_ = std::move(filter);
    return S_OK;
}

HRESULT COPCEventSubscription::GetFilter(DWORD*, DWORD*, DWORD**, DWORD*, DWORD*, DWORD*, LPWSTR**,
                                         DWORD*, LPWSTR**) {
    count(kGetFilter);
    return E_NOTIMPL;
}

HRESULT COPCEventSubscription::SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                                        DWORD* dwAttributeIDs) {
    count(kSelectReturnedAttributes);
    const EventCategoryInfo* category = find_event_category(dwEventCategory);
    if (category == nullptr || (dwCount > 0 && dwAttributeIDs == nullptr)) {
        return E_INVALIDARG;
    }
    // One attribute id that the category does not have refuses the whole call, and the earlier
    // selection stays.
    for (DWORD i = 0; i < dwCount; ++i) {
        if (std::find(category->attributes.begin(), category->attributes.end(),
                      dwAttributeIDs[i]) == category->attributes.end()) {
            return E_INVALIDARG;
        }
    }
    std::vector<DWORD> ids;
    if (const HRESULT hr =
            guard_allocation([&] { ids.assign(dwAttributeIDs, dwAttributeIDs + dwCount); });
        FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the category's earlier selection. A count of 0 stores an empty list, and its events
    // then carry no attributes, just as with no selection. Buffered events keep the attributes
    // they were copied with.
    return guard_allocation([&] { returned_attributes_[dwEventCategory] = std::move(ids); });
}

HRESULT COPCEventSubscription::GetReturnedAttributes(DWORD, DWORD*, DWORD**) {
    count(kGetReturnedAttributes);
    return E_NOTIMPL;
}

// An event must meet each criterion: type, category, severity, area and source. The severity ends
// are included, so a filter of 200 to 500 passes 200 and 500 but not 501. The area is taken from
// the offer, since it is tested apart from the event itself.
bool COPCEventSubscription::passes_locked(const OfferedEvent& offered) const {
    CALVEX_ASSERT_HELD(mutex_);
    const ConditionEvent& e = offered.event;
    if ((e.event_type & filter_.event_types) == 0) {
        return false;
    }
    if (!filter_.categories.empty() &&
        std::find(filter_.categories.begin(), filter_.categories.end(), e.category) ==
            filter_.categories.end()) {
        return false;
    }
    if (e.severity < filter_.low_severity || e.severity > filter_.high_severity) {
        return false;
    }
    return matches_any(offered.area, filter_.areas, case_sensitive_) &&
           matches_any(e.source, filter_.sources, case_sensitive_);
}

ConditionEvent COPCEventSubscription::with_returned_attributes_locked(
    const ConditionEvent& event) const {
    CALVEX_ASSERT_HELD(mutex_);
    // Starts from a copy without attributes, so values nobody selected are never copied into the
    // buffer.
    ConditionEvent out = event.without_attributes();
    const auto selected = returned_attributes_.find(event.category);
    if (selected == returned_attributes_.end()) {
        return out;
    }
    out.attributes.reserve(selected->second.size());
    // Follows the selection's order, not the event's. With 5, 2, 9 selected and an event carrying
    // 2 and 5, the result is 5, 2 and an empty 9, so each position means the same attribute in
    // each event of the category.
    for (DWORD id : selected->second) {
        EventAttribute a;
        a.id = id;
        const auto held = std::find_if(event.attributes.begin(), event.attributes.end(),
                                       [id](const EventAttribute& x) { return x.id == id; });
        if (held != event.attributes.end()) {
            a.value = held->value;  // an attribute the event does not carry stays VT_EMPTY
        }
        out.attributes.push_back(std::move(a));
    }
    return out;
}

// --- events and their delivery ----------------------------------------------------------------

void COPCEventSubscription::offer(const OfferedEvent& event) {
    // Only queues; the sinks are called from the flush task, so a slow client does not hold up
    // whoever offers the event.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || !passes_locked(event)) {
        return;
    }
    const bool ok = try_allocation([&] {
        ConditionEvent copy = with_returned_attributes_locked(event.event);
        // With a maximum of 3, events one to three stay in buffer_; the fourth closes them as a
        // batch and starts the next buffer. The copy is made before this step, so running out of
        // memory loses the new event but none already held.
        if (buffer_.size() >= max_size_) {
            pending_.push_back(Batch{});
            pending_.back().swap(buffer_);
            kick_flush_locked();
        }
        buffer_.push_back(std::move(copy));
    });
    if (!ok) {
        note_out_of_memory();  // the event is lost; the server reports itself failed
    }
}

// Needs a handle of 0 on entry, as it overwrites flush_handle_. The handle is stored under the
// caller's lock, so a first run that starts at once cannot read the queues before it is noted.
bool COPCEventSubscription::start_flush_locked() {
    CALVEX_ASSERT_HELD(mutex_);
    TaskScheduler* scheduler = host_->ae_scheduler();
    if (scheduler == nullptr) {
        return false;
    }
    DWORD handle = 0;
    // Not owned by the task: the task takes a reference only while it runs.
    if (!scheduler->Schedule(&COPCEventSubscription::flush_task, this, FILETIME{}, buffer_time_,
                             &handle)) {
        return false;
    }
    flush_handle_ = handle;
    return true;
}

// Only forgets the task; the caller must cancel the returned handle after releasing mutex_. 0
// means there was none.
DWORD COPCEventSubscription::stop_flush_locked() {
    CALVEX_ASSERT_HELD(mutex_);
    return std::exchange(flush_handle_, 0);
}

void COPCEventSubscription::kick_flush_locked() {
    CALVEX_ASSERT_HELD(mutex_);
    TaskScheduler* scheduler = host_->ae_scheduler();
    if (flush_handle_ == 0 || scheduler == nullptr) {
        return;  // inactive: nothing is held
    }
    // Tells the next run that it was brought forward for full batches and must leave the partly
    // filled buffer_ alone.
    kicked_ = true;
    // A run under way takes the batch before it ends (flush() looks again).
    (void)scheduler->Reschedule(flush_handle_, FILETIME{}, buffer_time_);
}

void COPCEventSubscription::flush_task(void* context) {
    auto* s = static_cast<COPCEventSubscription*>(context);
    // The count may already have reached 0 while the task was starting. A reference is taken only
    // if it has not, and `self` then owns it without adding another.
    if (!s->add_ref_if_alive()) {
        return;  // being destroyed; its destructor waits for this run to end
    }
    // Released last, so that a last release here destroys nothing this run still uses.
    const ComPtr<IOPCEventSubscriptionMgt> self =
        ComPtr<IOPCEventSubscriptionMgt>::attach(static_cast<IOPCEventSubscriptionMgt*>(s));
    s->flush();
}

void COPCEventSubscription::flush() {
    // After a quick stop and start, the old task's run can overlap the new one's; this lock keeps
    // their batches from mixing. It is held while sinks run, so nothing a client may call from
    // OnEvent may take it.
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    // buffer_ is taken at most once per run. Otherwise a steady stream of events would keep one
    // run going and send them in tiny batches.
    bool take_buffer = true;
    for (;;) {
        Batch batch;
        OPCHANDLE client_handle = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Closed batches go first, being older than buffer_. Example: two full batches and 5
            // events in a marked run: both batches go out, then the mark is cleared and the run
            // ends with the 5 still held. The next timed run sends them.
            if (!pending_.empty()) {
                batch.swap(pending_.front());
                pending_.pop_front();
            } else if (take_buffer && !std::exchange(kicked_, false) && active_) {
                // A run for a full buffer sends only the full ones: the rest waits for the
                // buffer time.
                batch.swap(buffer_);
                take_buffer = false;
            } else {
                return;
            }
            // Read together with the batch, so each call carries the handle in force when its
            // events were taken.
            client_handle = client_handle_;
        }
        if (batch.empty()) {
            continue;  // an empty buffer sends nothing
        }
        // The sinks are listed anew for each batch, so one that connects during a run gets the
        // batches still to come.
        deliver(connected_sinks(), batch.data(), batch.size(), false, false, client_handle);
    }
}

void COPCEventSubscription::deliver(const std::vector<ComPtr<IOPCEventSink>>& sinks,
                                    const ConditionEvent* events, std::size_t count_of,
                                    bool refresh, bool last_refresh, OPCHANDLE client_handle) {
    // The caller has already taken the events out of the queues, so without a sink they are
    // dropped, not kept for one that connects later.
    if (sinks.empty()) {
        return;
    }
    std::optional<OnEventArray> array;
    // One array serves all the sinks. If it cannot be built, none of them gets this batch.
    if (!try_allocation([&] { array.emplace(events, count_of); })) {
        note_out_of_memory();
        return;
    }
    for (const ComPtr<IOPCEventSink>& sink : sinks) {
        count(kOnEvent);
        // A failing sink does not stop delivery to the others.
        (void)sink->OnEvent(client_handle, refresh ? 1 : 0, last_refresh ? 1 : 0,
                            static_cast<DWORD>(count_of), array->data());
    }
}

// The list holds a reference to each sink, so a sink that disconnects during delivery stays alive
// until the calls are done. When memory runs out the list may be empty, and the batch is then
// dropped.
std::vector<ComPtr<IOPCEventSink>> COPCEventSubscription::connected_sinks() const {
    std::vector<ComPtr<IOPCEventSink>> sinks;
    if (!try_allocation([&] { sinks = sink_point_->sinks(); })) {
        note_out_of_memory();
    }
    return sinks;
}

ComPtr<IOPCEventSink> COPCEventSubscription::sink_of(DWORD cookie) const {
    ComPtr<IEnumConnections> connections;
    if (FAILED(sink_point_->EnumConnections(connections.put()))) {
        return nullptr;
    }
    ComPtr<IOPCEventSink> found;
    for (;;) {
        CONNECTDATA data{};
        ULONG fetched = 0;
        if (connections->Next(1, &data, &fetched) != S_OK || fetched != 1) {
            return found;
        }
        // Next hands over a counted pointer for each connection, matching or not; attaching it
        // releases it at the end of each round.
        const ComPtr<IUnknown> unknown = ComPtr<IUnknown>::attach(data.pUnk);
        if (data.dwCookie == cookie && !found) {
            (void)unknown.as(&found);  // each was advised as an IOPCEventSink: failure stays null
        }
    }
}

// --- refresh ----------------------------------------------------------------------------------

HRESULT COPCEventSubscription::Refresh(DWORD dwConnection) {
    count(kRefresh);
    if (refresh_in_progress()) {
        return OPC_E_BUSY;
    }
    // Checked before mutex_ is taken, since the search calls into the connection point. The busy
    // test is therefore repeated under the lock, as two Refresh calls can both get this far.
    if (!sink_of(dwConnection)) {
        return E_INVALIDARG;  // not a connection of this subscription
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (refresh_in_progress_) {
        return OPC_E_BUSY;
    }
    TaskScheduler* scheduler = host_->ae_scheduler();
    refresh_in_progress_ = true;
    refresh_cookie_ = dwConnection;
    DWORD handle = 0;
    // Scheduled under the lock, so that the task finds its handle noted when it ends. Not
    // owned by the task, as the flush task is not.
    if (scheduler == nullptr ||
        !scheduler->Schedule(&COPCEventSubscription::refresh_task, this, FILETIME{}, 0, &handle)) {
        // Taken back so that the failed attempt does not leave later Refresh and SetFilter calls
        // answering OPC_E_BUSY.
        refresh_in_progress_ = false;
        refresh_cookie_ = 0;
        return E_FAIL;
    }
    refresh_handle_ = handle;
    return S_OK;
}

HRESULT COPCEventSubscription::CancelRefresh(DWORD) {
    count(kCancelRefresh);
    return E_NOTIMPL;
}

void COPCEventSubscription::refresh_task(void* context) {
    auto* s = static_cast<COPCEventSubscription*>(context);
    if (!s->add_ref_if_alive()) {
        return;  // being destroyed; its destructor waits for this run to end
    }
    const ComPtr<IOPCEventSubscriptionMgt> self =
        ComPtr<IOPCEventSubscriptionMgt>::attach(static_cast<IOPCEventSubscriptionMgt*>(s));
    // The reference above is held until this returns, so a client that lets go of the subscription
    // inside OnEvent does not destroy it during the run.
    s->refresh();
}

void COPCEventSubscription::refresh() {
    DWORD cookie = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // This lock also waits for Refresh() to finish storing the task's handle, which the end of
        // this method clears.
        cookie = refresh_cookie_;
    }
    std::vector<OfferedEvent> current;
    Batch events;
    OPCHANDLE client_handle = 0;
    DWORD chunk = kMaxSize;
    // The host is asked without mutex_ held, because its offers to this subscription take that
    // lock. If it fails, events stays empty and the client still gets the closing call.
    if (SUCCEEDED(host_->refresh_events(&current))) {
        std::lock_guard<std::mutex> lock(mutex_);
        client_handle = client_handle_;
        chunk = max_size_;
        if (!try_allocation([&] {
                for (const OfferedEvent& e : current) {
                    if (passes_locked(e)) {
                        events.push_back(with_returned_attributes_locked(e.event));
                    }
                }
            })) {
            note_out_of_memory();
            // A partial list would look like a complete refresh, so it is dropped and just the
            // closing call goes out.
            events.clear();
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        client_handle = client_handle_;
    }
    current.clear();
    // Looked up again, because the client may have disconnected since Refresh(). Then nothing is
    // sent, but the refresh still ends below.
    if (const ComPtr<IOPCEventSink> sink = sink_of(cookie)) {
        const std::vector<ComPtr<IOPCEventSink>> one{sink};
        if (events.empty()) {
            // The client learns that the refresh has ended.
            deliver(one, nullptr, 0, true, true, client_handle);
        }
        // 250 events with a maximum of 100 go out as 100, 100 and 50; only the third call is
        // marked last, as 200 + 50 equals 250. delivery_mutex_ is not taken, so ordinary events
        // can arrive between these calls.
        for (std::size_t first = 0; first < events.size(); first += chunk) {
            const std::size_t n = std::min<std::size_t>(chunk, events.size() - first);
            deliver(one, events.data() + first, n, true, first + n == events.size(), client_handle);
        }
    }
    // Cleared only after the last call, so Refresh and SetFilter answer OPC_E_BUSY until then,
    // even from inside OnEvent. The handle is zeroed so that the destructor does not cancel a task
    // that has ended.
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_in_progress_ = false;
    refresh_cookie_ = 0;
    refresh_handle_ = 0;
}

// --- the connection point ---------------------------------------------------------------------

HRESULT COPCEventSubscription::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    // The event sink point is the only one offered, here and in FindConnectionPoint.
    return enum_connection_points({sink_point_.get()}, ppEnum);
}

HRESULT COPCEventSubscription::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    return find_connection_point({sink_point_.get()}, riid, ppCP);
}
