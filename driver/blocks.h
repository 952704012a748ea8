// Block transactions, the data side: which registers an operation wants per device and area
// (address sets), how they are packed into request frames (register blocks, grouped port by port
// and device by device into a block plan), and what came back for each block (block results).
//
// A read or write operation of the tag engine fills an AddressSets, builds a BlockPlan from it
// (prepare), runs the plan with execute_plan() (driver/transaction.h), and takes the values out
// of the BlockResults of the last execution. Write operations place their values into the plan's
// write frames (put_words, put_bits) before the plan runs.
//
// Ordering: devices of an area, ports of a plan and devices of a port are kept in the order in
// which they first appear (first registration; areas visited in block-building order), so that a
// plan, its traffic and its results do not depend on where objects happen to lie in memory.
//
// Threads: an AddressSets, a BlockPlan and a BlockResults belong to one operation and are used by
// one thread at a time; execute_plan() hands each port's share of a plan to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/quality.h"
#include "common/types.h"
#include "config/nodes.h"
#include "driver/areas.h"
#include "driver/byte_buffer.h"
#include "driver/frames.h"
#include "driver/line_statistics.h"
#include "platform/com/unknown.h"

enum class OperationKind : DWORD {
    Read = 0,
    Write = 1,
};

// ---------------------------------------------------------------------------------------------
// Block parameters.

// The largest block and the gap of an area for a device, as block building uses them:
//   read  bit-addressed areas (0, 1, 2, 11, 13, 15, 17, 19): ReadMaxBits, at most 512; ReadBitGap
//   read  all other areas:                                    ReadMaxWords, at most 32; ReadWordGap
//   write bit-addressed areas:                                WriteMaxBits, at most 32; gap 0
//   write T and C areas 3 to 6:                               WriteMaxWords, at most 1; gap 0
//   write all other areas:                                    WriteMaxWords, at most 32; gap 0
// The limits come from the device's parameter set (its DeviceParameters record, or the built-in
// set of its PlcType); the caps compare their low 16 bits unsigned, and 0 is taken as 1. The T
// and C status areas 3 and 4 count registers. `largest` is 1 to 512.
struct BlockParameters {
    DWORD largest = 1;
    DWORD gap = 0;
};
// E_INVALIDARG for an area above 21 or a null output.
CALVEX_NODISCARD HRESULT block_parameters(const DeviceNode& device, OperationKind kind, DWORD area,
                                          BlockParameters* parameters);

// ---------------------------------------------------------------------------------------------
// Address sets.

// For each of the 22 areas: per device, the ordered set of registers (or bits) registered.
class AddressSets {
  public:
    struct DeviceAddresses {
        ComPtr<DeviceNode> device;
        std::set<WORD> addresses;
    };

    // Registers first .. first + count - 1 (16-bit arithmetic: the numbers wrap past 65535) of
    // `area` for `device`. A number already registered stays as it is. S_FALSE, registering
    // nothing, when the area is not admitted for the device's PlcType or count is 0;
    // E_INVALIDARG for a null device or an area above 21; E_OUTOFMEMORY (the sets keep what was
    // inserted before).
    CALVEX_NODISCARD HRESULT add(const ComPtr<DeviceNode>& device, DWORD area, WORD first,
                                 WORD count);

    // The devices of an area in order of first registration (empty for an area above 21).
    const std::vector<DeviceAddresses>& area(DWORD area) const;
    bool empty() const;
    void clear();

  private:
    std::array<std::vector<DeviceAddresses>, kAreaCount> areas_;
};

// ---------------------------------------------------------------------------------------------
// Register blocks and the block plan.

