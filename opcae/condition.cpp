/*
 * Holds the state of one alarm condition and turns its changes into events for a sink. A Change
 * alters the state step by step, gathering a bit for each kind of difference, and its commit sends
 * one event carrying them all, or none if nothing differed. An acknowledgement alters the state
 * and sends its event in a single call. The state mutex is held only for short reads and writes
 * and is free while the sink runs; a separate change mutex keeps an acknowledgement whole from its
 * checks to its event.
 */
#include "opcae/condition.h"

#include <atomic>
#include <utility>

#include "common/allocation.h"
#include "common/quality.h"
#include "opcae/categories.h"
#include "opcae/opcae.h"
#include "platform/sync/clock.h"

namespace {

// Each condition has its own cookie, so an acknowledgement names the condition it means.
DWORD next_cookie() {
    // Relaxed order is enough because only the uniqueness of the number matters, not its order
    // relative to other memory.
    static std::atomic<DWORD> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Starts enabled, acknowledged and inactive, so there is nothing to acknowledge before the first
// activation.
AlarmCondition::AlarmCondition(std::u16string source, std::u16string condition_name,
                               IConditionEventSink* sink)
    : source_(std::move(source)),
      condition_name_(std::move(condition_name)),
      sink_(sink),
      cookie_(next_cookie()),
      state_(OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED),
      quality_(OPC_QUALITY_WAITING_FOR_INITIAL_DATA) {}

HRESULT AlarmCondition::set_category(DWORD category, std::span<const DWORD> attribute_ids) {
    std::lock_guard<std::mutex> state(state_mutex_);
    return guard_allocation([&] {
        // Built aside and moved in at the end, so a failed allocation leaves the old attributes
        // and category in force. The order of the IDs is the order in which events carry them.
        std::vector<EventAttribute> attributes;
        attributes.reserve(attribute_ids.size());
        for (DWORD id : attribute_ids)
            attributes.push_back(EventAttribute{id, Variant()});
        attributes_ = std::move(attributes);
        category_ = category;
    });
}

// Overwrites the current message and severity as well and records no change, so it belongs to
// set-up, before the condition first becomes active.
HRESULT AlarmCondition::set_default(DWORD severity, std::u16string message) {
    std::lock_guard<std::mutex> state(state_mutex_);
    return guard_allocation([&] {
        default_message_ = std::move(message);
        message_ = default_message_;
        default_severity_ = severity;
        severity_ = severity;
    });
}

// The position in this list is the index that activate takes, so the order of these calls matters.
HRESULT AlarmCondition::add_subcondition(SubConditionInfo info) {
    std::lock_guard<std::mutex> state(state_mutex_);
    return guard_allocation([&] { subconditions_.push_back(std::move(info)); });
}

// The caller must hold state_mutex_ for as long as it uses the result, because set_category
// replaces the whole list.
EventAttribute* AlarmCondition::find_attribute_locked(DWORD id) {
    for (auto& a : attributes_) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

// Sets no change bit, so it causes no event by itself. Call it before activate, which reads the
// flag to decide whether to ask for an acknowledgement.
void AlarmCondition::Change::set_ack_required(bool required) {
    std::lock_guard<std::mutex> state(condition_->state_mutex_);
    condition_->ack_required_ = required;
}

HRESULT AlarmCondition::Change::activate(std::size_t subcondition, FILETIME time) {
    AlarmCondition& c = *condition_;
    std::lock_guard<std::mutex> state(c.state_mutex_);
    if (subcondition >= c.subconditions_.size())
        return E_INVALIDARG;
    return guard_allocation([&] {
        const SubConditionInfo& s = c.subconditions_[subcondition];
        // Both copies are made before the first write to the condition, because they may fail to
        // allocate. What follows only moves and assigns, so a failure leaves the state as it was.
        std::u16string message = s.description;
        SubConditionInfo active = s;
        // Asks for a new acknowledgement on each activation, also when the condition is already
        // active: going from one sub-condition to another after an acknowledgement makes it
        // unacknowledged again.
        if (c.ack_required_ && (c.state_ & OPC_CONDITION_ACKED) != 0) {
            c.state_ &= static_cast<WORD>(~OPC_CONDITION_ACKED);
            mask_ |= OPC_CHANGE_ACK_STATE;
        }
        const bool was_active = (c.state_ & OPC_CONDITION_ACTIVE) != 0;
        // This time marks the start of the whole active period. Entering one sub-condition at
        // 10:00 and another at 10:05 leaves it at 10:00, while the sub-condition time below moves
        // to 10:05.
        if (!was_active) {
            c.state_ |= OPC_CONDITION_ACTIVE;
            c.condition_last_active_ = time;
            mask_ |= OPC_CHANGE_ACTIVE_STATE;
        }
        // The first test is needed because active_index_ keeps its value after a return to normal;
        // without it, coming back to the same index could be missed. The time set here is the one
        // an acknowledgement has to quote.
        if (!was_active || c.active_index_ != subcondition || c.active_.name != s.name) {
            c.subcondition_last_active_ = time;
            mask_ |= OPC_CHANGE_SUBCONDITION;
        }
        c.active_index_ = subcondition;
        c.active_ = std::move(active);
        if (c.severity_ != s.severity) {
            c.severity_ = s.severity;
            mask_ |= OPC_CHANGE_SEVERITY;
        }
        if (c.message_ != message) {
            c.message_ = std::move(message);
            mask_ |= OPC_CHANGE_MESSAGE;
        }
        c.event_time_ = time;
    });
}

// Leaves the acknowledged bit alone, so an alarm nobody has acknowledged stays unacknowledged
// after its value is normal again. On a condition that is already normal it sets no bits.
void AlarmCondition::Change::return_to_normal(FILETIME time) {
    AlarmCondition& c = *condition_;
    std::lock_guard<std::mutex> state(c.state_mutex_);
    if (c.severity_ != c.default_severity_) {
        c.severity_ = c.default_severity_;
        mask_ |= OPC_CHANGE_SEVERITY;
    }
    if (c.message_ != c.default_message_) {
        // Swapping in a copy made beforehand would allocate too; a failed copy keeps the
        // message of the active state, which the next return to normal mends.
        if (try_allocation([&] { c.message_ = c.default_message_; }))
            mask_ |= OPC_CHANGE_MESSAGE;
    }
    c.event_time_ = time;
    if ((c.state_ & OPC_CONDITION_ACTIVE) != 0) {
        c.state_ &= static_cast<WORD>(~OPC_CONDITION_ACTIVE);
        c.condition_last_inactive_ = time;
        mask_ |= OPC_CHANGE_ACTIVE_STATE;
    }
    // Clears the name, so that events sent while the condition is inactive carry an empty
    // sub-condition name.
    c.active_ = SubConditionInfo{};
}

void AlarmCondition::Change::set_quality(WORD quality, FILETIME time) {
    AlarmCondition& c = *condition_;
    std::lock_guard<std::mutex> state(c.state_mutex_);
    // The time moves on even when the quality is the same, but only a different quality sets a bit
    // and so leads to an event.
    c.event_time_ = time;
    if (c.quality_ != quality) {
        c.quality_ = quality;
        mask_ |= OPC_CHANGE_QUALITY;
    }
}

HRESULT AlarmCondition::Change::set_attribute(DWORD id, const Variant& value) {
    AlarmCondition& c = *condition_;
    std::lock_guard<std::mutex> state(c.state_mutex_);
    EventAttribute* attribute = c.find_attribute_locked(id);
    if (attribute == nullptr)
        return E_INVALIDARG;
    // The type is compared too, so a change of type alone counts as a change.
    if (attribute->value == value && attribute->value.vt() == value.vt())
        return S_OK;
    const HRESULT hr = attribute->value.copy_from(value.get());
    if (SUCCEEDED(hr))
        mask_ |= OPC_CHANGE_ATTRIBUTE;
    return hr;
}

// Ends the change: the lock is released even if the sink fails, and a second commit gets
// E_UNEXPECTED. The bits are taken out first, so they are reported once at most.
HRESULT AlarmCondition::Change::commit() {
    if (!lock_.owns_lock())
        return E_UNEXPECTED;
    const WORD mask = std::exchange(mask_, 0);
    const HRESULT hr = mask == 0 ? S_FALSE : condition_->commit_locked(mask, {});
    lock_.unlock();
    return hr;
}

// The caller must hold state_mutex_ and wrap the call in guard_allocation, since the strings and
// attributes are copied.
void AlarmCondition::build_event_locked(WORD mask, std::u16string_view actor,
                                        ConditionEvent* event) const {
    event->source = source_;
    event->time = event_time_;
    event->message = message_;
    event->event_type = OPC_CONDITION_EVENT;
    event->category = category_;
    event->severity = severity_;
    event->condition_name = condition_name_;
    event->subcondition_name = active_.name;
    event->change_mask = mask;
    event->new_state = state_;
    event->quality = quality_;
    event->ack_required = ack_required_;
    // The sub-condition's time, not the condition's. Together with the cookie it is what
    // acknowledge compares, so a client hands both back unchanged.
    event->active_time = subcondition_last_active_;
    event->cookie = cookie_;
    event->actor_id = actor;
    event->attributes = attributes_;
}

HRESULT AlarmCondition::commit_locked(WORD mask, std::u16string_view actor) {
    // The event is a full copy, so the sink can run without state_mutex_ and may call snapshot or
    // current_event. During an acknowledgement change_mutex_ is still held, so the sink must not
    // call acknowledge on the same condition. A failure does not undo the state change.
    ConditionEvent event;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        const HRESULT built = guard_allocation([&] { build_event_locked(mask, actor, &event); });
        if (FAILED(built)) {
            return built;
        }
    }
    return sink_->condition_event(event);
}

HRESULT AlarmCondition::current_event(ConditionEvent* out) const {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> state(state_mutex_);
    // The empty mask marks a report of the present state rather than a change. Steps of a Change
    // not yet committed already show in it.
    return guard_allocation([&] { build_event_locked(0, {}, out); });
}

HRESULT AlarmCondition::acknowledge(std::u16string_view acknowledger, std::u16string_view comment,
                                    FILETIME active_time, DWORD cookie) {
    std::lock_guard<std::mutex> change(change_mutex_);
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        // Also the answer for a condition that has never been active, as it starts out
        // acknowledged.
        if ((state_ & OPC_CONDITION_ACKED) != 0)
            return OPC_S_ALREADYACKED;
        // Refuses an acknowledgement of an earlier activation: if the sub-condition changed at
        // 10:05, one quoting 10:00 fails.
        if (active_time != subcondition_last_active_)
            return OPC_E_INVALIDTIME;
        if (cookie != cookie_)
            return E_INVALIDARG;
        const HRESULT hr = guard_allocation([&] {
            // All copies are made before any member is touched, so running out of memory leaves
            // the condition unacknowledged with its former comment.
            std::u16string who(acknowledger), what(comment);
            Variant comment_value{std::u16string_view(what)};
            acknowledger_ = std::move(who);
            comment_ = std::move(what);
            if (EventAttribute* a = find_attribute_locked(kAttrAckComment))
                a->value = std::move(comment_value);
        });
        if (FAILED(hr))
            return hr;
        state_ |= OPC_CONDITION_ACKED;
        last_ack_time_ = current_clock().now();
        event_time_ = last_ack_time_;
    }
    // Only the acknowledgement bit is reported, although the comment attribute may have changed as
    // well; the new comment travels in the event's attributes.
    return commit_locked(OPC_CHANGE_ACK_STATE, acknowledger);
}

HRESULT AlarmCondition::snapshot(ConditionSnapshot* out) const {
    if (out == nullptr)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> state(state_mutex_);
    return guard_allocation([&] {
        // Filled aside under one lock, so the fields belong to the same moment and the caller's
        // object stays untouched if a copy fails.
        ConditionSnapshot s;
        s.state = state_;
        s.active_subcondition = active_;
        s.quality = quality_;
        s.last_ack_time = last_ack_time_;
        s.subcondition_last_active = subcondition_last_active_;
        s.condition_last_active = condition_last_active_;
        s.condition_last_inactive = condition_last_inactive_;
        s.acknowledger = acknowledger_;
        s.comment = comment_;
        s.subconditions = subconditions_;
        s.attributes = attributes_;
        *out = std::move(s);
    });
}
