/*
 * Feeds the alarms of one definition with live values by acting as a client of a data group on the
 * server. Starting creates the group and connects the callback, joining queues alarms, and a later
 * batch call turns the queue into group items. Each alarm gets a client handle that goes out with
 * its item and comes back with every value, which is how a data change finds its alarm. One mutex
 * guards the lists and the connection state; it is released around calls into the server and held
 * while values are handed to alarms. Stopping detaches everything and allows a new start.
 */
#include "opcae/alarm_subscription.h"

#include <cmath>

#include "common/allocation.h"
#include "platform/com/task_memory.h"

DWORD alarm_update_rate(double seconds) {
    const double microseconds = std::round(seconds * 1e6);
    // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
    // together with zero and negative periods.
    if (!(microseconds > 0))
        return 0;
    // 1.001 s gives 1001000 microseconds and so 1001 ms, while 0.0005 s gives 500 microseconds,
    // which cuts to 0 and so requests the same as no period at all.
    const double ms = std::floor(microseconds / 1000);
    // Has to come before the cast, since converting a double that does not fit in a DWORD is
    // undefined behaviour. Infinity ends here too.
    if (ms >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<DWORD>(ms);
}

// The period and deadband are read through limit_, not through the parameter, which has been moved
// from by then. This relies on limit_ being declared before them in the class, and the definition
// must not be null.
AlarmSubscription::AlarmSubscription(ComPtr<IOPCServer> server,
                                     ComPtr<LimitAlarmDefinition> definition, LCID locale)
    : server_(std::move(server)),
      limit_(std::move(definition)),
      update_period_(limit_->update_period()),
      percent_deadband_(limit_->deadband()),
      locale_(locale) {}

// limit_ stays null here, and that is what makes make_alarm choose a digital alarm. The group gets
// a deadband of 0.
AlarmSubscription::AlarmSubscription(ComPtr<IOPCServer> server,
                                     ComPtr<DigitalAlarmDefinition> definition, LCID locale)
    : server_(std::move(server)),
      digital_(std::move(definition)),
      update_period_(digital_->update_period()),
      percent_deadband_(0.0),
      locale_(locale) {}

AlarmSubscription::~AlarmSubscription() = default;

HRESULT AlarmSubscription::start(std::u16string message_format) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (connected_)
            return E_FAIL;
        message_format_ = std::move(message_format);
    }
    FLOAT deadband = static_cast<FLOAT>(percent_deadband_);
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IOPCItemMgt> items;
    // The group's client handle is 0 because this subscription has a single group and OnDataChange
    // ignores the group handle.
    HRESULT hr = server_->AddGroup(u"", 1, alarm_update_rate(update_period_), 0, nullptr, &deadband,
                                   locale_, &handle, &revised, IOPCItemMgt::kIID,
                                   reinterpret_cast<LPUNKNOWN*>(items.put()));
    if (FAILED(hr))
        return hr;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = items.as(&container);
    if (SUCCEEDED(hr))
        hr = container->FindConnectionPoint(IOPCDataCallback::kIID, point.put());
    if (SUCCEEDED(hr))
        hr = point->Advise(static_cast<IOPCDataCallback*>(this), &cookie);
    // Removal is forced (1) because items, and perhaps container and point, still hold interfaces
    // of the group at this moment.
    if (FAILED(hr)) {
        // The group is of no use without its callback; its removal cannot change the answer.
        (void)server_->RemoveGroup(handle, 1);
        return hr;
    }
    // Everything is published in one locked step, so whoever sees connected_ set also finds the
    // group interface, the connection point and both handles in place.
    std::lock_guard<std::mutex> guard(lock_);
    items_ = std::move(items);
    point_ = std::move(point);
    group_handle_ = handle;
    revised_rate_ = revised;
    cookie_ = cookie;
    connected_ = true;
    return S_OK;
}

// Reads message_format_, so the caller must hold lock_, as join does. Each alarm is built with the
// format in force when it joins.
HRESULT AlarmSubscription::make_alarm(std::shared_ptr<const IAlarmSource> source,
                                      ComPtr<AlarmCondition> condition,
                                      ComPtr<Alarm>* alarm) const {
    if (limit_) {
        auto made =
            make_com<LimitAlarm>(limit_, std::move(source), std::move(condition), message_format_);
        if (!made)
            return E_OUTOFMEMORY;
        *alarm = made;
    } else {
        auto made = make_com<DigitalAlarm>(digital_, std::move(source), std::move(condition),
                                           message_format_);
        if (!made)
            return E_OUTOFMEMORY;
        *alarm = made;
    }
    return S_OK;
}

HRESULT AlarmSubscription::join(std::shared_ptr<const IAlarmSource> source,
                                ComPtr<AlarmCondition> condition, ComPtr<Alarm>* alarm) {
    if (!source || !condition)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(lock_);
    if (!connected_)
        return E_FAIL;
    return guard_allocation([&] {
        ComPtr<Alarm> made;
        HRESULT hr = make_alarm(std::move(source), std::move(condition), &made);
        // The set-up runs before the alarm is queued, so a failure leaves no half-prepared alarm
        // behind and uses up no client handle.
        if (SUCCEEDED(hr))
            hr = made->setup();
        if (FAILED(hr))
            return hr;
        // Handles start at 1 and keep counting across a stop and restart, so a value for an old
        // handle is not taken for one of a newer alarm.
        pending_.emplace_back(next_client_handle_++, made);
        if (alarm != nullptr)
            *alarm = std::move(made);
        return S_OK;
    });
}

