// An event subscription (COPCEventSubscription): one per CreateEventSubscription. It filters
// the events the event server core offers it, buffers those that pass with the attributes its
// client selected, and delivers them to the client's IOPCEventSink at its buffer time, when its
// buffer is full, and for a Refresh.
//
// The core offers events while a condition's change lock is held (opcae/condition.h), so an
// offer never calls the client: a batch that must go out at once is handed to the
// subscription's flush task on the Alarms and Events scheduler, which delivers every batch in
// arrival order.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "opcae/condition.h"
#include "opcae/opcae.h"
#include "platform/com/connection.h"
#include "platform/com/connection_point.h"
#include "platform/com/unknown.h"

class TaskScheduler;
class CounterStore;
class COPCEventSubscription;

// An event as the core offers it: the event, and the area of its source (the item ID of the
// source's parent branch; empty for a source at the root).
struct OfferedEvent {
    ConditionEvent event;
    std::u16string area;
};

// The event server core as a subscription sees it. Outlives every subscription (the
// subscription keeps the object that keeps the core alive).
struct IEventSubscriptionHost {
    // The Alarms and Events scheduler of the running core (null when it is not running).
    virtual TaskScheduler* ae_scheduler() const = 0;
    virtual CounterStore* counters() const = 0;
    // The current events of the condition instances that a refresh reports (active, or
    // inactive and unacknowledged), each as one event with every attribute of its category.
    CALVEX_NODISCARD virtual HRESULT refresh_events(std::vector<OfferedEvent>* out) const = 0;
    // The core's list of subscriptions, which it offers every event. A subscription registers
    // once made and unregisters in its destructor; after unregister returns it is offered
    // nothing more (an offer under way has ended).
    CALVEX_NODISCARD virtual HRESULT register_subscription(COPCEventSubscription* s) = 0;
    virtual void unregister_subscription(COPCEventSubscription* s) = 0;

  protected:
    ~IEventSubscriptionHost() = default;
};

