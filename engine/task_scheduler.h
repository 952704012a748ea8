// TaskScheduler: the timer service on which all timed and deferred work of the server runs.
//
// A dispatcher thread waits for the earliest due task and hands due tasks to a pool of N
// worker threads. A task is callback(context) with a first due time, a period (0 = once) and
// an owner that the task keeps alive. Periodic tasks run at a fixed rate by default: a run
// that took longer than the period is followed at once by the next, until the schedule has
// caught up. When the system clock is set back or forward, every queued task runs at once
// and fixed-rate schedules continue from the new time.
//
// All time readings, timed waits and sleeps go through current_clock(), so tests drive the
// scheduler with a ManualClock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "platform/com/unknown.h"

class Timer;

// The work of a task. A plain function and a context rather than std::function: scheduling
// allocates nothing beyond the task, and whatever the callback needs stays alive through the
// task's owner, explicitly, instead of through captures that could hide reference cycles
// (object -> task -> captured object).
using TaskCallback = void (*)(void* context);

enum class TaskMode : int {
    FixedRate = 0,   // next due = previous due + period
    FixedDelay = 1,  // next due = completion time + period
};

struct TaskSchedulerCounts {
    DWORD queued = 0;         // waiting in the due queue
    DWORD running = 0;        // handed to a worker and not yet completed
    ULONGLONG completed = 0;  // callbacks finished since the scheduler was started
};

// Whether the dispatcher's clock reading after a wait slice shows that the system time was
// set: earlier than the previous reading, or later than it by more than the slice plus
// 100 ms of slack. The slack is measured against the tick count that passed, so a slice that
// overran (a loaded machine, or a long wait for a busy worker) is not taken for a change.
bool task_clock_changed(FILETIME previous, std::uint64_t previous_tick_ms, FILETIME now,
                        std::uint64_t now_tick_ms);

class TaskScheduler {
    struct Key {
        explicit Key() = default;
    };

  public:
    // Made only through Create; the key keeps the constructor to this class.
    TaskScheduler(Key, DWORD worker_count);

    // Wait slice of the dispatcher and the slack of the clock-change rule, in milliseconds.
    static constexpr DWORD kSliceMs = 100;
    static constexpr DWORD kClockSlackMs = 100;

    // E_INVALIDARG for 0 workers (nothing would ever run), E_OUTOFMEMORY when it cannot be
    // made. The workers themselves are made by Start, so that a count the machine cannot run
    // is refused there as threads that cannot be started, not by exhausting memory here.
    CALVEX_NODISCARD static HRESULT Create(DWORD worker_count, std::unique_ptr<TaskScheduler>* out);

    // The most threads this machine can run at once (the kernel's thread and process id
    // limits); a pool larger than that is refused by Start before any thread is made.
    static DWORD max_startable_threads();

    // The scheduler whose worker the calling thread is, or null. Only for comparing pointers.
    static const TaskScheduler* current_worker_scheduler();

    // Stops the scheduler and gives its timer-table entry back. Must not run on one of its own
    // worker threads (a callback must not destroy its own scheduler).
    ~TaskScheduler();
    TaskScheduler(const TaskScheduler&) = delete;
    TaskScheduler& operator=(const TaskScheduler&) = delete;

    // Takes a timer-table entry (kept until destruction) and starts the N workers and the
    // dispatcher. CALVEX_E_THREADS_NOT_STARTED when no timer entry is free, N + 1 threads are
    // more than max_startable_threads(), or a thread cannot be created (threads already made
    // are stopped again); E_UNEXPECTED when already started.
    CALVEX_NODISCARD HRESULT Start();

    // Ends the dispatcher and the workers (a callback that is running is waited for) and frees
    // every queued and running task, releasing their owners. S_OK also when not running.
    // Called from one of this scheduler's own callbacks it cannot wait for its own thread:
    // it only ends dispatching and returns S_FALSE; the next Stop from another thread, or
    // the destructor, finishes the job.
    CALVEX_NODISCARD HRESULT Stop();

    // Ends dispatching at once from any thread, joining nothing: no task starts after it
    // (a running callback goes on). Stop or the destructor joins the threads later.
    void end_dispatching();

    // Queues callback(context), first due at first_due (the zero FILETIME: now), repeating
    // every period_ms (0: once). The owner (may be null) is referenced for the task's life.
    // False when nothing was queued: no callback, the scheduler is not running (before Start,
    // after Stop), or the task or a handle could not be had; a refused task is never made, so
    // it is not counted as a SchedulerTask. handle may be null when the caller needs none.
    bool Schedule(TaskCallback callback, void* context, FILETIME first_due, DWORD period_ms,
                  DWORD* handle, ComPtr<IUnknown> owner = nullptr,
                  TaskMode mode = TaskMode::FixedRate);

