// Schedulers taken out of a core, and the process-wide wait for their shutdown.
#pragma once

#include <array>
#include <memory>

#include "common/hresult.h"

class TaskScheduler;

// The three schedulers of a core: general, Data Access, Alarms and Events.
using CoreSchedulers = std::array<std::unique_ptr<TaskScheduler>, 3>;

// Schedulers taken out of a core under its locks (at shutdown, after a failed start, at the
// core's end) and stopped and joined only when this object goes, after the locks are left: a
// task still running may ask the core or the registry for something, and a worker cannot
// join itself. Declare it before the lock guards, so that it is destroyed after them.
//
// Until they are joined they count as a shutdown in progress, which a new connection waits
// for, so that initialisation and shutdown never overlap. When this object goes on a worker
// of one of them (the last release came from a task, say through its owner), that scheduler
// stops dispatching at once and another thread joins them all once the task has returned.
class RetiredSchedulers {
  public:
    RetiredSchedulers() = default;
    ~RetiredSchedulers();
    RetiredSchedulers(const RetiredSchedulers&) = delete;
    RetiredSchedulers& operator=(const RetiredSchedulers&) = delete;

    // Takes the schedulers of one core (those not yet taken); allocates nothing.
    void take(CoreSchedulers* from);

    // Whether any retired scheduler is still to be joined.
    static bool shutdown_in_progress();
    // Waits until every retired scheduler has been joined (and the threads that joined them
    // have ended). False at once, without waiting, when the calling thread is a worker of one
    // of them: it would be waiting for itself.
    static bool wait_for_shutdowns();
    // Takes `lock` once no shutdown is in progress: waits for shutdowns without it (their tasks
    // may need it), then checks again under it, as a shutdown starts only under the lock. False,
    // with the lock not held, where wait_for_shutdowns is.
    template <class Lock>
    static bool lock_after_shutdowns(Lock& lock) {
        while (true) {
            if (!wait_for_shutdowns()) {
                return false;
            }
            lock.lock();
            if (!shutdown_in_progress()) {
                return true;
            }
            lock.unlock();
        }
    }
    // Test hook: how many threads wait in wait_for_shutdowns now.
    static int waiting_for_test();

  private:
    // The schedulers of one core: taking them allocates nothing, so a shutdown under the
    // core's locks cannot fail for want of memory.
    CoreSchedulers schedulers_;
};

// A connection made while the calling thread is a worker of a core that is shutting down gets
// CO_E_SERVER_STOPPING (common/hresult.h): it cannot wait for that shutdown, which waits for it.
