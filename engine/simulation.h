// What a simulated data item reads and writes: the value its SimulationSignal generates
// instead of the device's. The tag's device read and device write call these.
//
// Time base: t = the current UTC time (current_clock(), so tests move it with a ManualClock)
// as seconds since 1601, so signals of the same period and phase run in step across restarts.
// The periodic signals take the cycle fraction f = fmod(t + Phase / 2pi, Period) / Period,
// kept in [0, 1).
#pragma once

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/types.h"
#include "config/parameters.h"
#include "platform/com/variant.h"

// Property 0 only; any other property answers CALVEX_E_PROPERTY_NOT_HANDLED (0xC0040401) and
// touches nothing. Otherwise S_OK with the timestamp now and:
//   counter: the counter plus 1, stored and returned as VT_I4; write counter: the counter as
//   VT_I4; random: r x Amplitude / 32767 + Offset, r in 0..32767 from the signal's own
//   generator; ramp: f x Amplitude + Offset; sine: sin(2pi t / Period + Phase) x Amplitude +
//   Offset; square: (f < Duty ? 0 : 1) x Amplitude + Offset; triangle: (f <= Duty ? f / Duty :
//   (1 - f) / (1 - Duty)) x Amplitude + Offset; staircase: floor(f x Steps) / (Steps - 1) x
//   Amplitude + Offset. Generated values are VT_R8 with quality 0xC0.
// A signal whose parameters are invalid (SimulationSignal::parameters_valid) or whose value is
// not a finite number reads as quality 0x04 (configuration error) with an empty value.
// E_POINTER for a null out-parameter.
CALVEX_NODISCARD HRESULT simulation_read(SimulationSignal& signal, DWORD property_id,
                                         FILETIME* timestamp, WORD* quality, Variant* value);

// Property 0 only, as above. Counter: a VT_I4 value sets the counter, any other type answers
// E_FAIL; write counter: adds 1 whatever the value; every other signal ignores the value (S_OK).
CALVEX_NODISCARD HRESULT simulation_write(SimulationSignal& signal, DWORD property_id,
                                          const VARIANT& value);
