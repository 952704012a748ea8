/*
 * Checks that held_by_this_thread answers for the calling thread, not for the mutex as a whole,
 * with plain and recursive mutexes, and that CALVEX_ASSERT_HELD aborts when the lock is not held.
 */
#include "platform/sync/lock_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

TEST(LockCheck, SeesOnlyTheOwningThreadAlsoAfterAConditionWait) {
    std::mutex m;
    std::condition_variable cv;
    EXPECT_FALSE(held_by_this_thread(m));
    std::unique_lock lock(m);
    EXPECT_TRUE(held_by_this_thread(m));
    cv.wait_for(lock, std::chrono::milliseconds(1));  // unlocks and locks again underneath
    EXPECT_TRUE(held_by_this_thread(m));
    // The async policy forces a new thread; a deferred call would run in get() on this thread,
    // which owns the mutex, and yield true.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return held_by_this_thread(m); }).get());
    lock.unlock();
    EXPECT_FALSE(held_by_this_thread(m));
}

TEST(LockCheck, RecursiveMutexIsHeldUntilTheLastUnlock) {
    std::recursive_mutex m;
    {
        std::lock_guard outer(m);
        {
            std::lock_guard inner(m);
            EXPECT_TRUE(held_by_this_thread(m));
        }
        // The inner guard took the depth from 2 to 1, so the mutex is still owned.
        EXPECT_TRUE(held_by_this_thread(m));
        EXPECT_FALSE(std::async(std::launch::async, [&] { return held_by_this_thread(m); }).get());
    }
    EXPECT_FALSE(held_by_this_thread(m));
}

TEST(LockCheckDeathTest, AssertionAbortsWhenTheLockIsNotHeld) {
    std::mutex m;
    {
        std::lock_guard lock(m);
        CALVEX_ASSERT_HELD(m);  // held: nothing happens
    }
    // The death test runs the statement in a child process, so the abort does not end the test
    // run. The message carries the macro's argument as written, here m.
    EXPECT_DEATH(CALVEX_ASSERT_HELD(m), "lock not held: m");
}
