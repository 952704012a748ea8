// COPCGroup: a group of a Data Access server object, and COPCSubscriptionGroup, which drives
// its updates: the timer that runs while the group is active, enabled and not empty, and the
// delivery of the items' pending changes to the client's data callbacks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/object_count.h"
#include "opcda/da_host.h"
#include "opcda/item.h"
#include "opcda/opcda.h"
#include "platform/com/connection_point.h"
#include "platform/com/unknown.h"

class COPCGroup;
class COPCServer;

// The group's private face: the server object sets the group up through it.
struct ICalvexGroup : IUnknown {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0101}");
    virtual COPCGroup* group() = 0;

  protected:
    ~ICalvexGroup() = default;
};

class COPCSubscriptionGroup : public Counted<COPCSubscriptionGroup> {
  public:
    static constexpr const char* kCountName = "COPCSubscriptionGroup";

    explicit COPCSubscriptionGroup(COPCGroup* group) : group_(group) {}
    ~COPCSubscriptionGroup();

    // Starts or stops the timer as the group's state says now, deciding and recording under
    // its lock so that two threads changing the group leave it as the last change says. A
    // started timer's first update is due one rate from now. Stopping waits for a running
    // update, except on a worker of the data access scheduler (a callback stopping a group's
    // timer must not wait for another callback). E_FAIL when the scheduler refuses the task.
    CALVEX_NODISCARD HRESULT refresh();
    // Stops the timer whatever the group's state (removal).
    void stop();
    // A running timer is re-armed: next due at now plus the new rate.
    void change_rate(DWORD rate);
    bool running() const;
    // One update: the items' pending changes in one callback per sink.
    void update();

  private:
    static void update_task(void* context);
    void cancel_task(DWORD handle);

    COPCGroup* const group_;
    // Lock order: after the group's locks; never held while the timer is cancelled with wait.
    mutable std::mutex lock_;
    DWORD handle_ = 0;
    bool running_ = false;
};

class COPCAsyncRequest;

