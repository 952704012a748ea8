/*
 * Converts serial line settings between a DCB and a termios, with one baud table serving both
 * directions and the capability mask. Writing checks the DCB, then replaces only the bits it
 * controls in a termios the caller supplies; reading lays what termios reports over the settings
 * last applied. Nothing is stored here, so the caller has to keep the applied DCB and hand it back
 * on each read.
 */
#include "driver/dcb_termios.h"

#include <termios.h>

#include <optional>

namespace {

struct BaudSpeed {
    DWORD baud;
    speed_t speed;
    DWORD settable_flag;  // the capability bit that announces this rate, 0 for none
};

// Rates termios has a speed for. Others are refused: the line cannot take them.
constexpr BaudSpeed kBaudSpeeds[] = {
    {50, B50, 0},
    {75, B75, 0x00000001},
    {110, B110, 0x00000002},
    {134, B134, 0x00000004},
    {150, B150, 0x00000008},
    {200, B200, 0},
    {300, B300, 0x00000010},
    {600, B600, 0x00000020},
    {1200, B1200, 0x00000040},
    {1800, B1800, 0x00000080},
    {2400, B2400, 0x00000100},
    {4800, B4800, 0x00000200},
    {9600, B9600, 0x00000800},
    {19200, B19200, 0x00002000},
    {38400, B38400, 0x00004000},
    {57600, B57600, 0x00040000},
    {115200, B115200, 0x00020000},
    {230400, B230400, 0},
    {460800, B460800, 0},
    {500000, B500000, 0},
    {576000, B576000, 0},
    {921600, B921600, 0},
    {1000000, B1000000, 0},
    {1152000, B1152000, 0},
    {1500000, B1500000, 0},
    {2000000, B2000000, 0},
    {2500000, B2500000, 0},
    {3000000, B3000000, 0},
    {3500000, B3500000, 0},
    {4000000, B4000000, 0},
};

std::optional<speed_t> speed_of(DWORD baud) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.baud == baud) {
            return b.speed;
        }
    }
    return std::nullopt;
}

// Gives 0 for a speed outside the table, B0 included. Since speed_of has no entry for 0 either, a
// DCB read from such a line is refused if it is applied unchanged.
DWORD baud_of(speed_t speed) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.speed == speed) {
            return b.baud;
        }
    }
    return 0;
}

}  // namespace

// Rates without a bit of their own, such as 230400, add nothing to the mask; kBaudUser, set from
// the start, stands for them.
DWORD settable_baud_flags() {
    DWORD flags = kBaudUser;
    for (const BaudSpeed& b : kBaudSpeeds) {
        flags |= b.settable_flag;
    }
    return flags;
}

