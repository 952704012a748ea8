#include "server/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/server_manager.h"
#include "server_test_support.h"

namespace {

// Runs the module's loop on its own thread with the test clock.
class ModuleTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        scope_ = std::make_unique<ScopedClock>(clock_);
        factory_ = make_com<ServerManagerFactory>();
        threads_before_ = process_thread_count();
        loop_ = std::thread([this] {
            loop_thread_id_ = GetCurrentThreadId();
            result_ =
                ComModule::instance().run({{CLSID_ServerManager, ComPtr<IUnknown>(factory_)}});
            threads_at_return_ = settled_thread_count(threads_before_ + 1);
            done_ = true;
        });
        // Wait (in real time, generously) until the class is served.
        ComPtr<IServerManager> probe;
        for (int i = 0; i < 5000 && FAILED(co_create(CLSID_ServerManager, &probe)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(probe);
        probe.reset();  // the last reference: the 5 s start here
    }
    void TearDown() override {
        if (loop_.joinable()) {
            loop_.join();
        }
        scope_.reset();
        ServerTestBase::TearDown();
    }
    // Whether the loop goes on at the clock's present time: every wait on the clock has
    // looked at it, and what ends the loop still waits (the monitor's count-down or the
    // closing pause), or the monitor counts down nothing until the next last release.
    bool still_running() {
        if (!clock_.await_seen()) {
            return false;
        }
        if (clock_.waiters() == 0 && !eventually_idle()) {
            return false;
        }
        return !done_;
    }
    // Polls in real time; the limit only ends a broken test.
    template <class Pred>
    static bool eventually_true(Pred pred) {
        for (int i = 0; i < 10000; ++i) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static bool eventually_idle() {
        return eventually_true([] { return ComModule::instance().monitor_idle_for_test(); });
    }
    void finish() {
        // After WM_QUIT the loop revokes the class objects and pauses for 1 s.
        for (int i = 0; i < 10000 && !done_; ++i) {
            if (clock_.waiters() > 0) {
                clock_.advance(100);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(done_);
        EXPECT_EQ(result_, S_OK);
    }

    ManualClock clock_;
    std::unique_ptr<ScopedClock> scope_;
    ComPtr<ServerManagerFactory> factory_;
    std::thread loop_;
    std::atomic<DWORD> loop_thread_id_{0};
    int threads_before_ = 0;
    std::atomic<int> threads_at_return_{0};
    std::atomic<bool> done_{false};
    HRESULT result_ = E_UNEXPECTED;
};

}  // namespace

TEST_F(ModuleTest, EndsFiveSecondsAfterTheLastObjectPlusThePause) {
    ASSERT_TRUE(clock_.await_deadline(5000));  // the monitor's wait after the last release
    clock_.advance(4999);
    EXPECT_TRUE(still_running());
    clock_.advance(1);
    // WM_QUIT is posted; the loop now sleeps its 1 s pause on the clock.
    ASSERT_TRUE(clock_.await_deadline(6000));
    clock_.advance(999);
    EXPECT_TRUE(still_running());
    clock_.advance(1);
    loop_.join();
    EXPECT_TRUE(done_);
    EXPECT_EQ(result_, S_OK);
    // The classes are no longer served.
    ComPtr<IServerManager> late;
    EXPECT_EQ(co_create(CLSID_ServerManager, &late), REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleTest, ANewObjectWithinTheTimeoutKeepsItRunning) {
    ASSERT_TRUE(clock_.await_deadline(5000));
    clock_.advance(3000);
    ComPtr<IServerManager> second;
    ASSERT_EQ(co_create(CLSID_ServerManager, &second), S_OK);
    clock_.advance(3000);  // the first 5 s have passed, but an object lives
    EXPECT_TRUE(still_running());
    second.reset();  // the count starts again from here
    ASSERT_TRUE(clock_.await_deadline(11000));
    clock_.advance(4000);
    EXPECT_TRUE(still_running());
    finish();
}

TEST_F(ModuleTest, AConnectedCoreKeepsTheProcessAlive) {
    ComPtr<IServerManager> m;
    ASSERT_EQ(co_create(CLSID_ServerManager, &m), S_OK);
    ASSERT_EQ(m->put_DAActive(1), S_OK);
    m.reset();  // the manager keeps the core connected; the core locks the module
    ASSERT_TRUE(clock_.await_deadline(5000));
    clock_.advance(10000);
    EXPECT_TRUE(still_running());
    ASSERT_EQ(co_create(CLSID_ServerManager, &m), S_OK);
    ASSERT_EQ(m->put_DAActive(0), S_OK);
    m.reset();
    finish();
}

TEST_F(ModuleTest, AQuitFromElsewhereStopsAndJoinsTheCountingMonitor) {
    ASSERT_TRUE(clock_.await_deadline(5000));  // the monitor counts down
    // A stop signal ends the loop while the monitor still waits for its 5 s.
    // (The loop's queue exists once it first asks for a message.)
    ASSERT_TRUE(eventually_true([&] { return PostThreadMessage(loop_thread_id_, WM_QUIT, 0, 0); }));
    ASSERT_TRUE(clock_.await_deadline(1000));  // the closing pause
    clock_.advance(1000);                      // the monitor's 5 s have not passed
    loop_.join();
    EXPECT_EQ(result_, S_OK);
    // Only the loop's own thread is left beside those before it: the monitor was joined.
    EXPECT_EQ(threads_at_return_, threads_before_ + 1);
    EXPECT_FALSE(ComModule::instance().monitor_idle_for_test());
}

namespace {

// The module's loop started for an activation, on its own thread with the test clock; no
// object is ever made.
class ModuleStartedForActivationTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        scope_ = std::make_unique<ScopedClock>(clock_);
        factory_ = make_com<ServerManagerFactory>();
        ComModule::instance().set_count_down_from_start(true);
        loop_ = std::thread([this] {
            loop_thread_id_ = GetCurrentThreadId();
            result_ =
                ComModule::instance().run({{CLSID_ServerManager, ComPtr<IUnknown>(factory_)}});
            done_ = true;
        });
    }
    void TearDown() override {
        if (loop_.joinable()) {
            // A failed test's loop may still run: a stop ends it (the clock moves the pause).
            for (int i = 0; i < 10000 && !done_; ++i) {
                (void)PostThreadMessage(loop_thread_id_, WM_QUIT, 0, 0);
                clock_.advance(1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            loop_.join();
        }
        ComModule::instance().set_count_down_from_start(false);
        scope_.reset();
        ServerTestBase::TearDown();
    }

    ManualClock clock_;
    std::unique_ptr<ScopedClock> scope_;
    ComPtr<ServerManagerFactory> factory_;
    std::thread loop_;
    std::atomic<DWORD> loop_thread_id_{0};
    std::atomic<bool> done_{false};
    HRESULT result_ = E_UNEXPECTED;
};

}  // namespace

// Nobody activates it: it ends 5 s after it began serving, plus the pause.
TEST_F(ModuleStartedForActivationTest, ItEndsWhenNoObjectComesWithinTheTimeout) {
    ASSERT_TRUE(clock_.await_deadline(5000));
    clock_.advance(4999);
    ASSERT_TRUE(clock_.await_seen());
    EXPECT_FALSE(done_);
    clock_.advance(1);
    ASSERT_TRUE(clock_.await_deadline(6000));  // the closing pause
    clock_.advance(1000);
    loop_.join();
    EXPECT_EQ(result_, S_OK);
}

// An object that comes within the 5 s and stays keeps it running; its release starts the
// count again.
TEST_F(ModuleStartedForActivationTest, AnObjectWithinTheTimeoutKeepsItRunning) {
    ASSERT_TRUE(clock_.await_deadline(5000));
    ComPtr<IServerManager> m;
    ASSERT_EQ(co_create(CLSID_ServerManager, &m), S_OK);
    clock_.advance(10000);
    // The count-down ended with an object alive: the monitor waits for the next last release.
    for (int i = 0; i < 10000 && !ComModule::instance().monitor_idle_for_test(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ComModule::instance().monitor_idle_for_test());
    EXPECT_FALSE(done_);
    m.reset();
    ASSERT_TRUE(clock_.await_deadline(15000));
    clock_.advance(5000);
    ASSERT_TRUE(clock_.await_deadline(16000));
    clock_.advance(1000);
    loop_.join();
    EXPECT_EQ(result_, S_OK);
}