class COPCEventSubscription final
    : public ComObject<IOPCEventSubscriptionMgt, IConnectionPointContainer>,
      public Counted<COPCEventSubscription> {
  public:
    static constexpr const char* kCountName = "COPCEventSubscription";

    // `server` keeps `host` alive for the subscription's life.
    COPCEventSubscription(ComPtr<IUnknown> server, IEventSubscriptionHost* host);
    ~COPCEventSubscription() override;

    // CreateEventSubscription after the event server's argument checks: makes the
    // subscription with the active flag and client handle, registers it, applies the buffer
    // time and maximum size by the limits (at least 50 ms; at most 10000 events, 0 giving
    // 10000) and answers QueryInterface for riid. S_OK, OPC_S_INVALIDBUFFERTIME or
    // OPC_S_INVALIDMAXSIZE (the latter when both were revised); on a failure after
    // registration the subscription is unregistered and released, and *ppUnk is null.
    CALVEX_NODISCARD static HRESULT create(ComPtr<IUnknown> server, IEventSubscriptionHost* host,
                                           BOOL active, DWORD buffer_time, DWORD max_size,
                                           OPCHANDLE client_handle, REFIID riid, LPUNKNOWN* ppUnk,
                                           DWORD* revised_buffer_time, DWORD* revised_max_size);

    // Called by the core for every event. An inactive subscription drops it; an active one
    // buffers it when it passes the filter (a full buffer goes out first).
    void offer(const OfferedEvent& event);

    // IOPCEventSubscriptionMgt
    CALVEX_NODISCARD HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories,
                                       DWORD* pdwEventCategories, DWORD dwLowSeverity,
                                       DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList,
                                       DWORD dwNumSources, LPWSTR* pszSourceList) override;
    CALVEX_NODISCARD HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories,
                                       DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                                       DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                                       LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                                       LPWSTR** ppszSourceList) override;
    CALVEX_NODISCARD HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                                      DWORD* dwAttributeIDs) override;
    CALVEX_NODISCARD HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                                   DWORD** ppdwAttributeIDs) override;
    CALVEX_NODISCARD HRESULT Refresh(DWORD dwConnection) override;
    CALVEX_NODISCARD HRESULT CancelRefresh(DWORD dwConnection) override;
    CALVEX_NODISCARD HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                      OPCHANDLE* phClientSubscription) override;
    CALVEX_NODISCARD HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                      OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                                      DWORD* pdwRevisedMaxSize) override;

    // IConnectionPointContainer: one connection point, for IOPCEventSink.
    CALVEX_NODISCARD HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    CALVEX_NODISCARD HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // For tests: the settings as they stand (GetState is not offered to clients).
    bool active() const;
    DWORD buffer_time() const;
    DWORD max_size() const;
    OPCHANDLE client_handle() const;
    bool refresh_in_progress() const;
    std::size_t buffered_count() const;

    // The subscription's limits.
    static constexpr DWORD kMinBufferTime = 50;
    static constexpr DWORD kMaxSize = 10000;

  private:
    // The filter of SetFilter; the defaults pass every event.
    struct Filter {
        DWORD event_types = OPC_ALL_EVENTS;
        std::vector<DWORD> categories;
        DWORD low_severity = 1;
        DWORD high_severity = 1000;
        std::vector<std::u16string> areas;
        std::vector<std::u16string> sources;
    };
    using Batch = std::vector<ConditionEvent>;

    // Leaves the host's list (once).
    void unregister();
    bool passes_locked(const OfferedEvent& offered) const;
    // The event with only the attributes selected for its category, in the selected order.
    // Throws std::bad_alloc.
    ConditionEvent with_returned_attributes_locked(const ConditionEvent& event) const;
    // Starts the flush task (active, buffer time set); false when it cannot be scheduled.
    bool start_flush_locked();
    // Takes the flush task's handle, for a cancel outside the lock.
    DWORD stop_flush_locked();
    // Runs the flush task at once for the batches waiting in pending_.
    void kick_flush_locked();

    static void flush_task(void* context);
    static void refresh_task(void* context);
    void flush();
    void refresh();
    // One OnEvent to each sink, each counted; a failing sink does not stop the others.
    void deliver(const std::vector<ComPtr<IOPCEventSink>>& sinks, const ConditionEvent* events,
                 std::size_t count, bool refresh, bool last_refresh, OPCHANDLE client_handle);
    std::vector<ComPtr<IOPCEventSink>> connected_sinks() const;
    // The sink advised under `cookie`; null when there is none.
    ComPtr<IOPCEventSink> sink_of(DWORD cookie) const;
    void count(DWORD counter_id) const;

    const ComPtr<IUnknown> server_;
    IEventSubscriptionHost* const host_;
    const bool case_sensitive_;  // the name comparison of area and source patterns
    // Detached from the subscription in its destructor; its sinks are released there.
    ComPtr<ConnectionPointOf<IOPCEventSink>> sink_point_;

    // Lock order: delivery_mutex_ (held by a flush over its OnEvent calls, so that batches go
    // out one after another in arrival order), then a condition's change lock (offer), then
    // mutex_, then the scheduler's own lock (Schedule, Reschedule, Cancel without wait) and
    // the connection point's (leaves). No client call and no Cancel with wait happens under
    // mutex_. A refresh takes no delivery_mutex_: a client reacting to a refresh from inside
    // OnEvent must not wait for a flush.
    std::mutex delivery_mutex_;
    mutable std::mutex mutex_;  // everything below
    bool registered_ = false;
    bool active_ = false;
    OPCHANDLE client_handle_ = 0;
    DWORD buffer_time_ = kMinBufferTime;
    DWORD max_size_ = kMaxSize;
    Filter filter_;
    std::map<DWORD, std::vector<DWORD>> returned_attributes_;  // by category, client's order
    Batch buffer_;
    std::deque<Batch> pending_;  // full buffers waiting for the flush task, oldest first
    bool kicked_ = false;        // the flush task's next run sends only pending_
    DWORD flush_handle_ = 0;     // 0: no flush task
    bool refresh_in_progress_ = false;
    DWORD refresh_cookie_ = 0;
    DWORD refresh_handle_ = 0;  // the refresh task, until it ends
};
