#include "driver/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "common/process_settings.h"
#include "common/quality.h"
#include "common/strings.h"
#include "config/nodes.h"
#include "driver/port_names.h"
#include "driver/port_trace.h"
#include "platform/com/bstr.h"
#include "platform/sync/clock.h"

namespace {

// A getter of the port's state: the value under the port's mutex, E_POINTER for no output.
template <class T>
HRESULT read_locked(std::mutex& mutex, const T& field, T* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex);
    *out = field;
    return S_OK;
}

using SteadyClock = std::chrono::steady_clock;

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
// Announces rates beyond the fixed capability bits.
constexpr DWORD kBaudUser = 0x10000000;

std::optional<speed_t> speed_of(DWORD baud) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.baud == baud) {
            return b.speed;
        }
    }
    return std::nullopt;
}

DWORD baud_of(speed_t speed) {
    for (const BaudSpeed& b : kBaudSpeeds) {
        if (b.speed == speed) {
            return b.baud;
        }
    }
    return 0;
}

// The termios fields the DCB controls; a line that does not keep them after tcsetattr refused
// them.
bool same_line_settings(const termios& a, const termios& b) {
    constexpr tcflag_t kCflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    constexpr tcflag_t kIflags = INPCK | IXON | IXOFF;
    return (a.c_cflag & kCflags) == (b.c_cflag & kCflags) &&
           (a.c_iflag & kIflags) == (b.c_iflag & kIflags) && cfgetospeed(&a) == cfgetospeed(&b) &&
           cfgetispeed(&a) == cfgetispeed(&b) && a.c_cc[VSTART] == b.c_cc[VSTART] &&
           a.c_cc[VSTOP] == b.c_cc[VSTOP];
}

// The settings a line has before anyone changed them: what termios cannot report.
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

// The DCB of a line: from its termios where termios holds the value, from the settings last
// applied (`kept`) for the rest. Where termios tells two settings apart only by what was asked
// (CTS flow control or RTS handshake, both CRTSCTS), the asked one is kept when it matches.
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
        default:
            d.ByteSize = 8;
            break;
    }
    if ((t.c_cflag & PARENB) == 0) {
        d.Parity = NOPARITY;
    } else if ((t.c_cflag & CMSPAR) != 0) {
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
    const bool kept_flow = kept.fOutxCtsFlow != 0 || kept.fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (hardware_flow != kept_flow) {
        d.fOutxCtsFlow = hardware_flow ? 1 : 0;
        if (!hardware_flow && d.fRtsControl == RTS_CONTROL_HANDSHAKE) {
            d.fRtsControl = RTS_CONTROL_ENABLE;
        }
    }
    d.fBinary = 1;
    return d;
}

// The termios for `d`, starting from the line's current one. EINVAL for what termios has no
// form for.
int termios_from_dcb(const DCB& d, termios* t) {
    const std::optional<speed_t> speed = speed_of(d.BaudRate);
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
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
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

// Raises or drops a modem line. A device without modem lines (a pseudo-terminal) has nothing
// to set, so failures are not the line's settings failing.
void set_modem_line(int fd, int line, bool raised) {
    ::ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &line);
}

// What a wait on the line ended with.
enum class LineWait {
    kReady,     // the line has `events` (revents says which)
    kTimedOut,  // the deadline passed
    kWoken,     // the port is being closed
    kFailed,    // ppoll failed (errno)
};

// Waits for `events` on fd, or for the port's wake descriptor, until `deadline` (a deadline
// already past polls once without waiting). Retried on EINTR.
LineWait wait_line(int fd, int wake_fd, short events, SteadyClock::time_point deadline,
                   short* revents) {
    for (;;) {
        const auto left = std::max(SteadyClock::duration::zero(), deadline - SteadyClock::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int rc = ::ppoll(p, 2, &ts, nullptr);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc < 0) {
            return LineWait::kFailed;
        }
        if ((p[1].revents & POLLIN) != 0) {
            return LineWait::kWoken;
        }
        if (rc == 0) {
            return LineWait::kTimedOut;
        }
        *revents = p[0].revents;
        return LineWait::kReady;
    }
}

