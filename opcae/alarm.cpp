/*
 * Turns each new value of a data item into changes of an alarm condition, for limit alarms on
 * numbers and digital alarms on Booleans. The setup methods give the condition its category,
 * default text and sub-conditions, and must have run before an update can activate one of them.
 * After that, update drives everything: the subclass's evaluate maps the value to a level, and its
 * apply runs only when that level differs from the last one. Edits are gathered in one Change and
 * committed together, while lock_ guards the remembered quality and level.
 */
#include "opcae/alarm.h"

#include <utility>

#include "common/allocation.h"
#include "opcae/categories.h"
#include "opcae/message_format.h"

// Limits are inclusive, and the outer level is tested before the inner one because a value past
// LoLo is also past Lo. With LoLo 10 and Lo 20, 10 gives kLevelLoLo and 15 gives kLevelLo; with
// LoLo disabled, 10 gives kLevelLo. The low side wins if the limits overlap.
int limit_level(const LimitAlarmDefinition& d, double v) {
    const auto& lolo = d.level(LimitAlarmDefinition::kLoLo);
    const auto& lo = d.level(LimitAlarmDefinition::kLo);
    const auto& hi = d.level(LimitAlarmDefinition::kHi);
    const auto& hihi = d.level(LimitAlarmDefinition::kHiHi);
    if (lolo.enabled && v <= lolo.limit)
        return kLevelLoLo;
    if (lo.enabled && v <= lo.limit)
        return kLevelLo;
    if (hihi.enabled && v >= hihi.limit)
        return kLevelHiHi;
    if (hi.enabled && v >= hi.limit)
        return kLevelHi;
    return kLevelNormal;
}

// Must not be called with kLevelNormal, which would fall into the default and be taken for HiHi;
// LimitAlarm::apply handles that level first.
std::size_t limit_subcondition(int level) {
    switch (level) {
        case kLevelLoLo:
            return LimitAlarmDefinition::kLoLo;
        case kLevelLo:
            return LimitAlarmDefinition::kLo;
        case kLevelHi:
            return LimitAlarmDefinition::kHi;
        default:
            return LimitAlarmDefinition::kHiHi;
    }
}

// The alarm may be raised by false as well as by true: with alarm_state false, a false value is
// active.
int digital_state(bool value, bool alarm_state) {
    return value == alarm_state ? kDigitalActive : kDigitalNormal;
}

// ---------------------------------------------------------------------------------------------

Alarm::Alarm(std::shared_ptr<const IAlarmSource> source, ComPtr<AlarmCondition> condition,
             std::u16string message_format)
    : source_(std::move(source)),
      condition_(std::move(condition)),
      message_format_(std::move(message_format)) {}

std::u16string Alarm::message_text(std::u16string_view text) const {
    return format_alarm_message(message_format_, source_->item_text(), text);
}

// Empty until a value of good quality has been evaluated successfully.
std::optional<int> Alarm::last_level() const {
    std::lock_guard<std::mutex> guard(lock_);
    return last_level_;
}

// A failed read returns S_OK and leaves quality, level and condition as they were. Otherwise lock_
// is held from begin to commit, so concurrent updates of one alarm cannot interleave.
HRESULT Alarm::update(const VARIANT& value, WORD quality, FILETIME time, HRESULT error) {
    if (FAILED(error))
        return S_OK;
    std::lock_guard<std::mutex> guard(lock_);
    AlarmCondition::Change change = condition_->begin();
    // Quality is tracked apart from the level, so a change to bad quality is reported while the
    // alarm keeps its last level.
    if (last_quality_ != quality) {
        last_quality_ = quality;
        change.set_quality(quality, time);
    }
    int level = kLevelNormal;
    Variant current;
    // The first good value is applied even when it is normal, since last_level_ is still empty.
    // Later values at the same level are not applied, so the condition's attributes keep the
    // values from the last level change.
    if (quality_is_good(quality) && evaluate(value, &level, &current) &&
        (!last_level_ || *last_level_ != level)) {
        // Stored before apply, so a level that apply fails on or declines is not tried again until
        // a different level has been seen.
        last_level_ = level;
        // A failure here skips the rest of the application; what changed so far is still
        // committed below, and the commit's result is the update's.
        (void)apply(change, level, current, time);
    }
    return change.commit();
}

// The last step of both apply methods. The Variant is built inside the guard because copying the
// text may allocate.
HRESULT Alarm::set_loop_description(AlarmCondition::Change& change) const {
    std::u16string text;
    const HRESULT hr = source_->loop_description(&text);
    if (FAILED(hr))
        return hr;
    return guard_allocation([&] { return change.set_attribute(kAttrLoopDesc, Variant(text)); });
}

// ---------------------------------------------------------------------------------------------

LimitAlarm::LimitAlarm(ComPtr<LimitAlarmDefinition> definition,
                       std::shared_ptr<const IAlarmSource> source, ComPtr<AlarmCondition> condition,
                       std::u16string message_format)
    : Alarm(std::move(source), std::move(condition), std::move(message_format)),
      definition_(std::move(definition)) {}

HRESULT LimitAlarm::setup() {
    AlarmCondition& c = condition();
    HRESULT hr = c.set_category(kCategoryLimit, kLimitAttributes);
    if (FAILED(hr))
        return hr;
    return guard_allocation([&] {
        HRESULT r = c.set_default(kInactiveSeverity, message_text(definition_->name()));
        // Disabled levels are added too, which keeps sub-condition indexes equal to the
        // definition's level indexes; apply passes such an index to activate.
        for (std::size_t i = 0; SUCCEEDED(r) && i < kLimitLevelCount; ++i) {
            const auto& level = definition_->level(i);
            r = c.add_subcondition(
                SubConditionInfo{std::u16string(limit_level_name(i)), kDefaultDefinitionText,
                                 static_cast<DWORD>(level.severity), message_text(level.text)});
        }
        return r;
    });
}

