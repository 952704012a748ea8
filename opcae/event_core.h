// The shared half of the event server: what every client's event server object sees alike.
// It builds the alarm conditions of the configured data items, holds them keyed by source and
// condition name, keeps the list of event subscriptions and offers each of them every event:
// the conditions' events and the engine's write-tracking events. One per server core, owned by
// its Alarms and Events part; started when the first Alarms and Events connection arrives and
// stopped when the last one goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "engine/write_tracking.h"
#include "opcae/alarm_subscription.h"
#include "opcae/condition.h"
#include "opcae/event_subscription.h"
#include "opcda/opcda.h"

class AddressSpace;
class CounterStore;
class TaskScheduler;

// The area of a source: the item ID of its parent branch, that is the source's item ID up to
// its last "." (names hold no "."); empty for a source at the root.
std::u16string area_of(std::u16string_view source);

class EventServerCore final : public IConditionEventSink,
                              public IEngineEventSink,
                              public IEventSubscriptionHost {
  public:
    EventServerCore() = default;
    ~EventServerCore();
    EventServerCore(const EventServerCore&) = delete;
    EventServerCore& operator=(const EventServerCore&) = delete;

    // The event server's start-up. For every data item of `space` whose UseAlarms is set:
    // with a digital alarm definition, a "DIGITAL_EXCEPTION" condition that joins the
    // definition's alarm subscription; then, with a limit alarm definition, a
    // "LIMIT_EXCEEDED" condition in the same way (a failed digital step skips the limit
    // step of that item). A definition's subscription is made, on `server` (the core's own
    // Data Access server object, which counts no connection), when its first item needs it,
    // and each subscription then adds its items in one AddItems. Template items count once
    // per linking node, under their own item IDs. The first failure that is not an item's
    // own is returned, after stop(). Without a server or an address space there are no
    // alarm conditions, only the engine's events.
    CALVEX_NODISCARD HRESULT start(ComPtr<IOPCServer> server, const AddressSpace* space,
                                   const std::u16string& message_format, LCID locale,
                                   TaskScheduler* scheduler, CounterStore* counters);
    // Stops the alarm subscriptions and lets the conditions go. Client subscriptions stay
    // registered; they are offered nothing until the next start.
    void stop();

    // Null when the pair has no condition instance.
    ComPtr<AlarmCondition> find_condition(std::u16string_view source,
                                          std::u16string_view condition) const;
    std::size_t condition_count() const;
    // When the last event was offered to the subscriptions (zero before any).
    FILETIME last_update_time() const;

    // IConditionEventSink: offered to every subscription.
    CALVEX_NODISCARD HRESULT condition_event(const ConditionEvent& event) override;

    // IEngineEventSink: write tracking, as a tracking event in "Advanced Control" and a simple
    // event in "System Message" (the engine chooses which by TrackingWrites).
    void tracking_event(const EngineEvent& event) override;
    void simple_event(const EngineEvent& event) override;

    // IEventSubscriptionHost
    TaskScheduler* ae_scheduler() const override { return scheduler_.load(); }
    CounterStore* counters() const override { return counters_.load(); }
    CALVEX_NODISCARD HRESULT refresh_events(std::vector<OfferedEvent>* out) const override;
    CALVEX_NODISCARD HRESULT register_subscription(COPCEventSubscription* s) override;
    void unregister_subscription(COPCEventSubscription* s) override;
    std::size_t subscription_count() const;

  private:
    using Key = std::pair<std::u16string, std::u16string>;  // source, condition name
    struct KeyLess {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a < b; }
        bool operator()(const Key& a,
                        const std::pair<std::u16string_view, std::u16string_view>& b) const {
            return std::pair<std::u16string_view, std::u16string_view>(a.first, a.second) < b;
        }
        bool operator()(const std::pair<std::u16string_view, std::u16string_view>& a,
                        const Key& b) const {
            return a < std::pair<std::u16string_view, std::u16string_view>(b.first, b.second);
        }
    };

    void offer(const ConditionEvent& event);
    void engine_event(const EngineEvent& event, DWORD event_type);
    template <class Definition>
    CALVEX_NODISCARD HRESULT join(std::map<LONG, ComPtr<AlarmSubscription>>& subscriptions,
                                  const ComPtr<Definition>& definition, const char16_t* condition,
                                  const ComPtr<DataItemNode>& item);

    // Lock order: life_lock_ (start and stop), then an alarm subscription's locks; a
    // condition's change lock, then subscriptions_lock_, then a subscription's own locks;
    // conditions_lock_, then a condition's state lock. conditions_lock_ and
    // subscriptions_lock_ are never held together.
    std::mutex life_lock_;
    bool started_ = false;
    ComPtr<IOPCServer> server_;
    std::u16string message_format_;
    LCID locale_ = 0;
    std::map<LONG, ComPtr<AlarmSubscription>> limit_subscriptions_;
    std::map<LONG, ComPtr<AlarmSubscription>> digital_subscriptions_;

    mutable std::mutex conditions_lock_;
    std::map<Key, ComPtr<AlarmCondition>, KeyLess> conditions_;

    mutable std::mutex subscriptions_lock_;
    std::vector<COPCEventSubscription*> subscriptions_;

    std::atomic<TaskScheduler*> scheduler_{nullptr};
    std::atomic<CounterStore*> counters_{nullptr};
    std::atomic<std::uint64_t> last_update_{0};
};
