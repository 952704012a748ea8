// The mapping between the port's DCB image and a POSIX terminal's termios: which rates, sizes,
// parities, stop bits and handshakes termios can hold, and how each is written and read back.
// Used by the serial port only.
#pragma once

#include "common/types.h"
#include "driver/serial_port.h"

struct termios;

// Announces rates beyond the fixed capability bits.
inline constexpr DWORD kBaudUser = 0x10000000;

// The capability bits of every rate termios has a speed for, with kBaudUser.
DWORD settable_baud_flags();

// Whether two termios agree on every field the DCB controls; a line that does not keep them
// after tcsetattr refused them.
bool same_line_settings(const termios& a, const termios& b);

// The settings a line has before anyone changed them: what termios cannot report.
DCB initial_line_dcb();

// The DCB of a line: from its termios where termios holds the value, from the settings last
// applied (`kept`) for the rest. Where termios tells two settings apart only by what was asked
// (CTS flow control or RTS handshake, both CRTSCTS), the asked one is kept when it matches.
DCB dcb_from_termios(const termios& t, const DCB& kept);

// The termios for `d`, starting from the line's current one. EINVAL for what termios has no
// form for; 0 when *t holds the settings.
int termios_from_dcb(const DCB& d, termios* t);
