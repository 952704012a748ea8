// Read and write operations: every access to the device goes through one. A poll channel owns
// a read operation and runs it every scan; the synchronous and asynchronous device reads and
// writes of OPC groups make one per call through the scanner. Cache reads never come here.
//
// A driver derives its own operations: prepare (after the base has let every tag register
// its registers) builds its block plan, execute runs the plan before (reads) or after (writes)
// the base execute.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "common/quality.h"
#include "common/types.h"
#include "engine/tag.h"
#include "engine/write_tracking.h"
#include "platform/com/locale.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

class COPCOperation : public ComObject<IUnknown> {
  public:
    DWORD handle() const { return handle_; }
    DWORD item_count() const { return static_cast<DWORD>(items_.size()); }
    void set_locale(LCID locale) { locale_ = locale; }
    LCID locale() const { return locale_; }

    // Builds the item table: item i asks property_ids[i] of tags[i]; the same property of a
    // tag may be asked by several items. The operation holds the tags until the next
    // set_items or its end. Then prepares (see prepare). E_INVALIDARG for a null tag;
    // E_OUTOFMEMORY (the table is then empty).
    CALVEX_NODISCARD HRESULT set_items(DWORD count, COPCTag* const* tags,
                                       const DWORD* property_ids);
    // Per-item errors that came with the call (null: none). A failed one is kept as the
    // item's error (reads) or reported and returned (writes).
    CALVEX_NODISCARD HRESULT set_item_errors(const HRESULT* errors);

  protected:
    explicit COPCOperation(IEngineEventSink* owner);
    ~COPCOperation() override;

    // Lets every tag register its properties of this operation; a derived operation builds
    // its plan after it. Under the operation lock.
    CALVEX_NODISCARD virtual HRESULT prepare() = 0;

    struct Item {
        ComPtr<COPCTag> tag;  // held until the next set_items or the operation's end
        DWORD property_id = 0;
    };
    // Runs of items that ask the same (tag, property): items_[order_[first .. last)].
    template <class Visit>
    void for_each_run(Visit&& visit) const;

    IEngineEventSink* owner() const { return owner_; }
    HRESULT item_error(DWORD index) const { return errors_in_.empty() ? S_OK : errors_in_[index]; }

    // Guards the whole operation: one caller at a time.
    mutable std::mutex lock_;
    std::vector<Item> items_;
    std::vector<DWORD> order_;  // item indexes sorted by (tag, property)
    std::vector<HRESULT> errors_in_;

  private:
    const DWORD handle_;
    IEngineEventSink* const owner_;
    LCID locale_ = LOCALE_USER_DEFAULT;
};

class COPCReadOperation : public COPCOperation, public Counted<COPCReadOperation> {
  public:
    static constexpr const char* kCountName = "COPCReadOperation";

    explicit COPCReadOperation(IEngineEventSink* owner = nullptr) : COPCOperation(owner) {}

    // The data type each item asks for (null: the canonical type).
    CALVEX_NODISCARD HRESULT set_requested_types(const VARTYPE* types);

    // Reads every (tag, property) of the table once, stores each result that succeeded or
    // was OPC_E_BADRIGHTS in the tag's cache (so every subscriber sees it) and fills the
    // items' outputs. Outputs may be null (a poll channel needs none). E_FAIL when count is
    // not the item count (nothing is read); S_FALSE when any item failed.
    CALVEX_NODISCARD virtual HRESULT execute(DWORD count, Variant* values, Quality* qualities,
                                             FILETIME* timestamps, HRESULT* errors);

    // One property of one tag from the device: canonical value, timestamp (never zero) and
    // quality; a bad quality other than last-known keeps no value.
    CALVEX_NODISCARD virtual HRESULT read_tag(COPCTag* tag, DWORD property_id, FILETIME* timestamp,
                                              Quality* quality, Variant* value);

  protected:
    CALVEX_NODISCARD HRESULT prepare() override;
    // The device exchange of a batch, under the operation lock before any tag reads: a driver
    // runs its block plan here. A failure fails every item with it; nothing is read.
    CALVEX_NODISCARD virtual HRESULT transfer() { return S_OK; }

  private:
    std::vector<VARTYPE> types_;
    // Of the running execute, counted at its end (every tag touches them on every scan).
    std::uint32_t device_reads_ = 0;
    std::uint32_t cache_updates_ = 0;
};