bool same_line_settings(const termios& a, const termios& b) {
    // These masks hold the same flag bits that termios_from_dcb clears and sets. A bit added there
    // is needed here too, or a line that dropped it would still compare equal.
    constexpr tcflag_t kCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    constexpr tcflag_t kIflags = INPCK | IXON | IXOFF;
    return (a.c_cflag & kCflags) == (b.c_cflag & kCflags) &&
           (a.c_iflag & kIflags) == (b.c_iflag & kIflags) && cfgetospeed(&a) == cfgetospeed(&b) &&
           cfgetispeed(&a) == cfgetispeed(&b) && a.c_cc[VSTART] == b.c_cc[VSTART] &&
           a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

DCB initial_line_dcb() {
    DCB d;
    d.DCBlength = kDcbLength;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;  // an open raises DTR and RTS
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.XonLim = 2048;
    d.XoffLim = 512;
    return d;
}

DCB dcb_from_termios(const termios& t, const DCB& kept) {
    DCB d = kept;
    d.DCBlength = kDcbLength;
    d.BaudRate = baud_of(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5:
            d.ByteSize = 5;
            break;
        case CS6:
            d.ByteSize = 6;
            break;
        case CS7:
            d.ByteSize = 7;
            break;
        // Only CS8 is left within the CSIZE mask.
        default:
            d.ByteSize = 8;
            break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        d.Parity = NOPARITY;
    } else if ((t.c_cflag & CMSPAR) != 0) {
        // With CMSPAR the parity bit is constant and PARODD picks its value: set gives mark, clear
        // gives space.
        d.Parity = (t.c_cflag & PARODD) != 0 ? MARKPARITY : SPACEPARITY;
    } else {
        d.Parity = (t.c_cflag & PARODD) != 0 ? ODDPARITY : EVENPARITY;
    }
    d.StopBits = (t.c_cflag & CSTOPB) != 0 ? TWOSTOPBITS : ONESTOPBIT;
    d.fParity = (t.c_iflag & INPCK) != 0 ? 1 : 0;
    d.fOutX = (t.c_iflag & IXON) != 0 ? 1 : 0;
    d.fInX = (t.c_iflag & IXOFF) != 0 ? 1 : 0;
    d.XonChar = static_cast<char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    const bool hardware_flow = (t.c_cflag & CRTSCTS) != 0;
    // Mirrors the condition under which termios_from_dcb sets CRTSCTS, so the two must change
    // together.
    const bool kept_flow = kept.fOutxCtsFlow != 0 || kept.fRtsControl == RTS_CONTROL_HANDSHAKE;
    // On a match the kept pair stands, so a DCB that asked only for the RTS handshake reads back
    // that way. On a mismatch the line wins: CRTSCTS off with a kept handshake gives fOutxCtsFlow
    // 0 and RTS_CONTROL_ENABLE.
    if (hardware_flow != kept_flow) {
        d.fOutxCtsFlow = hardware_flow ? 1 : 0;
        if (!hardware_flow && d.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            d.fRtsControl = RTS_CONTROL_ENABLE;
        }
    }
    d.fBinary = 1;
    return d;
}

int termios_from_dcb(const DCB& d, termios* t) {
    const std::optional<speed_t> speed = speed_of(d.BaudRate);
    // These checks come before the first write, so a DCB they refuse leaves *t unchanged. They
    // also keep ByteSize within 5 to 8, which the kSizes index below relies on.
    if (!speed || d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > SPACEPARITY ||
        (d.StopBits != ONESTOPBIT && d.StopBits != TWOSTOPBITS) || d.fBinary != 1 ||
        d.fDtrControl > DTR_CONTROL_ENABLE || d.fRtsControl > RTS_CONTROL_HANDSHAKE ||
        d.fOutxDsrFlow != 0 || d.fDsrSensitivity != 0 || d.fErrorChar != 0 || d.fNull != 0 ||
        d.fAbortOnError != 0 || d.fParity > 1 || d.fOutxCtsFlow > 1 || d.fOutX > 1 || d.fInX > 1 ||
        d.fTXContinueOnXoff > 1) {
        return EINVAL;
    }
    if (cfsetospeed(t, *speed) != 0 || cfsetispeed(t, *speed) != 0) {
        return EINVAL;
    }
    // Sizes are values of a multi-bit field, not single flags: setting CS7 over a leftover CS8
    // would still read as CS8, so the old bits have to go first.
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // ByteSize 7 gives index 2, which is CS7.
    t->c_cflag |= kSizes[d.ByteSize - 5];
    switch (d.Parity) {
        case ODDPARITY:
            t->c_cflag |= PARENB | PARODD;
            break;
        case EVENPARITY:
            t->c_cflag |= PARENB;
            break;
        case MARKPARITY:
            t->c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case SPACEPARITY:
            t->c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (d.StopBits == TWOSTOPBITS) {
        t->c_cflag |= CSTOPB;
    }
    // One flag covers both directions, so either request switches on both; dcb_from_termios needs
    // the kept DCB to tell them apart again.
    if (d.fOutxCtsFlow != 0 || d.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        t->c_cflag |= CRTSCTS;
    }
    t->c_iflag &= ~(INPCK | IXON | IXOFF);
    if (d.fParity != 0) {
        t->c_iflag |= INPCK;
    }
    if (d.fOutX != 0) {
        t->c_iflag |= IXON;
    }
    if (d.fInX != 0) {
        t->c_iflag |= IXOFF;
    }
    t->c_cc[VSTART] = static_cast<cc_t>(d.XonChar);
    t->c_cc[VSTOP] = static_cast<cc_t>(d.XoffChar);
    return 0;
}
