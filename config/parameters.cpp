/*
 * Takes configuration records into objects kept by ID: conversions, simulated signals, alarm
 * definitions and device parameter sets. ParameterTable::apply refills the object already held
 * under a record's ID, or makes one and stores it only if its fill succeeds. Because refilling
 * happens in place, whoever got the object from find sees the new row. A fill can accept values
 * that are unusable later; valid, writable and parameters_valid tell that apart, and problem and
 * parameters_problem put it into words. A simulated signal also carries running state, guarded by
 * its own mutex.
 */
#include "config/parameters.h"

#include <cstdio>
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
        // Equal ends are taken as they are; valid() and writable() tell, and the conversion
        // then refuses values instead of dividing by zero.
        eu_low_ = record.EuLow;
        eu_high_ = record.EuHigh;
        raw_low_ = record.RawLow;
        raw_high_ = record.RawHigh;
    }
    // For a kind outside this range, or another clamp mode, the record's clamp limits are neither
    // checked nor stored and stay 0.
    if (kind_ >= 0 && kind_ <= kSquareRoot && clamp_mode_ == kClampToRange) {
        // Written as a negated "above" so that a NaN limit is refused along with equal or reversed
        // ones: 10 to 10 fails, 10 to 10.5 passes.
        if (!(record.ClampHigh > record.ClampLow)) {
            return E_INVALIDARG;
        }
        clamp_low_ = record.ClampLow;
        clamp_high_ = record.ClampHigh;
    }
    return S_OK;
}

namespace {

bool scales(LONG kind) {
    return kind == Conversion::kLinear || kind == Conversion::kSquareRoot;
}

// A number as people write it: 60, 0.5, -1e+20.
std::string number_text(double x) {
    char buf[32];
    // %g keeps six significant digits, so 1234567 comes out as 1.23457e+06, and even the longest
    // result fits the buffer easily.
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

}  // namespace

// The kind has to be tested first: fill leaves all ranges at 0 for kinds that do not scale, and
// comparing those alone would call every such conversion invalid. The raw and EU ends are judged
// separately, so raw 5 to 5 with EU 0 to 100 is not valid() but is writable().
bool Conversion::valid() const {
    return !scales(kind_) || raw_low_ != raw_high_;
}

bool Conversion::writable() const {
    return !scales(kind_) || eu_low_ != eu_high_;
}

// Empty when both directions work; when both fail, the two reasons are joined by "; ".
std::string Conversion::problem() const {
    std::string why;
    if (!valid()) {
        why = "RawLow equals RawHigh (" + number_text(raw_low_) +
              "); values read through it have quality 0x04 (configuration error)";
    }
    if (!writable()) {
        why += std::string(why.empty() ? "" : "; ") + "EuLow equals EuHigh (" +
               number_text(eu_low_) + "); writes through it fail (E_FAIL)";
    }
    return why;
}

// ---------------------------------------------------------------------------------------------

HRESULT SimulationSignal::fill(const SimulationSignalRecord& record) {
    // Tested before anything is touched, so a row with an unknown type leaves a running signal as
    // it was.
    if (!is_signal_type(record.SignalType)) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(lock_);
    Parameters& params = state_.params;
    // A repeated row of the same type keeps the state, so a counter goes on from its value while
    // the parameters change. filled_ makes the first row start afresh even if its type equals the
    // default one.
    if (!filled_ || params.signal_type != record.SignalType) {
        // A new generator for the new type.
        state_ = State{};
        params.signal_type = record.SignalType;
        // Seeding from the ID gives a signal the same starting point each time its generator is
        // made anew, and signals with different IDs different ones.
        state_.random = static_cast<std::uint32_t>(id_);
        filled_ = true;
    }
    // The cases fall through from the most parameters to the fewest: a staircase takes steps, then
    // period and phase, then offset and amplitude, while kRandom takes only the last two.
    // Parameters that a type does not use are not stored.
    switch (record.SignalType) {
        case kStaircase:
            params.steps = record.Steps;
            [[fallthrough]];
        case kRamp:
        case kSine:
        case kSquare:
        case kTriangle:
            params.period = record.Period;
            params.phase = record.Phase;
            if (record.SignalType == kSquare || record.SignalType == kTriangle) {
                params.duty = record.Duty;
            }
            [[fallthrough]];
        case kRandom:
            params.offset = record.Offset;
            params.amplitude = record.Amplitude;
            break;
        default:  // the counters take no parameters
            break;
    }
    return S_OK;
}

// Returns a copy made under the lock, so the values belong to one row even if fill runs meanwhile.
// The checks below work on such a copy and need no lock.
SimulationSignal::Parameters SimulationSignal::parameters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_.params;
}

