/*
 * Exercises events, two kinds of lock and timers, mostly through waits with a timeout of 0, which
 * probe the state without blocking. CountedLockTable and TimerTable are shared by the whole
 * process and hand out ids from a fixed number of entries, with 0 meaning full. Tests that fill a
 * table therefore give every entry back, or later tests would find none. Timed waits run on a
 * ManualClock, so 5000 ms pass without real delay.
 */
#include "platform/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

TEST(Event, AutoResetIsConsumedByOneWait) {
    // The first argument selects manual reset and the second the initial state, so e starts set
    // and m starts unset.
    Event e(false, true);
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
    Event m(true, false);
    EXPECT_FALSE(m.wait(0));
    m.set();
    EXPECT_TRUE(m.wait(0));
    EXPECT_TRUE(m.wait(0));  // manual reset stays set
    m.reset();
    EXPECT_FALSE(m.is_set());
}

TEST(Event, TimedWaitFollowsTheTestClock) {
    ManualClock mc;
    ScopedClock scope(mc);
    Event e(false, false);
    std::atomic<int> result{-1};
    std::thread t([&] { result = e.wait(5000) ? 1 : 0; });
    // The waiter must be registered before the clock moves, or its 5000 ms would start after the
    // only advance and the join would never return.
    ASSERT_TRUE(mc.await_waiters(1));
    mc.advance(5000);
    t.join();
    EXPECT_EQ(result, 0);
}

TEST(Event, SetWakesAWaiter) {
    Event e(false, false);
    std::thread t([&] { e.set(); });
    // Either order works: if set() runs first, the event stays set until this wait consumes it.
    EXPECT_TRUE(e.wait(INFINITE));
    t.join();
}

TEST(CountedLock, OneOwnerAtATimeAndReleaseFromAnotherThread) {
    CountedLock lock;
    ASSERT_TRUE(lock.valid());
    // A count of 1 means free; take brings it to 0 and release back to 1, which is also the
    // maximum.
    EXPECT_EQ(CountedLockTable::instance().count(lock.id()), 1);
    EXPECT_TRUE(lock.take());
    EXPECT_FALSE(lock.take(0));
    std::thread other([&] { lock.release(); });
    other.join();
    EXPECT_TRUE(lock.take(0));
    lock.release();
    // Never above the maximum.
    EXPECT_FALSE(CountedLockTable::instance().release(lock.id()));
}

TEST(CountedLock, MutualExclusionUnderContention) {
    CountedLock lock;
    // Plain ints on purpose: the lock under test is their only protection. Two threads inside at
    // once could raise max_inside to 2.
    int inside = 0;
    int max_inside = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(lock.take());
                max_inside = std::max(max_inside, ++inside);
                --inside;
                lock.release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(max_inside, 1);
}

TEST(CountedLockTable, FiftyEntriesThenNone) {
    auto& table = CountedLockTable::instance();
    std::vector<int> ids;
    while (true) {
        const int id = table.create(1, 1);
        if (id == 0)
            break;
        EXPECT_GE(id, 1);
        EXPECT_LE(id, CountedLockTable::kSize);
        ids.push_back(id);
    }
    // Holds only if no other entry is in use when the test starts, since ids has just the ones
    // created here.
    EXPECT_EQ(table.in_use(), CountedLockTable::kSize);
    for (int id : ids)
        table.destroy(id);
    EXPECT_FALSE(table.take(ids.front(), 0));  // a destroyed id is no lock
}

// Takes every free entry of the table for the object's life.
class TableHoarder {
  public:
    TableHoarder() {
        // The loop ends at id 0, which create returns once the table is full.
        while (const int id = CountedLockTable::instance().create(1, 1)) {
            ids_.push_back(id);
        }
    }
    ~TableHoarder() {
        for (const int id : ids_) {
            CountedLockTable::instance().destroy(id);
        }
    }

  private:
    std::vector<int> ids_;
};

TEST(OneOwnerLock, BehavesTheSameFromTheTableAndWithTheTableFull) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "table full" : "table entry");
        // Declared before the lock so that the table is already full when the lock is built, and
        // its entries are freed only after the lock is gone.
        std::optional<TableHoarder> hoarder;
        if (full) {
            hoarder.emplace();
        }
        OneOwnerLock lock;
        EXPECT_EQ(lock.from_table(), !full);
        EXPECT_FALSE(lock.release());  // free: nothing to release
        EXPECT_TRUE(lock.take());
        EXPECT_FALSE(lock.take(0));
        // Ownership is not tied to a thread: the main thread took the lock and another one
        // releases it.
        std::thread other([&] { EXPECT_TRUE(lock.release()); });
        other.join();
        EXPECT_TRUE(lock.take(0));

        // A taker waits until another thread frees the lock.
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            EXPECT_TRUE(lock.take());
            taken = true;
            EXPECT_TRUE(lock.release());
        });
        // Gives the waiter time to reach its blocking take. A slow start cannot fail the test, as
        // taken stays false until the release below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(taken.load());
        EXPECT_TRUE(lock.release());
        waiter.join();
        EXPECT_TRUE(taken.load());
        EXPECT_FALSE(lock.release());
    }
}

TEST(OneOwnerLock, ATimedTakeFollowsTheTestClock) {
    // Filling the table first forces the lock onto its path without a table entry, so this timeout
    // is tested apart from the table's own.
    TableHoarder hoarder;
    ManualClock mc;
    ScopedClock scope(mc);
    OneOwnerLock lock;
    ASSERT_FALSE(lock.from_table());
    ASSERT_TRUE(lock.take());
    std::atomic<int> result{-1};
    std::thread t([&] { result = lock.take(5000) ? 1 : 0; });
    ASSERT_TRUE(mc.await_waiters(1));
    mc.advance(5000);
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(lock.release());
}

TEST(TimerTable, TwentyTimersFirstFreeEntry) {
    auto& table = TimerTable::instance();
    std::vector<int> ids;
    while (const int id = table.create()) {
        ids.push_back(id);
    }
    EXPECT_EQ(table.in_use(), TimerTable::kSize);
    // Frees an entry in the middle of a full table. It is then the only free one, so the next
    // create must return the same id, and the cleanup loop over ids still destroys each entry
    // once.
    const int freed = ids[3];
    table.destroy(freed);
    EXPECT_EQ(table.get(freed), nullptr);
    EXPECT_EQ(table.create(), freed);
    for (int id : ids)
        table.destroy(id);
}

TEST(Timer, SetAndCancelSignalTheEvent) {
    auto& table = TimerTable::instance();
    const int id = table.create();
    ASSERT_NE(id, 0);
    Timer* t = table.get(id);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->active());
    t->set(FILETIME{1234});
    EXPECT_TRUE(t->active());
    EXPECT_EQ(t->due().ticks, 1234u);
    // Setting the timer signals its event. The first wait consumes that signal, so the one seen
    // after cancel() can only come from the cancel.
    EXPECT_TRUE(t->event().wait(0));
    EXPECT_FALSE(t->event().wait(0));  // auto-reset
    t->cancel();
    EXPECT_FALSE(t->active());
    EXPECT_TRUE(t->event().wait(0));
    table.destroy(id);
}
