#include "platform/sync/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(ManualClock, SleepEndsOnlyWhenTheTestAdvancesTime) {
    ManualClock mc;
    ScopedClock scope(mc);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        current_clock().sleep_ms(5000);
        woke = true;
    });
    ASSERT_TRUE(mc.await_waiters(1));
    mc.advance(4999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    mc.advance(1);
    t.join();
    EXPECT_TRUE(woke);
}

TEST(ManualClock, SettingTheTimeLeavesTicksAlone) {
    ManualClock mc;
    const FILETIME start = mc.now();
    mc.advance(250);
    EXPECT_EQ(mc.tick_ms(), 250u);
    EXPECT_EQ(filetime_diff_ms(start, mc.now()), 250);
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
    EXPECT_TRUE(sc.wait(lock, cv, INFINITE, [] { return true; }));
}
