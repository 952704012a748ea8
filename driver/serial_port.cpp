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
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "common/allocation.h"
#include "driver/dcb_termios.h"
#include "driver/port_names.h"
#include "driver/port_trace.h"

namespace {

// A getter of the port's state: the value under the port's mutex, E_POINTER for no output.
template <class T>
CALVEX_NODISCARD HRESULT read_locked(std::mutex& mutex, const T& field, T* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex);
    *out = field;
    return S_OK;
}

using SteadyClock = std::chrono::steady_clock;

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

void* SerialPort::query_extra(REFIID riid) {
    return riid == ISerialPort::kIID ? static_cast<ISerialPort*>(this) : nullptr;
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
    CALVEX_ASSERT_HELD(mutex_);
    if (fd_ < 0 || closing_) {
        return fail(EBADF);
    }
    ++transfers_;
    return S_OK;
}

void SerialPort::end_transfer() {
    CALVEX_ASSERT_HELD(mutex_);
    --transfers_;
    transfers_changed_.notify_all();
}

DWORD SerialPort::take_received(BYTE* buffer, DWORD count) {
    CALVEX_ASSERT_HELD(mutex_);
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
    CALVEX_ASSERT_HELD(mutex_);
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
    // The path and the saved settings allocate; running out of memory fails the open (ENOMEM).
    const HRESULT hr = guard_allocation([&]() -> HRESULT {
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
    });
    return hr == E_OUTOFMEMORY ? fail(ENOMEM) : hr;
}

HRESULT SerialPort::last_error(DWORD* error) {
    return read_locked(mutex_, last_error_, error);
}

HRESULT SerialPort::get_comm_state(DCB* dcb) {
    CALVEX_ASSERT_HELD(mutex_);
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
    CALVEX_ASSERT_HELD(mutex_);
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
    CALVEX_ASSERT_HELD(mutex_);
    if (fd_ < 0) {
        return fail(EBADF);
    }
    *timeouts = line_timeouts_;
    return succeed();
}

HRESULT SerialPort::set_comm_timeouts(const COMMTIMEOUTS& timeouts) {
    CALVEX_ASSERT_HELD(mutex_);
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
    return guard_allocation([&] { *device_name = name_; });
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
    p.dwSettableBaud = settable_baud_flags();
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