// One value of a write.
struct WriteValue {
    const VARIANT* value = nullptr;  // null: VT_EMPTY
    HRESULT error = S_OK;            // a failed error field is reported and returned
    bool has_quality = false;
    Quality quality = OPC_QUALITY_GOOD;
    bool has_timestamp = false;
    FILETIME timestamp{};
};

class COPCWriteOperation : public COPCOperation, public Counted<COPCWriteOperation> {
  public:
    static constexpr const char* kCountName = "COPCWriteOperation";

    // tracking_mode: TrackingWrites (0 off, 1 tracking events, 2 simple events, 3 both);
    // auto_update: WriteAutoUpdateCache.
    COPCWriteOperation(IEngineEventSink* owner, DWORD tracking_mode, bool auto_update)
        : COPCOperation(owner), tracking_mode_(tracking_mode), auto_update_(auto_update) {}

    void set_allow_empty(bool allow) { allow_empty_ = allow; }

    // Writes item i's value. E_FAIL when count is not the item count (nothing is written);
    // S_FALSE when any item failed; errors may be null.
    CALVEX_NODISCARD virtual HRESULT execute(DWORD count, const WriteValue* values,
                                             HRESULT* errors);

    // One property of one tag, the value already in the canonical type. A value handed to the
    // device (*sent set) is reported and put into the cache only once the batch's transfer has
    // told its outcome (finish_sent).
    CALVEX_NODISCARD virtual HRESULT write_tag(COPCTag* tag, DWORD property_id, FILETIME timestamp,
                                               Quality quality, const VARIANT& value, bool* sent);

    // Write tracking: the events of the tracking mode for this write.
    void report(COPCTag* tag, const char16_t* text, HRESULT result);

  protected:
    CALVEX_NODISCARD HRESULT prepare() override;
    // The device exchange of a batch, under the operation lock after every tag has handed
    // over its value: a driver sends its block plan here. A failure fails every value that was
    // handed over.
    CALVEX_NODISCARD virtual HRESULT transfer() { return S_OK; }
    // After the transfer: whether the value the tag handed over reached the device.
    CALVEX_NODISCARD virtual HRESULT device_outcome(COPCTag* /*tag*/, DWORD /*property_id*/) {
        return S_OK;
    }

  private:
    // A value handed to the device, waiting for the transfer's outcome.
    struct Sent {
        DWORD index = 0;
        COPCTag* tag = nullptr;  // held by the item table
        DWORD property_id = 0;
        FILETIME timestamp{};
        Quality quality = OPC_QUALITY_GOOD;
        Variant value;  // canonical, for the cache
    };

    CALVEX_NODISCARD HRESULT write_item(COPCTag* tag, DWORD property_id, const WriteValue& in,
                                        FILETIME now, Variant* canonical, bool* sent);
    // Reports a sent value's outcome and, when it reached the device, updates the cache.
    void finish_sent(const Sent& sent, HRESULT outcome);

    const DWORD tracking_mode_;
    const bool auto_update_;
    bool allow_empty_ = false;
};

// The write result texts.
inline constexpr char16_t kWriteSucceeded[] = u"Write operation succeeded.";
inline constexpr char16_t kWriteFailed[] = u"Write operation failed.";
inline constexpr char16_t kWriteDeviceTypeFailed[] =
    u"Unable to convert the value into the device data type.";
inline constexpr char16_t kWriteNotWriteable[] =
    u"An attempt was made to write into non-writeable item.";
inline constexpr char16_t kWriteCanonicalTypeFailed[] =
    u"Unable to convert the value into the canonical data type.";
inline constexpr char16_t kWriteIncorrectEmpty[] = u"Incorrect empty value specified.";
inline constexpr char16_t kWriteErrorField[] = u"FAILED Error field specified.";

// --- templates ---------------------------------------------------------------------------

template <class Visit>
void COPCOperation::for_each_run(Visit&& visit) const {
    std::size_t first = 0;
    while (first < order_.size()) {
        const Item& head = items_[order_[first]];
        std::size_t last = first + 1;
        while (last < order_.size() && items_[order_[last]].tag == head.tag &&
               items_[order_[last]].property_id == head.property_id) {
            ++last;
        }
        visit(head.tag.get(), head.property_id, &order_[first], &order_[0] + last);
        first = last;
    }
}
