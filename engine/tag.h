// COPCTag: the run-time object behind one data item. It keeps the last known value of every
// property that has been read, hands each new value to its subscribers, answers rights and
// types through its data source, and is the only object that reads from or writes to the
// device for its item. A driver derives its own tag type and overrides the device-facing
// operations (device read and write, registration, the poll channel key).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "common/quality.h"
#include "common/types.h"
#include "engine/tag_data_source.h"
#include "platform/com/locale.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/sync.h"

class COPCScanner;
class COPCChannel;
class COPCOperation;
class COPCReadOperation;
class COPCWriteOperation;
class COPCTag;

// No request: the rate of an empty request entry and of a tag without requests.
inline constexpr DWORD kNoRate = 0xFFFFFFFF;

// A new entry of a tag property as subscribers see it. The value is only valid during the
// call; a subscriber copies what it keeps.
struct TagUpdate {
    FILETIME timestamp{};
    Quality quality = OPC_QUALITY_BAD;
    const VARIANT* value = nullptr;  // never null
    FILETIME update_time{};
    HRESULT result = S_OK;
};

// A subscriber of a tag property: an OPC item or a background-poll entry.
//
// tag_updated is called under the tag's request lock, so a subscriber that has been removed
// (remove_request returned) is never called again, and updates of one property arrive in
// order. It may therefore take only locks that its owner never holds while calling a tag
// (leaf locks), and must not add or remove requests of the tag from within the call.
struct TagSubscriber {
    virtual void tag_updated(COPCTag* tag, DWORD property_id, const TagUpdate& update) = 0;
    // The tag's state changed (its item was deleted). Under the request lock as well.
    virtual void tag_state_changed(COPCTag* /*tag*/) {}
    virtual DWORD requested_rate() const = 0;
    virtual bool is_foreground() const = 0;
    virtual bool is_background() const = 0;

  protected:
    ~TagSubscriber() = default;
};

// Scoped guards of a tag's critical sections. Both are plain guards; they differ only in the
// object count each keeps, which the diagnostics counters show.
template <class Self>
class CountedSectionGuard : public Counted<Self> {
  public:
    explicit CountedSectionGuard(CriticalSection* section) : section_(section) {
        if (section_ != nullptr) {
            section_->lock();
        }
    }
    ~CountedSectionGuard() {
        if (section_ != nullptr) {
            section_->unlock();
        }
    }
    CountedSectionGuard(const CountedSectionGuard&) = delete;
    CountedSectionGuard& operator=(const CountedSectionGuard&) = delete;

  private:
    CriticalSection* section_;
};

class CReadLock : public CountedSectionGuard<CReadLock> {
  public:
    static constexpr const char* kCountName = "CReadLock";
    using CountedSectionGuard::CountedSectionGuard;
};

class CWriteLock : public CountedSectionGuard<CWriteLock> {
  public:
    static constexpr const char* kCountName = "CWriteLock";
    using CountedSectionGuard::CountedSectionGuard;
};

class COPCTag : public ComObject<IUnknown>, public Counted<COPCTag> {
  public:
    static constexpr const char* kCountName = "COPCTag";

    COPCTag();
    ~COPCTag() override;
    COPCTag(const COPCTag&) = delete;
    COPCTag& operator=(const COPCTag&) = delete;

    // Binds the tag to its scanner and leaf, and settles from the data item its
    // types, conversion (when UseConversion names a loaded one), simulation (its own Simulate
    // flag or an ancestor's; the signal SimulationSignalID names) and static value. A leaf whose
    // value is computed (ComputedValueLeaf: the counters) makes a static-value tag whose value
    // is computed at each read of the cache and written through the leaf. The path
    // runs from the port (index 0) down to the leaf. E_INVALIDARG without a leaf;
    // E_OUTOFMEMORY.
    CALVEX_NODISCARD virtual HRESULT initialise(COPCScanner* scanner,
                                                const ComPtr<COPCMemoryLeaf>& leaf,
                                                const std::vector<ComPtr<COPCMemoryNode>>& path);

