/*
 * Opens the simulator's end of the line, puts it into raw mode and leaves fd_ non-blocking. Both
 * open functions report failure through fail, which turns errno into error_. Descriptors opened
 * before a failure stay in the members and are closed by the destructor, so the error paths need
 * no cleanup.
 */
#include "tools/plcsim/line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plcsim {
namespace {

struct Speed {
    unsigned baud;
    speed_t code;
};

constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

// Matches exactly and never rounds to a near speed. baud_supported and set_raw share this lookup,
// so a rate accepted among the options also has a code here.
std::optional<speed_t> speed_code(unsigned baud) {
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            return s.code;
        }
    }
    return std::nullopt;
}

// Raw 8-bit mode at the given setting: no echo, no line editing, no CR/NL translation.
bool set_raw(int fd, const LineSettings& settings) {
    // Starts from the current settings, so flags not named below keep their values.
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | INPCK);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE is a mask over the whole character-size field; it and the parity and stop flags are
    // cleared first because the code below only ORs bits in.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (settings.data_bits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    switch (settings.parity) {
        case 'O':
            t.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            t.c_cflag |= PARENB;
            break;
        case 'M':
            // CMSPAR makes the parity bit constant: 1 (mark) together with PARODD, 0 (space)
            // without it.
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 'S':
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (settings.stop_bits == 2) {
        t.c_cflag |= CSTOPB;
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const auto code = speed_code(settings.baud);
    if (!code || cfsetispeed(&t, *code) != 0 || cfsetospeed(&t, *code) != 0) {
        // speed_code does not set errno, yet the caller's fail builds its message from it.
        errno = EINVAL;
        return false;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool set_nonblocking(int fd) {
    // F_SETFL replaces the status flags, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool baud_supported(unsigned baud) {
    return speed_code(baud).has_value();
}

bool parse_char_format(std::string_view text, LineSettings& settings) {
    // All three characters are checked before anything is stored, so a refused text leaves
    // settings unchanged. "7E2" gives 7 data bits, 'E' and 2 stop bits; "7e2" is refused.
    if (text.size() != 3 || text[0] < '5' || text[0] > '8') {
        return false;
    }
    const char parity = text[1];
    if (parity != 'N' && parity != 'O' && parity != 'E' && parity != 'M' && parity != 'S') {
        return false;
    }
    if (text[2] != '1' && text[2] != '2') {
        return false;
    }
    settings.data_bits = text[0] - '0';
    settings.parity = parity;
    settings.stop_bits = text[2] - '0';
    return true;
}

Line::~Line() {
    if (keep_fd_ >= 0) {
        close(keep_fd_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Call it directly after the failing call, before errno can change. It returns false so that
// callers can return its result.
bool Line::fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool Line::open_pty(const LineSettings& settings) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd_ < 0) {
        return fail("posix_openpt");
    }
    // The terminal side can be opened only after grantpt and unlockpt, in this order.
    if (grantpt(fd_) != 0) {
        return fail("grantpt");
    }
    if (unlockpt(fd_) != 0) {
        return fail("unlockpt");
    }
    const char* name = ptsname(fd_);
    if (name == nullptr) {
        return fail("ptsname");
    }
    // Copied at once, since ptsname may return a static buffer that a later call overwrites.
    path_ = name;
    keep_fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (keep_fd_ < 0) {
        return fail(path_);
    }
    if (!set_raw(keep_fd_, settings)) {
        return fail(path_ + ": line setting");
    }
    if (!set_nonblocking(fd_)) {
        return fail("pseudo-terminal");
    }
    return true;
}

bool Line::open_device(const std::string& path, const LineSettings& settings) {
    path_ = path;
    // O_NONBLOCK also keeps open from waiting for a carrier signal; CLOCAL, which ignores the
    // modem lines, is set only afterwards in set_raw.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        return fail(path);
    }
    if (!set_raw(fd_, settings)) {
        return fail(path + ": line setting");
    }
    return true;
}

}  // namespace plcsim
