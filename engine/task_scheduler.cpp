#include "engine/task_scheduler.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/allocation.h"
#include "platform/com/apartment.h"
#include "platform/sync/clock.h"
#include "platform/sync/lock_check.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace {

// The scheduler whose worker this thread is, and the serial of the task it is running.
thread_local const TaskScheduler* t_worker_of = nullptr;
thread_local std::uint64_t t_current_serial = 0;

// Traced when a callback let an exception out; the worker goes on with the next task.
constexpr char kCallbackErrorTrace[] = "task callback error";

// Milliseconds from now until due, rounded up so that a wait never ends just short of it.
std::uint64_t ms_until(FILETIME now, FILETIME due) {
    if (due <= now) {
        return 0;
    }
    return (due.ticks - now.ticks + kTicksPerMs - 1) / kTicksPerMs;
}

// One of the kernel's limits from /proc/sys/kernel, or `fallback` when it cannot be read.
std::uint64_t kernel_limit(const char* name, std::uint64_t fallback) {
    std::ifstream in(std::string("/proc/sys/kernel/") + name);
    std::uint64_t v = 0;
    return (in >> v) && v > 0 ? v : fallback;
}

}  // namespace

DWORD TaskScheduler::max_startable_threads() {
    // The largest pid space Linux has (PID_MAX_LIMIT on 64-bit): no machine runs more threads.
    constexpr std::uint64_t kPidMaxLimit = 4'194'304;
    const std::uint64_t limit = std::min({kPidMaxLimit, kernel_limit("threads-max", kPidMaxLimit),
                                          kernel_limit("pid_max", kPidMaxLimit)});
    return static_cast<DWORD>(limit);
}

const TaskScheduler* TaskScheduler::current_worker_scheduler() {
    return t_worker_of;
}

bool task_clock_changed(FILETIME previous, std::uint64_t previous_tick_ms, FILETIME now,
                        std::uint64_t now_tick_ms) {
    if (now < previous) {
        return true;
    }
    const std::uint64_t elapsed =
        now_tick_ms > previous_tick_ms ? now_tick_ms - previous_tick_ms : 0;
    const std::uint64_t allowed_ms =
        std::max<std::uint64_t>(TaskScheduler::kSliceMs, elapsed) + TaskScheduler::kClockSlackMs;
    return now.ticks - previous.ticks > allowed_ms * kTicksPerMs;
}

HRESULT TaskScheduler::Create(DWORD worker_count, std::unique_ptr<TaskScheduler>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    out->reset();
    if (worker_count == 0) {
        return E_INVALIDARG;
    }
    return guard_allocation([&] { *out = std::make_unique<TaskScheduler>(Key{}, worker_count); });
}

TaskScheduler::TaskScheduler(Key, DWORD worker_count) : worker_count_(worker_count) {}

TaskScheduler::~TaskScheduler() {
    (void)Stop();  // S_OK or S_FALSE: a destructor has no one to tell
    if (timer_id_ != 0) {
        TimerTable::instance().destroy(timer_id_);
    }
}

bool TaskScheduler::is_own_worker_thread() const {
    return t_worker_of == this;
}