// Converts a copy, so the caller's value stays unchanged. The outputs are written only on success;
// on false, update leaves the level alone.
bool LimitAlarm::evaluate(const VARIANT& value, int* level, Variant* current) const {
    Variant v;
    double d = 0.0;
    if (FAILED(v.copy_from(value)) || FAILED(v.to_double(&d)))
        return false;
    *level = limit_level(*definition_, d);
    *current = Variant(d);
    return true;
}

HRESULT LimitAlarm::apply(AlarmCondition::Change& change, int level, const Variant& current,
                          FILETIME time) {
    const LimitAlarmDefinition& d = *definition_;
    HRESULT hr = S_OK;
    if (level == kLevelNormal) {
        change.return_to_normal(time);
    } else {
        const std::size_t sub = limit_subcondition(level);
        // S_FALSE leaves before this method has edited the change; a quality edit made by update
        // is still committed.
        if (!d.level(sub).enabled)
            return S_FALSE;
        change.set_ack_required(d.level(sub).ack_required);
        hr = change.activate(sub, time);
        if (FAILED(hr))
            return hr;
    }
    // A neighbouring limit is reported only when its level is enabled.
    const auto limit_of = [&](std::size_t sub) {
        return d.level(sub).enabled ? Variant(d.level(sub).limit) : Variant();
    };
    // Next is the limit further out, prev the one nearer to normal. With Lo 20 and LoLo 10, both
    // enabled, a value of 15 gives exceeded 20, next 10 and prev empty; a value of 5 gives
    // exceeded 10, prev 20 and next empty. At normal all three stay empty and are still written
    // below, replacing those of the earlier alarm.
    Variant exceeded, next, prev;
    switch (level) {
        case kLevelLoLo:
            exceeded = limit_of(LimitAlarmDefinition::kLoLo);
            prev = limit_of(LimitAlarmDefinition::kLo);
            break;
        case kLevelLo:
            exceeded = limit_of(LimitAlarmDefinition::kLo);
            next = limit_of(LimitAlarmDefinition::kLoLo);
            break;
        case kLevelHi:
            exceeded = limit_of(LimitAlarmDefinition::kHi);
            next = limit_of(LimitAlarmDefinition::kHiHi);
            break;
        case kLevelHiHi:
            exceeded = limit_of(LimitAlarmDefinition::kHiHi);
            prev = limit_of(LimitAlarmDefinition::kHi);
            break;
        default:
            break;
    }
    const Variant deadband(d.deadband());
    const std::pair<DWORD, const Variant*> attributes[] = {
        {kAttrCv, &current},   {kAttrDeadband, &deadband}, {kAttrLimitValueExceeded, &exceeded},
        {kAttrNextLim, &next}, {kAttrPrevLim, &prev},
    };
    for (const auto& [id, value] : attributes) {
        hr = change.set_attribute(id, *value);
        if (FAILED(hr))
            return hr;
    }
    return set_loop_description(change);
}

// ---------------------------------------------------------------------------------------------

DigitalAlarm::DigitalAlarm(ComPtr<DigitalAlarmDefinition> definition,
                           std::shared_ptr<const IAlarmSource> source,
                           ComPtr<AlarmCondition> condition, std::u16string message_format)
    : Alarm(std::move(source), std::move(condition), std::move(message_format)),
      definition_(std::move(definition)) {}

HRESULT DigitalAlarm::setup() {
    AlarmCondition& c = condition();
    HRESULT hr = c.set_category(kCategoryDigital, kDigitalAttributes);
    if (FAILED(hr))
        return hr;
    return guard_allocation([&] {
        HRESULT r = c.set_default(kInactiveSeverity, message_text(definition_->name()));
        if (SUCCEEDED(r)) {
            // The only sub-condition, hence index 0 in apply's call to activate.
            r = c.add_subcondition(
                SubConditionInfo{kDigitalSubcondition, std::u16string(),
                                 static_cast<DWORD>(definition_->active_severity()),
                                 message_text(definition_->active_text())});
        }
        return r;
    });
}

// The level depends on alarm_state but the current value does not: with alarm_state false, a false
// value is active and is reported as 0.
bool DigitalAlarm::evaluate(const VARIANT& value, int* level, Variant* current) const {
    Variant v;
    bool b = false;
    if (FAILED(v.copy_from(value)) || FAILED(v.to_bool(&b)))
        return false;
    *level = digital_state(b, definition_->alarm_state());
    // "CV" of a digital alarm is a 4-byte integer, -1 for true, although its category
    // declares a Boolean.
    *current = Variant(static_cast<std::int32_t>(b ? -1 : 0));
    return true;
}

HRESULT DigitalAlarm::apply(AlarmCondition::Change& change, int level, const Variant& current,
                            FILETIME time) {
    const DigitalAlarmDefinition& d = *definition_;
    // Only activation is refused when the alarm is disabled; a return to normal still goes
    // through, so an active condition can be ended.
    if (level == kDigitalActive && !d.enabled())
        return S_FALSE;
    change.set_ack_required(d.ack_required());
    if (level == kDigitalActive) {
        const HRESULT hr = change.activate(0, time);
        if (FAILED(hr))
            return hr;
    } else {
        change.return_to_normal(time);
    }
    // The normal state is the opposite of the alarm state, whatever the current value: alarm_state
    // true gives false here.
    HRESULT hr = change.set_attribute(kAttrNormalState, Variant(!d.alarm_state()));
    if (SUCCEEDED(hr))
        hr = change.set_attribute(kAttrCv, current);
    if (FAILED(hr))
        return hr;
    return set_loop_description(change);
}
