/*
 * Translates receive outcomes into fault causes and tallies them per device and per port.
 * line_fault_of maps a reply status to a LineFault; record books a LineFault twice under one
 * mutex, for the device and for its port, with the same time. The tallies lie in two vectors
 * searched by node address, and the getters hand out copies, so a caller's snapshot stays as it
 * was while counting goes on.
 */
#include "driver/line_statistics.h"

#include <algorithm>

#include "common/allocation.h"
#include "platform/sync/clock.h"

const char* line_fault_text(LineFault fault) {
    switch (fault) {
        case LineFault::kNone:
            return "none";
        case LineFault::kSendError:
            return "send error";
        case LineFault::kTimedOut:
            return "timed out";
        case LineFault::kNoStart:
            return "reply start missing";
        case LineFault::kTooLong:
            return "reply too long";
        case LineFault::kTooShort:
            return "reply too short";
        case LineFault::kTooSlow:
            return "reply too slow";
        case LineFault::kSumCheckError:
            return "sum check error";
        case LineFault::kPlcError:
            return "PLC error";
        case LineFault::kReadFailed:
            return "read failed";
        case LineFault::kOutOfMemory:
            return "out of memory";
    }
    // Reached by a value outside the enumerators; without a default label a compiler can warn when
    // a new cause has no text.
    return "?";
}

LineFault line_fault_of(ReplyStatus status) {
    switch (status) {
        case ReplyStatus::kData:
        case ReplyStatus::kStatus:
            return LineFault::kNone;
        case ReplyStatus::kReadFailed:
            return LineFault::kReadFailed;
        case ReplyStatus::kTimedOut:
            return LineFault::kTimedOut;
        case ReplyStatus::kNoStart:
            return LineFault::kNoStart;
        case ReplyStatus::kTooLong:
            return LineFault::kTooLong;
        case ReplyStatus::kTooShort:
            return LineFault::kTooShort;
        case ReplyStatus::kTooSlow:
            return LineFault::kTooSlow;
        case ReplyStatus::kSumCheckError:
            return LineFault::kSumCheckError;
        case ReplyStatus::kPlcError:
            return LineFault::kPlcError;
        case ReplyStatus::kOutOfMemory:
            return LineFault::kOutOfMemory;
    }
    // An unlisted status counts as a failed read, so it cannot pass for a valid reply.
    return LineFault::kReadFailed;
}

namespace {

// The caller holds mutex_. A frame that failed to go out (sent false, kSendError) leaves requests
// alone, adds 1 to by_cause[1] and sets last_error.
void count(LineCounts& c, bool sent, LineFault fault, FILETIME now) {
    if (sent) {
        ++c.requests;
    }
    // The cause is the index itself, so a new enumerator needs kLineFaultCount raised with it.
    ++c.by_cause[static_cast<std::size_t>(fault)];
    switch (fault) {
        case LineFault::kNone:
            ++c.replies;
            return;
        case LineFault::kTimedOut:
            ++c.timeouts;
            break;
        case LineFault::kSumCheckError:
            ++c.sum_errors;
            break;
        case LineFault::kPlcError:
            ++c.plc_errors;
            break;
        default:
            break;
    }
    c.last_error = now;
}

// The counts of `key` in `list`, a new entry when it has none; nullptr without memory.
template <class Node>
LineCounts* entry(std::vector<std::pair<ComPtr<Node>, LineCounts>>& list, const ComPtr<Node>& key) {
    for (auto& e : list) {
        if (e.first.get() == key.get()) {
            return &e.second;
        }
    }
    // Growing the vector may move its elements: a pointer returned earlier for the same list is
    // then dead, so use it at once and under the lock.
    if (!try_allocation([&] { list.emplace_back(key, LineCounts{}); })) {
        return nullptr;
    }
    return &list.back().second;
}

template <class Node>
LineCounts find(const std::vector<std::pair<ComPtr<Node>, LineCounts>>& list, const Node& key) {
    for (const auto& e : list) {
        if (e.first.get() == &key) {
            return e.second;
        }
    }
    return {};
}

}  // namespace

void LineStatistics::record(const ComPtr<DeviceNode>& device, bool sent, LineFault fault) {
    if (!device) {
        return;
    }
    // Port and time are fetched before locking, which keeps these calls out of the locked section.
    const ComPtr<PortNode> port = device->port();
    const FILETIME now = current_clock().now();
    std::lock_guard guard(mutex_);
    if (LineCounts* c = entry(devices_, device)) {
        count(*c, sent, fault, now);
    }
    if (port) {
        if (LineCounts* c = entry(ports_, port)) {
            count(*c, sent, fault, now);
        }
    }
}

LineCounts LineStatistics::of_device(const DeviceNode& device) const {
    std::lock_guard guard(mutex_);
    return find(devices_, device);
}

LineCounts LineStatistics::of_port(const PortNode& port) const {
    std::lock_guard guard(mutex_);
    return find(ports_, port);
}

void LineStatistics::clear() {
    // Dropping the entries also releases their node references. Until then a counted node stays
    // alive, so its address cannot come to stand for another node.
    std::lock_guard guard(mutex_);
    devices_.clear();
    ports_.clear();
}
