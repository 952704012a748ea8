// COPCItem: one item of a group, the subscriber of its tag's value. It records the updates its
// tag hands it by the group's data-change rules and keeps the newest change until the group's
// next update takes it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/filetime.h"
#include "common/object_count.h"
#include "engine/tag.h"
#include "opcda/opcda.h"
#include "platform/com/variant.h"

class COPCGroup;

// One recorded change, as a data-change callback carries it.
struct ItemChange {
    OPCHANDLE client_handle = 0;
    Variant value;
    Quality quality = OPC_QUALITY_BAD;
    FILETIME timestamp{};
    HRESULT error = S_OK;
};

class COPCItem final : public TagSubscriber, public Counted<COPCItem> {
  public:
    static constexpr const char* kCountName = "COPCItem";

    struct Options {
        bool always_force_update = false;
        bool always_update_timestamp = true;
        bool background = false;  // an item of the background poller's group
    };

    // `group` outlives the item's requests (the group removes them before it goes).
    COPCItem(COPCGroup* group, OPCHANDLE server_handle, ComPtr<COPCTag> tag, std::u16string id,
             const Options& options);
    ~COPCItem();
    COPCItem(const COPCItem&) = delete;
    COPCItem& operator=(const COPCItem&) = delete;

    OPCHANDLE server_handle() const { return server_handle_; }
    OPCHANDLE client_handle() const { return client_handle_.load(std::memory_order_acquire); }
    void set_client_handle(OPCHANDLE h) { client_handle_.store(h, std::memory_order_release); }
    bool active() const { return active_.load(std::memory_order_acquire); }
    void set_active(bool a) { active_.store(a, std::memory_order_release); }
    VARTYPE requested_type() const { return requested_type_.load(std::memory_order_acquire); }
    void set_requested_type(VARTYPE vt) { requested_type_.store(vt, std::memory_order_release); }
    const ComPtr<COPCTag>& tag() const { return tag_; }
    const std::u16string& item_id() const { return item_id_; }
    VARTYPE canonical_type() const { return tag_->canonical_type(); }
    DWORD access_rights() const;
    OPCEUTYPE eu_type() const { return eu_type_; }
    const Variant& eu_info() const { return eu_info_; }
    // The EU type and info its leaf reported when the item was made: the deadband rule uses
    // them.
    void set_eu(OPCEUTYPE type, Variant info);

    // Requests the tag's value at the group's rate (with the cached value as a first update)
    // or gives the request back. Called by the group under its item lock; S_OK when already so.
    CALVEX_NODISCARD HRESULT subscribe();
    void unsubscribe();
    bool subscribed() const { return subscribed_; }
    CALVEX_NODISCARD HRESULT change_rate(DWORD rate);

    // The pending change, if any, handed over and cleared.
    bool take_change(ItemChange* change);
    // The update time of the last recorded update or of the group's last delivery, whichever
    // is later: a delivery stamps every item of its group, which the group keeps once for all
    // of them rather than writing each item.
    FILETIME update_time() const;
    // What the item last recorded (the cache a client's cache read of an active item sees is
    // the tag's; this is what the deadband compares with).
    Variant recorded_value() const;

    // TagSubscriber
    void tag_updated(COPCTag* tag, DWORD property_id, const TagUpdate& update) override;
    DWORD requested_rate() const override;
    bool is_foreground() const override { return !options_.background; }
    bool is_background() const override { return options_.background; }

  private:
    bool is_change(const Variant& value, Quality quality, HRESULT error) const;

    COPCGroup* const group_;
    const OPCHANDLE server_handle_;
    const ComPtr<COPCTag> tag_;
    const std::u16string item_id_;
    const Options options_;
    std::atomic<OPCHANDLE> client_handle_{0};
    std::atomic<bool> active_{true};
    std::atomic<VARTYPE> requested_type_{VT_EMPTY};
    OPCEUTYPE eu_type_ = OPC_NOENUM;
    Variant eu_info_;
    double eu_low_ = 0;
    double eu_high_ = 0;
    bool subscribed_ = false;  // under the group's item lock

    // Lock order: the innermost lock of the Data Access server; taken under a tag's request
    // lock (tag_updated) and under the group's item lock, never while calling out.
    mutable std::mutex lock_;
    FILETIME timestamp_{};
    FILETIME update_time_{};
    Quality quality_ = OPC_QUALITY_BAD;
    HRESULT error_ = S_OK;
    Variant value_;
    bool recorded_ = false;  // nothing recorded yet: the first update is always a change
    bool pending_ = false;
};
