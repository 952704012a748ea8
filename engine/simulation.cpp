#include "engine/simulation.h"

#include <cmath>
#include <numbers>

#include "common/quality.h"
#include "platform/sync/clock.h"

namespace {

constexpr DWORD kValueProperty = 0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Seconds since 1601 (about 1.3e10 today: the fraction keeps about a microsecond).
double seconds_since_1601(FILETIME now) {
    return static_cast<double>(now.ticks) * 1e-7;
}

// fmod(x, period) for a positive period: the remainder with the sign of x. fmod is exact but
// walks the quotient bit by bit, which for t near 1e10 seconds costs more than the rest of a
// read; one division and a fused multiply-add give it to within t's own rounding.
double reduce(double x, double period) {
    const double q = std::trunc(x / period);
    double r = std::fma(-q, period, x);
    if (x >= 0.0) {
        if (r < 0.0) {
            r += period;
        } else if (r >= period) {
            r -= period;
        }
    } else if (r > 0.0) {
        r -= period;
    } else if (r <= -period) {
        r += period;
    }
    return r;
}

// Where t stands in the cycle, in [0, 1). The remainder keeps the sign of a negative argument
// (a large negative phase) and the division may round up to 1: both are brought back into
// range, so a staircase never passes its top step.
double cycle_fraction(double t, const SimulationSignal::Parameters& p) {
    double f = reduce(t + p.phase / kTwoPi, p.period) / p.period;
    if (f < 0.0) {
        f += 1.0;
    }
    if (!(f < 1.0)) {
        f = std::nextafter(1.0, 0.0);
    }
    return f < 0.0 ? 0.0 : f;
}

// 0..32767 from the signal's own linear congruential sequence (that of the classic C rand()).
LONG next_random(std::uint32_t* state) {
    *state = *state * 214013u + 2531011u;
    return static_cast<LONG>((*state >> 16) & 0x7FFFu);
}

// The generated value of a signal that is not a counter; NaN when its parameters are invalid.
double generate(const SimulationSignal::Parameters& p, double t, LONG random) {
    if (!SimulationSignal::parameters_valid(p)) {
        return std::nan("");
    }
    double unit = 0.0;
    switch (p.signal_type) {
        case SimulationSignal::kRandom:
            return static_cast<double>(random) * p.amplitude / 32767.0 + p.offset;
        case SimulationSignal::kRamp:
            unit = cycle_fraction(t, p);
            break;
        case SimulationSignal::kSine:
            // The same angle after whole periods are taken off t: the sine of a small
            // argument is both cheaper and more precise than of one near 1e10.
            unit = std::sin(kTwoPi * reduce(t, p.period) / p.period + p.phase);
            break;
        case SimulationSignal::kSquare:
            // A duty outside (0, 1) gives a constant, which is what it asks for.
            unit = cycle_fraction(t, p) < p.duty ? 0.0 : 1.0;
            break;
        case SimulationSignal::kTriangle: {
            const double f = cycle_fraction(t, p);
            unit = f <= p.duty ? f / p.duty : (1.0 - f) / (1.0 - p.duty);
            break;
        }
        case SimulationSignal::kStaircase: {
            // floor(f x Steps) is below Steps for f below 1, but the product may round up.
            double step = std::floor(cycle_fraction(t, p) * p.steps);
            if (step > p.steps - 1.0) {
                step = p.steps - 1.0;
            }
            unit = step / (p.steps - 1.0);
            break;
        }
        default:
            return std::nan("");
    }
    return unit * p.amplitude + p.offset;
}

}  // namespace

HRESULT simulation_read(SimulationSignal& signal, DWORD property_id, FILETIME* timestamp,
                        WORD* quality, Variant* value) {
    if (property_id != kValueProperty) {
        return CALVEX_E_PROPERTY_NOT_HANDLED;
    }
    if (timestamp == nullptr || quality == nullptr || value == nullptr) {
        return E_POINTER;
    }
    // Generated values stand for whole milliseconds, the resolution clients see time in, so
    // that the tags of one signal read in the same millisecond share one computation.
    FILETIME now = current_clock().now();
    now.ticks -= now.ticks % 10000;
    bool is_integer = false;
    bool cached = false;
    double generated = 0.0;
    LONG counter = 0;
    LONG random = 0;
    SimulationSignal::Parameters params;
    // Only the state is taken under the signal's lock; the value is computed after it is
    // left, so the workers scanning tags of one signal do not queue behind a sine.
    signal.locked([&](SimulationSignal::State& state) {
        params = state.params;
        switch (state.params.signal_type) {
            case SimulationSignal::kCounter:
                // Wraps like the 32-bit counter it models, without signed overflow.
                state.counter = static_cast<LONG>(static_cast<DWORD>(state.counter) + 1u);
                [[fallthrough]];
            case SimulationSignal::kWriteCounter:
                is_integer = true;
                counter = state.counter;
                break;
            case SimulationSignal::kRandom:
                random = next_random(&state.random);
                break;
            default:
                if (state.generated_at == now.ticks && now.ticks != 0) {
                    cached = true;
                    generated = state.generated;
                }
                break;
        }
    });
    if (!is_integer && !cached) {
        generated = generate(params, seconds_since_1601(now), random);
        if (params.signal_type != SimulationSignal::kRandom) {
            signal.locked([&](SimulationSignal::State& state) {
                state.generated_at = now.ticks;
                state.generated = generated;
            });
        }
    }
    *timestamp = now;
    if (is_integer) {
        *quality = OPC_QUALITY_GOOD;
        *value = Variant(counter);
    } else if (std::isfinite(generated)) {
        *quality = OPC_QUALITY_GOOD;
        *value = Variant(generated);
    } else {
        // No NaN or infinity reaches a client as a number.
        *quality = OPC_QUALITY_CONFIG_ERROR;
        value->clear();
    }
    return S_OK;
}

HRESULT simulation_write(SimulationSignal& signal, DWORD property_id, const VARIANT& value) {
    if (property_id != kValueProperty) {
        return CALVEX_E_PROPERTY_NOT_HANDLED;
    }
    return signal.locked([&](SimulationSignal::State& state) -> HRESULT {
        switch (state.params.signal_type) {
            case SimulationSignal::kCounter:
                if (value.vt != VT_I4) {
                    return E_FAIL;
                }
                state.counter = value.lVal;
                return S_OK;
            case SimulationSignal::kWriteCounter:
                state.counter = static_cast<LONG>(static_cast<DWORD>(state.counter) + 1u);
                return S_OK;
            default:  // the generated signals ignore writes
                return S_OK;
        }
    });
}
