// Placeholder until the conversion and simulation work is merged: a linear conversion and a
// counter only, enough for the tag's own tests.
#include "engine/conversion.h"
#include "engine/simulation.h"
#include "platform/sync/clock.h"
// Worked example: with raw 0..200 and engineering 0..10, a raw 50 gives 50 / 200 x 10 + 0 = 2.5.
HRESULT conversion_to_engineering(const Conversion& c, const VARIANT& source,
                                  Variant* destination) {
    // change_type converts in place, so the work is done on a copy; `source` keeps its type and
    // may be the same object as *destination.
    Variant v;
    HRESULT hr = v.copy_from(source);
    if (FAILED(hr))
        return hr;
    hr = v.change_type(VT_R8);
    if (FAILED(hr))
        return hr;
    double x = v.get().dblVal;
    double y =
        (x - c.raw_low()) / (c.raw_high() - c.raw_low()) * (c.eu_high() - c.eu_low()) + c.eu_low();
    *destination = Variant(y);
    return S_OK;
}
HRESULT conversion_to_raw(const Conversion& c, const VARIANT& source, Variant* destination) {
    Variant v;
    HRESULT hr = v.copy_from(source);
    if (FAILED(hr))
        return hr;
    hr = v.change_type(VT_R8);
    if (FAILED(hr))
        return hr;
    double y = v.get().dblVal;
    // The raw and engineering ends change places: with the same ranges, 2.5 / 10 x 200 + 0 gives
    // back 50.
    double x =
        (y - c.eu_low()) / (c.eu_high() - c.eu_low()) * (c.raw_high() - c.raw_low()) + c.raw_low();
    *destination = Variant(x);
    return S_OK;
}
HRESULT simulation_read(SimulationSignal& s, DWORD property_id, FILETIME* timestamp, WORD* quality,
                        Variant* value) {
    // Only property 0 is simulated; the outputs are untouched for others.
    if (property_id != 0)
        return CALVEX_E_PROPERTY_NOT_HANDLED;
    *timestamp = current_clock().now();
    *quality = 0xC0;
    *value = Variant(static_cast<std::int32_t>(s.increment_counter()));
    return S_OK;
}
HRESULT simulation_write(SimulationSignal& s, DWORD property_id, const VARIANT& value) {
    if (property_id != 0)
        return CALVEX_E_PROPERTY_NOT_HANDLED;
    // No type change is tried: lVal holds the number only for VT_I4.
    if (value.vt != VT_I4)
        return E_FAIL;
    s.set_counter(value.lVal);
    return S_OK;
}