class COPCGroup final : public ComObject<IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2,
                                         IConnectionPointContainer, ICalvexGroup>,
                        public Counted<COPCGroup> {
  public:
    static constexpr const char* kCountName = "COPCGroup";

    struct Setup {
        std::u16string name;
        DWORD requested_rate = 0;
        OPCHANDLE client_handle = 0;
        OPCHANDLE server_handle = 0;
        LONG time_bias = 0;
        FLOAT percent_deadband = 0;
        DWORD locale = 0;
        bool active = false;
        bool enabled = true;
        bool background = false;  // the background poller's hidden group
    };

    // `connection` keeps the host alive while a client holds the group, also after its server
    // object has gone; the group does not hold its server object (which holds the group).
    COPCGroup(IDataAccessHost* host, COPCServer* server,
              std::shared_ptr<std::atomic<std::uint64_t>> server_last_update,
              ComPtr<IUnknown> connection);
    ~COPCGroup() override;

    // The server object's steps of AddGroup, in its order; each may fail.
    CALVEX_NODISCARD HRESULT set_up(const Setup& setup);
    // Removal: inactive, disabled, deleted, unlinked; the items give their tags back. Every
    // later call fails with E_FAIL.
    void detach();
    bool deleted() const { return deleted_.load(std::memory_order_acquire); }

    const std::u16string& name_for_server() const { return name_; }  // under the server's lock
    void rename_for_server(std::u16string name);                     // under the server's lock
    OPCHANDLE server_handle() const { return server_handle_; }
    DWORD revised_rate() const { return revised_rate_.load(std::memory_order_acquire); }
    FLOAT percent_deadband() const { return deadband_.load(std::memory_order_acquire); }
    LCID locale() const { return locale_.load(std::memory_order_acquire); }
    OPCHANDLE client_handle() const { return client_handle_.load(std::memory_order_acquire); }
    bool active() const { return active_.load(std::memory_order_acquire); }
    bool background() const { return background_; }
    FILETIME last_update_time() const;
    std::size_t item_count() const { return item_total_.load(std::memory_order_acquire); }
    // Whether the update timer should run: active, enabled, not removed and not empty.
    bool timer_wanted() const;
    // The item of a server handle (null: none). Takes the item lock.
    std::shared_ptr<COPCItem> item(OPCHANDLE server_handle) const;
    IDataAccessHost* host() const { return host_; }

    // The connected IOPCDataCallback sinks, in connection order (none when memory ran out).
    std::vector<ComPtr<IOPCDataCallback>> callback_sinks() const;

    // Items as the server's own callers add them (the background poller): item IDs, all
    // active, no requested type. Answers the per-item results in *errors.
    CALVEX_NODISCARD HRESULT add_item_ids(const std::vector<std::u16string>& ids,
                                          std::vector<HRESULT>* errors);
    // Copies of the items for CloneGroup.
    struct ItemCopy {
        std::u16string id;
        OPCHANDLE client_handle;
        bool active;
        VARTYPE requested_type;
    };
    std::vector<ItemCopy> item_copies() const;
    CALVEX_NODISCARD HRESULT add_copies(const std::vector<ItemCopy>& copies);

    // For the subscription: takes the pending changes and stamps the update time.
    std::vector<ItemChange> take_changes();
    void stamp_update(FILETIME t);
    void count(DWORD counter_id, DWORD n = 1) const;

    CALVEX_NODISCARD HRESULT QueryInterface(REFIID riid, void** ppv) override;

    // IOPCItemMgt
    CALVEX_NODISCARD HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                      OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                           OPCITEMRESULT** ppValidationResults,
                                           HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                         HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                            HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer,
                                              OPCHANDLE* phClient, HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                          VARTYPE* pRequestedDatatypes,
                                          HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCGroupStateMgt
    CALVEX_NODISCARD HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                      LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                                      OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) override;
    CALVEX_NODISCARD HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate,
                                      BOOL* pActive, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                      DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    CALVEX_NODISCARD HRESULT SetName(LPCWSTR szName) override;
    CALVEX_NODISCARD HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCSyncIO
    CALVEX_NODISCARD HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                  OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                   HRESULT** ppErrors) override;

    // IOPCAsyncIO2
    CALVEX_NODISCARD HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                                  DWORD* pdwCancelID, HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                   DWORD dwTransactionID, DWORD* pdwCancelID,
                                   HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID,
                                      DWORD* pdwCancelID) override;
    CALVEX_NODISCARD HRESULT Cancel2(DWORD dwCancelID) override;
    CALVEX_NODISCARD HRESULT SetEnable(BOOL bEnable) override;
    CALVEX_NODISCARD HRESULT GetEnable(BOOL* pbEnable) override;

    // IConnectionPointContainer (for IOPCDataCallback)
    CALVEX_NODISCARD HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    CALVEX_NODISCARD HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // The request's task: true (and off the list) when the request was still pending.
    bool take_pending(COPCAsyncRequest* request);

    COPCGroup* group() override { return this; }

  private:
    // The rate rule: 0 is the default rate, any other at least the minimum rate.
    DWORD revise_rate(DWORD requested) const;
    // Applies a revised rate: items re-registered, timer re-armed. State lock held.
    CALVEX_NODISCARD HRESULT apply_rate(DWORD requested);
    CALVEX_NODISCARD HRESULT apply_active(bool active);
    // Starts or stops the timer as the group's state says.
    void update_timer();
    // An asynchronous Read or Write: checks, the request, its identifiers and its task.
    CALVEX_NODISCARD HRESULT start_async(bool write, DWORD count, const OPCHANDLE* handles,
                                         const VARIANT* values, DWORD transaction_id,
                                         DWORD* cancel_id, HRESULT** ppErrors);
    // Queues a request that holds its items; the cancel ID on success.
    CALVEX_NODISCARD HRESULT queue(const ComPtr<COPCAsyncRequest>& request, DWORD* cancel_id);
    // Makes one item of a definition: *result and the item on success.
    CALVEX_NODISCARD HRESULT make_item(const std::u16string& id, VARTYPE requested,
                                       std::shared_ptr<COPCItem>* item);

    IDataAccessHost* const host_;
    const ComPtr<IUnknown> connection_;
    std::shared_ptr<std::atomic<std::uint64_t>> server_last_update_;
    // The IOPCDataCallback connection point; detached from the group in its destructor.
    ComPtr<ConnectionPointOf<IOPCDataCallback>> callback_;

    // Lock order: the server object's group lock, then the state lock, then the item lock,
    // then the subscription's lock, then an item's lock. A tag's locks are taken under the
    // item lock (requests), never the other way round.
    mutable std::shared_mutex state_lock_;
    std::u16string name_;  // also read under the server's group lock
    OPCHANDLE server_handle_ = 0;
    LONG time_bias_ = 0;
    std::atomic<bool> enabled_{false};
    bool background_ = false;
    std::atomic<DWORD> revised_rate_{0};
    std::atomic<FLOAT> deadband_{0};
    std::atomic<LCID> locale_{0};
    std::atomic<OPCHANDLE> client_handle_{0};
    std::atomic<bool> active_{false};
    std::atomic<bool> deleted_{false};
    std::atomic<std::uint64_t> last_update_{0};
    // Not a reference (the server holds the group): taken with add_ref_if_alive, so a server
    // being destroyed is not handed out; cleared by detach under the state lock.
    COPCServer* server_ = nullptr;
    // The server object, referenced, while it is alive and the group is not removed.
    ComPtr<COPCServer> live_server() const;

    // Items are held in shared pointers so that a call may keep one while another removes it.
    mutable std::mutex item_lock_;
    std::map<OPCHANDLE, std::shared_ptr<COPCItem>> items_;
    std::atomic<std::size_t> item_total_{0};  // items_.size(), set under the item lock
    OPCHANDLE next_item_handle_ = 1;

    // Requests queued and not yet started. Lock order: a leaf.
    std::mutex pending_lock_;
    std::vector<ComPtr<COPCAsyncRequest>> pending_;

    COPCSubscriptionGroup subscription_{this};
};