// One request frame's worth of registers or bits of one device.
struct RegisterBlock {
    OperationKind kind = OperationKind::Read;
    DWORD area = 0;
    WORD first = 0;  // first register, or first bit of a bit-addressed area
    WORD count = 0;  // registers or bits
    FILETIME created{};
    ByteBuffer request;           // the read request, or the write frame with its value fields
    ByteBuffer send;              // the copy actually transmitted (writes: refreshed each time)
    std::size_t data_offset = 0;  // write blocks: the first digit of the first value field
    // Write blocks: the value put for each register (bit: 0 or 1) from `first` on, -1 where
    // nothing was put; empty until the first put.
    std::vector<std::int32_t> put;

    BlockAddress address() const { return {area, first, count}; }
    // Whether the block covers register (or bit) a of `area`.
    bool contains(DWORD area_code, WORD a) const {
        return area_code == area && a >= first && DWORD{a} < DWORD{first} + count;
    }
};

// Builds the frame of a block: the read request, or the write frame with its data offset. The
// block building step calls it for every block; tests replace it to see a failure stop the plan.
using FrameBuilder = std::function<HRESULT(RegisterBlock& block, const StationAddress& station)>;
// The driver's frame builder (build_read_request or build_write_frame of driver/frames.h).
CALVEX_NODISCARD HRESULT build_block_frame(RegisterBlock& block, const StationAddress& station);

// The blocks of an operation: per port, per device, the device's blocks area by area in the
// fixed order 0, 1, 2, 11, 3, 4, 13, 19, 15, 17, 8, 9, 16, 18, 10, 12, 5, 6, 7, 14, 20, 21 and,
// within an area, by ascending address.
class BlockPlan {
  public:
    struct DeviceBlocks {
        ComPtr<DeviceNode> device;
        std::vector<RegisterBlock> blocks;
    };
    struct PortBlocks {
        ComPtr<PortNode> port;
        std::vector<DeviceBlocks> devices;
    };

    // The areas in the order blocks are built.
    static const std::array<DWORD, kAreaCount>& area_order();

    // The prepare step: discards the previous plan and builds a new one of `kind` from `sets`.
    // For each device of each area (largest block L, gap G from block_parameters), blocks are
    // cut from the ascending addresses: a block starts at the lowest unused address s with end
    // e = s + 1, and takes the next address a while a - s < L and a - e <= G (then e = a + 1).
    // Every block gets its frame from `builder`. Any failure discards the whole plan and is
    // returned: the builder's (E_FAIL, E_OUTOFMEMORY), E_FAIL for a device that is not below a
    // port, E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT build(const AddressSets& sets, OperationKind kind,
                                   const FrameBuilder& builder = build_block_frame);
    void clear();

    OperationKind kind() const { return kind_; }
    bool empty() const { return ports_.empty(); }
    const std::vector<PortBlocks>& ports() const { return ports_; }
    std::vector<PortBlocks>& ports() { return ports_; }
    std::size_t block_count() const;
    // The device's blocks (nullptr when the plan has none for it).
    const DeviceBlocks* find_device(const DeviceNode& device) const;
    DeviceBlocks* find_device(const DeviceNode& device);

    // Write plans: puts values for registers (bits) first, first + 1, ... of `area` into the
    // write frames of the blocks that cover them, walking from block to block; each frame's sum
    // check is refreshed. E_FAIL, with nothing put, when a register is covered by no block;
    // E_INVALIDARG for no values or a read plan.
    CALVEX_NODISCARD HRESULT put_words(const DeviceNode& device, DWORD area, WORD first,
                                       std::span<const WORD> values);
    CALVEX_NODISCARD HRESULT put_bits(const DeviceNode& device, DWORD area, WORD first,
                                      std::span<const bool> flags);
    // Write plans, before they run: only what was put is sent. Each block is cut to the runs
    // of registers (bits) that received a value, each run a block of its own with a new frame
    // from `builder`; a block that received nothing is dropped, and so are devices and ports
    // left without blocks. Without this, a register whose item failed before the device, or
    // that shares a block with a written item, would be written with the frame's "0000".
    // A failure discards the whole plan and is returned.
    CALVEX_NODISCARD HRESULT keep_put(const FrameBuilder& builder = build_block_frame);

  private:
    RegisterBlock* find_block(const DeviceNode& device, DWORD area, WORD a);
    // Drops devices without blocks and ports without devices.
    void drop_empty();

    OperationKind kind_ = OperationKind::Read;
    std::vector<PortBlocks> ports_;
};

