/*
 * Builds the alarm conditions of the configured data items and passes their events, together with
 * the engine's own, to the client subscriptions. start() walks the address space under life_lock_,
 * and join() ties each item to the alarm subscription of its definition, which is made on first
 * use; stop() swaps everything out and releases it after the locks. Condition and engine events
 * meet in offer(), which copies an event once and hands that copy to each registered subscription.
 * A refresh bypasses offer(): it reads the present state of the conditions and returns it to the
 * caller.
 */
#include "opcae/event_core.h"

#include <algorithm>
#include <memory>

#include "common/allocation.h"
#include "config/address_space.h"
#include "config/config_nodes.h"
#include "opcae/categories.h"
#include "opcae/opcae.h"
#include "platform/sync/clock.h"

// "Plant.Line1.Tank" gives "Plant.Line1"; "Tank" has no dot and gives an empty area.
std::u16string area_of(std::u16string_view source) {
    const std::size_t dot = source.rfind(u'.');
    return dot == std::u16string_view::npos ? std::u16string()
                                            : std::u16string(source.substr(0, dot));
}

EventServerCore::~EventServerCore() {
    stop();
}

template <class Definition>
HRESULT EventServerCore::join(std::map<LONG, ComPtr<AlarmSubscription>>& subscriptions,
                              const ComPtr<Definition>& definition, const char16_t* condition,
                              const ComPtr<DataItemNode>& item) {
    // operator[] inserts a null entry for a new alarm ID. If making or starting the subscription
    // fails, the entry is erased again, because start() and stop() call through the map's entries
    // without a null check; the next item of the same definition then tries afresh.
    ComPtr<AlarmSubscription>& subscription = subscriptions[definition->alarm_id()];
    if (!subscription) {
        ComPtr<AlarmSubscription> made = make_com<AlarmSubscription>(server_, definition, locale_);
        if (!made) {
            subscriptions.erase(definition->alarm_id());
            return E_OUTOFMEMORY;
        }
        const HRESULT started = made->start(message_format_);
        if (FAILED(started)) {
            subscriptions.erase(definition->alarm_id());
            return started;
        }
        subscription = std::move(made);
    }
    const std::u16string source = item->item_id();
    ComPtr<AlarmCondition> instance = make_com<AlarmCondition>(source, condition, this);
    if (!instance) {
        return E_OUTOFMEMORY;
    }
    ComPtr<Alarm> alarm;
    HRESULT hr = subscription->join(std::make_shared<DataItemAlarmSource>(item), instance, &alarm);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> guard(conditions_lock_);
    // Entered only after the join has worked, so lookups and refreshes do not find a condition
    // that no alarm drives. An equal key replaces the instance held before.
    conditions_[Key(source, condition)] = std::move(instance);
    return S_OK;
}

HRESULT EventServerCore::start(ComPtr<IOPCServer> server, const AddressSpace* space,
                               const std::u16string& message_format, LCID locale,
                               TaskScheduler* scheduler, CounterStore* counters) {
    std::unique_lock<std::mutex> life(life_lock_);
    if (started_) {
        return E_UNEXPECTED;
    }
    // Set even when there is no server, so a second start() gets E_UNEXPECTED until stop() has
    // run.
    started_ = true;
    // Atomic because the accessors read both pointers without life_lock_.
    scheduler_.store(scheduler);
    counters_.store(counters);
    if (!server || space == nullptr) {
        return S_OK;
    }
    const HRESULT hr = guard_allocation([&]() -> HRESULT {
        server_ = std::move(server);
        message_format_ = message_format;
        locale_ = locale;
        HRESULT walked = S_OK;
        for_each_data_item(*space, [&](const ComPtr<COPCMemoryLeaf>& leaf) {
            ComPtr<DataItemNode> item(dynamic_cast<DataItemNode*>(leaf.get()));
            // Only S_OK counts as yes: S_FALSE skips the item just as a failure does. Returning
            // true goes on with the walk.
            if (!item || item->use_alarms() != S_OK) {
                return true;
            }
            // An item whose alarm cannot be made goes without it; the others keep theirs.
            HRESULT joined = S_OK;
            if (ComPtr<DigitalAlarmDefinition> d = item->digital_alarm()) {
                joined = join(digital_subscriptions_, d, kConditionDigitalException, item);
            }
            if (SUCCEEDED(joined)) {
                if (ComPtr<LimitAlarmDefinition> l = item->limit_alarm()) {
                    joined = join(limit_subscriptions_, l, kConditionLimitExceeded, item);
                }
            }
            // Only E_OUTOFMEMORY ends the walk. If the limit step fails with another code, the
            // item keeps the digital condition it already has and the walk goes on.
            walked = joined == E_OUTOFMEMORY ? joined : S_OK;
            return SUCCEEDED(walked);
        });
        if (FAILED(walked)) {
            return walked;
        }
        // Done after the walk, when the definitions have gathered their items. A failure here
        // concerns a whole subscription rather than one item, so it ends the start.
        for (auto* kind : {&digital_subscriptions_, &limit_subscriptions_}) {
            for (auto& [id, subscription] : *kind) {
                const HRESULT added = subscription->add_pending_items();
                if (FAILED(added)) {
                    return added;
                }
            }
        }
        return S_OK;
    });
    if (FAILED(hr)) {
        // stop() locks life_lock_ itself and std::mutex is not recursive, so the lock has to be
        // given up first.
        life.unlock();
        stop();
    }
    return hr;
}

