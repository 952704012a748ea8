// Events, critical sections, the counted-lock table and the timer table.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>

#include "common/filetime.h"
#include "common/types.h"
#include "platform/sync/clock.h"

// The platform's critical sections are re-entrant.
using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<std::recursive_mutex>;

// A manual- or auto-reset event. Waits with a time limit go through current_clock().
class Event {
  public:
    Event(bool manual_reset, bool initially_set);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when the event was signalled within timeout_ms (INFINITE: no limit). An
    // auto-reset event is reset by the wait that sees it.
    bool wait(DWORD timeout_ms = INFINITE);
    bool is_set() const;

  private:
    const bool manual_reset_;
    // Lock order: this, then the clock's (a timed wait).
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

// The process-wide table of 50 counted locks from which ports and device states take their
// locks. Identifiers run from 1 to 50; 0 means none. A taken lock may be released by another
// thread than the one that took it.
class CountedLockTable {
  public:
    static constexpr int kSize = 50;
    static CountedLockTable& instance();

    // Takes the first free entry; 0 when all 50 are in use.
    int create(LONG initial_count, LONG maximum_count);
    void destroy(int id);
    // Waits until the count is above 0 and takes one; false on time-out or a bad id.
    bool take(int id, DWORD timeout_ms = INFINITE);
    // Gives one back (never above the maximum); false on a bad id or a full count.
    bool release(int id);
    LONG count(int id) const;
    int in_use() const;

  private:
    struct Entry {
        bool used = false;
        LONG count = 0;
        LONG maximum = 0;
    };
    bool valid(int id) const { return id >= 1 && id <= kSize && entries_[id - 1].used; }

    // Lock order: this, then the clock's (a timed take).
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::array<Entry, kSize> entries_{};
};

// A counted lock with one owner at a time, drawn from the table for its life.
class CountedLock {
  public:
    CountedLock();  // initial count 1, maximum 1
    ~CountedLock();
    CountedLock(const CountedLock&) = delete;
    CountedLock& operator=(const CountedLock&) = delete;

    bool valid() const { return id_ != 0; }
    int id() const { return id_; }
    bool take(DWORD timeout_ms = INFINITE) {
        return CountedLockTable::instance().take(id_, timeout_ms);
    }
    void release() { CountedLockTable::instance().release(id_); }

  private:
    int id_;
};

// A lock with one owner at a time that any thread may release: an entry of the counted-lock
// table while one is free, otherwise a lock of its own that behaves the same. The table holds 50
// entries for the whole process and its users keep theirs for their life, so a plant with more
// ports and devices than that would otherwise leave the latecomers without a lock.
class OneOwnerLock {
  public:
    OneOwnerLock() = default;  // free
    OneOwnerLock(const OneOwnerLock&) = delete;
    OneOwnerLock& operator=(const OneOwnerLock&) = delete;

    // Whether the lock is an entry of the table (its id then names it there).
    bool from_table() const { return counted_.valid(); }
    int id() const { return counted_.id(); }
    // Waits until the lock is free and takes it; false on time-out.
    bool take(DWORD timeout_ms = INFINITE);
    // Frees the lock; false when it was free.
    bool release();

  private:
    CountedLock counted_;
    // The lock of its own, when the table had no free entry. Lock order: this, then the
    // clock's (a timed take).
    std::mutex mutex_;
    std::condition_variable cv_;
    bool taken_ = false;
};

// One timer of the process-wide table of 20: an auto-reset event with a due time and an
// active flag. Setting stores the due time, marks it active and signals the event;
// cancelling clears the flag and signals the event.
class Timer {
  public:
    void set(FILETIME due);
    void cancel();
    bool active() const;
    FILETIME due() const;
    Event& event() { return event_; }

  private:
    // Lock order: a leaf; the event is set after it is left.
    mutable std::mutex mutex_;
    FILETIME due_{};
    bool active_ = false;
    Event event_{false, false};
};

class TimerTable {
  public:
    static constexpr int kSize = 20;
    static TimerTable& instance();

    // Takes the first free entry (identifiers 1 to 20); 0 when all are taken.
    int create();
    void destroy(int id);
    Timer* get(int id);
    int in_use() const;

  private:
    // Lock order: this, then a timer's, then its event's (create resets the entry).
    mutable std::mutex mutex_;
    std::array<bool, kSize> used_{};
    std::array<Timer, kSize> timers_;
};
