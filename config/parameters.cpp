#include "config/parameters.h"

#include <type_traits>

#include "common/allocation.h"

// ---------------------------------------------------------------------------------------------

HRESULT Conversion::fill(const ConversionRecord& record) {
    kind_ = record.ConversionKind;
    clamp_mode_ = record.ClampMode;
    // A repeated row fills the object again: what this row's kind and clamp mode do not set
    // goes back to 0 rather than keep the earlier row's ranges.
    eu_low_ = eu_high_ = raw_low_ = raw_high_ = 0.0;
    clamp_low_ = clamp_high_ = 0.0;
    if (kind_ == kLinear || kind_ == kSquareRoot) {
        // A range with equal ends would divide by zero when values are scaled.
        if (record.EuLow == record.EuHigh) {
            return E_INVALIDARG;
        }
        eu_low_ = record.EuLow;
        eu_high_ = record.EuHigh;
        if (record.RawLow == record.RawHigh) {
            return E_INVALIDARG;
        }
        raw_low_ = record.RawLow;
        raw_high_ = record.RawHigh;
    }
    if (kind_ >= 0 && kind_ <= kSquareRoot && clamp_mode_ == kClampToRange) {
        if (!(record.ClampHigh > record.ClampLow)) {
            return E_INVALIDARG;
        }
        clamp_low_ = record.ClampLow;
        clamp_high_ = record.ClampHigh;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------

HRESULT SimulationSignal::fill(const SimulationSignalRecord& record) {
    if (!is_signal_type(record.SignalType)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!filled_ || params_.signal_type != record.SignalType) {
        // A new generator for the new type.
        params_ = Parameters{};
        params_.signal_type = record.SignalType;
        counter_ = 0;
        filled_ = true;
    }
    switch (record.SignalType) {
        case kStaircase:
            params_.steps = record.Steps;
            [[fallthrough]];
        case kRamp:
        case kSine:
        case kSquare:
        case kTriangle:
            params_.period = record.Period;
            params_.phase = record.Phase;
            if (record.SignalType == kSquare || record.SignalType == kTriangle) {
                params_.duty = record.Duty;
            }
            [[fallthrough]];
        case kRandom:
            params_.offset = record.Offset;
            params_.amplitude = record.Amplitude;
            break;
        default:  // the counters take no parameters
            break;
    }
    return S_OK;
}

SimulationSignal::Parameters SimulationSignal::parameters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return params_;
}

LONG SimulationSignal::counter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counter_;
}

void SimulationSignal::set_counter(LONG value) {
    std::lock_guard<std::mutex> guard(lock_);
    counter_ = value;
}

LONG SimulationSignal::increment_counter() {
    std::lock_guard<std::mutex> guard(lock_);
    // Wraps like the 32-bit counter it models, without signed overflow.
    counter_ = static_cast<LONG>(static_cast<DWORD>(counter_) + 1u);
    return counter_;
}

// ---------------------------------------------------------------------------------------------

HRESULT DigitalAlarmDefinition::fill(const DigitalAlarmRecord& record) {
    if (!has_id_) {
        alarm_id_ = record.ID;
        has_id_ = true;
    }
    name_ = record.Name;
    update_period_ = record.UpdatePeriod;
    definition_flag_ = record.DefinitionFlag;
    definition_note_ = record.DefinitionNote;
    enabled_ = record.Enabled;
    alarm_state_ = record.AlarmState;
    active_text_ = record.ActiveText;
    active_severity_ = record.ActiveSeverity;
    ack_required_ = record.AckRequired;
    return S_OK;
}

