/*
 * Serves one data item to its subscribers: it keeps their requests, joins the poll channel that
 * fits the fastest of them, and holds the last known values in a cache. A change to the request
 * list recomputes the effective rate, and a changed rate moves the tag to another channel of the
 * scanner. Results come back through update_cache, which tells the subscribers and then stores the
 * entry that read_cache and initial updates draw on. Read and Write bypass the cache and go to the
 * simulation signal, the static value or the tag's own properties. Where locks nest, the order is
 * general_lock_, then request_lock_, then cache_lock_.
 */
#include "engine/tag.h"

#include <algorithm>
#include <limits>

#include "common/allocation.h"
#include "engine/conversion.h"
#include "engine/engine_counters.h"
#include "engine/scanner.h"
#include "engine/simulation.h"
#include "platform/sync/clock.h"

// The first handle is 1. Relaxed order is enough because the atomic add alone makes concurrent
// results differ; nothing else is published through the counter. After 4294967295 the sum wraps to
// 0, which is skipped, so the caller gets 1 and numbers start to repeat.
DWORD next_object_handle() {
    static std::atomic<DWORD> last{0};
    DWORD handle = last.fetch_add(1, std::memory_order_relaxed) + 1;
    if (handle == 0) {  // 0 is no handle; after a wrap take the next one
        handle = last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return handle;
}

namespace {
// Doubles as the mark for "never updated" in is_expired and as the timestamp of an entry whose
// result and quality contradict each other.
constexpr FILETIME kZeroTime{};
}  // namespace

COPCTag::COPCTag() : handle_(next_object_handle()) {}

COPCTag::~COPCTag() = default;

// Takes the types, conversion, signal and static value from the leaf once, so later calls need not
// look them up. A null scanner is accepted: the tag then joins no channel. When the static value
// cannot be had, the error is returned with the earlier members already set.
HRESULT COPCTag::initialise(COPCScanner* scanner, const ComPtr<COPCMemoryLeaf>& leaf,
                            const std::vector<ComPtr<COPCMemoryNode>>& path) {
    if (!leaf) {
        return E_INVALIDARG;
    }
    (void)path;  // the base tag needs only the leaf; a driver's tag reads its device from it
    scanner_ = scanner;
    source_ = TagDataSource(leaf);
    canonical_type_ = source_.data_type(0);
    device_type_ = source_.data_type(1);
    simulated_ = leaf->simulated();
    // A leaf is either a configured data item or a computed value, tested in that order.
    if (const DataItemNode* item = source_.data_item()) {
        conversion_ = item->conversion();
        if (simulated_) {
            signal_ = item->simulation_signal();
        }
        if (item->use_static_value()) {
            Variant value;
            const HRESULT hr = item->static_value(&value);
            if (FAILED(hr)) {
                return hr;
            }
            static_flag_ = true;
            static_value_ = std::move(value);
        }
    } else if (source_.computed() != nullptr) {
        // A computed tag counts as static but leaves static_value_ empty, so code that wants the
        // value has to test computed_ before it looks at static_value_.
        static_flag_ = true;
        computed_ = true;
    }
    return S_OK;
}

const std::u16string& COPCTag::name() const {
    // The function returns a reference, so the empty name must outlive the call; a local string
    // would dangle.
    static const std::u16string kNone;
    return source_.leaf() ? source_.leaf()->name() : kNone;
}

std::u16string COPCTag::item_id() const {
    return source_.leaf() ? source_.leaf()->item_id() : std::u16string();
}

// --- Requests ----------------------------------------------------------------------------

COPCTag::Request* COPCTag::find_request(TagSubscriber* subscriber, DWORD property_id) {
    for (Request& r : requests_) {
        if (r.subscriber == subscriber && r.property_id == property_id) {
            return &r;
        }
    }
    return nullptr;
}

// Compares in folded form, where a part of the value counts as the value itself. The argument must
// already have gone through ValuePropertyId, as only the stored ids are folded here.
bool COPCTag::has_property_request(DWORD property_id) const {
    for (const Request& r : requests_) {
        if (ValuePropertyId(r.property_id) == property_id) {
            return true;
        }
    }
    return false;
}

// Called under request_lock_. Takes the minimum over all requests and returns true when it differs
// from the rate before: with requests of 1000 and 250 the rate is 250, and removing the second
// gives 1000 and true. An empty list leaves kNoRate, which therefore has to be larger than any
// real rate.
bool COPCTag::recompute_rate() {
    DWORD rate = kNoRate;
    for (const Request& r : requests_) {
        rate = std::min(rate, r.rate);
    }
    return effective_rate_.exchange(rate, std::memory_order_acq_rel) != rate;
}

// Returns false, and so suppresses the initial update, only when the property is not readable. A
// readable property with nothing cached yet still gives an entry, with bad quality and E_FAIL as
// its result.
bool COPCTag::initial_entry(DWORD property_id, TagUpdate* update, Variant* value) const {
    DWORD rights = 0;
    if (FAILED(get_access_rights(property_id, &rights)) || (rights & OPC_READABLE) == 0) {
        return false;
    }
    read_cache(ValuePropertyId(property_id), &update->timestamp, &update->update_time,
               &update->quality, value, &update->result);
    return true;
}

HRESULT COPCTag::add_request(TagSubscriber* subscriber, DWORD property_id, DWORD rate,
                             bool initial_update) {
    if (subscriber == nullptr) {
        return E_INVALIDARG;
    }
    // A computed value is made before the tag's locks are taken: what computes it (the
    // counters' sources) takes the core's and the scanner's locks, which come before a tag's.
    // No scan ever updates it, so it cannot be older than an update that follows.
    const bool computed_initial =
        initial_update && computed_ && ValuePropertyId(property_id) == kPropertyValue;
    // Declared outside the locks because a computed value is filled in here and delivered at the
    // end of the function.
    TagUpdate initial;
    Variant initial_value;
    const bool computed_readable =
        computed_initial && initial_entry(property_id, &initial, &initial_value);
    CReadLock general(&general_lock_);
    bool changed = false;
    {
        CriticalSectionLock requests(request_lock_);
        // The only step that can make the call fail once the subscriber is known. It comes before
        // the counters and the channel are touched, so a failed allocation leaves the tag as it
        // was.
        const HRESULT hr = guard_allocation([&] {
            requests_.push_back(Request{subscriber, property_id, rate});
        });
        if (FAILED(hr)) {
            return hr;
        }
        changed = recompute_rate();
    }
    // fetch_add returns the count before the addition, so 0 means this is the first such
    // subscriber and the hook runs for that step alone. The hook is called with general_lock_ held
    // and request_lock_ released.
    if (subscriber->is_foreground() && foreground_.fetch_add(1, std::memory_order_acq_rel) == 0) {
        first_foreground_request();
    }
    if (subscriber->is_background() && background_.fetch_add(1, std::memory_order_acq_rel) == 0) {
        first_background_request();
    }
    if (changed || !channel_) {
        // A new rate, or no channel yet (one that could not be had before is asked again).
        move_to_rate_channel();
    }
    if (channel_) {
        // The channel that scans the tag needs this property too (also when a new rate kept
        // the channel: rates below 2 ms share one). Adding a member twice changes nothing.
        channel_->queue_add(this, ValuePropertyId(property_id));
    }
    if (initial_update) {
        // Under the request lock, so no newer update can reach the subscriber first.
        CriticalSectionLock requests(request_lock_);
        const bool readable = computed_initial
                                  ? computed_readable
                                  : initial_entry(property_id, &initial, &initial_value);
        if (readable) {
            // The update points at a local variant, so the pointer is good only until tag_updated
            // returns; a subscriber that keeps the value has to copy it.
            initial.value = &initial_value.get();
            subscriber->tag_updated(this, property_id, initial);
        }
    }
    return S_OK;
}

// Undoes one add_request. An unknown pair gives S_FALSE before any counter is touched, which keeps
// the counts in balance. The subscriber must answer is_foreground and is_background as it did when
// it was added, or the counts drift.
HRESULT COPCTag::remove_request(TagSubscriber* subscriber, DWORD property_id) {
    CReadLock general(&general_lock_);
    bool changed = false;
    bool property_gone = false;
    {
        CriticalSectionLock requests(request_lock_);
        Request* r = find_request(subscriber, property_id);
        if (r == nullptr) {
            return S_FALSE;
        }
        // The pointer difference turns r back into an index. r is invalid from here on, so what
        // follows works from property_id.
        requests_.erase(requests_.begin() + (r - requests_.data()));
        // Asked after the erase, and in folded form: while another request for the value or one of
        // its parts remains, the channel must go on scanning the value.
        property_gone = !has_property_request(ValuePropertyId(property_id));
        changed = recompute_rate();
    }
    if (subscriber->is_foreground()) {
        foreground_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (subscriber->is_background()) {
        background_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (changed) {
        move_to_rate_channel();
    }
    // channel_ is tested again because the move above may have left the channel, which happens
    // when the last request is gone.
    if (property_gone && channel_) {
        channel_->queue_remove(this, ValuePropertyId(property_id));
    }
    return S_OK;
}

HRESULT COPCTag::change_rate(TagSubscriber* subscriber, DWORD property_id, DWORD rate) {
    CReadLock general(&general_lock_);
    bool changed = false;
    {
        CriticalSectionLock requests(request_lock_);
        Request* r = find_request(subscriber, property_id);
        if (r == nullptr) {
            return S_FALSE;
        }
        // The property's rate is the smallest of its requests', so a lower rate takes
        // effect at once and a higher one lets the others decide.
        r->rate = rate;
        changed = recompute_rate();
    }
    if (changed) {
        move_to_rate_channel();
    }
    return S_OK;
}

// Brings channel membership in line with the effective rate; called under general_lock_. The old
// channel is left before the new one is sought, so a failure on the way leaves the tag with no
// channel rather than with one of the wrong rate. It takes request_lock_ itself and releases it
// before calling into the channel.
void COPCTag::move_to_rate_channel() {
    const DWORD rate = effective_rate();
    // Compares the channel's own rate with channel_rate(rate), not with the raw rate, because
    // several requested rates can map to one channel. In that case the tag stays where it is.
    if (channel_ && (rate == kNoRate || channel_->rate() != COPCChannel::channel_rate(rate))) {
        channel_->remove_tag(this);
        channel_ = nullptr;
    }
    if (rate == kNoRate || channel_ || scanner_ == nullptr) {
        return;
    }
    ComPtr<COPCChannel> channel;
    if (FAILED(scanner_->get_channel(poll_channel_key(rate), rate, &channel)) || !channel) {
        return;  // not scanned; the next change of rate tries again
    }
    std::vector<DWORD> properties;
    {
        CriticalSectionLock requests(request_lock_);
        // Collects each folded id once: requests for the value and for one of its parts give a
        // single entry. If memory runs out, channel_ is still null, and the next add_request tries
        // again because it tests for that.
        if (!try_allocation([&] {
                properties.reserve(requests_.size());
                for (const Request& r : requests_) {
                    const DWORD id = ValuePropertyId(r.property_id);
                    if (std::find(properties.begin(), properties.end(), id) == properties.end()) {
                        properties.push_back(id);
                    }
                }
            })) {
            return;
        }
    }
    // The tag's properties are queued before the channel starts, so that its first scan finds work
    // to do.
    for (DWORD property_id : properties) {
        channel->queue_add(this, property_id);
    }
    // A new channel starts with its first member, its first scan at once. Channels run
    // whether or not the line is open: a scan of a closed line gives the tags its own bad
    // quality, which clients must see.
    (void)channel->start();
    channel_ = std::move(channel);
}

// Leaves the channel but keeps the requests, the rate and the scanner, so a later add_request can
// join a channel again.
void COPCTag::leave_poll_channel() {
    CReadLock general(&general_lock_);
    if (channel_) {
        channel_->remove_tag(this);
        channel_ = nullptr;
    }
}

// Clearing scanner_ as well makes this final: move_to_rate_channel returns early on a null
// scanner, so no later request brings back a channel.
void COPCTag::detach_scanner() {
    CReadLock general(&general_lock_);
    if (channel_) {
        channel_->remove_tag(this);
        channel_ = nullptr;
    }
    scanner_ = nullptr;
}

// Returns a counted reference taken under the lock, so the caller's channel stays alive even if
// the tag leaves it straight afterwards.
ComPtr<COPCChannel> COPCTag::poll_channel() const {
    CReadLock general(&general_lock_);
    return channel_;
}

std::u16string COPCTag::poll_channel_key() const {
    return poll_channel_key(effective_rate());
}

// Equal rates give equal keys: 500 becomes $$Default@500. The digits are ASCII, so widening each
// char is exact.
std::u16string COPCTag::poll_channel_key(DWORD rate) const {
    std::u16string key = u"$$Default@";
    for (char c : std::to_string(rate)) {
        key.push_back(static_cast<char16_t>(c));
    }
    return key;
}

// --- Values ------------------------------------------------------------------------------

HRESULT COPCTag::change_canonical_type(Variant* value, VARTYPE type, LCID locale) const {
    if (type == VT_EMPTY || value->vt() == type) {
        return S_OK;
    }
    // The check after the conversion makes this stricter than change_device_type: a result of any
    // other type than the one asked for is an error, as clients are promised the canonical type.
    // VT_EMPTY asks for no particular type and leaves the value alone.
    const HRESULT hr = value->change_type(type, locale);
    if (FAILED(hr)) {
        return hr;
    }
    return value->vt() == type ? S_OK : E_FAIL;
}

HRESULT COPCTag::change_device_type(Variant* value, VARTYPE type, LCID locale) const {
    if (type == VT_EMPTY || value->vt() == type) {
        return S_OK;
    }
    return value->change_type(type, locale);
}

HRESULT COPCTag::to_canonical(DWORD property_id, bool raw, const VARIANT& source,
                              Variant* destination) const {
    if (source.vt == VT_EMPTY) {
        // No value is no value: a conversion or a type change would make it 0 (EU low).
        destination->clear();
        return S_OK;
    }
    HRESULT hr = S_OK;
    // Scaling applies to the value property alone and is skipped for raw access, yet a raw value
    // still gets the canonical type below. Scaling runs first, so it sees the source in its
    // original type and the type change works on the scaled number.
    if (conversion_ == nullptr || raw || property_id != kPropertyValue) {
        // The source may be the destination's own variant when a caller converts in place; there
        // is then nothing to copy.
        if (&source != &destination->get()) {
            hr = destination->copy_from(source);
        }
    } else {
        hr = conversion_to_engineering(*conversion_, source, destination);
    }
    if (FAILED(hr)) {
        return hr;
    }
    const VARTYPE type = property_id == kPropertyValue ? canonical_type_ : VT_EMPTY;
    return change_canonical_type(destination, type);
}

HRESULT COPCTag::to_device(DWORD property_id, bool raw, const VARIANT& source,
                           Variant* destination) const {
    HRESULT hr = S_OK;
    // The reverse path of to_canonical: engineering units back to raw, then the device's type. A
    // simulated tag has no raw range to return to, so the written value reaches its signal
    // unscaled.
    if (conversion_ == nullptr || raw || simulated_ || property_id != kPropertyValue) {
        if (&source != &destination->get()) {
            hr = destination->copy_from(source);
        }
    } else {
        hr = conversion_to_raw(*conversion_, source, destination);
    }
    if (FAILED(hr)) {
        return hr;
    }
    const VARTYPE type = property_id == kPropertyValue ? device_type_ : VT_EMPTY;
    return change_device_type(destination, type);
}

// n may be negative. Only the steps from and to zero are stamped: 0 plus 2 sets the first
// reference time, 2 minus 1 sets nothing, and 1 minus 1 sets the last release time. cache_lock_
// joins the load, the stamp and the store into one step, which is why the load can be relaxed.
LONG COPCTag::add_references(LONG n) {
    CWriteLock cache(&cache_lock_);
    const LONG before = references_.load(std::memory_order_relaxed);
    const LONG after = before + n;
    if (before == 0 && n > 0) {
        first_reference_ = current_clock().now();
    }
    if (before != 0 && after == 0) {
        last_release_ = current_clock().now();
    }
    references_.store(after, std::memory_order_release);
    return after;
}

FILETIME COPCTag::first_reference_time() const {
    CWriteLock cache(&cache_lock_);
    return first_reference_;
}

FILETIME COPCTag::last_release_time() const {
    CWriteLock cache(&cache_lock_);
    return last_release_;
}

// A computed value is made without cache_lock_, because making it can take other locks; a stored
// one is copied under the lock so that a concurrent set_static_value cannot change it halfway.
HRESULT COPCTag::static_value(Variant* value) const {
    if (computed_) {
        return source_.computed()->computed_value(value);
    }
    CWriteLock cache(&cache_lock_);
    return value->copy_from(static_value_.get());
}

HRESULT COPCTag::set_static_value(const VARIANT& value) {
    if (computed_) {
        return source_.computed()->computed_write(value);
    }
    CWriteLock cache(&cache_lock_);
    return static_value_.copy_from(value);
}

HRESULT COPCTag::Read(COPCOperation* operation, DWORD property_id, FILETIME* timestamp,
                      Quality* quality, Variant* value, LCID locale) {
    // Held across the whole device read, so mark_deleted waits for it. A deleted item is not an
    // error of the call: the reader gets S_OK with configuration-error quality and no value.
    CReadLock general(&general_lock_);
    if (is_deleted()) {
        *timestamp = current_clock().now();
        *quality = OPC_QUALITY_CONFIG_ERROR;
        value->clear();
        return S_OK;
    }
    return device_read(operation, property_id, timestamp, quality, value, locale);
}

HRESULT COPCTag::Write(COPCOperation* operation, DWORD property_id, FILETIME timestamp,
                       Quality quality, const VARIANT& value) {
    CReadLock general(&general_lock_);
    if (is_deleted()) {
        return E_FAIL;  // the item is gone: nothing is written, and the writer is told
    }
    return device_write(operation, property_id, timestamp, quality, value);
}

HRESULT COPCTag::get_access_rights(DWORD property_id, DWORD* rights) const {
    if (rights == nullptr) {
        return E_POINTER;
    }
    // The client count and the expired flag are produced by the tag itself and can only be read;
    // the other properties ask the source, whose error is passed on with *rights untouched. For a
    // part of the value the two sets are intersected, so a part of a write-only value cannot be
    // read even if the part itself is readable.
    const DWORD value_rights = source_.rights();
    if (property_id == kPropertyValue) {
        *rights = value_rights;
        return S_OK;
    }
    DWORD own = 0;
    if (property_id == kPropertyClientCount || property_id == kPropertyExpired) {
        own = OPC_READABLE;
    } else {
        const HRESULT hr = source_.property_rights(property_id, &own);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // 2, 3 and 4 are parts of the value: the value's rights and their own.
    *rights = ValuePropertyId(property_id) == kPropertyValue ? value_rights & own : own;
    return S_OK;
}

// Called under cache_lock_ with a folded id. The value has a slot inside the tag, with a flag for
// whether it was ever filled; other properties share a vector that exists only once one of them is
// stored.
const COPCTag::CacheSlot* COPCTag::find_slot(DWORD property_id) const {
    if (property_id == kPropertyValue) {
        return value_slot_.present ? &value_slot_ : nullptr;
    }
    if (other_slots_) {
        for (const CacheSlot& slot : *other_slots_) {
            if (slot.property_id == property_id) {
                return &slot;
            }
        }
    }
    return nullptr;
}

// Finds or creates the slot to write to. Unlike find_slot it returns the value slot even before
// its first use, and store_entry then sets present. Adding a slot can move the others, so no slot
// pointer may be kept beyond one hold of cache_lock_.
COPCTag::CacheSlot* COPCTag::slot_for(DWORD property_id) {
    if (property_id == kPropertyValue) {
        return &value_slot_;
    }
    if (other_slots_) {
        for (CacheSlot& slot : *other_slots_) {
            if (slot.property_id == property_id) {
                return &slot;
            }
        }
    }
    CacheSlot* slot = nullptr;
    // A failed allocation leaves the vector's existing slots intact and gives the caller a null
    // pointer.
    if (!try_allocation([&] {
            if (!other_slots_) {
                other_slots_ = std::make_unique<std::vector<CacheSlot>>();
            }
            slot = &other_slots_->emplace_back();
        })) {
        return nullptr;
    }
    slot->property_id = property_id;
    return slot;
}

// Gives -1 when nothing is cached, which matches no quality class: is_bad, is_good and
// is_uncertain are then all false, so "not good" does not imply "bad". It looks at cache slots
// only, not at a static or computed value.
int COPCTag::cached_quality_class(DWORD property_id) const {
    CWriteLock cache(&cache_lock_);
    const CacheSlot* slot = find_slot(ValuePropertyId(property_id));
    return slot != nullptr ? quality_class(slot->quality) : -1;
}

bool COPCTag::is_bad(DWORD property_id) const {
    return cached_quality_class(property_id) == OPC_QUALITY_BAD;
}

bool COPCTag::is_good(DWORD property_id) const {
    return cached_quality_class(property_id) == OPC_QUALITY_GOOD;
}

bool COPCTag::is_uncertain(DWORD property_id) const {
    return cached_quality_class(property_id) == OPC_QUALITY_UNCERTAIN;
}

// --- Cache -------------------------------------------------------------------------------

void COPCTag::read_cache(DWORD property_id, FILETIME* timestamp, FILETIME* update_time,
                         Quality* quality, Variant* value, HRESULT* result) const {
    // Results are gathered in locals and handed out at the end, after the lock is released, so
    // each out-parameter may be null. The defaults, bad quality and zero times, are what a
    // property without read rights reports along with OPC_E_BADRIGHTS.
    FILETIME ts{};
    FILETIME updated{};
    Quality q = OPC_QUALITY_BAD;
    HRESULT hr = S_OK;
    Variant out;
    DWORD rights = 0;
    const HRESULT rights_hr = get_access_rights(property_id, &rights);
    if (FAILED(rights_hr) || (rights & OPC_READABLE) == 0) {
        hr = OPC_E_BADRIGHTS;
    } else if (computed_ && ValuePropertyId(property_id) == kPropertyValue) {
        // The static-value path, with the value made now; outside the cache lock, which is a
        // leaf, since computing it takes other locks.
        ts = updated = current_clock().now();
        hr = source_.computed()->computed_value(&out);
        q = SUCCEEDED(hr) ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
    } else {
        const DWORD id = ValuePropertyId(property_id);
        CWriteLock cache(&cache_lock_);
        // An empty static value does not count as one; the lookup then goes on to the cache slot.
        if (static_flag_ && !static_value_.is_empty() && id == kPropertyValue) {
            ts = updated = current_clock().now();
            q = OPC_QUALITY_GOOD;
            hr = out.copy_from(static_value_.get());
        } else if (const CacheSlot* slot = find_slot(id)) {
            ts = slot->timestamp;
            updated = slot->update_time;
            q = slot->quality;
            hr = slot->result;
            // A cached failure is passed on without a value.
            if (SUCCEEDED(hr)) {
                const HRESULT copied = out.copy_from(slot->value.get());
                if (FAILED(copied)) {
                    hr = copied;
                }
            }
        } else {
            // Nothing stored yet: the timestamp stays zero and the quality bad, while the update
            // time says when the cache was asked.
            updated = current_clock().now();
            hr = E_FAIL;
        }
    }
    if (timestamp != nullptr) {
        *timestamp = ts;
    }
    if (update_time != nullptr) {
        *update_time = updated;
    }
    if (quality != nullptr) {
        *quality = q;
    }
    if (value != nullptr) {
        *value = std::move(out);
    }
    if (result != nullptr) {
        *result = hr;
    }
}

void COPCTag::update_cache(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                           Quality quality, const VARIANT& value, HRESULT result) {
    count_engine(EngineCount::TagCacheUpdates);
    update_cache_uncounted(property_id, update_time, timestamp, quality, value, result);
}

void COPCTag::update_cache_uncounted(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                                     Quality quality, const VARIANT& value, HRESULT result) {
    const DWORD id = ValuePropertyId(property_id);
    // A failed result with good quality contradicts itself. Such an update is replaced as a whole
    // by an empty value of bad quality with E_UNEXPECTED, so neither subscribers nor the cache see
    // good quality beside an error; the update time is kept.
    const bool inconsistent = FAILED(result) && quality_is_good(quality);
    static const VARIANT kEmpty{};
    TagUpdate update;
    if (inconsistent) {
        update.timestamp = kZeroTime;
        update.quality = OPC_QUALITY_BAD;
        update.value = &kEmpty;
        update.result = E_UNEXPECTED;
    } else {
        update.timestamp = timestamp;
        update.quality = quality;
        update.value = &value;
        update.result = result;
    }
    update.update_time = update_time;
    // Subscribers first, then the store, both under the request lock: two updates of one tag
    // (a scan and a write) then reach the subscribers and the cache in the same order, and an
    // initial update, read under the same lock, is never older than what follows it.
    CriticalSectionLock requests(request_lock_);
    // Each subscriber hears the id it asked for, not the folded one, and one with several matching
    // requests is called for each. The callbacks run inside this loop under request_lock_, so they
    // must not add or remove requests of this tag, which would change the vector being walked.
    for (const Request& r : requests_) {
        if (ValuePropertyId(r.property_id) == id) {
            r.subscriber->tag_updated(this, r.property_id, update);
        }
    }
    store_entry(id, update_time, update.timestamp, update.quality, *update.value, update.result);
}

void COPCTag::store_entry(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                          Quality quality, const VARIANT& value, HRESULT result) {
    CWriteLock cache(&cache_lock_);
    CacheSlot* slot = slot_for(property_id);
    if (slot == nullptr) {
        return;  // out of memory: the entry stays as it was
    }
    HRESULT stored = result;
    // An entry may be written back with its own variant as the source, in which case copying is
    // skipped. If a real copy fails, the slot is emptied and keeps the copy's error, so an old
    // value is never shown under the new time.
    if (&slot->value.get() != &value) {
        const HRESULT copied = slot->value.copy_from(value);
        if (FAILED(copied)) {
            slot->value.clear();
            stored = copied;
        }
    }
    slot->present = true;
    slot->timestamp = timestamp;
    slot->quality = quality;
    slot->update_time = update_time;
    slot->result = stored;
}

void COPCTag::checked_update_cache(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                                   Quality quality, const VARIANT& value, HRESULT result) {
    DWORD rights = 0;
    const HRESULT hr = get_access_rights(property_id, &rights);
    // Three outcomes: a readable property is updated as given, an OPC_E_BADRIGHTS from the rights
    // query is itself stored as the result, and in every other case the update is dropped.
    if (SUCCEEDED(hr) && (rights & OPC_READABLE) != 0) {
        update_cache(property_id, update_time, timestamp, quality, value, result);
    } else if (hr == OPC_E_BADRIGHTS) {
        update_cache(property_id, update_time, timestamp, quality, value, hr);
    }
}

// The tag's own interval wins when it is not 0; otherwise an entry may miss about one scan, so a
// rate of 500 ms gives 1000 ms. The product is taken in 64 bits and capped just below kNoRate, so
// that doubling a very large rate neither wraps to a short interval nor reads as "no rate".
DWORD COPCTag::expiry_interval(DWORD property_id) const {
    const DWORD own = own_expiry_interval(property_id);
    if (own != 0) {
        return own;
    }
    const DWORD rate = effective_rate();
    if (rate == kNoRate) {
        return kNoRate;
    }
    return static_cast<DWORD>(std::min<std::uint64_t>(2ULL * rate, kNoRate - 1));
}

// A value never updated is expired, even without a rate; after that, a tag with neither a rate nor
// its own interval does not expire. The limit itself counts as expired: with an interval of 1000
// ms, a value updated at second 10 is expired from second 11 on.
bool COPCTag::is_expired() const {
    const DWORD interval = expiry_interval(kPropertyValue);
    FILETIME updated{};
    {
        CWriteLock cache(&cache_lock_);
        if (value_slot_.present) {
            updated = value_slot_.update_time;
        }
    }
    if (updated == kZeroTime) {
        return true;
    }
    if (interval == kNoRate) {
        return false;
    }
    return filetime_add_ms(updated, interval) <= current_clock().now();
}

// The flag is set first, so a Read that starts later reports the deletion itself. Then the cache
// and the value's subscribers get the same answer, empty with configuration-error quality, and
// last every request hears of the state change. The updates run after general_lock_ is released.
void COPCTag::mark_deleted() {
    {
        // Under the general lock: a read already past the deleted check finishes first.
        CReadLock general(&general_lock_);
        deleted_.store(true, std::memory_order_release);
    }
    const FILETIME now = current_clock().now();
    const VARIANT empty{};
    update_cache(kPropertyValue, now, now, OPC_QUALITY_CONFIG_ERROR, empty, S_OK);
    notify_state_change();
}

void COPCTag::notify_state_change() {
    CriticalSectionLock requests(request_lock_);
    for (const Request& r : requests_) {
        r.subscriber->tag_state_changed(this);
    }
}

void COPCTag::count_request() {
    count_engine(EngineCount::RequestedTagTotal);
}

void COPCTag::count_release() {
    count_engine(EngineCount::ReleasedTagTotal);
}

// --- Device side -------------------------------------------------------------------------

HRESULT COPCTag::read_own_property(DWORD property_id, FILETIME* timestamp, Quality* quality,
                                   Variant* value) const {
    HRESULT hr = S_OK;
    if (property_id == kPropertyClientCount) {
        *value = Variant(static_cast<std::int32_t>(client_references()));
    } else if (property_id == kPropertyExpired) {
        *value = Variant(is_expired());
    } else {
        hr = source_.property_value(property_id, value);
    }
    // Quality and timestamp are set on success only; on failure the caller must go by the returned
    // code.
    if (SUCCEEDED(hr)) {
        *quality = OPC_QUALITY_GOOD;
        *timestamp = current_clock().now();
    }
    return hr;
}

// Answers from the first source that applies: the simulation signal, then the static value, then
// the tag's own properties. The signal comes first, so a simulated item with a static value still
// reads as simulated. Properties the signal does not handle fall through to the code below.
HRESULT COPCTag::device_read(COPCOperation* /*operation*/, DWORD property_id, FILETIME* timestamp,
                             Quality* quality, Variant* value, LCID /*locale*/) {
    if (is_deleted()) {
        return S_OK;
    }
    if (simulated_) {
        if (!signal_) {
            // Simulated, but no signal was found: the value reads as a configuration error, while
            // the other properties are still answered further down.
            if (property_id == kPropertyValue) {
                *quality = OPC_QUALITY_CONFIG_ERROR;
                *timestamp = current_clock().now();
                value->clear();
                return S_OK;
            }
        } else {
            const HRESULT hr = simulation_read(*signal_, property_id, timestamp, quality, value);
            if (hr != CALVEX_E_PROPERTY_NOT_HANDLED) {
                return hr;
            }
        }
    }
    if (property_id == kPropertyValue) {
        if (computed_) {
            // The value is the server's own, read from the cache only; a device read of it is
            // refused (it has no device).
            return E_FAIL;
        }
        if (static_flag_) {
            *quality = OPC_QUALITY_GOOD;
            *timestamp = current_clock().now();
            CWriteLock cache(&cache_lock_);
            return value->copy_from(static_value_.get());
        }
        return OPC_E_INVALID_PID;  // nothing here reads the device
    }
    return read_own_property(property_id, timestamp, quality, value);
}

// Takes writes for a signal or a computed value; anything else is refused with OPC_E_INVALID_PID,
// including the value of a plain static tag, which changes through set_static_value instead.
HRESULT COPCTag::device_write(COPCOperation* /*operation*/, DWORD property_id,
                              FILETIME /*timestamp*/, Quality /*quality*/, const VARIANT& value) {
    if (is_deleted()) {
        return E_FAIL;
    }
    if (simulated_ && signal_) {
        const HRESULT hr = simulation_write(*signal_, property_id, value);
        if (hr != CALVEX_E_PROPERTY_NOT_HANDLED) {
            return hr;
        }
    }
    if (computed_ && property_id == kPropertyValue) {
        return source_.computed()->computed_write(value);
    }
    return OPC_E_INVALID_PID;
}