// ---------------------------------------------------------------------------------------------
// Block results.

enum class BlockState : DWORD {
    Success = 0,      // a valid reply
    Offline = 1,      // the device is offline: the block was not sent
    SystemError = 2,  // the port reported a system error (BlockResult::system_error)
    NoReply = 3,      // no valid reply (silent station, time-out, sum check, PLC error reply)
};

// The outcome of one executed block.
struct BlockResult {
    OperationKind kind = OperationKind::Read;
    DWORD area = 0;
    WORD first = 0;
    WORD count = 0;
    BlockState state = BlockState::Success;
    DWORD system_error = 0;  // state 2: the port's last error
    DWORD detail = 0;        // 1 when state is 3
    FILETIME request_time{};
    BYTE station = 0;
    ByteBuffer reply;  // a "DR" reply's data part, an "ST" reply's whole frame
    // Why there is no valid reply (kNone for a reply and for an offline device).
    LineFault fault = LineFault::kNone;

    BlockAddress address() const { return {area, first, count}; }
    // 0xC0 (good) for state 0, 0x18 (bad, communication failure) otherwise.
    Quality quality() const {
        return state == BlockState::Success ? OPC_QUALITY_GOOD : OPC_QUALITY_COMM_FAILURE;
    }
};

// The results of the last execution of a plan: per device, in plan order.
class BlockResults {
  public:
    struct DeviceResults {
        ComPtr<DeviceNode> device;
        std::vector<BlockResult> results;
    };

    void clear() { devices_.clear(); }
    bool empty() const { return devices_.empty(); }
    const std::vector<DeviceResults>& devices() const { return devices_; }
    // Appends `results` as the next device's list (a device already present gets them appended
    // to its list). E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT append(const ComPtr<DeviceNode>& device,
                                    std::vector<BlockResult> results);
    // The device's results (nullptr when none).
    const std::vector<BlockResult>* find_device(const DeviceNode& device) const;

    // The first of the device's results of `area` whose range contains `a`, and the number of
    // registers (bits) from a to the end of that range. E_FAIL when none has it.
    CALVEX_NODISCARD HRESULT find(const DeviceNode& device, DWORD area, WORD a,
                                  const BlockResult** result, WORD* remaining) const;

    // Takes registers first .. first + values.size() - 1 of a word area (or bits of a bit area)
    // out of the results, walking from result to result: *timestamp becomes the latest request
    // time and *quality the lowest quality of the results used. Registers of a failed result are
    // left as they are in `values`. E_FAIL when a register is in no result;
    // HRESULT_INVALID_DATA when a successful result's reply does not decode (wrong length or a
    // field that is no hexadecimal number); E_INVALIDARG for no values or an area of the other
    // kind. The outputs are written as far as the walk got.
    CALVEX_NODISCARD HRESULT get_words(const DeviceNode& device, DWORD area, WORD first,
                                       std::span<WORD> values, FILETIME* timestamp,
                                       Quality* quality) const;
    CALVEX_NODISCARD HRESULT get_bits(const DeviceNode& device, DWORD area, WORD first,
                                      std::span<bool> values, FILETIME* timestamp,
                                      Quality* quality) const;

  private:
    template <class T, class Decode>
    CALVEX_NODISCARD HRESULT get(const DeviceNode& device, DWORD area, WORD first,
                                 std::span<T> values, FILETIME* timestamp, Quality* quality,
                                 Decode decode) const;

    std::vector<DeviceResults> devices_;
};

// The StationNumber and PlcType a device's frames are built with.
StationAddress station_address(const DeviceNode& device);
