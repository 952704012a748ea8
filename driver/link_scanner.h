// LinkScanner: the tag engine's scanner for the PLCs of the configuration. It makes the driver's
// tags (LinkTag) and read and write operations (LinkReadOperation, LinkWriteOperation), keeps the
// port table and the device-state table for its life (so every device on one port shares one
// line and a device's offline state outlasts each operation), runs the operations' block plans
// with the general scheduler, and closes every port at shutdown.
#pragma once

#include "driver/port_table.h"
#include "driver/transaction.h"
#include "engine/scanner.h"
#include "platform/com/unknown.h"

class LinkScanner final : public COPCScanner {
  public:
    LinkScanner() = default;
    // Ports opened by `opener` (a test's scripted lines).
    explicit LinkScanner(PortTable::Opener opener) : tables_(std::move(opener)) {}

    CALVEX_NODISCARD HRESULT create_read_operation(ComPtr<COPCReadOperation>* operation) override;
    CALVEX_NODISCARD HRESULT create_write_operation(ComPtr<COPCWriteOperation>* operation) override;

    // Driver services of the operations.
    // The held state of the device, or a new one that is held from now on.
    CALVEX_NODISCARD HRESULT get_device_state(const ComPtr<DeviceNode>& device,
                                              ComPtr<DeviceState>* state);
    // Forgets the device's state; S_FALSE when none was held.
    CALVEX_NODISCARD HRESULT remove_device_state(const DeviceNode& device);
    // The open port of the record, opened under the table's lock when it is new.
    CALVEX_NODISCARD HRESULT get_port(const ComPtr<PortNode>& port, ComPtr<ISerialLine>* serial);
    // Closes the record's port and forgets it; S_FALSE when none was held.
    CALVEX_NODISCARD HRESULT release_port(const PortNode& port);

    // Runs a plan on the lines (execute_plan with the general scheduler).
    CALVEX_NODISCARD HRESULT run_plan(BlockPlan& plan, BlockResults* results);

    DriverTables& tables() { return tables_; }

  protected:
    CALVEX_NODISCARD HRESULT create_tag(ComPtr<COPCTag>* tag) override;
    void close_all_ports() override;

  private:
    ~LinkScanner() override = default;

    DriverTables tables_;
};

// A new LinkScanner, to be initialised with COPCScanner::Init. Null when memory runs out.
ComPtr<COPCScanner> make_link_scanner();
