// Shows that a thread is blocked without sleeping and then asserting it did not get through.
// Users link the platform's sync library (the driver and server libraries bring it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sync/clock.h"

namespace test_support {

// Installed as the process clock for its life, it hands every call on to the clock it replaced
// and notes which threads are in a wait that began with its condition false: a thread that found
// a lock taken (or an event not set) and now waits for it. The locks and events of platform/sync
// wait through the current clock, also without a time limit.
class BlockedWaitProbe final : public Clock {
  public:
    BlockedWaitProbe() : inner_(current_clock()), installed_(*this) {}
    BlockedWaitProbe(const BlockedWaitProbe&) = delete;
    BlockedWaitProbe& operator=(const BlockedWaitProbe&) = delete;

    FILETIME now() override { return inner_.now(); }
    std::uint64_t tick_ms() override { return inner_.tick_ms(); }
    void sleep_ms(DWORD ms) override { inner_.sleep_ms(ms); }

    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeout_ms,
              const std::function<bool()>& ready) override {
        if (ready()) {
            return true;
        }
        const std::thread::id self = std::this_thread::get_id();
        std::multiset<std::thread::id>::iterator entry;
        {
            std::lock_guard guard(mutex_);
            entry = blocked_.insert(self);
        }
        changed_.notify_all();
        // The caller's lock stays held until the inner wait releases it, so nothing the caller
        // waits for can happen in between and be missed.
        const bool ok = inner_.wait(lock, cv, timeout_ms, ready);
        {
            std::lock_guard guard(mutex_);
            blocked_.erase(entry);
        }
        return ok;
    }

    // Whether `thread` is waiting now with its condition false.
    bool blocked(std::thread::id thread) const {
        std::lock_guard guard(mutex_);
        return blocked_.count(thread) > 0;
    }

    // Blocks until `thread` waits with its condition false, at most `limit` in real time (a
    // bound for a broken build, not a timing). Returns whether it did.
    bool await_blocked(std::thread::id thread,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return blocked_.count(thread) > 0; });
    }

  private:
    Clock& inner_;
    // Lock order: a caller's lock (held inside wait) before mutex_.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::multiset<std::thread::id> blocked_;
    ScopedClock installed_;  // last: the previous clock is back before the counters go
};

}  // namespace test_support