SteadyClock::time_point after_ms(SteadyClock::time_point from, std::uint64_t ms) {
    return from + std::chrono::milliseconds(ms);
}

}  // namespace

SerialPort::SerialPort() : line_dcb_(initial_line_dcb()) {}

SerialPort::~SerialPort() {
    std::lock_guard guard(mutex_);
    if (fd_ >= 0) {
        close_line();
    }
}

HRESULT SerialPort::fail(int error) {
    last_error_ = static_cast<DWORD>(error);
    return E_FAIL;
}

HRESULT SerialPort::succeed() {
    last_error_ = 0;
    return S_OK;
}

bool SerialPort::is_open() const {
    std::lock_guard guard(mutex_);
    return fd_ >= 0;
}

std::string SerialPort::device_path() const {
    std::lock_guard guard(mutex_);
    return fd_ >= 0 ? path_ : std::string();
}

COMMTIMEOUTS SerialPort::timeouts_in_force() const {
    std::lock_guard guard(mutex_);
    return line_timeouts_;
}

int SerialPort::transfers_in_progress() const {
    std::lock_guard guard(mutex_);
    return transfers_;
}

HRESULT SerialPort::begin_transfer() {
    if (fd_ < 0 || closing_) {
        return fail(EBADF);
    }
    ++transfers_;
    return S_OK;
}

void SerialPort::end_transfer() {
    --transfers_;
    transfers_changed_.notify_all();
}

DWORD SerialPort::take_received(BYTE* buffer, DWORD count) {
    const std::size_t n = std::min<std::size_t>(count, received_end_ - received_begin_);
    if (n > 0) {
        std::memcpy(buffer, received_.data() + received_begin_, n);
    }
    received_begin_ += n;
    if (received_begin_ == received_end_) {
        received_begin_ = received_end_ = 0;
    }
    return static_cast<DWORD>(n);
}

void SerialPort::close_line() {
    // Give the line back as it was found: settings, and open to others again.
    ::tcsetattr(fd_, TCSANOW, original_.get());
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // the descriptor is gone whatever close answers
    ::close(wake_fd_);
    fd_ = -1;
    wake_fd_ = -1;
    received_begin_ = received_end_ = 0;
}

HRESULT SerialPort::close() {
    std::unique_lock guard(mutex_);
    // A close already under way finishes first; this one then finds the port closed.
    transfers_changed_.wait(guard, [this] { return !closing_; });
    if (fd_ < 0) {
        return fail(EBADF);
    }
    closing_ = true;
    if (transfers_ > 0) {
        const std::uint64_t one = 1;
        // An eventfd counter cannot overflow from one write; it stays readable until closed.
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
        transfers_changed_.wait(guard, [this] { return transfers_ == 0; });
    }
    close_line();
    closing_ = false;
    transfers_changed_.notify_all();
    return succeed();
}

HRESULT SerialPort::open(std::u16string_view device_name) {
    std::lock_guard guard(mutex_);
    if (fd_ >= 0) {
        return fail(EBUSY);
    }
    try {
        std::string path;
        const HRESULT mapped = serial_device_path(device_name, &path);
        if (mapped == E_OUTOFMEMORY) {
            return fail(ENOMEM);
        }
        if (FAILED(mapped)) {
            return fail(mapped == HRESULT_FILE_NOT_FOUND ? ENOENT : EIO);
        }
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return fail(errno);
        }
        const auto give_up = [&](int error) {
            ::close(fd);
            return fail(error);
        };
        if (!::isatty(fd)) {
            return give_up(ENOTTY);
        }
        // No sharing: TIOCEXCL keeps others from opening the line, the lock keeps out those
        // whom TIOCEXCL does not stop (root) and other ports of this process.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return give_up(errno == EWOULDBLOCK ? EBUSY : errno);
        }
        if (!original_) {
            original_ = std::make_unique<termios>();
        }
        termios found{};
        if (::tcgetattr(fd, &found) != 0) {
            return give_up(errno);
        }
        termios raw = found;
        ::cfmakeraw(&raw);
        raw.c_cflag |= CLOCAL | CREAD;
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
            const int error = errno;
            ::tcsetattr(fd, TCSANOW, &found);
            return give_up(error);
        }
        if (::ioctl(fd, TIOCEXCL) != 0) {
            const int error = errno;
            ::tcsetattr(fd, TCSANOW, &found);
            return give_up(error);
        }
        const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            const int error = errno;
            ::ioctl(fd, TIOCNXCL);
            ::tcsetattr(fd, TCSANOW, &found);
            return give_up(error);
        }
        name_.assign(device_name);
        path_ = std::move(path);
        *original_ = found;
        fd_ = fd;
        wake_fd_ = wake_fd;
        line_dcb_ = initial_line_dcb();
        line_timeouts_ = COMMTIMEOUTS{};
        return succeed();
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

