// A device lock or a port lock for one scope, so that no path out of a transaction can leave one
// held. Lock order in the driver: a device lock, then the port lock of the device's line, then
// the port's own mutexes (driver/serial_port.h); the port table's mutex only after a port lock.
#pragma once

#include "common/hresult.h"

// Takes the lock of `lockable` (a DeviceState or a serial port: HRESULT lock(), unlock()) at
// construction and releases it at destruction when the take succeeded; result() tells.
template <class Lockable>
class ScopedLock {
  public:
    explicit ScopedLock(Lockable& lockable) : lockable_(lockable), taken_(lockable.lock()) {}
    ~ScopedLock() {
        if (SUCCEEDED(taken_)) {
            // Releasing a lock this guard holds cannot fail.
            (void)lockable_.unlock();
        }
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    CALVEX_NODISCARD HRESULT result() const { return taken_; }

  private:
    Lockable& lockable_;
    const HRESULT taken_;
};