HRESULT LimitAlarmDefinition::fill(const LimitAlarmRecord& record) {
    if (!has_id_) {
        alarm_id_ = record.ID;
        has_id_ = true;
    }
    name_ = record.Name;
    update_period_ = record.UpdatePeriod;
    definition_flag_ = record.DefinitionFlag;
    definition_note_ = record.DefinitionNote;
    deadband_ = record.Deadband;
    for (std::size_t i = 0; i < kLimitLevelCount; ++i) {
        const LimitLevelRecord& from = record.Levels[i];
        Level& to = levels_[i];
        to.enabled = from.Enabled;
        to.limit = from.Limit;
        to.text = from.Text;
        to.severity = from.Severity;
        to.ack_required = from.AckRequired;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------

namespace {

struct BuiltinSet {
    LONG key;
    LONG read_max_bits;
    LONG read_max_words;
    LONG write_max_bits;
    LONG write_max_words;
};

// Searched in this order; the last one also serves every PlcType that has no set of its own.
constexpr BuiltinSet kBuiltinSets[] = {
    {1, 800, 100, 800, 100},  {2, 800, 100, 800, 100},  {3, 512, 254, 800, 60},
    {4, 2000, 125, 800, 100}, {5, 2000, 125, 800, 100}, {7, 64, 32, 64, 32},
    {6, 2000, 125, 800, 100}, {9, 2000, 125, 800, 100}, {10, 2000, 125, 800, 100},
    {11, 99, 32, 99, 32},     {8, 64, 32, 64, 32},
};

}  // namespace

DeviceParameterSet builtin_parameter_set(LONG plc_type) {
    const BuiltinSet* chosen = &kBuiltinSets[std::size(kBuiltinSets) - 1];
    for (const BuiltinSet& s : kBuiltinSets) {
        if (s.key == plc_type) {
            chosen = &s;
            break;
        }
    }
    DeviceParameterSet set;
    set.values[0] = chosen->key;
    set.values[1] = chosen->read_max_bits;
    set.values[3] = chosen->read_max_words;
    set.values[9] = chosen->write_max_bits;
    set.values[10] = chosen->write_max_words;
    return set;
}

HRESULT DeviceParameters::fill(const DeviceParametersRecord& record) {
    DeviceParameterSet set;
    set.values[0] = 0;  // configured records have key 0
    for (std::size_t i = 0; i < record.SetValues.size(); ++i) {
        set.values[i + 1] = record.SetValues[i];
    }
    set.values[13] = 0;
    for (std::size_t i = 0; i < record.ExtraValues.size(); ++i) {
        set.extra[i + 1] = record.ExtraValues[i];
    }
    set.swap_words = record.SwapWords;
    set.reverse_bits = record.ReverseBits;
    set_ = set;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------

template <class Object, class Record>
HRESULT ParameterTable<Object, Record>::apply(const Record& record) {
    const auto found = objects_.find(record.ID);
    if (found != objects_.end()) {
        return found->second->fill(record);
    }
    ComPtr<Object> object;
    if constexpr (std::is_constructible_v<Object, LONG>) {
        object = make_com<Object>(record.ID);
    } else {
        object = make_com<Object>();
    }
    if (!object) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->fill(record);
    if (FAILED(hr)) {
        return hr;
    }
    return guard_allocation([&] { objects_.emplace(record.ID, std::move(object)); });
}

template <class Object, class Record>
ComPtr<Object> ParameterTable<Object, Record>::find(LONG id) const {
    const auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second;
}

template <class Object, class Record>
std::vector<LONG> ParameterTable<Object, Record>::ids() const {
    std::vector<LONG> out;
    out.reserve(objects_.size());
    for (const auto& entry : objects_) {
        out.push_back(entry.first);
    }
    return out;
}

void ParameterTables::clear() {
    conversions.clear();
    signals.clear();
    digital_alarms.clear();
    limit_alarms.clear();
    device_parameters.clear();
}

template class ParameterTable<Conversion, ConversionRecord>;
template class ParameterTable<SimulationSignal, SimulationSignalRecord>;
template class ParameterTable<DigitalAlarmDefinition, DigitalAlarmRecord>;
template class ParameterTable<LimitAlarmDefinition, LimitAlarmRecord>;
template class ParameterTable<DeviceParameters, DeviceParametersRecord>;
