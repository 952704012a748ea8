#include "config/parameters.h"

HRESULT Conversion::fill(const ConversionRecord&) {
    return E_NOTIMPL;
}
HRESULT SimulationSignal::fill(const SimulationSignalRecord&) {
    return E_NOTIMPL;
}
SimulationSignal::Parameters SimulationSignal::parameters() const {
    return {};
}
LONG SimulationSignal::counter() const {
    return 0;
}
void SimulationSignal::set_counter(LONG) {}
LONG SimulationSignal::increment_counter() {
    return 0;
}
HRESULT DigitalAlarmDefinition::fill(const DigitalAlarmRecord&) {
    return E_NOTIMPL;
}
HRESULT LimitAlarmDefinition::fill(const LimitAlarmRecord&) {
    return E_NOTIMPL;
}
DeviceParameterSet builtin_parameter_set(LONG) {
    return {};
}
HRESULT DeviceParameters::fill(const DeviceParametersRecord&) {
    return E_NOTIMPL;
}
template <class Object, class Record>
HRESULT ParameterTable<Object, Record>::apply(const Record&) {
    return E_NOTIMPL;
}
template <class Object, class Record>
ComPtr<Object> ParameterTable<Object, Record>::find(LONG) const {
    return nullptr;
}
template <class Object, class Record>
std::vector<LONG> ParameterTable<Object, Record>::ids() const {
    return {};
}
void ParameterTables::clear() {}

template class ParameterTable<Conversion, ConversionRecord>;
template class ParameterTable<SimulationSignal, SimulationSignalRecord>;
template class ParameterTable<DigitalAlarmDefinition, DigitalAlarmRecord>;
template class ParameterTable<LimitAlarmDefinition, LimitAlarmRecord>;
template class ParameterTable<DeviceParameters, DeviceParametersRecord>;
