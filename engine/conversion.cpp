#include "engine/conversion.h"

#include <algorithm>
#include <cmath>

#include "common/allocation.h"

namespace {

// The value as a double, by the type-change rules, except that a VT_BOOL true counts as 1: a
// boolean scaled into a range means "on", not the -1 of its bit pattern.
HRESULT value_to_double(const VARIANT& v, double* out) {
    if (v.vt == VT_BOOL) {
        *out = v.boolVal != 0 ? 1.0 : 0.0;
        return S_OK;
    }
    if (v.vt == VT_R8) {
        *out = v.dblVal;
        return S_OK;
    }
    Variant changed;
    const HRESULT hr = VariantChangeTypeEx(changed.ptr(), &v, LOCALE_USER_DEFAULT, 0, VT_R8);
    if (FAILED(hr)) {
        return hr;
    }
    *out = changed.get().dblVal;
    return S_OK;
}

// Runs step(x, &y) on the value, or on each element of a one-dimensional array, and stores the
// results as VT_R8 (an array of the same bounds). The result is made first, so source may be
// the destination's own value.
template <class Step>
HRESULT convert_each(const VARIANT& source, Variant* destination, Step&& step) {
    if ((source.vt & VT_ARRAY) == 0) {
        double x = 0.0;
        HRESULT hr = value_to_double(source, &x);
        if (FAILED(hr)) {
            return hr;
        }
        double y = 0.0;
        hr = step(x, &y);
        if (FAILED(hr)) {
            return hr;
        }
        *destination = Variant(y);
        return S_OK;
    }
    const SAFEARRAY* in = source.parray;
    if (in == nullptr) {
        // As a type change treats it: an array without data stays one, of the new type.
        VARIANT* out = destination->put();
        out->vt = static_cast<VARTYPE>(VT_ARRAY | VT_R8);
        out->parray = nullptr;
        return S_OK;
    }
    const ULONG count = in->rgsabound[0].cElements;
    const LONG lbound = in->rgsabound[0].lLbound;
    SafeArray result;
    if (FAILED(SafeArray::create(VT_R8, count, lbound, &result))) {
        return DISP_E_BADVARTYPE;
    }
    {
        SafeArrayAccess<double> out(result.get());
        if (FAILED(out.hr())) {
            return DISP_E_BADVARTYPE;
        }
        for (ULONG i = 0; i < count; ++i) {
            Variant element;
            // Bounds that fit a LONG were checked when the array was made.
            HRESULT hr = safearray_get_variant(
                in, static_cast<LONG>(lbound + static_cast<LONGLONG>(i)), &element);
            if (FAILED(hr)) {
                return hr;
            }
            double x = 0.0;
            hr = value_to_double(element.get(), &x);
            if (FAILED(hr)) {
                return hr;
            }
            hr = step(x, &out[i]);
            if (FAILED(hr)) {
                return hr;
            }
        }
    }
    *destination = Variant(std::move(result));
    return S_OK;
}

bool scales(const Conversion& c) {
    return c.kind() == Conversion::kLinear || c.kind() == Conversion::kSquareRoot;
}

// The range clamp mode 1 or 2 limits to, ends in ascending order (a reversed engineering range
// limits to the same interval). False when the mode clamps nothing, or names a range the
// conversion's kind did not load: its ends would be 0 and every value would read as 0.
bool clamp_range(const Conversion& c, double* low, double* high) {
    if (c.clamp_mode() == Conversion::kClampToEngineering && scales(c)) {
        *low = std::min(c.eu_low(), c.eu_high());
        *high = std::max(c.eu_low(), c.eu_high());
        return true;
    }
    if (c.clamp_mode() == Conversion::kClampToRange && c.kind() >= 0 &&
        c.kind() <= Conversion::kSquareRoot) {
        *low = c.clamp_low();
        *high = c.clamp_high();
        return true;
    }
    return false;
}

HRESULT finish(HRESULT hr, Variant* destination) {
    if (FAILED(hr)) {
        destination->clear();
    }
    return hr;
}

}  // namespace

HRESULT conversion_to_engineering(const Conversion& conversion, const VARIANT& source,
                                  Variant* destination) {
    if (destination == nullptr) {
        return E_POINTER;
    }
    if (!conversion.valid()) {
        return finish(CALVEX_E_CONFIGURATION, destination);
    }
    const double raw_low = conversion.raw_low();
    const double raw_span = conversion.raw_high() - raw_low;
    const double eu_low = conversion.eu_low();
    const double eu_span = conversion.eu_high() - eu_low;
    double low = 0.0;
    double high = 0.0;
    const bool clamped = clamp_range(conversion, &low, &high);
    const auto step = [&](double x, double* y) -> HRESULT {
        // A non-finite raw value would survive as a number (an infinity clamps to an end).
        if (!std::isfinite(x)) {
            return CALVEX_E_CONFIGURATION;
        }
        double v = x;
        if (conversion.kind() == Conversion::kLinear) {
            v = (x - raw_low) / raw_span * eu_span + eu_low;
        } else if (conversion.kind() == Conversion::kSquareRoot) {
            // Below RawLow the root is NaN, caught below.
            v = std::sqrt((x - raw_low) / raw_span) * eu_span + eu_low;
        }
        if (clamped) {
            v = v < low ? low : (v > high ? high : v);
        }
        if (!std::isfinite(v)) {
            return CALVEX_E_CONFIGURATION;
        }
        *y = v;
        return S_OK;
    };
    return finish(guard_allocation([&] { return convert_each(source, destination, step); }),
                  destination);
}

HRESULT conversion_to_raw(const Conversion& conversion, const VARIANT& source,
                          Variant* destination) {
    if (destination == nullptr) {
        return E_POINTER;
    }
    if (!scales(conversion)) {
        if (&source == &destination->get()) {
            return S_OK;
        }
        return finish(destination->copy_from(source), destination);
    }
    // Nothing is written through a range with equal ends: the engineering one divides by zero,
    // and through the raw one every value would become RawLow.
    if (!conversion.writable() || !conversion.valid()) {
        return finish(E_FAIL, destination);
    }
    const double raw_low = conversion.raw_low();
    const double raw_span = conversion.raw_high() - raw_low;
    const double eu_low = conversion.eu_low();
    const double eu_span = conversion.eu_high() - eu_low;
    const bool square = conversion.kind() == Conversion::kSquareRoot;
    const auto step = [&](double y, double* x) -> HRESULT {
        const double t = (y - eu_low) / eu_span;
        // The square of a fraction below 0 is that of its opposite, which reads back as another
        // value: such a value has no raw value.
        if (square && t < 0.0) {
            return E_FAIL;
        }
        const double v = square ? t * raw_span * t + raw_low : t * raw_span + raw_low;
        if (!std::isfinite(v)) {
            return E_FAIL;
        }
        *x = v;
        return S_OK;
    };
    return finish(guard_allocation([&] { return convert_each(source, destination, step); }),
                  destination);
}
