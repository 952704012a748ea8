// DeviceState: the driver's per-device record of line health. After FailureLimit consecutive
// failed transactions a device goes offline for OfflineTime milliseconds: its blocks then end at
// once, without traffic, so that a dead station does not hold its line for a read time-out on
// every poll. The first block after the waiting time is sent again.
//
// The device lock serialises every transaction of one device, reads and writes alike; it is a
// counted lock of the process-wide table (initial count 1, maximum 1). All times are read
// through current_clock().
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "platform/com/unknown.h"
#include "platform/sync/sync.h"

class DeviceNode;

class DeviceState final : public ComObject<IUnknown>, public Counted<DeviceState> {
  public:
    static constexpr const char* kCountName = "DeviceState";

    // FailureLimit and OfflineTime (milliseconds) as the device record gives them.
    DeviceState(LONG failure_limit, LONG offline_time_ms);

    // A state initialised from the device record. E_OUTOFMEMORY.
    CALVEX_NODISCARD static HRESULT create(const DeviceNode& device, ComPtr<DeviceState>* state);

    // The device lock: take waits without time limit. When the process-wide table had no free
    // entry the state uses a lock of its own with the same behaviour, so that a plant with more
    // devices than the table holds still polls every one of them.
    CALVEX_NODISCARD HRESULT lock();
    void unlock();

    // Whether a block may go on the line now. Offline and the retry time reached: the failure
    // count and the offline flag are cleared and the answer is yes.
    bool available();
    // A transaction that got a valid reply: the failure count starts again at 0.
    void report_success();
    // A failed transaction. With an OfflineTime of 0 (or below) nothing changes; otherwise the
    // failure count goes up and, once it reaches FailureLimit, the device goes offline until now
    // + OfflineTime.
    void report_failure();

    LONG failure_limit() const { return failure_limit_; }
    LONG offline_time() const { return offline_time_; }
    LONG failure_count() const;
    bool offline() const;
    FILETIME retry_time() const;
    // Whether the device lock comes from the process-wide table.
    bool uses_counted_lock() const { return counted_.valid(); }

  private:
    ~DeviceState() override = default;

    const LONG failure_limit_;
    const LONG offline_time_;

    // The fields below. Taken with or without the device lock held, never the other way round;
    // no other lock is taken under it.
    mutable std::mutex state_lock_;
    LONG failure_count_ = 0;
    bool offline_ = false;
    FILETIME retry_time_{};

    CountedLock counted_;
    // The lock used when the table was full: own_taken_ under own_mutex_, held only briefly
    // while taking or giving back the device lock (nothing is taken under it).
    std::mutex own_mutex_;
    std::condition_variable own_cv_;
    bool own_taken_ = false;
};