HRESULT SerialPort::last_error(DWORD* error) {
    return read_locked(mutex_, last_error_, error);
}

HRESULT SerialPort::get_comm_state(DCB* dcb) {
    if (fd_ < 0) {
        return fail(EBADF);
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        return fail(errno);
    }
    *dcb = dcb_from_termios(t, line_dcb_);
    return succeed();
}

HRESULT SerialPort::set_comm_state(DCB* dcb) {
    ++applied_state_count_;
    if (fd_ < 0) {
        return fail(EBADF);
    }
    termios before{};
    if (::tcgetattr(fd_, &before) != 0) {
        return fail(errno);
    }
    termios wanted = before;
    if (const int error = termios_from_dcb(*dcb, &wanted); error != 0) {
        return fail(error);
    }
    if (::tcsetattr(fd_, TCSANOW, &wanted) != 0) {
        const int error = errno;
        ::tcsetattr(fd_, TCSANOW, &before);
        return fail(error);
    }
    // tcsetattr succeeds when any part was taken: what the line did not keep, it refused.
    termios now{};
    if (::tcgetattr(fd_, &now) != 0 || !same_line_settings(now, wanted)) {
        ::tcsetattr(fd_, TCSANOW, &before);
        return fail(EINVAL);
    }
    if (dcb->fDtrControl != line_dcb_.fDtrControl) {
        set_modem_line(fd_, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE);
    }
    if (dcb->fRtsControl != line_dcb_.fRtsControl && dcb->fRtsControl != RTS_CONTROL_HANDSHAKE) {
        set_modem_line(fd_, TIOCM_RTS, dcb->fRtsControl == RTS_CONTROL_ENABLE);
    }
    line_dcb_ = *dcb;
    return succeed();
}

HRESULT SerialPort::get_comm_timeouts(COMMTIMEOUTS* timeouts) {
    if (fd_ < 0) {
        return fail(EBADF);
    }
    *timeouts = line_timeouts_;
    return succeed();
}

HRESULT SerialPort::set_comm_timeouts(const COMMTIMEOUTS& timeouts) {
    ++applied_timeouts_count_;
    if (fd_ < 0) {
        return fail(EBADF);
    }
    if (timeouts.ReadIntervalTimeout == MAXDWORD &&
        timeouts.ReadTotalTimeoutMultiplier == MAXDWORD &&
        timeouts.ReadTotalTimeoutConstant == MAXDWORD) {
        return fail(EINVAL);
    }
    line_timeouts_ = timeouts;
    return succeed();
}

HRESULT SerialPort::begin_state_edit() {
    std::lock_guard guard(mutex_);
    if (dcb_depth_ == 0) {
        DCB read{};
        if (FAILED(get_comm_state(&read))) {
            return E_FAIL;
        }
        dcb_ = read;
        dcb_changed_ = false;
    }
    ++dcb_depth_;
    return S_OK;
}

HRESULT SerialPort::begin_timeout_edit() {
    std::lock_guard guard(mutex_);
    if (timeouts_depth_ == 0) {
        COMMTIMEOUTS read{};
        if (FAILED(get_comm_timeouts(&read))) {
            return E_FAIL;
        }
        timeouts_ = read;
        timeouts_changed_ = false;
    }
    ++timeouts_depth_;
    return S_OK;
}

