/*
 * Turns a configured port record into an open, ready serial line. The record's fields are copied
 * into a SerialSettings, a SerialPort is opened under its file name, and the line settings and
 * then the inter-character time-out are applied to it. The open must come first, because beginning
 * either edit reads the line's present state and fails on a closed port. The caller receives the
 * port only after all steps succeed.
 */
#include "driver/port_opening.h"

#include <algorithm>
#include <cmath>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "config/nodes.h"
#include "driver/port_trace.h"

double character_time_seconds(DWORD baud_rate, BYTE byte_size, BYTE parity_scheme, BYTE stop_bits) {
    if (baud_rate == 0) {
        return 0.0;
    }
    // The leading 1 is the start bit. 8 data bits with even parity and stop code 0 give 1 + 8 + 1
    // + 0 = 10 bits, about 1.04 ms at 9600 baud.
    const double bits = 1.0 + byte_size + (parity_scheme != 0 ? 1.0 : 0.0) + stop_bits;
    return bits / static_cast<double>(baud_rate);
}

HRESULT inter_character_timeout_ms(DWORD baud_rate, BYTE byte_size, BYTE parity_scheme,
                                   BYTE stop_bits, LONG framing_mode, float minimum_seconds,
                                   DWORD* ms) {
    if (ms == nullptr) {
        return E_POINTER;
    }
    // A baud rate of 0 must be refused here: its character time is 0, which framing mode 0 would
    // turn into a plausible 1000 ms.
    if (baud_rate == 0 || (framing_mode != 0 && framing_mode != 1)) {
        return E_FAIL;
    }
    const double t = character_time_seconds(baud_rate, byte_size, parity_scheme, stop_bits);
    // With t = 10 / 9600 s, mode 0 gives 1001 ms. Mode 1 gives 267 ms for a minimum of 0, and 501
    // ms for a minimum of 0.5 s.
    const double interval =
        framing_mode == 0 ? t + 1.0 : std::max(256.0 * t, double{minimum_seconds}) + t;
    // Kept as a double until the bound is tested, since converting a value beyond DWORD's range is
    // undefined.
    const double millis = std::floor(interval * 1000.0);
    // MAXDWORD would turn the interval into "return at once": an absurdly long interval stays
    // just below it.
    *ms = millis >= 4294967294.0 ? MAXDWORD - 1 : static_cast<DWORD>(millis);
    return S_OK;
}

namespace {

// Line settings of the record, all set within one edit; the first that failed is the answer.
CALVEX_NODISCARD HRESULT apply_line_settings(SerialPort& port, const SerialSettings& s) {
    HRESULT hr = port.begin_state_edit();
    if (FAILED(hr)) {
        return hr;
    }
    // The setters run in list order and change only the port's edit copy, so one failure does not
    // stop those after it.
    const HRESULT steps[] = {
        port.set_baud_rate(static_cast<DWORD>(s.baud_rate)),
        port.set_binary(1),
        port.set_byte_size(s.byte_size),
        port.set_dtr_control(DTR_CONTROL_ENABLE),
        port.set_null(0),
        port.set_outx_cts_flow(s.outx_cts_flow ? 1 : 0),
        port.set_parity_flag(s.parity_checking ? 1 : 0),
        port.set_parity(s.parity_scheme),
        // RtsControl is shown, not applied: RTS stays enabled.
        port.set_rts_control(RTS_CONTROL_ENABLE),
        port.set_stop_bits(s.stop_bits),
    };
    for (const HRESULT step : steps) {
        if (FAILED(step)) {
            (void)port.end_state_edit();  // ends the edit; the step's failure is the answer
            return step;
        }
    }
    // The changed fields reach the line here in one call, so a value the line refuses shows up as
    // this result.
    return port.end_state_edit();
}

CALVEX_NODISCARD HRESULT apply_inter_character_timeout(SerialPort& port, const SerialSettings& s) {
    DWORD interval = 0;
    HRESULT hr = inter_character_timeout_ms(static_cast<DWORD>(s.baud_rate), s.byte_size,
                                            s.parity_scheme, s.stop_bits, s.framing_mode,
                                            minimum_rtu_frame_timeout(), &interval);
    if (FAILED(hr)) {
        return hr;
    }
    hr = port.begin_timeout_edit();
    if (FAILED(hr)) {
        return hr;
    }
    hr = port.set_read_interval_timeout(interval);
    // Ended even when the setter failed, so the edit depth returns to zero and the next edit reads
    // the line afresh.
    const HRESULT ended = port.end_timeout_edit();
    return FAILED(hr) ? hr : ended;
}

}  // namespace

HRESULT create_serial_port(const SerialSettings& settings, ComPtr<SerialPort>* port) {
    if (port == nullptr) {
        return E_POINTER;
    }
    ComPtr<SerialPort> made = make_com<SerialPort>();
    if (!made) {
        return E_OUTOFMEMORY;
    }
    // A failed open leaves no descriptor behind, so no close is needed; its cause stays in the
    // port's last error.
    if (FAILED(made->open(settings.file_name))) {
        trace_port_message(settings.file_name, "open error");
        return E_FAIL;
    }
    HRESULT hr = apply_line_settings(*made, settings);
    if (SUCCEEDED(hr)) {
        hr = apply_inter_character_timeout(*made, settings);
    }
    if (FAILED(hr)) {
        // A line left open here would be held by nobody and refuse every later attempt.
        (void)made->close();  // the descriptor is gone whatever close answers
        trace_port_message(settings.file_name, "settings error");
        trace_port_message(settings.file_name, "open error");
        return hr;
    }
    *port = std::move(made);
    return S_OK;
}

HRESULT serial_settings_of(const PortNode& port, SerialSettings* settings) {
    if (settings == nullptr) {
        return E_POINTER;
    }
    // Only the name allocates, so it is copied first and a failure leaves the other fields
    // untouched.
    const HRESULT copied = guard_allocation([&] { settings->file_name = port.file_name(); });
    if (FAILED(copied)) {
        return copied;
    }
    settings->baud_rate = port.baud_rate();
    settings->byte_size = port.byte_size();
    settings->outx_cts_flow = port.outx_cts_flow();
    settings->parity_checking = port.parity_checking();
    settings->parity_scheme = port.parity_scheme();
    settings->rts_control = port.rts_control();
    settings->stop_bits = port.stop_bits();
    settings->framing_mode = port.framing_mode();
    return S_OK;
}

// PortTable's default opener enters here. The settings may be local because the port keeps its own
// copy of the name.
HRESULT create_serial_port(const PortNode& port, ComPtr<SerialPort>* serial_port) {
    SerialSettings settings;
    const HRESULT hr = serial_settings_of(port, &settings);
    return FAILED(hr) ? hr : create_serial_port(settings, serial_port);
}
