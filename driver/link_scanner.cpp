/*
 * Creates the driver's tags and operations and passes port, device-state and plan requests on to
 * tables_. Every operation made here receives a reference to this scanner and runs its plan
 * against the same tables.
 */
#include "driver/link_scanner.h"

#include "driver/link_operations.h"
#include "driver/link_tag.h"

HRESULT LinkScanner::create_read_operation(ComPtr<COPCReadOperation>* operation) {
    *operation = make_com<LinkReadOperation>(event_sink(), ComPtr<LinkScanner>(this));
    return *operation ? S_OK : E_OUTOFMEMORY;
}

// Both write settings are handed over by value, so changing them later does not alter the
// arguments this operation was made with.
HRESULT LinkScanner::create_write_operation(ComPtr<COPCWriteOperation>* operation) {
    *operation = make_com<LinkWriteOperation>(event_sink(), settings().TrackingWrites,
                                              settings().WriteAutoUpdateCache != 0,
                                              ComPtr<LinkScanner>(this));
    return *operation ? S_OK : E_OUTOFMEMORY;
}

HRESULT LinkScanner::create_tag(ComPtr<COPCTag>* tag) {
    *tag = make_com<LinkTag>();
    return *tag ? S_OK : E_OUTOFMEMORY;
}

HRESULT LinkScanner::get_device_state(const ComPtr<DeviceNode>& device,
                                      ComPtr<DeviceState>* state) {
    return tables_.devices.get(device, state);
}

HRESULT LinkScanner::remove_device_state(const DeviceNode& device) {
    return tables_.devices.remove(device);
}

HRESULT LinkScanner::get_port(const ComPtr<PortNode>& port, ComPtr<ISerialLine>* serial) {
    return tables_.ports.get(port, serial);
}

HRESULT LinkScanner::release_port(const PortNode& port) {
    return tables_.ports.release(port);
}

// Success concerns the run; the outcome of single blocks is in `results`, where a block may also
// be absent.
HRESULT LinkScanner::run_plan(BlockPlan& plan, BlockResults* results) {
    return execute_plan(plan, tables_, general_scheduler(), results);
}

void LinkScanner::close_all_ports() {
    // Only the ports are closed; the device states stay in tables_.
    tables_.ports.close_all();
}

ComPtr<COPCScanner> make_link_scanner() {
    return ComPtr<COPCScanner>(make_com<LinkScanner>());
}