HRESULT SerialPort::end_state_edit() {
    std::lock_guard guard(mutex_);
    if (dcb_depth_ == 0) {
        return E_FAIL;
    }
    // A failed apply still ends the edit: a caller stops at the first failure and would never
    // end it, and the next begin reads the line afresh.
    if (--dcb_depth_ == 0 && dcb_changed_) {
        dcb_changed_ = false;
        dcb_.DCBlength = kDcbLength;
        return set_comm_state(&dcb_);
    }
    return S_OK;
}

HRESULT SerialPort::end_timeout_edit() {
    std::lock_guard guard(mutex_);
    if (timeouts_depth_ == 0) {
        return E_FAIL;
    }
    if (--timeouts_depth_ == 0 && timeouts_changed_) {
        timeouts_changed_ = false;
        return set_comm_timeouts(timeouts_);
    }
    return S_OK;
}

template <class Field, class Value>
HRESULT SerialPort::set_dcb(Field DCB::*field, Value value) {
    std::lock_guard guard(mutex_);
    const Field v = static_cast<Field>(value);
    if (dcb_.*field != v) {
        dcb_.*field = v;
        dcb_changed_ = true;
    }
    return S_OK;
}

HRESULT SerialPort::set_timeout(DWORD COMMTIMEOUTS::*field, DWORD value) {
    std::lock_guard guard(mutex_);
    if (timeouts_.*field != value) {
        timeouts_.*field = value;
        timeouts_changed_ = true;
    }
    return S_OK;
}

// Boolean flags are stored as 0 or 1, so a true of any width (1, or -1 from a VARIANT_BOOL)
// sets the flag.
HRESULT SerialPort::set_abort_on_error(DWORD on) {
    return set_dcb(&DCB::fAbortOnError, on != 0);
}
HRESULT SerialPort::set_baud_rate(DWORD baud) {
    return set_dcb(&DCB::BaudRate, baud);
}
HRESULT SerialPort::set_binary(DWORD on) {
    return set_dcb(&DCB::fBinary, on != 0);
}
HRESULT SerialPort::set_byte_size(BYTE bits) {
    return set_dcb(&DCB::ByteSize, bits);
}
HRESULT SerialPort::set_dsr_sensitivity(DWORD on) {
    return set_dcb(&DCB::fDsrSensitivity, on != 0);
}
HRESULT SerialPort::set_dtr_control(DWORD control) {
    return set_dcb(&DCB::fDtrControl, control);
}
HRESULT SerialPort::set_eof_char(char c) {
    return set_dcb(&DCB::EofChar, c);
}
HRESULT SerialPort::set_error_char_flag(DWORD on) {
    return set_dcb(&DCB::fErrorChar, on != 0);
}
HRESULT SerialPort::set_error_char(char c) {
    return set_dcb(&DCB::ErrorChar, c);
}
HRESULT SerialPort::set_evt_char(char c) {
    return set_dcb(&DCB::EvtChar, c);
}
HRESULT SerialPort::set_in_x(DWORD on) {
    return set_dcb(&DCB::fInX, on != 0);
}
HRESULT SerialPort::set_null(DWORD on) {
    return set_dcb(&DCB::fNull, on != 0);
}
HRESULT SerialPort::set_out_x(DWORD on) {
    return set_dcb(&DCB::fOutX, on != 0);
}
HRESULT SerialPort::set_outx_cts_flow(DWORD on) {
    return set_dcb(&DCB::fOutxCtsFlow, on != 0);
}
HRESULT SerialPort::set_outx_dsr_flow(DWORD on) {
    return set_dcb(&DCB::fOutxDsrFlow, on != 0);
}
HRESULT SerialPort::set_parity_flag(DWORD on) {
    return set_dcb(&DCB::fParity, on != 0);
}
HRESULT SerialPort::set_parity(BYTE parity) {
    return set_dcb(&DCB::Parity, parity);
}
HRESULT SerialPort::set_read_interval_timeout(DWORD ms) {
    return set_timeout(&COMMTIMEOUTS::ReadIntervalTimeout, ms);
}
HRESULT SerialPort::set_read_total_timeout_constant(DWORD ms) {
    return set_timeout(&COMMTIMEOUTS::ReadTotalTimeoutConstant, ms);
}
HRESULT SerialPort::set_read_total_timeout_multiplier(DWORD ms) {
    return set_timeout(&COMMTIMEOUTS::ReadTotalTimeoutMultiplier, ms);
}
HRESULT SerialPort::set_rts_control(DWORD control) {
    return set_dcb(&DCB::fRtsControl, control);
}
HRESULT SerialPort::set_stop_bits(BYTE code) {
    return set_dcb(&DCB::StopBits, code);
}
HRESULT SerialPort::set_tx_continue_on_xoff(DWORD on) {
    return set_dcb(&DCB::fTXContinueOnXoff, on != 0);
}
HRESULT SerialPort::set_write_total_timeout_constant(DWORD ms) {
    return set_timeout(&COMMTIMEOUTS::WriteTotalTimeoutConstant, ms);
}
HRESULT SerialPort::set_write_total_timeout_multiplier(DWORD ms) {
    return set_timeout(&COMMTIMEOUTS::WriteTotalTimeoutMultiplier, ms);
}
HRESULT SerialPort::set_xoff_char(char c) {
    return set_dcb(&DCB::XoffChar, c);
}
HRESULT SerialPort::set_xoff_lim(WORD limit) {
    return set_dcb(&DCB::XoffLim, limit);
}
HRESULT SerialPort::set_xon_char(char c) {
    return set_dcb(&DCB::XonChar, c);
}
HRESULT SerialPort::set_xon_lim(WORD limit) {
    return set_dcb(&DCB::XonLim, limit);
}