HRESULT TaskScheduler::Start() {
    std::lock_guard life(life_mutex_);
    {
        std::lock_guard lock(mutex_);
        bool threads = dispatcher_.joinable();
        for (const auto& w : workers_) {
            threads = threads || w->thread.joinable();
        }
        if (running_ || threads) {
            return E_UNEXPECTED;
        }
    }
    // The dispatcher is one thread more than the workers. Refused before anything is made: a
    // pool the kernel cannot hold would otherwise be discovered only after thousands of
    // threads, taken from every other process on the machine too.
    if (static_cast<std::uint64_t>(worker_count_) + 1 > max_startable_threads()) {
        return CALVEX_E_THREADS_NOT_STARTED;
    }
    if (timer_id_ == 0) {
        const int id = TimerTable::instance().create();
        if (id == 0) {
            return CALVEX_E_THREADS_NOT_STARTED;
        }
        timer_id_ = id;
        timer_ = TimerTable::instance().get(id);
    }
    timer_->cancel();
    timer_->event().reset();

    Clock& clock = current_clock();
    // The dispatcher's first clock reading is taken here, before anyone can schedule, so that
    // it measures later slices against the time the scheduler started.
    last_now_ = clock.now();
    last_tick_ = clock.tick_ms();
    int fail_after = -1;
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        idle_ = worker_count_;
        running_count_ = 0;
        completed_ = 0;
        fail_after = std::exchange(fail_threads_after_, -1);
    }

    try {
        if (workers_.empty()) {
            // Made once, at the first Start; before any thread exists, so nothing reads them.
            std::vector<std::unique_ptr<Worker>> made_workers;
            made_workers.reserve(worker_count_);
            for (DWORD i = 0; i < worker_count_; ++i) {
                made_workers.push_back(std::make_unique<Worker>());
            }
            std::lock_guard lock(mutex_);
            workers_.swap(made_workers);
        }
        int made = 0;
        auto may_make = [&] {
            if (fail_after >= 0 && made >= fail_after) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            ++made;
        };
        for (auto& w : workers_) {
            may_make();
            w->thread = std::thread(&TaskScheduler::worker_main, this, w.get());
        }
        // Dispatcher and workers run at the same (default) priority: raising a thread's priority
        // on Linux needs privileges the server does not have, and the dispatcher only hands out
        // work, so it keeps up without it.
        may_make();
        dispatcher_ = std::thread(&TaskScheduler::dispatcher_main, this);
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            timer_->set(current_clock().now());
            idle_cv_.notify_all();
        }
        stop_threads();
        free_all_tasks();
        return CALVEX_E_THREADS_NOT_STARTED;
    }
    return S_OK;
}

void TaskScheduler::end_dispatching() {
    std::lock_guard lock(mutex_);
    if (running_) {
        running_ = false;
        // Wakes the dispatcher out of its timer wait; no later arming overrides this, since
        // the timer is armed only while running.
        timer_->set(current_clock().now());
        idle_cv_.notify_all();
    }
}

HRESULT TaskScheduler::Stop() {
    end_dispatching();
    if (is_own_worker_thread()) {
        return S_FALSE;
    }
    std::lock_guard life(life_mutex_);
    stop_threads();
    free_all_tasks();
    return S_OK;
}

void TaskScheduler::stop_threads() {
    if (dispatcher_.joinable()) {
        dispatcher_.join();
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& w : workers_) {
            w->quit = true;
            w->cv.notify_one();
        }
    }
    // A worker in a callback finishes it first.
    for (auto& w : workers_) {
        if (w->thread.joinable()) {
            w->thread.join();
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) {
        w->quit = false;
        w->assigned = nullptr;
    }
    idle_ = worker_count_;
}

void TaskScheduler::free_all_tasks() {
    std::unordered_map<DWORD, std::unique_ptr<Task>> doomed;
    {
        std::lock_guard lock(mutex_);
        doomed.swap(tasks_);
        queue_.clear();
        running_count_ = 0;
    }
    doomed.clear();  // releases the owners, outside the lock
    done_cv_.notify_all();
}

void TaskScheduler::set_handle_counter_for_test(DWORD counter) {
    std::lock_guard lock(mutex_);
    handle_counter_ = counter;
}

void TaskScheduler::fail_thread_start_for_test(int threads_made) {
    std::lock_guard lock(mutex_);
    fail_threads_after_ = threads_made;
}

int TaskScheduler::cancel_waiters_for_test() const {
    std::lock_guard lock(mutex_);
    return cancel_waiters_;
}

bool TaskScheduler::take_handle_locked(DWORD* handle) {
    CALVEX_ASSERT_HELD(mutex_);
    if (tasks_.size() >= 0xFFFFFFFFull) {
        return false;
    }
    DWORD h = handle_counter_;
    while (true) {
        ++h;
        if (h != 0 && tasks_.find(h) == tasks_.end()) {
            break;
        }
    }
    handle_counter_ = h;
    *handle = h;
    return true;
}

void TaskScheduler::enqueue_locked(Task* task, FILETIME key) {
    CALVEX_ASSERT_HELD(mutex_);
    task->key = key;
    task->node.key() = QueueKey{key.ticks, task->handle};
    queue_.insert(std::move(task->node));
    task->queued = true;
    if (running_ && queue_.begin()->second == task) {
        timer_->set(key);
    }
}

void TaskScheduler::dequeue_locked(Task* task) {
    CALVEX_ASSERT_HELD(mutex_);
    task->node = queue_.extract(QueueKey{task->key.ticks, task->handle});
    task->queued = false;
}

