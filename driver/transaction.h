// Block transactions, the line side: running a block plan against the PLCs.
//
// execute_plan() runs the plan port by port: a plan of one port in the calling thread, a plan of
// several ports as one task per port on the general TaskScheduler while the caller waits for all
// of them. The devices of a port and their blocks run one after another in plan order. Each
// block is one transaction:
//   1. write blocks: the write frame (with the values put into it) is copied into the send frame;
//   2. the result is created (state 0, the device's station) and stamped with the request time;
//   3. the inter-frame delay (inter_frame_delay_ms) passes;
//   4. the device lock is taken, then
//   5. the device's availability is asked: an offline device ends the block in state 1, with no
//      traffic;
//   6. the port lock is taken;
//   7. the port's total time-outs are set from ReadTimeout and WriteTimeout;
//   8. the receive buffer is purged and the frame written ("<port> send error" on failure);
//   9. the reply of the device's station is received within a time limit ("<port> recv error"
//      on failure);
//  10. the port lock is released, the outcome reported to the device state (which may take the
//      device offline), the device lock released;
//  11. state 2 for a system error of the send, state 3 (detail 1) for no valid reply, else the
//      reply data goes into the result.
// Line failures are results, not errors; a block ends without a result only when its device
// state, a lock or memory could not be had, or the port time-outs could not be set.
//
// Threads: execute_plan waits for its port tasks, so it must not be called on a worker of the
// `general` scheduler itself (its workers could all be waiting for tasks that then never run):
// polls run on the Data Access scheduler. Called there anyway, it runs the ports one after
// another in the calling thread instead of deadlocking.
#pragma once

#include <cstddef>
#include <vector>

#include "common/hresult.h"
#include "common/types.h"
#include "driver/blocks.h"
#include "driver/port_table.h"

class TaskScheduler;

// The pause before a frame of `frame_length` bytes on a line of `baud_rate` baud:
//   baud <= 9600:          10 ms below 10 bytes, 15 ms from 10 bytes on
//   9600 < baud < 19200:   10 ms
//   baud >= 19200:         5 ms below 10 bytes, 10 ms from 10 bytes on
DWORD inter_frame_delay_ms(std::size_t frame_length, DWORD baud_rate);

// Whether a system error of a port says its device is gone (EIO, ENODEV, ENXIO: a USB adapter
// unplugged, the far end of a pseudo-terminal closed), so that its descriptor must be opened
// anew.
bool is_device_gone_error(DWORD error);

// Runs one block of `device` on the open `port`. S_OK with *result filled (states 0 to 3);
// a failure (no device state, a lock, the port time-outs, memory) leaves the block without a
// result. The receive waits for a reply of the device's station, at most ReadTimeout plus the
// wire time of 1,024 characters twice ("<port> reply too slow"). *device_gone, when given, tells
// whether a step on the line failed because the port's device is gone (is_device_gone_error).
// result->fault keeps why a block has no valid reply; `statistics`, when given, counts the
// exchange for the device and its port.
CALVEX_NODISCARD HRESULT run_block_transaction(RegisterBlock& block,
                                               const ComPtr<DeviceNode>& device, ISerialLine& port,
                                               DeviceStateTable& states, BlockResult* result,
                                               bool* device_gone = nullptr,
                                               LineStatistics* statistics = nullptr);

// The work of one port: gets the port from the table (a port that does not open produces no
// results for its devices) and runs every device's blocks in order. Results go to *results, one
// entry per device that has any. When a block finds the port's device gone, the port is closed
// and dropped from the table ("<port> closed after line error"), the port's remaining blocks get
// no result, and the next poll opens the line again. S_OK when every block has a result, S_FALSE
// otherwise.
CALVEX_NODISCARD HRESULT run_port_work(BlockPlan::PortBlocks& port, DriverTables& tables,
                                       std::vector<BlockResults::DeviceResults>* results);

// The execute step: *results is emptied and receives the results of every device in plan order.
// One port runs in the calling thread; several ports run as one task each on `general` (when it
// is null, or a task cannot be submitted or is dropped because the scheduler stopped, that
// port's work runs in the calling thread afterwards). S_OK when every block has a result,
// S_FALSE when some have none; E_INVALIDARG for a null output.
CALVEX_NODISCARD HRESULT execute_plan(BlockPlan& plan, DriverTables& tables, TaskScheduler* general,
                                      BlockResults* results);