HRESULT SerialPort::read(BYTE* buffer, DWORD count, DWORD* read) {
    if (read == nullptr || (buffer == nullptr && count > 0)) {
        return E_POINTER;
    }
    *read = 0;
    std::lock_guard reading(read_mutex_);
    std::unique_lock guard(mutex_);
    if (FAILED(begin_transfer())) {
        return E_FAIL;
    }
    // Neither changes while the transfer counts: close waits for it, open refuses an open port.
    const int fd = fd_;
    const int wake_fd = wake_fd_;
    const COMMTIMEOUTS to = line_timeouts_;
    const auto start = SteadyClock::now();

    // How long to wait for the first byte, how long for the whole read, and the longest pause
    // between bytes (nullopt: no limit of that kind).
    std::optional<SteadyClock::time_point> first_deadline;
    std::optional<SteadyClock::time_point> total_deadline;
    std::optional<std::uint64_t> interval_ms;
    const bool return_at_once = to.ReadIntervalTimeout == MAXDWORD;
    if (return_at_once && to.ReadTotalTimeoutMultiplier == 0 && to.ReadTotalTimeoutConstant == 0) {
        first_deadline = start;
    } else if (return_at_once && to.ReadTotalTimeoutMultiplier == MAXDWORD &&
               to.ReadTotalTimeoutConstant != 0 && to.ReadTotalTimeoutConstant != MAXDWORD) {
        first_deadline = after_ms(start, to.ReadTotalTimeoutConstant);
    } else {
        const std::uint64_t total =
            std::uint64_t{to.ReadTotalTimeoutMultiplier} * count + to.ReadTotalTimeoutConstant;
        if (total != 0) {
            total_deadline = after_ms(start, total);
        } else {
            first_deadline = after_ms(start, kMinimumTotalTimeoutMs);
            if (to.ReadIntervalTimeout == 0) {
                total_deadline = first_deadline;
            }
        }
        if (to.ReadIntervalTimeout != 0 && !return_at_once) {
            interval_ms = to.ReadIntervalTimeout;
        }
    }

    // What an earlier read took from the line first; it arrived before this read began.
    DWORD got = take_received(buffer, count);
    auto last_byte = start;
    int error = 0;
    while (got < count) {
        // Once a byte is in, a "return at once" read takes only what is already waiting.
        SteadyClock::time_point deadline = SteadyClock::time_point::max();
        if (got == 0 && first_deadline) {
            deadline = *first_deadline;
        }
        if (total_deadline) {
            deadline = std::min(deadline, *total_deadline);
        }
        if (got > 0 && interval_ms) {
            deadline = std::min(deadline, after_ms(last_byte, *interval_ms));
        }
        if (got > 0 && return_at_once) {
            deadline = SteadyClock::now();
        }
        if (deadline == SteadyClock::time_point::max()) {
            // Unbounded only between bytes of a read that already has some and no interval
            // time-out; cannot happen with the rules above, but never spin.
            deadline = after_ms(SteadyClock::now(), kMinimumTotalTimeoutMs);
        }
        // The wait leaves the port's state to others; only this read takes from the line.
        short revents = 0;
        guard.unlock();
        const LineWait waited = wait_line(fd, wake_fd, POLLIN, deadline, &revents);
        const int wait_error = errno;
        guard.lock();
        if (waited == LineWait::kFailed || waited == LineWait::kWoken) {
            error = waited == LineWait::kWoken ? ECANCELED : wait_error;
            break;
        }
        if (waited == LineWait::kTimedOut) {
            break;
        }
        // The receive buffer is empty here (got < count took it all, and only reads fill it):
        // take what the line has, in one call, under the mutex so that a purge sees it.
        const ssize_t n = ::read(fd, received_.data(), received_.size());
        if (n > 0) {
            received_begin_ = 0;
            received_end_ = static_cast<std::size_t>(n);
            got += take_received(buffer + got, count - got);
            last_byte = SteadyClock::now();
            continue;
        }
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && (revents & POLLIN) != 0))) {
            continue;
        }
        // End of file, a hang-up or an error: the line is gone.
        error = n < 0 && errno != EAGAIN ? errno : EIO;
        break;
    }
    *read = got;
    end_transfer();
    return error != 0 ? fail(error) : succeed();
}