void TaskScheduler::arm_timer_locked() {
    CALVEX_ASSERT_HELD(mutex_);
    if (!running_) {
        return;
    }
    if (queue_.empty()) {
        timer_->cancel();
    } else {
        timer_->set(FILETIME{queue_.begin()->first.first});
    }
}

std::unique_ptr<TaskScheduler::Task> TaskScheduler::remove_locked(Task* task) {
    CALVEX_ASSERT_HELD(mutex_);
    if (task->queued) {
        dequeue_locked(task);
    }
    auto it = tasks_.find(task->handle);
    std::unique_ptr<Task> owned = std::move(it->second);
    tasks_.erase(it);
    return owned;
}

bool TaskScheduler::Schedule(TaskCallback callback, void* context, FILETIME first_due,
                             DWORD period_ms, DWORD* handle, ComPtr<IUnknown> owner,
                             TaskMode mode) {
    if (callback == nullptr) {
        return false;
    }
    // Declared before the lock: a task that is not queued is freed after unlocking.
    std::unique_ptr<Task> task;
    std::lock_guard lock(mutex_);
    // Checked before the task is made, so that a refused task is not counted as one.
    if (!running_) {
        return false;
    }
    const bool made = try_allocation([&] {
        task = std::make_unique<Task>();
        Queue node_maker;
        node_maker.emplace(QueueKey{}, task.get());
        task->node = node_maker.extract(node_maker.begin());
    });
    if (!made) {
        return false;
    }
    task->callback = callback;
    task->context = context;
    task->period = period_ms;
    task->mode = mode;
    task->owner = std::move(owner);
    DWORD h = 0;
    if (!take_handle_locked(&h)) {
        return false;
    }
    task->handle = h;
    task->serial = ++next_serial_;
    task->due = first_due.is_zero() ? current_clock().now() : first_due;
    Task* t = task.get();
    if (!try_allocation([&] { tasks_.try_emplace(h).first->second = std::move(task); })) {
        return false;
    }
    if (handle != nullptr) {
        *handle = h;
    }
    enqueue_locked(t, t->due);
    return true;
}

bool TaskScheduler::Reschedule(DWORD handle, FILETIME due, DWORD period_ms) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) {
        return false;
    }
    Task* t = it->second.get();
    if (!t->queued) {
        if (t->cancelled) {
            return false;
        }
        t->period = period_ms;
        return true;
    }
    dequeue_locked(t);
    t->period = period_ms;
    t->due = due.is_zero() ? current_clock().now() : due;
    enqueue_locked(t, t->due);
    return true;
}

bool TaskScheduler::Cancel(DWORD handle, bool wait) {
    std::unique_ptr<Task> doomed;  // freed after unlocking
    std::unique_lock lock(mutex_);
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) {
        return false;
    }
    Task* t = it->second.get();
    if (t->queued) {
        doomed = remove_locked(t);
        return true;
    }
    t->period = 0;
    t->cancelled = true;
    const std::uint64_t serial = t->serial;
    // From the task's own callback: waiting would be waiting for ourselves.
    if (!wait || (is_own_worker_thread() && t_current_serial == serial)) {
        return true;
    }
    ++cancel_waiters_;
    done_cv_.wait(lock, [&] {
        auto f = tasks_.find(handle);
        return f == tasks_.end() || f->second->serial != serial;
    });
    --cancel_waiters_;
    return true;
}

TaskSchedulerCounts TaskScheduler::Counts() const {
    std::lock_guard lock(mutex_);
    TaskSchedulerCounts c;
    c.queued = static_cast<DWORD>(queue_.size());
    c.running = running_count_;
    c.completed = completed_;
    return c;
}

bool TaskScheduler::wait_timer() {
    while (true) {
        Clock& clock = current_clock();
        const std::uint64_t slice_end = clock.tick_ms() + kSliceMs;
        bool due = false;
        while (true) {
            if (timer_->active() && timer_->due() <= clock.now()) {
                due = true;
                break;
            }
            const std::uint64_t tick = clock.tick_ms();
            if (tick >= slice_end) {
                break;
            }
            std::uint64_t wait_ms = slice_end - tick;
            if (timer_->active()) {
                wait_ms = std::max<std::uint64_t>(
                    1, std::min(wait_ms, ms_until(clock.now(), timer_->due())));
            }
            // Signalled when the timer was set again: the time left is recomputed.
            timer_->event().wait(static_cast<DWORD>(wait_ms));
        }
        const FILETIME now = clock.now();
        const std::uint64_t tick = clock.tick_ms();
        const bool changed = task_clock_changed(last_now_, last_tick_, now, tick);
        last_now_ = now;
        last_tick_ = tick;
        if (changed) {
            return true;
        }
        if (due) {
            return false;
        }
    }
}

