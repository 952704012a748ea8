/*
 * Runs a sleep or a timed wait on a second thread against a clock that the test moves by hand, and
 * checks at which tick it ends. ScopedClock makes the manual clock the current one before the
 * thread starts, so current_clock() on that thread finds it. The remaining tests cover how ticks
 * relate to UTC time, the restoring of the previous clock, and the system clock in real time.
 */
#include "platform/sync/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

TEST(ManualClock, SleepEndsOnlyWhenTheTestAdvancesTime) {
    ManualClock mc;
    ScopedClock scope(mc);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        current_clock().sleep_ms(5000);
        woke = true;
    });
    // The sleeper must register before time moves. If it started after the first advance, its end
    // would be 4999 + 5000 = 9999, the clock would stop at 5000 and the join would hang.
    ASSERT_TRUE(mc.await_waiters(1));
    mc.advance(4999);
    // The sleeper has looked at 4999 and is still asleep.
    ASSERT_TRUE(mc.await_seen());
    EXPECT_EQ(mc.waiters(), 1);
    EXPECT_FALSE(woke);
    mc.advance(1);
    t.join();
    EXPECT_TRUE(woke);
}

TEST(ManualClock, TimedWaitLooksAtEachMoveAndEndsAtItsDeadline) {
    ManualClock mc;
    ScopedClock scope(mc);
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> ended{false};
    std::thread t([&] {
        std::unique_lock lock(m);
        EXPECT_FALSE(current_clock().wait(lock, cv, 300, [] { return false; }));
        ended = true;
    });
    // A new clock starts at tick 0, so a 300 ms wait has its deadline at tick 300.
    ASSERT_TRUE(mc.await_deadline(300));
    for (int i = 0; i < 2; ++i) {
        mc.advance(100);
        ASSERT_TRUE(mc.await_seen());
        EXPECT_EQ(mc.waiters(), 1);
    }
    mc.set_now(filetime_add_ms(mc.now(), 60'000));  // the UTC time alone does not end it
    ASSERT_TRUE(mc.await_seen());
    EXPECT_EQ(mc.waiters(), 1);
    // Ticks went 100, 200 and now 300.
    mc.advance(100);
    t.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(mc.waiters(), 0);
}

TEST(ManualClock, SettingTheTimeLeavesTicksAlone) {
    ManualClock mc;
    const FILETIME start = mc.now();
    mc.advance(250);
    EXPECT_EQ(mc.tick_ms(), 250u);
    EXPECT_EQ(filetime_diff_ms(start, mc.now()), 250);
    // The offset counts from start, so it replaces the 250 ms gained above: the difference is
    // -3600000, not -3599750.
    mc.set_now(filetime_add_ms(start, -3'600'000));
    EXPECT_EQ(mc.tick_ms(), 250u);
    EXPECT_EQ(filetime_diff_ms(start, mc.now()), -3'600'000);
}

TEST(Clock, ScopedClockRestoresThePrevious) {
    Clock* real = &current_clock();
    {
        ManualClock mc;
        ScopedClock scope(mc);
        EXPECT_EQ(&current_clock(), &mc);
    }
    EXPECT_EQ(&current_clock(), real);
}

TEST(SystemClock, WaitTimesOutAndSeesReadiness) {
    SystemClock sc;
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_FALSE(sc.wait(lock, cv, 10, [] { return false; }));
    // Nobody notifies cv, so this returns only because the predicate is already true.
    EXPECT_TRUE(sc.wait(lock, cv, INFINITE, [] { return true; }));
}
