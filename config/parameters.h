// Parameter objects of the configuration: conversions, simulation signals, digital and limit
// alarm definitions and device parameter sets, each filled from one row of its table, and the
// per-table maps from row ID to object.
//
// The objects are shared: the table holds one reference and every data item or device that
// names an object holds another, for as long as it lives. They are COM-style objects
// (ComObject/ComPtr) rather than std::shared_ptr because the tags, the driver and the event
// server that take them over speak that reference model at their interfaces, and make_com
// answers a failed allocation with a null pointer, which becomes E_OUTOFMEMORY, instead of an
// exception.
//
// Objects are filled while the configuration loads (one thread, before clients see them) and
// are read-only afterwards, except the run-time state of a simulation signal, which has its
// own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "config/records.h"
#include "platform/com/unknown.h"
#include "platform/com/vartype.h"
#include "platform/sync/sync.h"

// ---------------------------------------------------------------------------------------------

class Conversion : public ComObject<IUnknown> {
  public:
    static constexpr LONG kLinear = 1;
    static constexpr LONG kSquareRoot = 2;
    static constexpr LONG kClampNone = 0;
    static constexpr LONG kClampToEngineering = 1;
    static constexpr LONG kClampToRange = 2;

    explicit Conversion(LONG id) : id_(id) {}

    // Kind, clamp mode, then (kinds 1 and 2 only) both ranges, then (kinds 0 to 2 with clamp
    // mode 2 only) the clamp range. E_INVALIDARG when the clamp range's high end is not above
    // its low end; the steps before it have been taken. A reversed range is accepted. A range
    // with equal ends is taken too: the object is made and marked (valid(), writable()), so
    // that an item naming it reads a configuration error instead of its raw value unscaled.
    // Ranges that the kind and clamp mode do not set are 0, also when the object is filled
    // again.
    CALVEX_NODISCARD HRESULT fill(const ConversionRecord& record);

    // Kinds 1 and 2 divide by the raw range when reading and by the engineering range when
    // writing. valid(): the raw range has two ends, so values read through it;
    // writable(): the engineering range has two ends, so values are written through it.
    bool valid() const;
    bool writable() const;
    // Why not, for people ("RawLow equals RawHigh (0); ..."), or empty when both hold.
    std::string problem() const;

    LONG id() const { return id_; }
    const std::u16string& name() const { return name_; }  // stays empty
    LONG kind() const { return kind_; }
    LONG clamp_mode() const { return clamp_mode_; }
    double eu_low() const { return eu_low_; }
    double eu_high() const { return eu_high_; }
    double raw_low() const { return raw_low_; }
    double raw_high() const { return raw_high_; }
    double clamp_low() const { return clamp_low_; }
    double clamp_high() const { return clamp_high_; }
    // The engineering values are always doubles.
    VARTYPE canonical_type() const { return VT_R8; }

  private:
    LONG id_;
    std::u16string name_;
    LONG kind_ = 0;
    LONG clamp_mode_ = 0;
    double eu_low_ = 0.0, eu_high_ = 0.0, raw_low_ = 0.0, raw_high_ = 0.0;
    double clamp_low_ = 0.0, clamp_high_ = 0.0;
};

// ---------------------------------------------------------------------------------------------

class SimulationSignal : public ComObject<IUnknown> {
  public:
    static constexpr LONG kCounter = 0;
    static constexpr LONG kWriteCounter = 1;
    static constexpr LONG kRandom = 2;
    static constexpr LONG kRamp = 3;
    static constexpr LONG kSine = 4;
    static constexpr LONG kSquare = 5;
    static constexpr LONG kTriangle = 6;
    static constexpr LONG kStaircase = 7;

    // The parameters a signal generates from; those its type does not use stay 0.
    struct Parameters {
        LONG signal_type = 0;
        double offset = 0.0;
        double amplitude = 0.0;
        double period = 0.0;  // seconds
        double phase = 0.0;   // radians
        double duty = 0.0;
        LONG steps = 0;
    };

    explicit SimulationSignal(LONG id) : id_(id) {}