void TaskScheduler::rebase_locked(FILETIME now) {
    CALVEX_ASSERT_HELD(mutex_);
    // Queued tasks are due at once, ahead of everything else (queue key 0, in handle order);
    // fixed-rate schedules continue from now.
    Queue rebased;
    while (!queue_.empty()) {
        auto node = queue_.extract(queue_.begin());
        Task* t = node.mapped();
        t->due = now;
        t->key = FILETIME{};
        node.key() = QueueKey{0, t->handle};
        rebased.insert(std::move(node));
    }
    queue_.swap(rebased);
    for (auto& w : workers_) {
        if (w->assigned != nullptr) {
            w->assigned->due = now;
        }
    }
}

void TaskScheduler::dispatcher_main() {
    while (true) {
        const bool clock_changed = wait_timer();
        std::unique_lock lock(mutex_);
        Clock& clock = current_clock();
        if (clock_changed) {
            rebase_locked(clock.now());
        }
        while (running_ && !queue_.empty() && queue_.begin()->first.first <= clock.now().ticks) {
            if (idle_ == 0) {
                // All workers busy: due tasks wait, still queued, so that a Cancel meanwhile
                // removes them outright.
                idle_cv_.wait(lock, [&] { return idle_ > 0 || !running_; });
                continue;
            }
            Task* t = queue_.begin()->second;
            dequeue_locked(t);
            ++running_count_;
            for (auto& w : workers_) {
                if (w->assigned == nullptr) {
                    w->assigned = t;
                    --idle_;
                    w->cv.notify_one();
                    break;
                }
            }
        }
        if (!running_) {
            break;
        }
        arm_timer_locked();
    }
}

std::unique_ptr<TaskScheduler::Task> TaskScheduler::complete_locked(Task* task, bool ran) {
    CALVEX_ASSERT_HELD(mutex_);
    if (ran) {
        ++completed_;
    }
    --running_count_;
    if (task->period == 0 || task->cancelled) {
        return remove_locked(task);
    }
    task->due = task->mode == TaskMode::FixedRate
                    ? filetime_add_ms(task->due, task->period)
                    : filetime_add_ms(current_clock().now(), task->period);
    enqueue_locked(task, task->due);
    return nullptr;
}

void TaskScheduler::worker_main(Worker* self) {
    t_worker_of = this;
    // Callbacks use COM objects, so each worker is in the multithreaded apartment for its life.
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock lock(mutex_);
    while (true) {
        self->cv.wait(lock, [&] { return self->quit || self->assigned != nullptr; });
        if (self->assigned == nullptr) {
            break;  // quit
        }
        Task* t = self->assigned;
        if (self->quit) {
            // Stopping: a task handed over but not begun is dropped here rather than left
            // for Stop, since a Cancel with wait on another worker may be waiting for it.
            t->cancelled = true;
        }
        const bool run = !t->cancelled;
        if (run) {
            const TaskCallback callback = t->callback;
            void* const context = t->context;
            ComPtr<IUnknown> owner = t->owner;
            t_current_serial = t->serial;
            lock.unlock();
            try {
                callback(context);
            } catch (...) {
                // A faulty callback must not take the worker, and with it the process, down;
                // it is traced so that the fault does not pass unseen.
                save_trace_msg(kCallbackErrorTrace, sizeof(kCallbackErrorTrace) - 1);
            }
            owner.reset();
            lock.lock();
            t_current_serial = 0;
        }
        std::unique_ptr<Task> doomed = complete_locked(t, run);
        if (doomed && doomed->owner) {
            // The owner's last release may end a core, whose shutdown cancels tasks of this
            // scheduler and waits for them: it is let go while this worker still counts as
            // busy, so that no task is handed to it meanwhile, to wait there for itself.
            done_cv_.notify_all();
            ComPtr<IUnknown> last = std::move(doomed->owner);
            lock.unlock();
            last.reset();
            lock.lock();
        }
        self->assigned = nullptr;
        ++idle_;
        idle_cv_.notify_one();
        if (doomed) {
            lock.unlock();
            doomed.reset();
            lock.lock();
        }
        done_cv_.notify_all();
    }
    lock.unlock();
    if (SUCCEEDED(co)) {
        CoUninitialize();
    }
}