// Works in three phases: under the lock the queue moves to the active map, without it the server
// is called, and under it again the per-item results are applied. Alarms may join during the
// middle phase; they wait for the next call.
HRESULT AlarmSubscription::add_pending_items() {
    std::vector<std::pair<OPCHANDLE, ComPtr<Alarm>>> adding;
    std::vector<std::u16string> ids;
    std::vector<OPCITEMDEF> defs;
    ComPtr<IOPCItemMgt> items;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connected_)
            return E_FAIL;
        if (pending_.empty())
            return S_OK;
        const HRESULT hr = guard_allocation([&] {
            ids.reserve(pending_.size());
            // Reserved here so that filling defs further down, outside this guard, needs no
            // allocation.
            defs.reserve(pending_.size());
            for (const auto& [handle, alarm] : pending_)
                ids.push_back(alarm->source().item_id());
            // In the active map before AddItems, so that no first update of theirs is missed.
            for (const auto& entry : pending_)
                active_.insert(entry);
        });
        // The map may have been filled only in part. Erasing a handle that was not inserted does
        // nothing, and pending_ is still complete, so the next call can retry.
        if (FAILED(hr)) {
            for (const auto& entry : pending_)
                active_.erase(entry.first);
            return hr;
        }
        adding = std::move(pending_);
        pending_.clear();
        // A reference of our own keeps the group interface alive during the call made without the
        // lock.
        items = items_;
    }
    // Each definition borrows its item ID from ids, which must therefore stay unchanged until
    // AddItems returns. The alarm's client handle goes along for OnDataChange to look up.
    for (std::size_t i = 0; i < adding.size(); ++i) {
        defs.push_back(
            OPCITEMDEF{nullptr, ids[i].data(), 1, adding[i].first, 0, nullptr, VT_EMPTY, 0});
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    std::lock_guard<std::mutex> guard(lock_);
    if (FAILED(hr)) {
        for (auto& entry : adding)
            active_.erase(entry.first);
        // Back to pending (ahead of any that joined meanwhile), for a later attempt.
        return guard_allocation(
                   [&] { pending_.insert(pending_.begin(), adding.begin(), adding.end()); }) == S_OK
                   ? hr
                   : E_OUTOFMEMORY;
    }
    // Results and errors come in the order of defs, which is the order of adding. AddItems can
    // succeed as a whole while refusing single items, so each error is checked.
    for (std::size_t i = 0; i < adding.size(); ++i) {
        if (SUCCEEDED(errors[i])) {
            adding[i].second->set_item_handle(results[i].hServer);
        } else {
            active_.erase(adding[i].first);
        }
        // The blobs belong to the caller and are reachable only through results, so they are freed
        // before the array.
        CoTaskMemFree(results[i].pBlob);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return hr;
}

HRESULT AlarmSubscription::stop() {
    OPCHANDLE handle = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!connected_)
            return S_FALSE;
        handle = group_handle_;
    }
    // Outside the lock: the removal may wait for an update that is calling OnDataChange.
    const HRESULT hr = server_->RemoveGroup(handle, 0);
    // Nothing has been detached yet, so the alarms go on receiving values and stop can be called
    // again.
    if (FAILED(hr))
        return hr;
    ComPtr<IConnectionPoint> point;
    ComPtr<IOPCItemMgt> items;
    std::map<OPCHANDLE, ComPtr<Alarm>> active;
    DWORD cookie = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The members move into locals so that Unadvise and the release of the last references
        // happen after the lock is let go. pending_ is left alone: alarms not yet added go into
        // the group of a later start.
        point = std::move(point_);
        items = std::move(items_);
        active.swap(active_);
        cookie = cookie_;
        cookie_ = 0;
        group_handle_ = 0;
        connected_ = false;
    }
    // A removed group's point may already have let the connection go; nothing is left to undo.
    (void)point->Unadvise(cookie);
    for (auto& [client, alarm] : active)
        alarm->left_group();
    // OPC_S_INUSE is the rule here: the group's interfaces were held until now.
    return S_OK;
}

bool AlarmSubscription::connected() const {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
}

// Also false while add_pending_items is waiting for the server, and true again if that call fails
// and puts its alarms back.
bool AlarmSubscription::has_pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !pending_.empty();
}

// Includes alarms whose AddItems call is still running, since they enter the map before it.
std::size_t AlarmSubscription::active_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return active_.size();
}

// 0 until the first successful start; after a stop it still holds the rate of the last group.
DWORD AlarmSubscription::revised_update_rate() const {
    std::lock_guard<std::mutex> guard(lock_);
    return revised_rate_;
}

OPCHANDLE AlarmSubscription::group_handle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return group_handle_;
}

HRESULT AlarmSubscription::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                                        OPCHANDLE* phClientItems, VARIANT* pvValues,
                                        WORD* pwQualities, FILETIME* pftTimeStamps,
                                        HRESULT* pErrors) {
    if (dwCount > 0 && (phClientItems == nullptr || pvValues == nullptr || pwQualities == nullptr ||
                        pftTimeStamps == nullptr || pErrors == nullptr))
        return E_INVALIDARG;
    // Held for the whole batch, so stop cannot take the map away between two items. An alarm's
    // update must therefore not call back into this subscription.
    std::lock_guard<std::mutex> guard(lock_);
    for (DWORD i = 0; i < dwCount; ++i) {
        const auto it = active_.find(phClientItems[i]);
        // Expected for an item that was refused, or for a value that arrives after stop has
        // emptied the map.
        if (it == active_.end())
            continue;
        // An alarm's failure concerns its own events; the other items still get theirs.
        (void)it->second->update(pvValues[i], pwQualities[i], pftTimeStamps[i], pErrors[i]);
    }
    return S_OK;
}
