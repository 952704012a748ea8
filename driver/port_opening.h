// Opening the serial port of a port record: the record's line settings, the character time and
// inter-character time-out they give, and the open that applies them.
#pragma once

#include <string>

#include "common/hresult.h"
#include "common/types.h"
#include "driver/serial_port.h"
#include "platform/com/unknown.h"

class PortNode;

// A port record's line settings as the driver reads them.
struct SerialSettings {
    std::u16string file_name;  // FileName
    LONG baud_rate = 0;        // BaudRate; a negative value is taken as unsigned
    BYTE byte_size = 0;        // ByteSize
    bool outx_cts_flow = false;
    bool parity_checking = false;
    BYTE parity_scheme = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    BYTE rts_control = 0;    // shown only: RTS is always enabled
    BYTE stop_bits = 0;      // code: 0 one, 1 one and a half, 2 two
    LONG framing_mode = 0;   // 0 or 1: the inter-character time-out rule
};

// The time one character takes on the line, in seconds: (1 + byte size + (1 with parity) +
// stop-bit code) / baud. 0 for a baud rate of 0.
double character_time_seconds(DWORD baud_rate, BYTE byte_size, BYTE parity_scheme, BYTE stop_bits);

// The inter-character time-out of a line in milliseconds (fraction dropped): the character time
// t = (1 + byte size + (1 with parity) + stop-bit code) / baud seconds; framing mode 0 gives
// t + 1 s, framing mode 1 max(256 t, minimum_seconds) + t. E_FAIL for another framing mode or a
// baud rate of 0.
CALVEX_NODISCARD HRESULT inter_character_timeout_ms(DWORD baud_rate, BYTE byte_size,
                                                    BYTE parity_scheme, BYTE stop_bits,
                                                    LONG framing_mode, float minimum_seconds,
                                                    DWORD* ms);

// Makes and opens the port of a port record: opens settings.file_name (failure: the trace
// message "<name> open error", E_FAIL), applies the line settings, and sets the inter-character
// time-out of the framing mode with MinimumRTUFrameTimeout; the other time-outs keep the line's
// values. When a step after the open fails (a setting the line refuses, a framing mode other than
// 0 or 1), the trace gets "<name> settings error" and "<name> open error", the line is closed
// again and the step's result returned. *port is set only on success.
CALVEX_NODISCARD HRESULT create_serial_port(const SerialSettings& settings,
                                            ComPtr<SerialPort>* port);

// The line settings of a configured port: its record's fields, FileName as the node normalised
// it. E_OUTOFMEMORY.
CALVEX_NODISCARD HRESULT serial_settings_of(const PortNode& port, SerialSettings* settings);
// create_serial_port for a configured port.
CALVEX_NODISCARD HRESULT create_serial_port(const PortNode& port, ComPtr<SerialPort>* serial_port);