LONG SimulationSignal::counter() const {
    std::lock_guard<std::mutex> guard(lock_);
    return state_.counter;
}

void SimulationSignal::set_counter(LONG value) {
    std::lock_guard<std::mutex> guard(lock_);
    state_.counter = value;
}

LONG SimulationSignal::increment_counter() {
    std::lock_guard<std::mutex> guard(lock_);
    // Wraps like the 32-bit counter it models, without signed overflow.
    state_.counter = static_cast<LONG>(static_cast<DWORD>(state_.counter) + 1u);
    // Read while the lock is still held, so the caller gets the value of its own increment and not
    // that of a concurrent one.
    return state_.counter;
}

namespace {

// Each check is written as "not inside" so that a NaN fails it as well.
bool period_bad(const SimulationSignal::Parameters& p) {
    // Relies on the periodic types having consecutive values from kRamp to kStaircase; a type
    // added between them is checked for its period too.
    const bool periodic =
        p.signal_type >= SimulationSignal::kRamp && p.signal_type <= SimulationSignal::kStaircase;
    return periodic && !(p.period > 0.0);
}
bool steps_bad(const SimulationSignal::Parameters& p) {
    return p.signal_type == SimulationSignal::kStaircase && p.steps < 2;
}
bool duty_bad(const SimulationSignal::Parameters& p) {
    // Only the triangle is held to a duty strictly between 0 and 1; a square wave passes with any
    // duty.
    return p.signal_type == SimulationSignal::kTriangle && !(p.duty > 0.0 && p.duty < 1.0);
}

}  // namespace

bool SimulationSignal::parameters_valid(const Parameters& p) {
    // Called on every read: no text is made here.
    return !period_bad(p) && !steps_bad(p) && !duty_bad(p);
}

// Names the first failing check only, and is empty exactly when parameters_valid is true, so a new
// check belongs in both.
std::string SimulationSignal::parameters_problem(const Parameters& p) {
    if (period_bad(p)) {
        return "Period " + number_text(p.period) + " is not above 0";
    }
    if (steps_bad(p)) {
        return "Steps " + std::to_string(p.steps) + " is below 2";
    }
    if (duty_bad(p)) {
        return "Duty " + number_text(p.duty) + " is not between 0 and 1";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

HRESULT DigitalAlarmDefinition::fill(const DigitalAlarmRecord& record) {
    // The ID is taken from the first row only; later rows replace everything else.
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
    // Levels are matched by position, so the record and the definition must keep the same level
    // order.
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
    // Starting from the last row makes it the fallback, so that row must stay last. PlcType 12
    // matches nothing and gets the limits of key 8, with 8 rather than 12 in slot 0.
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
    // Filled as a local and assigned whole at the end, so nothing from an earlier row survives in
    // slots this one does not set.
    DeviceParameterSet set;
    set.values[0] = 0;  // configured records have key 0
    for (std::size_t i = 0; i < record.SetValues.size(); ++i) {
        // Record values sit one slot higher in the set, because slot 0 holds the key: SetValues[0]
        // goes to values[1].
        set.values[i + 1] = record.SetValues[i];
    }
    // Set after the loop, so slot 13 is 0 whatever the row carries.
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
    // Object types that take the ID in their constructor get it here, before fill runs, since a
    // fill may use it, as the signal's seed does.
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
    // Storing the object can itself run out of memory, so the caller gets the result of the
    // guarded insertion.
    return guard_allocation([&] { objects_.emplace(record.ID, std::move(object)); });
}

template <class Object, class Record>
ComPtr<Object> ParameterTable<Object, Record>::find(LONG id) const {
    const auto found = objects_.find(id);
    // An unknown ID gives null. Otherwise the caller gets a reference of its own, which keeps the
    // object alive after clear().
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

// Only the tables' references go. A row applied afterwards makes a new object even for an ID used
// before, so a signal starts over.
void ParameterTables::clear() {
    conversions.clear();
    signals.clear();
    digital_alarms.clear();
    limit_alarms.clear();
    device_parameters.clear();
}

// The template members are defined in this source file, so other sources can link only against the
// tables instantiated here; a new table type needs its own line.
template class ParameterTable<Conversion, ConversionRecord>;
template class ParameterTable<SimulationSignal, SimulationSignalRecord>;
template class ParameterTable<DigitalAlarmDefinition, DigitalAlarmRecord>;
template class ParameterTable<LimitAlarmDefinition, LimitAlarmRecord>;
template class ParameterTable<DeviceParameters, DeviceParametersRecord>;