HRESULT SerialPort::write(DWORD count, const BYTE* buffer, DWORD* written) {
    if (written == nullptr || (buffer == nullptr && count > 0)) {
        return E_POINTER;
    }
    *written = 0;
    std::lock_guard writing(write_mutex_);
    std::unique_lock guard(mutex_);
    if (FAILED(begin_transfer())) {
        return E_FAIL;
    }
    const int fd = fd_;
    const int wake_fd = wake_fd_;
    const COMMTIMEOUTS& to = line_timeouts_;
    std::uint64_t total =
        std::uint64_t{to.WriteTotalTimeoutMultiplier} * count + to.WriteTotalTimeoutConstant;
    if (total == 0) {
        total = kMinimumTotalTimeoutMs;
    }
    guard.unlock();

    // The descriptor stays open while the transfer counts; the port's state is not touched.
    const auto deadline = after_ms(SteadyClock::now(), total);
    DWORD done = 0;
    int error = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, buffer + done, count - done);
        if (n > 0) {
            done += static_cast<DWORD>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            error = errno;
            break;
        }
        // The line's output buffer is full (flow control or a slow line): wait for room.
        if (SteadyClock::now() >= deadline) {
            break;
        }
        short revents = 0;
        const LineWait waited = wait_line(fd, wake_fd, POLLOUT, deadline, &revents);
        if (waited == LineWait::kFailed || waited == LineWait::kWoken) {
            error = waited == LineWait::kWoken ? ECANCELED : errno;
            break;
        }
        if (waited == LineWait::kTimedOut) {
            break;
        }
        if ((revents & (POLLERR | POLLHUP)) != 0 && (revents & POLLOUT) == 0) {
            error = EIO;
            break;
        }
    }
    guard.lock();
    *written = done;
    end_transfer();
    return error != 0 ? fail(error) : succeed();
}

// Releasing a lock nobody holds is a caller's mistake and refused.
HRESULT SerialPort::unlock() {
    return lock_.release() ? S_OK : E_FAIL;
}

