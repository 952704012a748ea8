/*
 * Implements events, counted locks drawn from a fixed table, a lock that falls back on its own
 * flag when that table is full, and a table of timers. Blocking goes through current_clock() with
 * the object's own mutex and condition variable, so the installed clock decides when a wait times
 * out. Changes that can end a wait are made under the mutex and announced after it is released.
 * Table identifiers are the array index plus one, which leaves 0 free to mean none.
 */
#include "platform/sync/sync.h"

Event::Event(bool manual_reset, bool initially_set)
    : manual_reset_(manual_reset), signalled_(initially_set) {}

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    // Wakes all waiters even for an auto-reset event: the first to retake the mutex clears the
    // flag, and the others find it false and wait on.
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool Event::wait(DWORD timeout_ms) {
    std::unique_lock lock(mutex_);
    const bool ok = current_clock().wait(lock, cv_, timeout_ms, [this] { return signalled_; });
    // The mutex is still held after the wait, so seeing and clearing the signal are one step and
    // two threads cannot consume the same one.
    if (ok && !manual_reset_) {
        signalled_ = false;
    }
    return ok;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

CountedLockTable& CountedLockTable::instance() {
    static CountedLockTable table;
    return table;
}

int CountedLockTable::create(LONG initial_count, LONG maximum_count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kSize; ++i) {
        if (!entries_[i].used) {
            entries_[i] = Entry{true, initial_count, maximum_count};
            return i + 1;
        }
    }
    return 0;
}

void CountedLockTable::destroy(int id) {
    {
        std::lock_guard lock(mutex_);
        if (valid(id)) {
            entries_[id - 1] = Entry{};
        }
    }
    cv_.notify_all();
}

bool CountedLockTable::take(int id, DWORD timeout_ms) {
    std::unique_lock lock(mutex_);
    if (!valid(id)) {
        return false;
    }
    // A lock destroyed while we wait ends the wait as a failure.
    const bool ok = current_clock().wait(lock, cv_, timeout_ms,
                                         [&] { return !valid(id) || entries_[id - 1].count > 0; });
    // The wait also succeeds when the entry was destroyed, so validity is tested again before the
    // count is touched.
    if (!ok || !valid(id)) {
        return false;
    }
    --entries_[id - 1].count;
    return true;
}

bool CountedLockTable::release(int id) {
    {
        std::lock_guard lock(mutex_);
        if (!valid(id) || entries_[id - 1].count >= entries_[id - 1].maximum) {
            return false;
        }
        ++entries_[id - 1].count;
    }
    // One condition variable serves all entries, so notify_one could wake a thread waiting for
    // another id and leave the right one asleep.
    cv_.notify_all();
    return true;
}

LONG CountedLockTable::count(int id) const {
    std::lock_guard lock(mutex_);
    return valid(id) ? entries_[id - 1].count : 0;
}

int CountedLockTable::in_use() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Entry& e : entries_) {
        n += e.used ? 1 : 0;
    }
    return n;
}

CountedLock::CountedLock() : id_(CountedLockTable::instance().create(1, 1)) {}

CountedLock::~CountedLock() {
    if (id_ != 0) {
        CountedLockTable::instance().destroy(id_);
    }
}

bool OneOwnerLock::take(DWORD timeout_ms) {
    // The id is fixed at construction, so take and release follow the same path for the lock's
    // whole life.
    if (counted_.valid()) {
        return counted_.take(timeout_ms);
    }
    std::unique_lock lock(mutex_);
    if (!current_clock().wait(lock, cv_, timeout_ms, [this] { return !taken_; })) {
        return false;
    }
    taken_ = true;
    return true;
}

bool OneOwnerLock::release() {
    if (counted_.valid()) {
        return CountedLockTable::instance().release(counted_.id());
    }
    {
        std::lock_guard lock(mutex_);
        if (!taken_) {
            return false;
        }
        taken_ = false;
    }
    // One is enough here, since the waiters all want this lock and only one can take it.
    cv_.notify_one();
    return true;
}

void Timer::set(FILETIME due) {
    {
        std::lock_guard lock(mutex_);
        due_ = due;
        active_ = true;
    }
    event_.set();
}

void Timer::cancel() {
    {
        std::lock_guard lock(mutex_);
        active_ = false;
    }
    // Signalled on cancelling too, so that a thread blocked on the event wakes and can find the
    // timer inactive.
    event_.set();
}

bool Timer::active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

FILETIME Timer::due() const {
    std::lock_guard lock(mutex_);
    return due_;
}

TimerTable& TimerTable::instance() {
    static TimerTable table;
    return table;
}

int TimerTable::create() {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kSize; ++i) {
        if (!used_[i]) {
            used_[i] = true;
            timers_[i].cancel();
            // Must follow cancel, which signals the event; otherwise the new holder's first wait
            // would return at once.
            timers_[i].event().reset();
            return i + 1;
        }
    }
    return 0;
}

void TimerTable::destroy(int id) {
    std::lock_guard lock(mutex_);
    if (id >= 1 && id <= kSize) {
        used_[id - 1] = false;
    }
}

Timer* TimerTable::get(int id) {
    std::lock_guard lock(mutex_);
    return (id >= 1 && id <= kSize && used_[id - 1]) ? &timers_[id - 1] : nullptr;
}

int TimerTable::in_use() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (bool u : used_) {
        n += u ? 1 : 0;
    }
    return n;
}
