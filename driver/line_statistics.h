// Why an exchange on a line gave no valid reply, and the driver's own count of line activity per
// port and per device (kept apart from the diagnostics counter store, to be shown as items).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/filetime.h"
#include "config/nodes.h"
#include "driver/frames.h"
#include "platform/com/unknown.h"

// The cause of a block without a valid reply. The block's state and detail say what the item
// shows; this keeps what the line did.
enum class LineFault : std::uint8_t {
    kNone,           // a valid reply, or no traffic (the device offline)
    kSendError,      // the frame did not go out
    kTimedOut,       // no byte within the read time-out
    kNoStart,        // no "(" within the lead-in
    kTooLong,        // no carriage return within a reply's length
    kTooShort,       // a carriage return too early
    kTooSlow,        // the reply outlasted its time limit
    kSumCheckError,  // the sum check did not match
    kPlcError,       // the PLC answered with an error code
    kReadFailed,     // the port's read failed
    kOutOfMemory,    // the reply buffer could not be had
};
inline constexpr std::size_t kLineFaultCount = 11;

// "none", "send error", "timed out", ... for tools and test messages.
const char* line_fault_text(LineFault fault);
// The fault of a receive that ended with `status` (kNone for a "DR" or "ST" reply).
LineFault line_fault_of(ReplyStatus status);

// The line activity of a port or a device.
struct LineCounts {
    std::uint64_t requests = 0;    // frames that went out on the line
    std::uint64_t replies = 0;     // valid replies
    std::uint64_t timeouts = 0;    // LineFault::kTimedOut
    std::uint64_t sum_errors = 0;  // LineFault::kSumCheckError
    std::uint64_t plc_errors = 0;  // LineFault::kPlcError
    // Every exchange by its cause, indexed by LineFault (kNone: the replies).
    std::array<std::uint64_t, kLineFaultCount> by_cause{};
    FILETIME last_error{};  // current_clock() at the last fault; zero while there was none

    std::uint64_t of(LineFault fault) const { return by_cause[static_cast<std::size_t>(fault)]; }
};

class LineStatistics {
  public:
    LineStatistics() = default;
    LineStatistics(const LineStatistics&) = delete;
    LineStatistics& operator=(const LineStatistics&) = delete;

    // Counts one exchange of `device` and of its port: `sent` when the frame went out, `fault`
    // its outcome. A count that cannot be stored for want of memory is lost; the exchange is not
    // affected.
    void record(const ComPtr<DeviceNode>& device, bool sent, LineFault fault);

    // The counts so far (all zero for a device or port without exchanges).
    LineCounts of_device(const DeviceNode& device) const;
    LineCounts of_port(const PortNode& port) const;
    void clear();

  private:
    // A leaf lock: nothing else is taken while it is held.
    mutable std::mutex mutex_;
    std::vector<std::pair<ComPtr<DeviceNode>, LineCounts>> devices_;
    std::vector<std::pair<ComPtr<PortNode>, LineCounts>> ports_;
};