    // Moves a queued task to due (zero: now) with the new period. For a running task only the
    // period changes; its next due time follows from it when the run completes. True in both
    // cases; false for an unknown handle or a running task that was cancelled.
    bool Reschedule(DWORD handle, FILETIME due, DWORD period_ms);

    // True when the task existed. A queued task is removed and freed at once. A running task
    // is not run again (and not started at all when its worker had not yet begun it); with
    // wait the call returns only after its callback has returned. Called with wait from the
    // task's own callback it returns at once instead of waiting for itself. (Two callbacks
    // that cancel each other's running tasks with wait still wait for each other for ever.)
    bool Cancel(DWORD handle, bool wait);

    TaskSchedulerCounts Counts() const;

    DWORD worker_count() const { return worker_count_; }
    // Whether the calling thread is one of this scheduler's workers (work that waits for tasks
    // of this scheduler must not run there).
    bool is_own_worker_thread() const;
    // The timer-table entry (1..20), 0 before the first Start.
    int timer_id() const { return timer_id_; }

    // Test hooks: the handle counter (the next handle is counter + 1), and a thread-creation
    // failure after `threads_made` threads in the next Start (-1: none).
    void set_handle_counter_for_test(DWORD counter);
    void fail_thread_start_for_test(int threads_made);
    // Test hook: how many threads wait in Cancel for a running callback now.
    int cancel_waiters_for_test() const;

  private:
    struct Task;
    using QueueKey = std::pair<std::uint64_t, DWORD>;  // (due time, handle)
    using Queue = std::map<QueueKey, Task*>;

    struct Task : Counted<Task> {
        static constexpr const char* kCountName = "SchedulerTask";

        DWORD handle = 0;
        std::uint64_t serial = 0;  // unique for the scheduler's life; a handle may come back
        FILETIME due{};            // when the task is to run next
        FILETIME key{};            // its due-queue time: due, or 0 after a clock change
        DWORD period = 0;
        TaskMode mode = TaskMode::FixedRate;
        TaskCallback callback = nullptr;
        void* context = nullptr;
        ComPtr<IUnknown> owner;
        // The task's due-queue node, held here while the task is not queued, so that
        // re-queueing a periodic task never allocates.
        Queue::node_type node;
        bool queued = false;
        bool cancelled = false;  // running when cancelled: neither started nor queued again
    };

    struct Worker {
        std::thread thread;
        std::condition_variable cv;
        Task* assigned = nullptr;  // handed over by the dispatcher until completed
        bool quit = false;
    };

    void dispatcher_main();
    void worker_main(Worker* self);
    // Waits on the timer in slices; true when a change of the system clock was seen.
    bool wait_timer();
    void rebase_locked(FILETIME now);
    // Returns the task when it is to be freed; the caller frees it after unlocking, since its
    // owner's release may call back into schedulers.
    std::unique_ptr<Task> complete_locked(Task* task, bool ran);
    std::unique_ptr<Task> remove_locked(Task* task);
    void enqueue_locked(Task* task, FILETIME key);
    void dequeue_locked(Task* task);
    void arm_timer_locked();
    bool take_handle_locked(DWORD* handle);
    void stop_threads();
    void free_all_tasks();

    const DWORD worker_count_;

    // Lock order: life_mutex_, then mutex_, then the timer's own locks (Timer, Event: leaves,
    // taken by arming the timer under mutex_). A caller may hold its own locks (the server's
    // registry and core locks) around Schedule, Reschedule, Cancel and Counts, which take only
    // mutex_; but never around Stop or destruction, which join threads whose callbacks may
    // take those locks. Neither mutex is held while a callback runs or an owner is released.
    // The `_locked` helpers check that their caller holds mutex_ (CALVEX_ASSERT_HELD).
    std::mutex life_mutex_;  // Start and Stop, one at a time

    mutable std::mutex mutex_;         // queue, task table, workers' commands, counts
    std::condition_variable idle_cv_;  // dispatcher: an idle worker, or stop
    std::condition_variable done_cv_;  // Cancel with wait: a task was completed or freed
    Queue queue_;
    std::unordered_map<DWORD, std::unique_ptr<Task>> tasks_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::thread dispatcher_;
    DWORD idle_ = 0;
    DWORD running_count_ = 0;
    ULONGLONG completed_ = 0;
    DWORD handle_counter_ = 0;
    std::uint64_t next_serial_ = 0;
    bool running_ = false;
    int fail_threads_after_ = -1;
    int cancel_waiters_ = 0;

    int timer_id_ = 0;
    Timer* timer_ = nullptr;

    // The dispatcher's previous clock reading (dispatcher thread only, and Start).
    FILETIME last_now_{};
    std::uint64_t last_tick_ = 0;
};
