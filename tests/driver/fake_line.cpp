/*
 * Replays scripted exchanges in place of a serial port. write() compares the bytes with the front
 * step and, on a match, loads that step's reply and read error, which read() then hands out. One
 * mutex guards the script, the held bytes, the settings and the logs. One condition variable
 * serves both reads waiting for a close and callers waiting for the port lock. The port lock is a
 * flag of its own that read() and write() do not check; holding it is up to the caller.
 */
#include "tests/driver/fake_line.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/sync/clock.h"

namespace fake_line {

FakeLine::FakeLine(std::u16string name, DWORD baud) : name_(std::move(name)) {
    dcb_.BaudRate = baud;
    dcb_.ByteSize = 8;
}

void FakeLine::script(Step step) {
    std::lock_guard guard(mutex_);
    script_.push_back(std::move(step));
}

// Returns a copy, so a test can look at the log while a driver thread goes on writing.
std::vector<Request> FakeLine::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

std::vector<std::string> FakeLine::unexpected() const {
    std::lock_guard guard(mutex_);
    return unexpected_;
}

std::size_t FakeLine::steps_left() const {
    std::lock_guard guard(mutex_);
    return script_.size();
}

// The caller must hold mutex_. The errno is kept for last_error(), and the caller of the line sees
// only E_FAIL.
HRESULT FakeLine::fail(DWORD error) {
    last_error_ = error;
    return E_FAIL;
}

bool FakeLine::is_open() const {
    std::lock_guard guard(mutex_);
    return open_;
}

HRESULT FakeLine::read(BYTE* buffer, DWORD count, DWORD* read) {
    if (read == nullptr || (buffer == nullptr && count > 0)) {
        return E_POINTER;
    }
    *read = 0;
    std::unique_lock guard(mutex_);
    if (!open_) {
        return fail(EBADF);
    }
    // The scripted error waits until the reply bytes are used up, so a test can have a reply break
    // off in the middle. The exchange makes it strike once; the next read waits as on a silent
    // line.
    if (waiting_.empty() && read_error_ != 0) {
        return fail(std::exchange(read_error_, 0));
    }
    if (waiting_.empty()) {
        // Nothing comes: the read waits its time-out as the port does (its minimum for a total
        // of 0), or until the line is closed.
        std::uint64_t total = std::uint64_t{timeouts_.ReadTotalTimeoutMultiplier} * count +
                              timeouts_.ReadTotalTimeoutConstant;
        if (total == 0) {
            total = kMinimumTotalTimeoutMs;
        }
        // The condition looks only at open_. A reply loaded by a write during this wait does not
        // end it and is found by the next read.
        const bool closed = current_clock().wait(guard, changed_, static_cast<DWORD>(total),
                                                 [this] { return !open_; });
        // A time-out is a success with *read still 0; only a close makes the read fail.
        return closed ? fail(ECANCELED) : (last_error_ = 0, S_OK);
    }
    // A read does not wait for the full count: with "ABCDE" held, a read of 10 returns 5 at once,
    // and a read of 2 leaves "CDE".
    const std::size_t n = std::min<std::size_t>(count, waiting_.size());
    std::memcpy(buffer, waiting_.data(), n);
    waiting_.erase(0, n);
    *read = static_cast<DWORD>(n);
    last_error_ = 0;
    return S_OK;
}

HRESULT FakeLine::write(DWORD count, const BYTE* buffer, DWORD* written) {
    if (written == nullptr || (buffer == nullptr && count > 0)) {
        return E_POINTER;
    }
    *written = 0;
    std::lock_guard guard(mutex_);
    if (!open_) {
        return fail(EBADF);
    }
    std::string bytes(reinterpret_cast<const char*>(buffer), count);
    // Logged before the script is consulted, so requests() also holds unexpected requests and
    // writes that fail by script. A write to a closed line is not logged.
    requests_.push_back({bytes, current_clock().tick_ms()});
    // On a mismatch the step stays at the front for a later write. The write itself reports
    // success.
    if (script_.empty() || script_.front().request != bytes) {
        unexpected_.push_back(std::move(bytes));
        *written = count;
        last_error_ = 0;
        return S_OK;
    }
    // The step is used up even when its write fails, so a repeated request needs a step of its
    // own.
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.write_error != 0) {
        return fail(step.write_error);
    }
    // Replaces what was held: unread bytes of the reply before are dropped, not put in front of
    // this one.
    waiting_ = std::move(step.reply);
    read_error_ = step.read_error;
    *written = count;
    last_error_ = 0;
    return S_OK;
}

HRESULT FakeLine::close() {
    std::lock_guard guard(mutex_);
    if (!open_) {
        return fail(EBADF);
    }
    // Held bytes, script and port lock survive a close, so a line opened again goes on where it
    // stopped.
    open_ = false;
    changed_.notify_all();
    return S_OK;
}

