#include "driver/port_table.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/allocation.h"
#include "driver/port_opening.h"
#include "driver/scoped_lock.h"

PortTable::PortTable()
    : PortTable([](const PortNode& port, ComPtr<ISerialLine>* serial) {
          ComPtr<SerialPort> made;
          const HRESULT hr = create_serial_port(port, &made);
          if (SUCCEEDED(hr)) {
              *serial = std::move(made);
          }
          return hr;
      }) {}

PortTable::PortTable(Opener opener) : opener_(std::move(opener)) {}

PortTable::~PortTable() {
    close_all();
}

HRESULT PortTable::get(const ComPtr<PortNode>& port, ComPtr<ISerialLine>* serial) {
    if (!port || serial == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(mutex_);
    for (const Entry& e : entries_) {
        if (e.record.get() == port.get()) {
            *serial = e.serial;
            return S_OK;
        }
    }
    ComPtr<ISerialLine> made;
    const HRESULT hr = opener_(*port, &made);
    if (FAILED(hr)) {
        return hr;
    }
    if (!made) {
        return E_FAIL;
    }
    const HRESULT kept = guard_allocation([&] { entries_.push_back({port, made}); });
    if (FAILED(kept)) {
        (void)made->close();  // a line nobody holds must not stay open
        return kept;
    }
    *serial = std::move(made);
    return S_OK;
}

HRESULT PortTable::release(const PortNode& port) {
    // The port is closed under its port lock, like a discarded one, so that no exchange in
    // progress is cut in half; the lock is not taken under the table's mutex (lock order).
    ComPtr<ISerialLine> held;
    {
        std::lock_guard guard(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return e.record.get() == &port; });
        if (it == entries_.end()) {
            return S_FALSE;
        }
        held = it->serial;
    }
    return discard(port, *held);
}

HRESULT PortTable::discard(const PortNode& port, ISerialLine& serial) {
    // Without the port lock (a release that was refused) the port is closed all the same: its
    // device is gone and nothing more can pass on it.
    const ScopedLock port_lock(serial);
    std::lock_guard guard(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.record.get() == &port && e.serial.get() == &serial;
    });
    if (it == entries_.end()) {
        return S_FALSE;
    }
    (void)serial.close();  // the descriptor is gone whatever close answers
    entries_.erase(it);
    return S_OK;
}

void PortTable::close_all() {
    std::lock_guard guard(mutex_);
    for (Entry& e : entries_) {
        (void)e.serial->close();  // every port goes; a failed close leaves nothing to undo
    }
    entries_.clear();
}

std::size_t PortTable::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

HRESULT DeviceStateTable::get(const ComPtr<DeviceNode>& device, ComPtr<DeviceState>* state) {
    if (!device || state == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(mutex_);
    for (const Entry& e : entries_) {
        if (e.record.get() == device.get()) {
            *state = e.state;
            return S_OK;
        }
    }
    ComPtr<DeviceState> made;
    const HRESULT hr = DeviceState::create(*device, &made);
    if (FAILED(hr)) {
        return hr;
    }
    const HRESULT kept = guard_allocation([&] { entries_.push_back({device, made}); });
    if (FAILED(kept)) {
        return kept;
    }
    *state = std::move(made);
    return S_OK;
}

HRESULT DeviceStateTable::remove(const DeviceNode& device) {
    std::lock_guard guard(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.record.get() == &device; });
    if (it == entries_.end()) {
        return S_FALSE;
    }
    entries_.erase(it);
    return S_OK;
}

void DeviceStateTable::clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
}

std::size_t DeviceStateTable::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}