HRESULT SerialPort::lock() {
    return lock_.take(INFINITE) ? S_OK : E_FAIL;
}

HRESULT SerialPort::name(std::u16string* device_name) {
    if (device_name == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex_);
    try {
        *device_name = name_;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SerialPort::purge(DWORD flags) {
    std::lock_guard guard(mutex_);
    if (fd_ < 0) {
        return fail(EBADF);
    }
    if ((flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) != 0) {
        return fail(EINVAL);
    }
    const bool rx = (flags & PURGE_RXCLEAR) != 0;
    const bool tx = (flags & PURGE_TXCLEAR) != 0;
    if (rx || tx) {
        const int queue = rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH);
        if (::tcflush(fd_, queue) != 0) {
            return fail(errno);
        }
    }
    if (rx) {
        received_begin_ = received_end_ = 0;
    }
    return succeed();
}

HRESULT SerialPort::parity(BYTE* parity) {
    return read_locked(mutex_, dcb_.Parity, parity);
}

HRESULT SerialPort::byte_size(BYTE* bits) {
    return read_locked(mutex_, dcb_.ByteSize, bits);
}

HRESULT SerialPort::stop_bits(BYTE* code) {
    return read_locked(mutex_, dcb_.StopBits, code);
}

HRESULT SerialPort::baud_rate(DWORD* baud) {
    return read_locked(mutex_, dcb_.BaudRate, baud);
}

HRESULT SerialPort::properties(COMMPROP* properties) {
    if (properties == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex_);
    if (fd_ < 0) {
        return fail(EBADF);
    }
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) {
        return fail(errno);
    }
    COMMPROP p;
    p.wPacketLength = 64;  // the size the system gives its properties record
    p.wPacketVersion = 2;
    p.dwServiceMask = 0x00000001;  // serial communication
    p.dwMaxTxQueue = 0;            // no fixed maximum
    p.dwMaxRxQueue = 0;
    p.dwMaxBaud = kBaudUser;       // rates beyond the fixed list
    p.dwProvSubType = 0x00000001;  // RS-232
    // DTR/DSR, RTS/CTS, parity check, XON/XOFF, settable XON/XOFF characters, total and
    // interval time-outs.
    p.dwProvCapabilities = 0x0001 | 0x0002 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0080;
    // Parity, baud rate, data bits, stop bits, handshaking, parity check.
    p.dwSettableParams = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020;
    p.dwSettableBaud = kBaudUser;
    for (const BaudSpeed& b : kBaudSpeeds) {
        p.dwSettableBaud |= b.settable_flag;
    }
    p.wSettableData = 0x0001 | 0x0002 | 0x0004 | 0x0008;  // 5, 6, 7 and 8 data bits
    // One and two stop bits; no, odd, even, mark and space parity.
    p.wSettableStopParity = 0x0001 | 0x0004 | 0x0100 | 0x0200 | 0x0400 | 0x0800 | 0x1000;
    p.dwCurrentTxQueue = 4096;  // the terminal layer's buffers
    p.dwCurrentRxQueue = 4096;
    *properties = p;
    return succeed();
}

HRESULT SerialPort::input_queue(DWORD* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex_);
    if (fd_ < 0) {
        return fail(EBADF);
    }
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) {
        return fail(errno);
    }
    *count = static_cast<DWORD>(std::max(waiting, 0)) +
             static_cast<DWORD>(received_end_ - received_begin_);
    return succeed();
}

// --- Opening the port of a port record ------------------------------------------------------

double character_time_seconds(DWORD baud_rate, BYTE byte_size, BYTE parity_scheme, BYTE stop_bits) {
    if (baud_rate == 0) {
        return 0.0;
    }
    const double bits = 1.0 + byte_size + (parity_scheme != 0 ? 1.0 : 0.0) + stop_bits;
    return bits / static_cast<double>(baud_rate);
}

