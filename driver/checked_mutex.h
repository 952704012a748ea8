// A plain mutex that, in debug builds, knows the thread holding it, so that a helper that must
// run under it can assert that it does (CALVEX_ASSERT_HELD). Release builds keep only the mutex.
#pragma once

#include <cassert>
#include <mutex>

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

class CheckedMutex {
  public:
    void lock() {
        mutex_.lock();
#ifndef NDEBUG
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
    }
    bool try_lock() {
        if (!mutex_.try_lock()) {
            return false;
        }
#ifndef NDEBUG
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
        return true;
    }
    void unlock() {
#ifndef NDEBUG
        owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
        mutex_.unlock();
    }
    // Whether the calling thread holds the mutex (always true in release builds).
    bool held_here() const {
#ifndef NDEBUG
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
        return true;
#endif
    }

  private:
    std::mutex mutex_;
#ifndef NDEBUG
    std::atomic<std::thread::id> owner_{};
#endif
};

#define CALVEX_ASSERT_HELD(m) assert((m).held_here())
