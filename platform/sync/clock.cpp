/*
 * Supplies the time, sleeps and timed waits, either from the operating system or from counters
 * moved by hand. A global pointer selects the clock, and null stands for the real one. The
 * hand-moved clock keeps UTC time, ticks and a move counter under one mutex; its sleepers and
 * timed waiters register their deadlines there with the move count they last saw. Both they and
 * the await functions poll, so neither side notifies the other.
 */
#include "platform/sync/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};

// Real time between two looks of a ManualClock waiter at the test's time.
constexpr auto kManualPoll = std::chrono::milliseconds(1);
}  // namespace

Clock& current_clock() {
    // Pairs with the release store in set_clock, so a thread that sees a new pointer also sees
    // what was written to the clock before it was installed.
    Clock* c = g_clock.load(std::memory_order_acquire);
    return c != nullptr ? *c : g_system_clock;
}

void set_clock(Clock* c) {
    g_clock.store(c, std::memory_order_release);
}

FILETIME SystemClock::now() {
    return filetime_system_now();
}

std::uint64_t SystemClock::tick_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::sleep_ms(DWORD ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       DWORD timeout_ms, const std::function<bool()>& ready) {
    // INFINITE is 0xFFFFFFFF, which taken as milliseconds would end the wait after about 49.7
    // days.
    if (timeout_ms == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

ManualClock::ManualClock(FILETIME start) : now_(start) {}

FILETIME ManualClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

std::uint64_t ManualClock::tick_ms() {
    std::lock_guard lock(mutex_);
    return ticks_;
}

void ManualClock::sleep_ms(DWORD ms) {
    std::unique_lock lock(mutex_);
    const std::uint64_t deadline = ticks_ + ms;
    // Several threads may share a deadline, so each keeps its own iterator, which stays valid
    // while others insert and erase.
    const auto entry = deadlines_.emplace(deadline, moves_);
    while (ticks_ < deadline) {
        entry->second = moves_;
        // Left during the real sleep, or advance could not take the mutex to move the ticks.
        lock.unlock();
        std::this_thread::sleep_for(kManualPoll);
        lock.lock();
    }
    deadlines_.erase(entry);
}

bool ManualClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       DWORD timeout_ms, const std::function<bool()>& ready) {
    const bool timed = timeout_ms != INFINITE;
    std::uint64_t deadline = UINT64_MAX;
    std::multimap<std::uint64_t, std::uint64_t>::iterator entry;
    if (timed) {
        std::lock_guard own(mutex_);
        deadline = ticks_ + static_cast<std::uint64_t>(timeout_ms);
        entry = deadlines_.emplace(deadline, moves_);
    }
    bool ok = false;
    while (true) {
        // Tested before the deadline, so a condition that holds wins even with a time-out of 0.
        // mutex_ is not held here, so ready() may itself read this clock.
        if (ready()) {
            ok = true;
            break;
        }
        if (timed) {
            std::lock_guard own(mutex_);
            if (ticks_ >= deadline) {
                break;
            }
            entry->second = moves_;
        }
        // Gives up the caller's lock for one slice so that others can change the state.
        cv.wait_for(lock, kManualPoll);
    }
    if (timed) {
        std::lock_guard own(mutex_);
        deadlines_.erase(entry);
    }
    return ok;
}

void ManualClock::advance(DWORD ms) {
    std::lock_guard lock(mutex_);
    // With ticks at 1000, a wait of 500 has deadline 1500: advance(499) leaves it blocked, and a
    // further advance(1) ends it.
    ticks_ += ms;
    now_ = filetime_add_ms(now_, ms);
    ++moves_;
}

void ManualClock::set_now(FILETIME t) {
    std::lock_guard lock(mutex_);
    now_ = t;
    ++moves_;
}

int ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(deadlines_.size());
}

bool ManualClock::await_deadline(std::uint64_t tick, DWORD real_limit_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_limit_ms);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (deadlines_.contains(tick)) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kManualPoll);
    }
}

bool ManualClock::await_seen(DWORD real_limit_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_limit_ms);
    while (true) {
        {
            std::lock_guard lock(mutex_);
            bool all = true;
            for (const auto& [deadline, seen] : deadlines_) {
                // A count older than moves_ belongs to a thread that has not looked since the last
                // move; an empty table passes at once.
                all = all && seen == moves_;
            }
            if (all) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kManualPoll);
    }
}

bool ManualClock::await_waiters(int n, DWORD real_limit_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_limit_ms);
    while (waiters() < n) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(kManualPoll);
    }
    return true;
}

ScopedClock::ScopedClock(Clock& c) : previous_(g_clock.load()) {
    set_clock(&c);
}

ScopedClock::~ScopedClock() {
    set_clock(previous_);
}
