// An OPC AE condition as the alarms drive it: enabled, active and acknowledged state,
// sub-conditions, severity, message, quality and the attributes of its category. Changes are
// grouped between begin() and commit(); a commit that changed anything hands exactly one event
// to the condition's sink (the event server hands it on to its subscriptions).
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct SubConditionInfo {
    std::u16string name;
    std::u16string definition;
    DWORD severity = 0;
    std::u16string description;  // the message while it is active
};

struct EventAttribute {
    DWORD id = 0;
    Variant value;
};

// One condition event, as the condition builds it; the event server turns it into an
// ONEVENTSTRUCT with the attributes a subscription selected. The fields apart from the
// attributes, which a subscription copies without them.
struct ConditionEventFields {
    std::u16string source;
    FILETIME time{};
    std::u16string message;
    DWORD event_type = 0;  // OPC_CONDITION_EVENT
    DWORD category = 0;
    DWORD severity = 0;
    std::u16string condition_name;
    std::u16string subcondition_name;
    WORD change_mask = 0;
    WORD new_state = 0;
    WORD quality = 0;
    bool ack_required = false;
    FILETIME active_time{};
    DWORD cookie = 0;
    std::u16string actor_id;
};
struct ConditionEvent : ConditionEventFields {
    std::vector<EventAttribute> attributes;  // the category's, in declaration order

    // Everything but the attributes, which a subscription selects per category.
    ConditionEvent without_attributes() const {
        ConditionEvent out;
        static_cast<ConditionEventFields&>(out) = *this;
        return out;
    }
};

// Where a condition's events go. Called with the condition's change lock held (so one
// condition's events arrive in the order of its changes): it must not call back into the
// condition.
struct IConditionEventSink {
    CALVEX_NODISCARD virtual HRESULT condition_event(const ConditionEvent& event) = 0;

  protected:
    ~IConditionEventSink() = default;
};

// Everything a client may read of a condition (GetConditionState).
struct ConditionSnapshot {
    WORD state = 0;
    SubConditionInfo active_subcondition;  // empty while inactive
    WORD quality = 0;
    FILETIME last_ack_time{};
    FILETIME subcondition_last_active{};
    FILETIME condition_last_active{};
    FILETIME condition_last_inactive{};
    std::u16string acknowledger;
    std::u16string comment;
    std::vector<SubConditionInfo> subconditions;
    std::vector<EventAttribute> attributes;
};

class AlarmCondition : public ComObject<IUnknown> {
  public:
    // A condition starts enabled, inactive and acknowledged, with quality 0x20 (waiting for
    // initial data). `sink` outlives the condition.
    AlarmCondition(std::u16string source, std::u16string condition_name, IConditionEventSink* sink);

    // Set-up, before the first change; produces no event. E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT set_category(DWORD category, std::span<const DWORD> attribute_ids);
    CALVEX_NODISCARD HRESULT set_default(DWORD severity, std::u16string message);
    CALVEX_NODISCARD HRESULT add_subcondition(SubConditionInfo info);

    const std::u16string& source() const { return source_; }
    const std::u16string& condition_name() const { return condition_name_; }
    DWORD cookie() const { return cookie_; }

    // The changes of one update, under the condition's change lock until it ends.
    class [[nodiscard]] Change {
      public:
        Change(Change&&) noexcept = default;
        Change& operator=(Change&&) = delete;
        ~Change() = default;

        void set_ack_required(bool required);
        // Sub-condition by its index in add_subcondition order; E_INVALIDARG for none.
        CALVEX_NODISCARD HRESULT activate(std::size_t subcondition, FILETIME time);
        void return_to_normal(FILETIME time);
        void set_quality(WORD quality, FILETIME time);
        // Stored when it differs from the value held (VT_EMPTY clears it). E_INVALIDARG for an
        // attribute the category does not declare; E_OUTOFMEMORY.
        CALVEX_NODISCARD HRESULT set_attribute(DWORD id, const Variant& value);
        // One event when anything changed since begin() (S_OK, or the sink's failure or
        // E_OUTOFMEMORY); S_FALSE when nothing did. Ends the change.
        CALVEX_NODISCARD HRESULT commit();

      private:
        friend class AlarmCondition;
        Change(AlarmCondition& c) : condition_(&c), lock_(c.change_mutex_) {}
        AlarmCondition* condition_;
        std::unique_lock<std::mutex> lock_;
        WORD mask_ = 0;
    };
    Change begin() { return Change(*this); }

    // S_OK; OPC_S_ALREADYACKED when acknowledged already; OPC_E_INVALIDTIME when
    // `active_time` is not the time of the last activation; E_INVALIDARG for another cookie.
    // The acknowledgement is one event, with the acknowledger as its actor.
    CALVEX_NODISCARD HRESULT acknowledge(std::u16string_view acknowledger,
                                         std::u16string_view comment, FILETIME active_time,
                                         DWORD cookie);

    CALVEX_NODISCARD HRESULT snapshot(ConditionSnapshot* out) const;

    // The condition's present state as one event, as a refresh reports it: no change mask,
    // every attribute. E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT current_event(ConditionEvent* out) const;

  private:
    CALVEX_NODISCARD HRESULT commit_locked(WORD mask, std::u16string_view actor);
    // Under state_mutex_. Throws std::bad_alloc.
    void build_event_locked(WORD mask, std::u16string_view actor, ConditionEvent* event) const;
    EventAttribute* find_attribute_locked(DWORD id);

    const std::u16string source_;
    const std::u16string condition_name_;
    IConditionEventSink* const sink_;
    const DWORD cookie_;

    // Lock order: an alarm's lock, then change_mutex_ (held from begin() to the end of the
    // change, and over the sink call), then state_mutex_ (a leaf).
    std::mutex change_mutex_;
    mutable std::mutex state_mutex_;

    DWORD category_ = 0;
    DWORD default_severity_ = 1;
    std::u16string default_message_;
    std::vector<SubConditionInfo> subconditions_;
    std::vector<EventAttribute> attributes_;

    WORD state_ = 0;
    bool ack_required_ = false;
    std::size_t active_index_ = 0;
    SubConditionInfo active_;  // empty while inactive
    DWORD severity_ = 1;
    std::u16string message_;
    WORD quality_ = 0;
    FILETIME event_time_{};
    FILETIME last_ack_time_{};
    FILETIME subcondition_last_active_{};
    FILETIME condition_last_active_{};
    FILETIME condition_last_inactive_{};
    std::u16string acknowledger_;
    std::u16string comment_;
};
