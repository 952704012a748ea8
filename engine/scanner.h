// COPCScanner: the polling engine of one communication line. It owns the tags of the line,
// hands them out to OPC items and the background poller, groups the requested ones into poll
// channels by rate, opens and closes the line on demand and collects tags nobody has used for
// the dormant time. A driver derives its own scanner: it opens and closes the line and makes
// its own tags and operations.
//
// COPCChannel: the tags of one scanner that are read together, at one rate, by one read
// operation, on the data access scheduler.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "config/address_space.h"
#include "engine/operations.h"
#include "engine/tag.h"
#include "engine/tag_statistics.h"
#include "engine/task_scheduler.h"
#include "engine/write_tracking.h"
#include "platform/com/unknown.h"
#include "platform/sync/sync.h"

// The settings a scanner copies at Init, with the server's defaults.
struct ScannerSettings {
    DWORD ChannelMaxTags = 1000;
    DWORD DormantTime = 600000;
    DWORD DormantCollectionRate = 10000;
    DWORD ScannerStopDelay = 15000;
    DWORD MaxTags = 0x7FFFFFFF;
    DWORD TrackingWrites = 0;
    DWORD WriteAutoUpdateCache = 1;
};

// What a scanner runs on. The address space, the schedulers and the sink must outlive the
// scanner's Shutdown.
struct ScannerContext {
    const AddressSpace* address_space = nullptr;
    TaskScheduler* general = nullptr;      // dormant collection, the delayed stop
    TaskScheduler* data_access = nullptr;  // channel scans
    IEngineEventSink* events = nullptr;    // write tracking (null: none)
};

class COPCScanner;

class COPCChannel : public ComObject<IUnknown>, public Counted<COPCChannel> {
  public:
    static constexpr const char* kCountName = "COPCChannel";
    static constexpr DWORD kMinimumRate = 2;
    // The rate a channel runs at for a requested rate: never below 2 ms.
    static constexpr DWORD channel_rate(DWORD requested) {
        return requested < kMinimumRate ? kMinimumRate : requested;
    }

    COPCChannel() = default;
    ~COPCChannel() override;
    COPCChannel(const COPCChannel&) = delete;
    COPCChannel& operator=(const COPCChannel&) = delete;

    // Scanner link, key and rate; makes the read operation through the scanner.
    CALVEX_NODISCARD HRESULT initialise(COPCScanner* scanner, std::u16string key, DWORD rate);

    const std::u16string& key() const { return key_; }
    DWORD rate() const { return rate_.load(std::memory_order_acquire); }
    // Moves a running channel to the new period.
    CALVEX_NODISCARD HRESULT set_rate(DWORD rate);
    // S_FALSE when not running.
    CALVEX_NODISCARD HRESULT get_rate(DWORD* rate) const;
    // Schedules the scan on the data access scheduler, first run at once. E_FAIL when the
    // scheduler refuses (the channel then stays not running).
    CALVEX_NODISCARD HRESULT start();
    // Cancels the scan and waits for a running one (unless called from it).
    void stop();
    bool running() const;

    // Membership: applied to the member table at once, reaching the read operation at the
    // start of the next scan.
    void queue_add(COPCTag* tag, DWORD property_id);
    void queue_remove(COPCTag* tag, DWORD property_id);
    // Every property of the tag.
    void remove_tag(COPCTag* tag);
    // The next scan rebuilds the read even when membership did not change.
    void force_read();
    // Stops, drops the members and the read operation, leaves the scanner's table.
    void shutdown();
    // (tag, property) members, pending changes included.
    DWORD member_count() const;
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

    // One scan (the task's body; tests call it directly).
    void scan();

  private:
    static void scan_task(void* context);

    COPCScanner* scanner_ = nullptr;
    std::u16string key_;
    std::atomic<DWORD> rate_{kMinimumRate};
    std::atomic<bool> closed_{false};
    std::atomic<bool> busy_{false};
    Event force_read_{true, false};

    // Lock order: task lock, then scan lock, then member lock; a tag's locks are taken
    // under the scan lock only (the read), never under the member lock.
    mutable std::mutex task_lock_;  // handle_, running_
    DWORD handle_ = 0;
    bool running_ = false;

    std::mutex scan_lock_;  // the read operation
    ComPtr<COPCReadOperation> operation_;

    mutable std::mutex member_lock_;
    struct Member {
        ComPtr<COPCTag> tag;
        DWORD property_id;
    };
    std::vector<Member> members_;  // sorted by (tag, property)
    // Where (tag, property) is or would go; member lock held.
    std::vector<Member>::iterator find_member(COPCTag* tag, DWORD property_id, bool* found);
    bool changed_ = false;
};

class COPCScanner : public ComObject<IUnknown>, public Counted<COPCScanner> {
  public:
    static constexpr const char* kCountName = "COPCScanner";

    COPCScanner();
    ~COPCScanner() override;
    COPCScanner(const COPCScanner&) = delete;
    COPCScanner& operator=(const COPCScanner&) = delete;

