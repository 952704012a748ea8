/*
 * Tracks consecutive failures of one device to decide whether it may be polled, and supplies the
 * lock for its transactions. A caller asks available() before sending and reports the outcome
 * afterwards; those reports drive the next answer. The health fields have their own mutex, so they
 * can be read while a transaction holds the device lock.
 */
#include "driver/device_state.h"

#include <utility>

#include "config/nodes.h"
#include "platform/sync/clock.h"

DeviceState::DeviceState(LONG failure_limit, LONG offline_time_ms)
    : failure_limit_(failure_limit), offline_time_(offline_time_ms) {}

HRESULT DeviceState::create(const DeviceNode& device, ComPtr<DeviceState>* state) {
    if (state == nullptr) {
        return E_POINTER;
    }
    ComPtr<DeviceState> made = make_com<DeviceState>(device.failure_limit(), device.offline_time());
    if (!made) {
        return E_OUTOFMEMORY;
    }
    *state = std::move(made);
    return S_OK;
}

HRESULT DeviceState::lock() {
    if (counted_.valid()) {
        return counted_.take() ? S_OK : E_FAIL;
    }
    std::unique_lock guard(own_mutex_);
    // The predicate covers spurious wake-ups and an unlock that came before the wait.
    own_cv_.wait(guard, [this] { return !own_taken_; });
    own_taken_ = true;
    return S_OK;
}

void DeviceState::unlock() {
    if (counted_.valid()) {
        counted_.release();
        return;
    }
    {
        std::lock_guard guard(own_mutex_);
        own_taken_ = false;
    }
    own_cv_.notify_one();
}

bool DeviceState::available() {
    std::lock_guard guard(state_lock_);
    if (!offline_) {
        return true;
    }
    if (current_clock().now() >= retry_time_) {
        // Starting from 0 gives the device its full allowance again: with a limit of 3, three new
        // failures are needed to take it offline.
        failure_count_ = 0;
        offline_ = false;
        return true;
    }
    return false;
}

void DeviceState::report_success() {
    std::lock_guard guard(state_lock_);
    failure_count_ = 0;
}

void DeviceState::report_failure() {
    std::lock_guard guard(state_lock_);
    if (offline_time_ <= 0) {
        return;
    }
    // Stops at the largest LONG, since a signed overflow would be undefined.
    if (failure_count_ < 0x7FFFFFFF) {
        ++failure_count_;
    }
    if (failure_count_ >= failure_limit_) {
        // A failure reported while already offline moves the retry time further out.
        retry_time_ = filetime_add_ms(current_clock().now(), offline_time_);
        offline_ = true;
    }
}

LONG DeviceState::failure_count() const {
    std::lock_guard guard(state_lock_);
    return failure_count_;
}

// Stays true past the retry time until available() is called, which alone clears the flag.
bool DeviceState::offline() const {
    std::lock_guard guard(state_lock_);
    return offline_;
}

FILETIME DeviceState::retry_time() const {
    std::lock_guard guard(state_lock_);
    return retry_time_;
}