    // --- Requests -----------------------------------------------------------------------
    // Inserts the subscriber into the property's request entry, counts it as foreground
    // and/or background, moves the tag to the poll channel of its new effective rate and,
    // with initial_update, gives the cached entry (when readable) to this subscriber only.
    // The subscriber must stay alive until remove_request. E_INVALIDARG for a null one;
    // E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT add_request(TagSubscriber* subscriber, DWORD property_id, DWORD rate,
                                         bool initial_update);
    // S_FALSE when the subscriber had no request of that property.
    CALVEX_NODISCARD HRESULT remove_request(TagSubscriber* subscriber, DWORD property_id);
    // S_FALSE when the subscriber has no request of that property.
    CALVEX_NODISCARD HRESULT change_rate(TagSubscriber* subscriber, DWORD property_id, DWORD rate);

    // --- Values -------------------------------------------------------------------------
    // VT_EMPTY leaves the value as it is; otherwise it is changed to the type. The canonical
    // variant answers E_FAIL when the value still has another type afterwards.
    CALVEX_NODISCARD HRESULT change_canonical_type(Variant* value, VARTYPE type,
                                                   LCID locale = LOCALE_USER_DEFAULT) const;
    CALVEX_NODISCARD HRESULT change_device_type(Variant* value, VARTYPE type,
                                                LCID locale = LOCALE_USER_DEFAULT) const;
    // Device value to canonical value: through the conversion unless raw or none; then to
    // the property's canonical type. CALVEX_E_CONFIGURATION when the conversion is invalid
    // or gives no finite number. destination may be the source.
    CALVEX_NODISCARD HRESULT to_canonical(DWORD property_id, bool raw, const VARIANT& source,
                                          Variant* destination) const;
    // Canonical value to device value: copied when raw, without a conversion or simulated;
    // otherwise through the conversion; then to the device type.
    CALVEX_NODISCARD HRESULT to_device(DWORD property_id, bool raw, const VARIANT& source,
                                       Variant* destination) const;

    // Adds n (may be negative) to the client reference count; 0 to above stamps the first
    // reference time, back to 0 the last release time. Answers the new count.
    LONG add_references(LONG n);

    // The public read and write: under the general lock; a deleted tag reads quality 0x04
    // and an empty value, and refuses writes with E_FAIL (nothing is written).
    CALVEX_NODISCARD HRESULT Read(COPCOperation* operation, DWORD property_id, FILETIME* timestamp,
                                  Quality* quality, Variant* value,
                                  LCID locale = LOCALE_USER_DEFAULT);
    CALVEX_NODISCARD HRESULT Write(COPCOperation* operation, DWORD property_id, FILETIME timestamp,
                                   Quality quality, const VARIANT& value);

    // --- Getters ------------------------------------------------------------------------
    DWORD handle() const { return handle_; }
    // The leaf's name and item ID; the ID is made when asked (events, traces), so that a
    // plant's worth of tags does not keep a copy of every ID.
    const std::u16string& name() const;
    std::u16string item_id() const;
    const TagDataSource& data_source() const { return source_; }
    DWORD data_source_rights() const { return source_.rights(); }
    VARTYPE canonical_type() const { return canonical_type_; }
    VARTYPE device_type() const { return device_type_; }
    FILETIME first_reference_time() const;
    FILETIME last_release_time() const;
    LONG client_references() const { return references_.load(std::memory_order_acquire); }
    bool has_static_value() const { return static_flag_; }
    // Whether that static value is computed by the leaf (ComputedValueLeaf).
    bool has_computed_value() const { return computed_; }
    CALVEX_NODISCARD HRESULT static_value(Variant* value) const;
    // A write to a static-value tag replaces its value (in the canonical type); a computed
    // one goes to its leaf (a write to "_ClearCounters" clears the counters).
    CALVEX_NODISCARD HRESULT set_static_value(const VARIANT& value);
    bool is_simulated() const { return simulated_; }
    bool has_conversion() const { return conversion_ != nullptr; }
    ComPtr<COPCChannel> poll_channel() const;
    bool is_deleted() const { return deleted_.load(std::memory_order_acquire); }
    DWORD effective_rate() const { return effective_rate_.load(std::memory_order_acquire); }
    LONG foreground_requests() const { return foreground_.load(std::memory_order_acquire); }
    LONG background_requests() const { return background_.load(std::memory_order_acquire); }
    int scan_mode() const { return 0; }
    LONG priority() const { return priority_; }
    void set_priority(LONG priority) { priority_ = priority; }

    // Rights of the value; for another property the data source's rights of it, and for 2, 3
    // and 4 the value's rights AND theirs.
    CALVEX_NODISCARD HRESULT get_access_rights(DWORD property_id, DWORD* rights) const;

    // Quality class of the cached entry (false when there is none).
    bool is_bad(DWORD property_id) const;
    bool is_good(DWORD property_id) const;
    bool is_uncertain(DWORD property_id) const;

    // --- Cache --------------------------------------------------------------------------
    // The cached entry of the property (see the rules in tag.cpp). Any output may be null.
    // A computed value is computed here, outside the tag's locks: call it holding none of
    // them (add_request computes its initial update before taking them).
    void read_cache(DWORD property_id, FILETIME* timestamp, FILETIME* update_time, Quality* quality,
                    Variant* value, HRESULT* result) const;
    // Hands the entry to the property's subscribers, then stores it; a failure claiming good
    // quality is stored as E_UNEXPECTED with quality 0 and no value.
    void update_cache(DWORD property_id, FILETIME update_time, FILETIME timestamp, Quality quality,
                      const VARIANT& value, HRESULT result);
    // The same without counting it: a read batch counts its updates once at its end.
    void update_cache_uncounted(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                                Quality quality, const VARIANT& value, HRESULT result);
    // The same when the property is readable; when not, only a rights query that answered
    // OPC_E_BADRIGHTS stores (with that result).
    void checked_update_cache(DWORD property_id, FILETIME update_time, FILETIME timestamp,
                              Quality quality, const VARIANT& value, HRESULT result);

    // Whether the value has expired: no update time, or update time + interval <= now. A
    // tag without requests (interval kNoRate) expires only while it has never been cached.
    bool is_expired() const;
    // The tag type's own interval or, when that is 0, twice the effective rate (kNoRate
    // without requests).
    DWORD expiry_interval(DWORD property_id) const;

    // Sets the deleted flag and stores quality 0x04 with an empty value as the value's entry
    // (subscribers see it), then tells every subscriber.
    void mark_deleted();
    void notify_state_change();
    // Counted by the scanner when it hands the tag out and takes it back.
    void count_request();
    void count_release();

    // --- Device side (what a driver's tag type overrides) ------------------------------
    // Base: a deleted tag does nothing; a simulated tag reads its signal (no signal: quality
    // 0x04); property 0 answers the static value, but a computed one is refused with E_FAIL
    // (it is read from the cache only); 5002 and 5008 the tag's own; any other
    // property the data source's value. An invalid conversion or signal answers quality 0x04,
    // an empty value and S_OK. OPC_E_INVALID_PID when nothing here answers.
    CALVEX_NODISCARD virtual HRESULT device_read(COPCOperation* operation, DWORD property_id,
                                                 FILETIME* timestamp, Quality* quality,
                                                 Variant* value, LCID locale);
    // Base: a simulated tag with a signal writes to it; property 0 of a computed value goes to
    // its leaf; otherwise OPC_E_INVALID_PID.
    CALVEX_NODISCARD virtual HRESULT device_write(COPCOperation* operation, DWORD property_id,
                                                  FILETIME timestamp, Quality quality,
                                                  const VARIANT& value);
    // Whether the tag can be accessed now; S_OK in the base tag.
    CALVEX_NODISCARD virtual HRESULT check_access() { return S_OK; }
    // Called while an operation is assembled; nothing to register in the base tag.
    CALVEX_NODISCARD virtual HRESULT register_for_read(COPCReadOperation* /*operation*/,
                                                       DWORD /*count*/,
                                                       const DWORD* /*property_ids*/) {
        return S_OK;
    }
    CALVEX_NODISCARD virtual HRESULT register_for_write(COPCWriteOperation* /*operation*/,
                                                        DWORD /*count*/,
                                                        const DWORD* /*property_ids*/) {
        return S_OK;
    }
    // "$$Default@" and the effective rate in the base tag.
    virtual std::u16string poll_channel_key() const;
    virtual std::u16string poll_channel_key(DWORD rate) const;

    // Leaves the poll channel (the scanner's collection).
    void leave_poll_channel();
    // Leaves the channel and forgets the scanner (its shutdown): requests that come and go
    // later change rates but join no channel.
    void detach_scanner();

  protected:
    // Hooks of the first foreground and the first background request.
    virtual void first_foreground_request() {}
    virtual void first_background_request() {}
    // The expiry interval the tag type fixes (0: follow the effective rate).
    virtual DWORD own_expiry_interval(DWORD /*property_id*/) const { return 0; }

  private:
    struct CacheSlot {
        DWORD property_id = 0;
        bool present = false;
        Quality quality = OPC_QUALITY_BAD;
        HRESULT result = E_FAIL;
        FILETIME timestamp{};
        FILETIME update_time{};
        Variant value;
    };
    // One subscriber's request. A property's entry is the requests of that property; its
    // rate is the smallest of theirs.
    struct Request {
        TagSubscriber* subscriber = nullptr;
        DWORD property_id = 0;
        DWORD rate = kNoRate;
    };

    const CacheSlot* find_slot(DWORD property_id) const;
    // The quality class of the property's cached entry; -1 without one.
    int cached_quality_class(DWORD property_id) const;
    CacheSlot* slot_for(DWORD property_id);
    Request* find_request(TagSubscriber* subscriber, DWORD property_id);
    bool has_property_request(DWORD property_id) const;
    // Recomputes the effective rate; true when it changed. Under the request lock.
    bool recompute_rate();
    // Moves the tag to the poll channel of the effective rate. Under the general lock.
    void move_to_rate_channel();
    void store_entry(DWORD property_id, FILETIME update_time, FILETIME timestamp, Quality quality,
                     const VARIANT& value, HRESULT result);
    CALVEX_NODISCARD HRESULT read_own_property(DWORD property_id, FILETIME* timestamp,
                                               Quality* quality, Variant* value) const;
    // The entry an initial update of the property gives; false when it is not readable.
    bool initial_entry(DWORD property_id, TagUpdate* update, Variant* value) const;

    const DWORD handle_;
    COPCScanner* scanner_ = nullptr;  // general lock; cleared by the scanner's shutdown
    TagDataSource source_;
    ComPtr<Conversion> conversion_;
    ComPtr<SimulationSignal> signal_;
    VARTYPE canonical_type_ = VT_EMPTY;
    VARTYPE device_type_ = VT_EMPTY;
    bool simulated_ = false;
    bool static_flag_ = false;
    bool computed_ = false;  // the static value is the leaf's ComputedValueLeaf
    std::atomic<bool> deleted_{false};
    std::atomic<DWORD> effective_rate_{kNoRate};
    std::atomic<LONG> foreground_{0};
    std::atomic<LONG> background_{0};
    std::atomic<LONG> references_{0};
    LONG priority_ = 5;

    // Lock order: general, then request, then cache; the scanner's channel table and a
    // channel's queue lock may be taken under the general lock. The cache lock is a leaf:
    // nothing is called out while it is held. update_cache stores under the request lock,
    // after the subscribers, so both see one tag's updates in one order.
    mutable CriticalSection general_lock_;  // links and flags; public Read and Write
    mutable CriticalSection request_lock_;  // the request table and rates; a plain guard
    mutable CriticalSection cache_lock_;    // the cache, the static value, reference times

    ComPtr<COPCChannel> channel_;    // general lock
    std::vector<Request> requests_;  // request lock
    CacheSlot value_slot_;           // cache lock; property 0
    // Cache lock; other properties are rare, so they cost a pointer until one is cached.
    std::unique_ptr<std::vector<CacheSlot>> other_slots_;
    Variant static_value_;        // cache lock
    FILETIME first_reference_{};  // cache lock
    FILETIME last_release_{};     // cache lock
};

// A fresh server-unique object handle (tags, operations).
DWORD next_object_handle();