    // Copies the settings and schedules dormant collection. E_INVALIDARG without an address
    // space or schedulers; E_UNEXPECTED when already initialised.
    CALVEX_NODISCARD HRESULT Init(const ScannerSettings& settings, const ScannerContext& context);
    // Stops the channels, closes the line, releases tags and channels and cancels every
    // task of the scanner. Idempotent.
    void Shutdown();

    // Request a tag for an item: the existing tag with one more client reference, or (with
    // create) a new one. OPC_E_UNKNOWNITEMID when the item ID names no leaf (or, without
    // create, no tag); E_FAIL when MaxTags tags are in use (dormant tags do not count);
    // E_UNEXPECTED after Shutdown.
    CALVEX_NODISCARD HRESULT find_tag(std::u16string_view item_id, bool create,
                                      ComPtr<COPCTag>* tag);
    // Gives back a tag that find_tag handed out.
    void release_tag(COPCTag* tag);

    // Device reads and writes of a batch through a new operation. requested_types (null: the
    // canonical types) are the types item i's value is changed to; the locale is the
    // operation's, for the type changes of text.
    CALVEX_NODISCARD HRESULT read_tags(DWORD count, COPCTag* const* tags, const DWORD* property_ids,
                                       Variant* values, Quality* qualities, FILETIME* timestamps,
                                       HRESULT* errors, const VARTYPE* requested_types = nullptr,
                                       LCID locale = LOCALE_USER_DEFAULT);
    CALVEX_NODISCARD HRESULT write_tags(DWORD count, COPCTag* const* tags,
                                        const DWORD* property_ids, const WriteValue* values,
                                        HRESULT* errors, LCID locale = LOCALE_USER_DEFAULT);

    // The line: opened by the first active user, closed ScannerStopDelay after the last.
    CALVEX_NODISCARD HRESULT activate();
    CALVEX_NODISCARD HRESULT deactivate();
    bool started() const { return started_.load(std::memory_order_acquire); }
    LONG activation_count() const;

    // The first channel of the key with room, or a new one (not yet started: its first member
    // starts it). E_UNEXPECTED after Shutdown.
    CALVEX_NODISCARD HRESULT get_channel(const std::u16string& key, DWORD rate,
                                         ComPtr<COPCChannel>* channel);
    void remove_channel(const std::u16string& key, COPCChannel* channel);
    // The channels of a key, in list order.
    std::vector<ComPtr<COPCChannel>> channels(const std::u16string& key) const;

    TagStatistics statistics() const;
    DWORD tag_count() const;
    DWORD dormant_count() const;

    // One run of dormant collection (the task's body; tests call it directly).
    void collect_dormant();

    const ScannerSettings& settings() const { return settings_; }
    TaskScheduler* data_access_scheduler() const { return context_.data_access; }
    TaskScheduler* general_scheduler() const { return context_.general; }
    IEngineEventSink* event_sink() const { return context_.events; }
    // Every channel scan waits on it; a derived scanner resets it to hold the line.
    Event& gate() { return gate_; }

    // Made through the derived class: a driver's scanner makes its own.
    CALVEX_NODISCARD virtual HRESULT create_read_operation(ComPtr<COPCReadOperation>* operation);
    CALVEX_NODISCARD virtual HRESULT create_write_operation(ComPtr<COPCWriteOperation>* operation);

  protected:
    CALVEX_NODISCARD virtual HRESULT create_tag(ComPtr<COPCTag>* tag);
    CALVEX_NODISCARD virtual HRESULT create_channel(ComPtr<COPCChannel>* channel);
    // The line; nothing to open or close in the base scanner.
    CALVEX_NODISCARD virtual HRESULT open_line() { return S_OK; }
    CALVEX_NODISCARD virtual HRESULT close_line() { return S_OK; }
    // At shutdown, after the line is closed.
    virtual void close_all_ports() {}

  private:
    static void dormant_task(void* context);
    static void stop_task(void* context);
    void stop_line_now();
    // Takes a tag out of the table (tag-table lock held); the caller detaches it after
    // leaving the lock.
    ComPtr<COPCTag> take_tag(COPCMemoryLeaf* leaf);

    ScannerSettings settings_;
    ScannerContext context_;
    Event gate_{true, true};
    std::atomic<bool> initialised_{false};
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> started_{false};

    // Lock order: a tag's general lock, then the channel-table lock, then a channel's locks.
    // The tag-table lock is taken before a tag's cache lock (reference counts, statistics)
    // and never while a tag's general lock is held. The start/stop lock is taken alone.
    mutable std::mutex tag_lock_;
    // Keyed by the leaf: item IDs that differ only in the case of their names resolve to
    // the same leaf and so share one tag.
    std::unordered_map<const COPCMemoryLeaf*, ComPtr<COPCTag>> tags_;
    DWORD dormant_ = 0;

    mutable std::mutex channel_lock_;
    std::map<std::u16string, std::vector<ComPtr<COPCChannel>>> channels_;

    mutable std::mutex start_lock_;
    LONG activations_ = 0;
    DWORD stop_handle_ = 0;

    std::mutex task_lock_;  // dormant_handle_
    DWORD dormant_handle_ = 0;
};