// On a core that is not started the maps are empty, so the destructor may call this again after an
// explicit stop.
void EventServerCore::stop() {
    // Locals are destroyed in reverse order: the server reference goes first, then the conditions,
    // then the digital and the limit subscriptions.
    std::map<LONG, ComPtr<AlarmSubscription>> limits;
    std::map<LONG, ComPtr<AlarmSubscription>> digitals;
    std::map<Key, ComPtr<AlarmCondition>, KeyLess> conditions;
    ComPtr<IOPCServer> server;
    {
        std::lock_guard<std::mutex> life(life_lock_);
        started_ = false;
        limits.swap(limit_subscriptions_);
        digitals.swap(digital_subscriptions_);
        server = std::move(server_);
        for (auto* kind : {&digitals, &limits}) {
            for (auto& [id, subscription] : *kind) {
                // A group the server does not let go stays with its server object, which goes
                // below; its alarms then see no further value.
                (void)subscription->stop();
            }
        }
        std::lock_guard<std::mutex> guard(conditions_lock_);
        conditions.swap(conditions_);
    }
    // Released outside the locks: the last release of a group may wait for its tasks.
}

ComPtr<AlarmCondition> EventServerCore::find_condition(std::u16string_view source,
                                                       std::u16string_view condition) const {
    std::lock_guard<std::mutex> guard(conditions_lock_);
    // The pair of views selects the mixed overloads of KeyLess, so a lookup builds no strings. The
    // reference returned keeps the condition alive even if stop() empties the map meanwhile.
    const auto it = conditions_.find(std::pair(source, condition));
    return it == conditions_.end() ? ComPtr<AlarmCondition>() : it->second;
}

std::size_t EventServerCore::condition_count() const {
    std::lock_guard<std::mutex> guard(conditions_lock_);
    return conditions_.size();
}

FILETIME EventServerCore::last_update_time() const {
    return FILETIME{last_update_.load(std::memory_order_relaxed)};
}

void EventServerCore::offer(const ConditionEvent& event) {
    OfferedEvent offered;
    if (!try_allocation([&] {
            offered.event = event;
            offered.area = area_of(event.source);
        })) {
        return;  // an event that cannot be copied reaches nobody rather than half of them
    }
    last_update_.store(current_clock().now().ticks, std::memory_order_relaxed);
    // Held across the loop because the list holds bare pointers: unregister_subscription() waits
    // for the loop, so a subscription is not called once it has unregistered. A subscription's
    // offer() must not register or unregister, which would deadlock here.
    std::lock_guard<std::mutex> guard(subscriptions_lock_);
    for (COPCEventSubscription* s : subscriptions_) {
        s->offer(offered);
    }
}

HRESULT EventServerCore::condition_event(const ConditionEvent& event) {
    // The condition gets S_OK even when offer() drops the event for lack of memory.
    offer(event);
    return S_OK;
}

// The condition names, change mask, state and cookie keep their empty or zero defaults, since no
// condition stands behind such an event.
void EventServerCore::engine_event(const EngineEvent& event, DWORD event_type) {
    ConditionEvent e;
    if (!try_allocation([&] {
            e.source = event.source;
            e.message = event.message;
            e.actor_id = event.actor_id;
        })) {
        return;
    }
    e.time = event.time;
    e.event_type = event_type;
    e.category = event.category;
    e.severity = event.severity;
    offer(e);
}

void EventServerCore::tracking_event(const EngineEvent& event) {
    engine_event(event, OPC_TRACKING_EVENT);
}

void EventServerCore::simple_event(const EngineEvent& event) {
    engine_event(event, OPC_SIMPLE_EVENT);
}

HRESULT EventServerCore::refresh_events(std::vector<OfferedEvent>* out) const {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // The references are copied first so that conditions_lock_ is not held while the states are
    // read. Each event therefore shows its condition at its own moment, not all of them at one
    // instant.
    std::vector<ComPtr<AlarmCondition>> conditions;
    HRESULT hr = guard_allocation([&] {
        std::lock_guard<std::mutex> guard(conditions_lock_);
        conditions.reserve(conditions_.size());
        for (const auto& [key, condition] : conditions_) {
            conditions.push_back(condition);
        }
    });
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<OfferedEvent> events;
    for (const ComPtr<AlarmCondition>& c : conditions) {
        OfferedEvent e;
        hr = c->current_event(&e.event);
        if (FAILED(hr)) {
            return hr;
        }
        // What a refresh reports: the conditions that are active or wait for acknowledgement.
        const bool active = (e.event.new_state & OPC_CONDITION_ACTIVE) != 0;
        const bool acked = (e.event.new_state & OPC_CONDITION_ACKED) != 0;
        // Active and acknowledged stays, inactive and unacknowledged stays; only inactive and
        // acknowledged is left out.
        if (!active && acked) {
            continue;
        }
        hr = guard_allocation([&] {
            e.area = area_of(e.event.source);
            events.push_back(std::move(e));
        });
        if (FAILED(hr)) {
            return hr;
        }
    }
    *out = std::move(events);
    return S_OK;
}

HRESULT EventServerCore::register_subscription(COPCEventSubscription* s) {
    if (s == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(subscriptions_lock_);
    // Duplicates are not filtered: a pointer registered twice is offered each event twice, and one
    // unregister removes both entries.
    return guard_allocation([&] { subscriptions_.push_back(s); });
}

void EventServerCore::unregister_subscription(COPCEventSubscription* s) {
    std::lock_guard<std::mutex> guard(subscriptions_lock_);
    subscriptions_.erase(std::remove(subscriptions_.begin(), subscriptions_.end(), s),
                         subscriptions_.end());
}

std::size_t EventServerCore::subscription_count() const {
    std::lock_guard<std::mutex> guard(subscriptions_lock_);
    return subscriptions_.size();
}
