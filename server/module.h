// The COM module of VantrelCalvexRun: the lock count of live objects and server locks, and the
// delayed shutdown that ends the process a few seconds after the last one has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/apartment.h"
#include "platform/sync/sync.h"

class ComModule {
  public:
    static constexpr DWORD kShutdownTimeoutMs = 5000;
    static constexpr DWORD kShutdownPauseMs = 1000;

    // The process's module. Tests may make their own.
    static ComModule& instance();

    ComModule();
    ~ComModule();
    ComModule(const ComModule&) = delete;
    ComModule& operator=(const ComModule&) = delete;

    // Every COM object of the server locks the module for its life; so does LockServer.
    LONG lock();
    // At 0: with delayed shutdown, note activity and wake the shutdown monitor; without it,
    // post WM_QUIT to the main thread at once.
    LONG unlock();
    LONG lock_count() const { return lock_count_.load(); }
    // Waits until the count is 0, at most `bound`; true when it is. It polls every few
    // milliseconds, since unlock takes no lock to signal with. For the process's end, where
    // the last object may still be going on another thread (a task that held it).
    CALVEX_NODISCARD bool wait_until_unlocked(std::chrono::milliseconds bound) const;

    bool delayed_shutdown() const { return delayed_shutdown_.load(); }
    // A process started for an activation counts down from the moment it serves, as after a
    // last release: a client may have been served by another server started at the same
    // moment, or have gone before activating, and nothing else would end the process. Set
    // before run.
    void set_count_down_from_start(bool on) { count_down_from_start_ = on; }
    // Test hook: whether the shutdown monitor waits, without a time limit, for the next time
    // the count reaches 0 (it counts down nothing and will post nothing until then).
    bool monitor_idle_for_test() const { return monitor_idle_.load(); }

    // One class object to register: its CLSID and the object.
    struct ClassObject {
        CLSID clsid;
        ComPtr<IUnknown> object;
    };

    // Registers the class objects (suspended), starts the shutdown monitor, resumes them, runs
    // the calling thread's message loop until WM_QUIT, revokes the class objects and pauses
    // (1 s) when the shutdown was delayed. The monitor is stopped and joined before it
    // returns, whatever ended the loop. Returns the first failure or the revoke result.
    CALVEX_NODISCARD HRESULT run(const std::vector<ClassObject>& classes);

  private:
    void monitor();
    // Tells the monitor to end, wakes it and joins it (no-op when it is not running).
    void stop_monitor();
    CALVEX_NODISCARD HRESULT revoke_all();

    // Shared with every thread that locks or unlocks the module, and with the monitor; no
    // mutex is taken here, so the module's lock and unlock nest under any other lock.
    std::atomic<LONG> lock_count_{0};
    std::atomic<DWORD> main_thread_id_{0};
    std::atomic<bool> delayed_shutdown_{true};
    std::atomic<bool> activity_{false};
    std::atomic<bool> count_down_from_start_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> monitor_idle_{false};
    Event shutdown_event_{false, false};
    // The thread that runs run() only.
    std::thread monitor_thread_;
    std::vector<DWORD> cookies_;
};

// Holds one module lock for the life of the object that has it as a member.
class ModuleLock {
  public:
    ModuleLock() { ComModule::instance().lock(); }
    ~ModuleLock() { ComModule::instance().unlock(); }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;
};