HRESULT inter_character_timeout_ms(DWORD baud_rate, BYTE byte_size, BYTE parity_scheme,
                                   BYTE stop_bits, LONG framing_mode, float minimum_seconds,
                                   DWORD* ms) {
    if (ms == nullptr) {
        return E_POINTER;
    }
    if (baud_rate == 0 || (framing_mode != 0 && framing_mode != 1)) {
        return E_FAIL;
    }
    const double t = character_time_seconds(baud_rate, byte_size, parity_scheme, stop_bits);
    const double interval =
        framing_mode == 0 ? t + 1.0 : std::max(256.0 * t, double{minimum_seconds}) + t;
    const double millis = std::floor(interval * 1000.0);
    // MAXDWORD would turn the interval into "return at once": an absurdly long interval stays
    // just below it.
    *ms = millis >= 4294967294.0 ? MAXDWORD - 1 : static_cast<DWORD>(millis);
    return S_OK;
}

namespace {

// Line settings of the record: step by step, stopping at the first failure.
HRESULT apply_line_settings(SerialPort& port, const SerialSettings& s) {
    HRESULT hr = port.begin_state_edit();
    if (FAILED(hr)) {
        return hr;
    }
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
            port.end_state_edit();
            return step;
        }
    }
    return port.end_state_edit();
}

HRESULT apply_inter_character_timeout(SerialPort& port, const SerialSettings& s) {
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
        made->close();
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
    try {
        settings->file_name = port.file_name();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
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

HRESULT create_serial_port(const PortNode& port, ComPtr<SerialPort>* serial_port) {
    SerialSettings settings;
    const HRESULT hr = serial_settings_of(port, &settings);
    return FAILED(hr) ? hr : create_serial_port(settings, serial_port);
}

// --- Port settings as item values ----------------------------------------------------------

HRESULT read_port_setting(const SerialSettings& settings, std::u16string_view leaf, VARIANT* value,
                          WORD* quality, FILETIME* timestamp) {
    if (value == nullptr || quality == nullptr || timestamp == nullptr) {
        return E_POINTER;
    }
    const auto is = [&](std::u16string_view name) {
        return names_case_sensitive() ? leaf == name : equals_no_case(leaf, name);
    };
    VARIANT v;
    VariantInit(&v);
    if (is(u"FileName")) {
        BSTR text = SysAllocStringLen(settings.file_name.data(),
                                      static_cast<std::uint32_t>(settings.file_name.size()));
        if (text == nullptr) {
            return E_OUTOFMEMORY;
        }
        v.vt = VT_BSTR;
        v.bstrVal = text;
    } else if (is(u"BaudRate")) {
        v.vt = VT_I4;
        v.lVal = settings.baud_rate;
    } else if (is(u"ByteSize")) {
        v.vt = VT_I2;
        v.iVal = settings.byte_size;
    } else if (is(u"OutxCtsFlow")) {
        v.vt = VT_BOOL;
        v.boolVal = settings.outx_cts_flow ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (is(u"ParityChecking")) {
        v.vt = VT_BOOL;
        v.boolVal = settings.parity_checking ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (is(u"ParityScheme")) {
        v.vt = VT_I2;
        v.iVal = settings.parity_scheme;
    } else if (is(u"RtsControl")) {
        v.vt = VT_I2;
        v.iVal = settings.rts_control;
    } else if (is(u"StopBits")) {
        v.vt = VT_I2;
        v.iVal = settings.stop_bits;
    } else {
        return E_INVALIDARG;
    }
    const HRESULT cleared = VariantClear(value);
    if (FAILED(cleared)) {
        (void)VariantClear(&v);  // the first failure is the one to report
        return cleared;
    }
    *value = v;
    *quality = OPC_QUALITY_GOOD;
    *timestamp = current_clock().now();
    return S_OK;
}

HRESULT read_port_setting(const PortNode& port, std::u16string_view leaf, VARIANT* value,
                          WORD* quality, FILETIME* timestamp) {
    SerialSettings settings;
    const HRESULT hr = serial_settings_of(port, &settings);
    return FAILED(hr) ? hr : read_port_setting(settings, leaf, value, quality, timestamp);
}