    // E_INVALIDARG for a SignalType outside 0 to 7 (the signal is unchanged). Sets only the
    // parameters the type uses. A different type than before starts a new generator: the
    // parameters start from 0 and the counter from 0.
    CALVEX_NODISCARD HRESULT fill(const SimulationSignalRecord& record);

    LONG id() const { return id_; }
    Parameters parameters() const;
    LONG signal_type() const { return parameters().signal_type; }

    // Run-time state of the counter signals, guarded by the signal's own lock.
    LONG counter() const;
    void set_counter(LONG value);
    // Adds 1 and answers the new value.
    LONG increment_counter();

    // The run-time state of the generator.
    struct State {
        Parameters params;
        LONG counter = 0;
        // The random signal's generator: each signal has its own sequence, the same on every
        // run (seeded from the ID).
        std::uint32_t random = 0;
        // The last generated value of a signal whose value depends on time alone, and the
        // millisecond it stands for (0: none): the tags of one signal read within the same
        // millisecond share one computation.
        std::uint64_t generated_at = 0;
        double generated = 0.0;
    };
    // Runs step(State&) under the signal's lock, so that one read or write sees and changes
    // the state as a whole. The step must not call back into the signal (the lock is plain).
    template <class Step>
    decltype(auto) locked(Step&& step) {
        std::lock_guard<std::mutex> guard(lock_);
        return std::forward<Step>(step)(state_);
    }

    // A generator whose parameters leave no value to compute: Period not above 0 (ramp, sine,
    // square, triangle, staircase), Steps below 2 (staircase, which divides by Steps - 1),
    // Duty not strictly between 0 and 1 (triangle, which divides by Duty and by 1 - Duty).
    // Such a signal reads as a configuration error.
    static bool parameters_valid(const Parameters& p);
    bool valid() const { return parameters_valid(parameters()); }
    // Why not, for people ("Period 0 is not above 0"), or empty when valid.
    static std::string parameters_problem(const Parameters& p);
    std::string problem() const { return parameters_problem(parameters()); }

    // Valid SignalType values: 0 to 7.
    static bool is_signal_type(LONG type) { return type >= kCounter && type <= kStaircase; }

  private:
    const LONG id_;
    // A leaf: nothing is taken under it.
    mutable std::mutex lock_;
    State state_;
    bool filled_ = false;
};

// ---------------------------------------------------------------------------------------------

class DigitalAlarmDefinition : public ComObject<IUnknown> {
  public:
    DigitalAlarmDefinition() = default;

    // Takes every column; the alarm identifier only the first time. Never fails.
    CALVEX_NODISCARD HRESULT fill(const DigitalAlarmRecord& record);

    LONG alarm_id() const { return alarm_id_; }
    const std::u16string& name() const { return name_; }
    double update_period() const { return update_period_; }  // seconds
    bool definition_flag() const { return definition_flag_; }
    const std::u16string& definition_note() const { return definition_note_; }
    bool enabled() const { return enabled_; }
    bool alarm_state() const { return alarm_state_; }
    const std::u16string& active_text() const { return active_text_; }
    LONG active_severity() const { return active_severity_; }
    bool ack_required() const { return ack_required_; }
    double deadband() const { return 0.0; }

  private:
    bool has_id_ = false;
    LONG alarm_id_ = 0;
    std::u16string name_;
    double update_period_ = 0.0;
    bool definition_flag_ = false;
    std::u16string definition_note_;
    bool enabled_ = false;
    bool alarm_state_ = false;
    std::u16string active_text_;
    LONG active_severity_ = 0;
    bool ack_required_ = false;
};

class LimitAlarmDefinition : public ComObject<IUnknown> {
  public:
    struct Level {
        bool enabled = false;
        double limit = 0.0;
        std::u16string text;
        LONG severity = 0;
        bool ack_required = false;
    };
    static constexpr std::size_t kLoLo = 0;
    static constexpr std::size_t kLo = 1;
    static constexpr std::size_t kHi = 2;
    static constexpr std::size_t kHiHi = 3;

    LimitAlarmDefinition() = default;

    // Takes every column; the alarm identifier only the first time. Never fails.
    CALVEX_NODISCARD HRESULT fill(const LimitAlarmRecord& record);

