// The COM module of VantrelCalvexRun: the lock count of live objects and server locks, and the
// delayed shutdown that ends the process a few seconds after the last one has gone.
#pragma once

#include <atomic>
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

    bool delayed_shutdown() const { return delayed_shutdown_; }

    // One class object to register: its CLSID and the object.
    struct ClassObject {
        CLSID clsid;
        ComPtr<IUnknown> object;
    };

    // Registers the class objects (suspended), starts the shutdown monitor, resumes them, runs
    // the calling thread's message loop until WM_QUIT, revokes the class objects and pauses
    // (1 s) when the shutdown was delayed. Returns the first failure or the revoke result.
    HRESULT run(const std::vector<ClassObject>& classes);

  private:
    void monitor();
    HRESULT revoke_all();

    std::atomic<LONG> lock_count_{0};
    DWORD main_thread_id_ = 0;
    bool delayed_shutdown_ = true;
    std::atomic<bool> activity_{false};
    Event shutdown_event_{false, false};
    Event monitor_done_{true, false};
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