HRESULT FakeLine::open(std::u16string_view) {
    std::lock_guard guard(mutex_);
    if (open_) {
        return fail(EBUSY);
    }
    open_ = true;
    return S_OK;
}

// Asking does not reset the error. A successful read or write sets it to 0, while open, close and
// purge leave it.
HRESULT FakeLine::last_error(DWORD* error) {
    if (error == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex_);
    *error = last_error_;
    return S_OK;
}

// Waits without a time-out. held_ records no owner, so a second lock() from the same thread waits
// as well, and unlock() works from any thread.
HRESULT FakeLine::lock() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !held_; });
    held_ = true;
    return S_OK;
}

HRESULT FakeLine::unlock() {
    std::lock_guard guard(mutex_);
    if (!held_) {
        return E_FAIL;
    }
    held_ = false;
    // Reads wait on the same condition variable. Waking only one thread could pick a read, which
    // would go back to waiting while the next locker slept on.
    changed_.notify_all();
    return S_OK;
}

HRESULT FakeLine::purge(DWORD flags) {
    std::lock_guard guard(mutex_);
    // A pending read error belongs to the reply and goes with its bytes. Other flags change
    // nothing, and the script stays as it is.
    if ((flags & PURGE_RXCLEAR) != 0) {
        waiting_.clear();
        read_error_ = 0;
    }
    return S_OK;
}

HRESULT FakeLine::name(std::u16string* device_name) {
    if (device_name == nullptr) {
        return E_POINTER;
    }
    *device_name = name_;
    return S_OK;
}

namespace {

// T is deduced from the field and the value alike, so both must have the same type. The field
// comes in by reference and is touched only under the mutex. Values are not checked, and a closed
// line takes them too.
template <class T>
CALVEX_NODISCARD HRESULT store(std::mutex& mutex, T& field, T value) {
    std::lock_guard guard(mutex);
    field = value;
    return S_OK;
}

template <class T>
CALVEX_NODISCARD HRESULT load(std::mutex& mutex, const T& field, T* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex);
    *out = field;
    return S_OK;
}

}  // namespace

// Kept but without effect on read(), which computes its wait from the total constant and
// multiplier alone: 200 and 0 give 200 ms for any count.
HRESULT FakeLine::set_read_interval_timeout(DWORD ms) {
    return store(mutex_, timeouts_.ReadIntervalTimeout, ms);
}
HRESULT FakeLine::set_read_total_timeout_constant(DWORD ms) {
    return store(mutex_, timeouts_.ReadTotalTimeoutConstant, ms);
}
HRESULT FakeLine::set_read_total_timeout_multiplier(DWORD ms) {
    return store(mutex_, timeouts_.ReadTotalTimeoutMultiplier, ms);
}
HRESULT FakeLine::set_write_total_timeout_constant(DWORD ms) {
    return store(mutex_, timeouts_.WriteTotalTimeoutConstant, ms);
}
HRESULT FakeLine::set_write_total_timeout_multiplier(DWORD ms) {
    return store(mutex_, timeouts_.WriteTotalTimeoutMultiplier, ms);
}
HRESULT FakeLine::set_baud_rate(DWORD baud) {
    return store(mutex_, dcb_.BaudRate, baud);
}
HRESULT FakeLine::set_byte_size(BYTE bits) {
    return store(mutex_, dcb_.ByteSize, bits);
}
HRESULT FakeLine::set_parity(BYTE parity) {
    return store(mutex_, dcb_.Parity, parity);
}
HRESULT FakeLine::set_stop_bits(BYTE code) {
    return store(mutex_, dcb_.StopBits, code);
}
HRESULT FakeLine::baud_rate(DWORD* baud) {
    return load(mutex_, dcb_.BaudRate, baud);
}
HRESULT FakeLine::byte_size(BYTE* bits) {
    return load(mutex_, dcb_.ByteSize, bits);
}
HRESULT FakeLine::parity(BYTE* parity) {
    return load(mutex_, dcb_.Parity, parity);
}
HRESULT FakeLine::stop_bits(BYTE* code) {
    return load(mutex_, dcb_.StopBits, code);
}

// Counts bytes only: a pending read error behind an empty reply shows as 0.
HRESULT FakeLine::input_queue(DWORD* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    std::lock_guard guard(mutex_);
    *count = static_cast<DWORD>(waiting_.size());
    return S_OK;
}

HRESULT FakeLine::properties(COMMPROP* properties) {
    if (properties == nullptr) {
        return E_POINTER;
    }
    *properties = COMMPROP{};
    return S_OK;
}

}  // namespace fake_line