    LONG alarm_id() const { return alarm_id_; }
    const std::u16string& name() const { return name_; }
    double update_period() const { return update_period_; }
    bool definition_flag() const { return definition_flag_; }
    const std::u16string& definition_note() const { return definition_note_; }
    double deadband() const { return deadband_; }
    // Levels LO_LO, LO, HI, HI_HI (kLoLo to kHiHi).
    const Level& level(std::size_t i) const { return levels_.at(i); }

  private:
    bool has_id_ = false;
    LONG alarm_id_ = 0;
    std::u16string name_;
    double update_period_ = 0.0;
    bool definition_flag_ = false;
    std::u16string definition_note_;
    double deadband_ = 0.0;
    std::array<Level, kLimitLevelCount> levels_;
};

// ---------------------------------------------------------------------------------------------

// The parameter set of a device: a 14-value set whose value 0 is a key, a 22-value set whose
// value 0 is not set, and the word-order flags. The driver reads ReadMaxBits (value 1),
// ReadMaxWords (3), WriteMaxBits (9) and WriteMaxWords (10); the rest is carried.
struct DeviceParameterSet {
    std::array<LONG, 14> values{};
    std::array<LONG, 22> extra{};
    bool swap_words = false;
    bool reverse_bits = false;

    LONG key() const { return values[0]; }
    LONG read_max_bits() const { return values[1]; }
    LONG read_max_words() const { return values[3]; }
    LONG write_max_bits() const { return values[9]; }
    LONG write_max_words() const { return values[10]; }
};

// The built-in set of a PlcType: the set whose key equals it, or the key-8 set for a PlcType
// no built-in set has. Flags are off.
DeviceParameterSet builtin_parameter_set(LONG plc_type);

class DeviceParameters : public ComObject<IUnknown> {
  public:
    explicit DeviceParameters(LONG id) : id_(id) {}

    // Key 0, values 1 to 12 from columns 4 to 15, value 13 left 0, the 22-value set, the flags.
    // Never fails.
    CALVEX_NODISCARD HRESULT fill(const DeviceParametersRecord& record);

    LONG id() const { return id_; }
    const DeviceParameterSet& set() const { return set_; }

  private:
    LONG id_;
    DeviceParameterSet set_;
};

// ---------------------------------------------------------------------------------------------

// One parameter table: row ID to object.
template <class Object, class Record>
class ParameterTable {
  public:
    // Applies one row: the object under the row's ID is filled again (a repeated ID), else a
    // new one is made, filled and entered. E_OUTOFMEMORY; the object's fill error (a new
    // object that failed is not entered; a refilled one stays, as far as it was filled).
    CALVEX_NODISCARD HRESULT apply(const Record& record);
    // nullptr when no row had that ID.
    ComPtr<Object> find(LONG id) const;
    void clear() { objects_.clear(); }
    std::size_t size() const { return objects_.size(); }
    // IDs in ascending order.
    std::vector<LONG> ids() const;

  private:
    std::map<LONG, ComPtr<Object>> objects_;
};

using ConversionTable = ParameterTable<Conversion, ConversionRecord>;
using SimulationSignalTable = ParameterTable<SimulationSignal, SimulationSignalRecord>;
using DigitalAlarmTable = ParameterTable<DigitalAlarmDefinition, DigitalAlarmRecord>;
using LimitAlarmTable = ParameterTable<LimitAlarmDefinition, LimitAlarmRecord>;
using DeviceParametersTable = ParameterTable<DeviceParameters, DeviceParametersRecord>;

// The five parameter tables of one configuration.
struct ParameterTables {
    ConversionTable conversions;
    SimulationSignalTable signals;
    DigitalAlarmTable digital_alarms;
    LimitAlarmTable limit_alarms;
    DeviceParametersTable device_parameters;

    void clear();
};

// Explicit instantiations live in parameters.cpp.
extern template class ParameterTable<Conversion, ConversionRecord>;
extern template class ParameterTable<SimulationSignal, SimulationSignalRecord>;
extern template class ParameterTable<DigitalAlarmDefinition, DigitalAlarmRecord>;
extern template class ParameterTable<LimitAlarmDefinition, LimitAlarmRecord>;
extern template class ParameterTable<DeviceParameters, DeviceParametersRecord>;
