// The driver's tables: the serial port of every port record in use and the DeviceState of every
// device polled. The scanner owns one DriverTables for its life; operations reach ports and
// device states only through it, so that every device on one port shares one line (and its
// lock) and the offline state of a device survives from one operation to the next.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/hresult.h"
#include "config/nodes.h"
#include "driver/device_state.h"
#include "driver/line_statistics.h"
#include "driver/serial_port.h"
#include "platform/com/unknown.h"

// Port records to open serial ports.
class PortTable {
  public:
    // How a port's line is made and opened: create_serial_port (driver/port_opening.h) unless a
    // test gives another (a scripted line, tests/driver/fake_line.h).
    using Opener = std::function<HRESULT(const PortNode& port, ComPtr<ISerialLine>* serial)>;

    PortTable();
    explicit PortTable(Opener opener);
    ~PortTable();
    PortTable(const PortTable&) = delete;
    PortTable& operator=(const PortTable&) = delete;

    // The port held for the record, or a new one made and opened under the table's lock (two
    // callers that need the same new port open it once). A failed open ("<name> open error" in
    // the trace) leaves the table unchanged, so the next call tries again. E_INVALIDARG for a
    // null record or output.
    CALVEX_NODISCARD HRESULT get(const ComPtr<PortNode>& port, ComPtr<ISerialLine>* serial);
    // Closes the held port under its port lock and forgets it; S_FALSE when none was held.
    CALVEX_NODISCARD HRESULT release(const PortNode& port);
    // Closes `serial` and forgets it when the table still holds it for the record (a line whose
    // device is gone: the next get opens it anew). The port is closed under its port lock, so
    // that no exchange of another transaction is cut in half. S_FALSE when the table holds
    // another port for the record, or none.
    // Lock order: the port lock, then the table's lock.
    CALVEX_NODISCARD HRESULT discard(const PortNode& port, ISerialLine& serial);
    // Closes every held port and empties the table.
    void close_all();
    std::size_t size() const;

  private:
    struct Entry {
        ComPtr<PortNode> record;
        ComPtr<ISerialLine> serial;
    };
    // Guards the entries. Lock order: a port's lock (discard), then this; a port's lock is
    // never taken while this is held.
    mutable std::mutex mutex_;
    Opener opener_;
    std::vector<Entry> entries_;
};

// Device records to their DeviceState.
class DeviceStateTable {
  public:
    DeviceStateTable() = default;
    DeviceStateTable(const DeviceStateTable&) = delete;
    DeviceStateTable& operator=(const DeviceStateTable&) = delete;

    // The held state, or a new one initialised from the record (FailureLimit, OfflineTime) and
    // held from now on. E_INVALIDARG for a null record or output, E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT get(const ComPtr<DeviceNode>& device, ComPtr<DeviceState>* state);
    // Forgets the device's state (a transaction that still holds it finishes with it); S_FALSE
    // when none was held.
    CALVEX_NODISCARD HRESULT remove(const DeviceNode& device);
    void clear();
    std::size_t size() const;

  private:
    struct Entry {
        ComPtr<DeviceNode> record;
        ComPtr<DeviceState> state;
    };
    // Guards the entries; no other lock is taken under it, and it is never taken under a
    // device lock's state_lock_.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

struct DriverTables {
    DriverTables() = default;
    // Tables whose ports are made by `opener` (a test's scripted lines).
    explicit DriverTables(PortTable::Opener opener) : ports(std::move(opener)) {}

    PortTable ports;
    DeviceStateTable devices;
    LineStatistics statistics;
};
