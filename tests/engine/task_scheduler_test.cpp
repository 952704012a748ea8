/*
 * Drives a TaskScheduler through start, dispatch, cancelling, clock jumps and shutdown, mostly on
 * a clock moved by hand so that due times are exact. A typical test schedules jobs at offsets from
 * a recorder's start time, advances the clock, and then polls in real time until the scheduler has
 * completed the expected number of runs. The jobs run on worker threads, so they report through a
 * locked recorder or block at a gate until the test opens it. Order matters throughout: a test
 * first waits until a callback or the dispatcher has reached a known point, and only then cancels,
 * stops or moves the clock. Where the order of runs is checked, a single worker is mostly used, so
 * that jobs finish in the order they were dispatched.
 */
#include "engine/task_scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/object_count.h"
#include "platform/com/unknown.h"
#include "platform/sync/clock.h"
#include "platform/sync/sync.h"
#include "platform/trace/trace.h"

namespace {

constexpr DWORD kMinute = 60'000;
constexpr DWORD kHour = 3'600'000;

// Polls a condition in real time; the limit is generous and only ends a broken test.
template <class Pred>
bool eventually(Pred pred, int limit_ms = 10'000) {
    // The deadline uses the steady clock because the tests' own clock stands still unless they
    // move it, and a limit measured on that one would never pass.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A task body; the scheduler calls it through the plain callback.
struct Job {
    std::function<void()> body;
    // The scheduler gets this function and the job's address as a bare pointer. The job must
    // therefore stay in place and alive for as long as its task may still run.
    static void invoke(void* context) { static_cast<Job*>(context)->body(); }
};

// Which job ran, and when (ms from the recorder's start on the current clock).
struct Recorder {
    // Read from whichever clock is current when the recorder is constructed, so a recorder has to
    // be made after the manual clock was installed.
    FILETIME start = current_clock().now();
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> runs;

    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        // The offset is negative when the clock was set back past the start: an hour back plus 100
        // ms is recorded as -3599900.
        runs.emplace_back(what, filetime_diff_ms(start, current_clock().now()));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
    // Returns a copy, so the caller can compare it while workers go on recording. names() goes
    // through here and takes no lock of its own, since the mutex is not recursive.
    std::vector<std::pair<std::string, std::int64_t>> snapshot() {
        std::lock_guard lock(mutex);
        return runs;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& r : snapshot()) {
            out.push_back(r.first);
        }
        return out;
    }
    FILETIME at(std::int64_t ms) const { return filetime_add_ms(start, ms); }
};

// A callback that blocks until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;

    // The entry is counted before the wait, so entered_count() == 1 tells a test that the callback
    // is running and will stay in it until release(). The gate stays open after that: a later run
    // of the same job passes straight through, as does a callback that arrives after the release.
    void pass() {
        std::unique_lock lock(mutex);
        ++entered;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    int entered_count() {
        std::lock_guard lock(mutex);
        return entered;
    }
};

// An owner whose lifetime the tests watch.
class Owner : public ComObject<IUnknown> {
  public:
    explicit Owner(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
    // Runs on whichever thread drops the last reference, often a worker, so the flag is atomic.
    // The flag must outlive the owner.
    ~Owner() override { *destroyed_ = true; }

  private:
    std::atomic<bool>* destroyed_;
};

// A counter that does not exist yet counts as zero, so a baseline can be taken before the first
// task is made. Tests compare with such a baseline and not with fixed numbers.
std::int64_t live_tasks() {
    const ObjectCounter* c = find_object_counter("SchedulerTask");
    return c == nullptr ? 0 : c->live();
}

class TaskSchedulerTest : public ::testing::Test {
  protected:
    // Uses EXPECT and not ASSERT because a failing ASSERT returns without a value, which a
    // function with a result does not allow.
    std::unique_ptr<TaskScheduler> started(DWORD workers) {
        std::unique_ptr<TaskScheduler> s;
        EXPECT_EQ(TaskScheduler::Create(workers, &s), S_OK);
        EXPECT_EQ(s->Start(), S_OK);
        return s;
    }
    // A period of 0 makes a task that runs once, and a zero FILETIME as due time means at once.
    bool schedule(TaskScheduler& s, Job& job, FILETIME due, DWORD period, DWORD* handle = nullptr,
                  ComPtr<IUnknown> owner = nullptr, TaskMode mode = TaskMode::FixedRate) {
        return s.Schedule(&Job::invoke, &job, due, period, handle, std::move(owner), mode);
    }
    // Compares with >= because a periodic task may run again between two polls. The completed
    // count can be ahead of the rest of the bookkeeping, so tests that need the worker to be idle
    // or the owner to be released wait for that separately.
    bool completed(TaskScheduler& s, ULONGLONG n) {
        return eventually([&] { return s.Counts().completed >= n; });
    }

    ManualClock clock;
    ScopedClock scope{clock};
    // Has to stay the last member: its start time is read from the current clock, which scope has
    // replaced by the manual one just before.
    Recorder rec;
};

}  // namespace

TEST(TaskSchedulerCreate, RejectsZeroWorkersAndNullOutput) {
    std::unique_ptr<TaskScheduler> s;
    // A refused Create leaves the output pointer empty, so there is nothing to clean up after the
    // error.
    EXPECT_EQ(TaskScheduler::Create(0, &s), E_INVALIDARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(TaskScheduler::Create(2, nullptr), E_POINTER);
    ASSERT_EQ(TaskScheduler::Create(3, &s), S_OK);
    EXPECT_EQ(s->worker_count(), 3u);
}

TEST(TaskSchedulerClockRule, DetectsSetsOfTheSystemClock) {
    const FILETIME t0 = filetime_from_unix_ms(1'700'000'000'000);
    struct Case {
        std::int64_t utc_ms;
        std::uint64_t tick_ms;
        bool changed;
    };
    // The cases fit one rule: the clock was set if the time of day went back at all, or if it
    // moved more than 100 ms beyond the ticks, where a slice shorter than 100 ms counts as 100.
    // With 30 ticks the limit is 100 + 100 = 200, with 3000 ticks it is 3100.
    const Case cases[] = {
        {100, 100, false},         // an ordinary slice
        {0, 0, false},             // no time passed
        {-1, 100, true},           // any step back
        {-kHour, 100, true},       // set back an hour
        {200, 100, false},         // the slice plus all of the slack
        {201, 100, true},          // beyond it
        {201, 30, true},           // a short slice is still allowed 200 ms
        {kHour + 100, 100, true},  // set forward an hour
        {3000, 3000, false},       // a slice that overran (busy machine): ticks moved too
        {3100, 3000, false},       // ... with the slack
        {3101, 3000, true},        // ... and beyond it
    };
    for (const Case& c : cases) {
        // The arguments are the time of day and the tick count before the slice, then both after
        // it. Only the differences matter; the base of 5000 ticks is arbitrary.
        EXPECT_EQ(task_clock_changed(t0, 5000, filetime_add_ms(t0, c.utc_ms), 5000 + c.tick_ms),
                  c.changed)
            << "utc " << c.utc_ms << " ticks " << c.tick_ms;
    }
}

TEST_F(TaskSchedulerTest, TasksRunInDueOrderAndTiesInHandleOrder) {
    auto s = started(1);
    // The counter wraps, so handle order differs from scheduling order.
    s->set_handle_counter_for_test(0xFFFFFFFE);
    Job a{[&] { rec.record("a"); }}, b{[&] { rec.record("b"); }}, c{[&] { rec.record("c"); }},
        d{[&] { rec.record("d"); }};
    // Starting from 0xFFFFFFFE, a gets 0xFFFFFFFF, zero is skipped, and b, c and d get 1, 2 and 3.
    // So a was scheduled first but has the largest handle and comes last among the three tasks due
    // at 1000.
    DWORD ha = 0, hb = 0, hc = 0, hd = 0;
    ASSERT_TRUE(schedule(*s, a, rec.at(1000), 0, &ha));
    ASSERT_TRUE(schedule(*s, b, rec.at(1000), 0, &hb));
    ASSERT_TRUE(schedule(*s, c, rec.at(500), 0, &hc));
    ASSERT_TRUE(schedule(*s, d, rec.at(1000), 0, &hd));
    EXPECT_EQ(ha, 0xFFFFFFFFu);
    EXPECT_EQ(hb, 1u);
    EXPECT_EQ(hc, 2u);
    EXPECT_EQ(hd, 3u);
    // One step makes all four tasks due together, so their order comes from the scheduler's
    // sorting and not from the moments at which they fell due.
    clock.advance(1000);
    ASSERT_TRUE(completed(*s, 4));
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"c", "b", "d", "a"}));
}

TEST_F(TaskSchedulerTest, FixedRateTaskThatOverranCatchesUpBackToBack) {
    auto s = started(1);
    int runs = 0;
    Job periodic{[&] {
        rec.record("p");
        if (++runs == 1) {
            // Moving the clock inside the callback makes the run appear to last 2500 ms without
            // any real waiting.
            clock.advance(2500);  // the first run takes 2.5 periods
        }
    }};
    // Due between the catch-up runs and the next regular one: shows that the run due at
    // 3000 did not come early.
    Job sentinel{[&] { rec.record("s"); }};
    ASSERT_TRUE(schedule(*s, sentinel, rec.at(2999), 0));
    ASSERT_TRUE(schedule(*s, periodic, FILETIME{}, 1000));
    ASSERT_TRUE(completed(*s, 3));
    clock.advance(500);
    ASSERT_TRUE(completed(*s, 5));
    // The runs due at 1000 and 2000 were missed and both start at 2500, back to back. After the
    // step to 3000 the sentinel, due at 2999, goes before the run due at 3000. A periodic run that
    // came too early would stand before the sentinel with the time 2500.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"p", 0}, {"p", 2500}, {"p", 2500}, {"s", 3000}, {"p", 3000}};
    EXPECT_EQ(rec.snapshot(), expected);
}

TEST_F(TaskSchedulerTest, FixedRateAndFixedDelayComputeTheNextDueTime) {
    struct Case {
        TaskMode mode;
        std::int64_t next_due;  // the first run starts at 0 and takes 300 ms
    };
    // A fixed rate counts from the due time, 0 + 1000 = 1000. A fixed delay counts from the end of
    // the run, 300 + 1000 = 1300.
    for (const Case& c : {Case{TaskMode::FixedRate, 1000}, Case{TaskMode::FixedDelay, 1300}}) {
        Recorder r;
        auto s = started(1);
        int runs = 0;
        Job task{[&] {
            r.record("t");
            if (++runs == 1) {
                clock.advance(300);
            }
        }};
        Job before{[&] { r.record("before"); }}, after{[&] { r.record("after"); }};
        // The two markers are due one millisecond before and after the expected time, so the order
        // before, t, after pins the second run to exactly that millisecond.
        ASSERT_TRUE(schedule(*s, before, r.at(c.next_due - 1), 0));
        ASSERT_TRUE(schedule(*s, after, r.at(c.next_due + 1), 0));
        ASSERT_TRUE(schedule(*s, task, FILETIME{}, 1000, nullptr, nullptr, c.mode));
        ASSERT_TRUE(completed(*s, 1));
        clock.advance(2000);
        ASSERT_TRUE(completed(*s, 4));
        const auto names = r.names();
        // Only the first four runs are compared. The clock ends at 2300, so in fixed-rate mode a
        // further run, due at 2000, may follow.
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                  (std::vector<std::string>{"t", "before", "t", "after"}))
            << "mode " << static_cast<int>(c.mode);
        // The jobs are declared after s and would be destroyed before it, while the periodic task
        // is still scheduled. The scheduler is therefore ended first.
        s.reset();
    }
}

TEST_F(TaskSchedulerTest, WithTwoWorkersTheThirdDueTaskWaitsForOneToFinish) {
    auto s = started(2);
    Gate ga, gb, gc;
    Job a{[&] {
        ga.pass();
        rec.record("a done");
    }};
    Job b{[&] {
        gb.pass();
        rec.record("b done");
    }};
    Job c{[&] {
        rec.record("c start");
        gc.pass();
    }};
    ASSERT_TRUE(schedule(*s, a, FILETIME{}, 0));
    ASSERT_TRUE(schedule(*s, b, FILETIME{}, 0));
    ASSERT_TRUE(schedule(*s, c, FILETIME{}, 0));
    ASSERT_TRUE(eventually([&] { return ga.entered_count() == 1 && gb.entered_count() == 1; }));
    TaskSchedulerCounts n = s->Counts();
    // Tasks a and b hold both workers at their gates. Task c is due as well but still counts as
    // queued, since being due is not the same as running.
    EXPECT_EQ(n.running, 2u);
    EXPECT_EQ(n.queued, 1u);
    EXPECT_EQ(gc.entered_count(), 0);
    // Opening only b's gate frees one worker while a keeps the other, so c can start only on the
    // worker that b gave back. This is why "b done" must be recorded before "c start".
    gb.release();
    ASSERT_TRUE(eventually([&] { return gc.entered_count() == 1; }));
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"b done", "c start"}));
    ga.release();
    gc.release();
    ASSERT_TRUE(completed(*s, 3));
}

TEST_F(TaskSchedulerTest, CancelOfARunningTaskLetsItFinishAndPreventsTheNextRun) {
    auto s = started(2);
    Gate gate;
    std::atomic<int> runs{0};
    Job task{[&] {
        ++runs;
        gate.pass();
    }};
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, task, FILETIME{}, 1000, &h));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    // Cancel without waiting returns true while the callback is still held at the gate. The task
    // then stays in the running count until the callback returns.
    EXPECT_TRUE(s->Cancel(h, false));
    EXPECT_EQ(s->Counts().running, 1u);
    gate.release();
    ASSERT_TRUE(completed(*s, 1));
    ASSERT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    // The task has a period of 1000, so an uncancelled one would be back in the queue now.
    EXPECT_EQ(s->Counts().queued, 0u);
    EXPECT_FALSE(s->Cancel(h, false));  // gone
    EXPECT_FALSE(s->Reschedule(h, FILETIME{}, 1000));
    EXPECT_EQ(runs, 1);
}

TEST_F(TaskSchedulerTest, CancelWithWaitReturnsOnlyAfterTheCallbackReturned) {
    auto s = started(2);
    Gate gate;
    std::atomic<bool> returned{false};
    std::atomic<bool> owner_gone{false};
    Job task{[&] {
        gate.pass();
        returned = true;
    }};
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, task, FILETIME{}, 500, &h, make_com<Owner>(&owner_gone)));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    std::atomic<bool> seen_returned{false};
    // The Cancel needs a thread of its own: it blocks until the callback returns, and the callback
    // returns only after this thread opens the gate.
    std::thread canceller([&] {
        EXPECT_TRUE(s->Cancel(h, true));
        // Copies the flag at the moment Cancel returns. If Cancel came back too early, this would
        // keep the false for good, even though the callback sets the flag later.
        seen_returned = returned.load();
    });
    // The Cancel waits for the callback, which is still held at the gate.
    const bool cancel_waits = eventually([&] { return s->cancel_waiters_for_test() == 1; });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_TRUE(cancel_waits);
    EXPECT_FALSE(seen_returned);
    gate.release();
    canceller.join();
    EXPECT_TRUE(seen_returned);
    // The owner may be released slightly after the waiting Cancel has returned, so this is polled
    // and not checked at once.
    EXPECT_TRUE(eventually([&] { return owner_gone.load(); }));
    EXPECT_FALSE(s->Cancel(h, true));
}

TEST_F(TaskSchedulerTest, ExceptionFromACallbackIsTracedAndTheWorkerGoesOn) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's trace files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("calvex-scheduler-trace-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_TRACE_DIR", dir.c_str(), 1);
    auto s = started(1);  // one worker: the last job runs on the worker that saw both faults
    Job std_fault{[] { throw std::runtime_error("broken"); }};
    // An int is not derived from std::exception, so a handler for that class alone would let it
    // through and end the process.
    Job other_fault{[] { throw 42; }};
    std::atomic<bool> ran{false};
    Job after{[&] { ran = true; }};
    ASSERT_TRUE(schedule(*s, std_fault, FILETIME{}, 0));
    ASSERT_TRUE(schedule(*s, other_fault, FILETIME{}, 0));
    ASSERT_TRUE(schedule(*s, after, FILETIME{}, 0));
    // Callbacks that threw count as completed too; otherwise the count would stay at 1.
    ASSERT_TRUE(completed(*s, 3));
    EXPECT_TRUE(ran);
    std::ifstream in(trace_file_path());
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        // Cuts off everything up to the first space. In a line without one, find gives npos, npos
        // + 1 wraps to 0, and the whole line is kept.
        texts.push_back(line.substr(line.find(' ') + 1));  // after the time stamp
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"task callback error", "task callback error"}));
    ::unsetenv("CALVEX_TRACE_DIR");
    std::filesystem::remove_all(dir);
}

TEST_F(TaskSchedulerTest, CancelWithWaitFromTheTasksOwnCallbackDoesNotWaitForItself) {
    auto s = started(1);
    DWORD h = 0;
    std::atomic<int> runs{0};
    bool cancelled = false;
    Job task{[&] {
        ++runs;
        // Waiting here could never end, because the callback being waited for is the one that is
        // calling. Cancel still reports success and prevents the next run, which the period of 100
        // would have brought.
        cancelled = s->Cancel(h, true);
    }};
    ASSERT_TRUE(schedule(*s, task, FILETIME{}, 100, &h));
    ASSERT_TRUE(completed(*s, 1));
    ASSERT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(s->Counts().queued, 0u);
    EXPECT_FALSE(s->Cancel(h, false));
    EXPECT_EQ(runs, 1);
}

TEST_F(TaskSchedulerTest, CancelOfAQueuedTaskFreesItAndItsOwnerAtOnce) {
    auto s = started(1);
    std::atomic<bool> owner_gone{false};
    Job task{[&] { rec.record("t"); }};
    const std::int64_t live = live_tasks();
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, task, rec.at(kMinute), 0, &h, make_com<Owner>(&owner_gone)));
    EXPECT_EQ(live_tasks(), live + 1);
    EXPECT_FALSE(owner_gone);
    EXPECT_TRUE(s->Cancel(h, true));
    // Checked without polling: for a task that is only queued, the owner is released and the task
    // freed before Cancel returns.
    EXPECT_TRUE(owner_gone);
    EXPECT_EQ(live_tasks(), live);
    EXPECT_EQ(s->Counts().queued, 0u);
    EXPECT_FALSE(s->Cancel(h, false));
    // Zero is not given out as a handle, so cancelling it finds nothing.
    EXPECT_FALSE(s->Cancel(0, false));
}

TEST_F(TaskSchedulerTest, CancelledTaskHandedToAWorkerIsNotStarted) {
    // One worker is busy, so the next due task waits; cancelling it keeps it from ever running.
    auto s = started(1);
    Gate gate;
    Job blocker{[&] { gate.pass(); }};
    Job task{[&] { rec.record("t"); }};
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, blocker, FILETIME{}, 0));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    ASSERT_TRUE(schedule(*s, task, FILETIME{}, 0, &h));
    EXPECT_TRUE(s->Cancel(h, false));
    gate.release();
    // Only the blocker is counted. A task cancelled before it started does not add to the
    // completed count, so waiting for 2 here would time out.
    ASSERT_TRUE(completed(*s, 1));
    ASSERT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_EQ(s->Counts().queued, 0u);
}

TEST_F(TaskSchedulerTest, SettingTheClockMakesEveryQueuedTaskRunAtOnceAndRebases) {
    // Tries a step back and a step forward, because each is detected by a different part of the
    // clock rule.
    for (const std::int64_t jump : {-static_cast<std::int64_t>(kHour), std::int64_t{kHour}}) {
        Recorder r;
        auto s = started(1);
        Job once{[&] { r.record("once"); }};
        Job periodic{[&] { r.record("periodic"); }};
        // Neither is due within the hour, before or after the jump.
        ASSERT_TRUE(schedule(*s, once, r.at(2 * kHour), 0));
        ASSERT_TRUE(schedule(*s, periodic, r.at(3 * kHour), 10 * kMinute));
        // The dispatcher is inside a wait slice, which the next 100 ms end.
        ASSERT_TRUE(clock.await_waiters(1));
        // The jump has to come while the dispatcher is waiting, with its readings from before the
        // slice already taken. When the slice ends, the time of day has moved by an hour and 100
        // ms, or back by nearly an hour, against 100 ms of ticks.
        clock.set_now(filetime_add_ms(clock.now(), jump));
        clock.advance(100);  // the dispatcher's slice ends and it reads the clock
        ASSERT_TRUE(completed(*s, 2));
        const std::int64_t changed_at = jump + 100;
        // Both re-entered with due time now, in handle order.
        EXPECT_EQ(r.snapshot(), (std::vector<std::pair<std::string, std::int64_t>>{
                                    {"once", changed_at}, {"periodic", changed_at}}))
            << "jump " << jump;
        // The fixed-rate schedule continues from the new time.
        clock.advance(10 * kMinute);
        ASSERT_TRUE(completed(*s, 3));
        // For the forward jump the numbers are 3600000 + 100 = 3600100 for the change, and 3600100
        // + 600000 = 4200100 for the next run. The original due time of three hours no longer
        // plays a part.
        EXPECT_EQ(r.snapshot().back(),
                  (std::pair<std::string, std::int64_t>{"periodic", changed_at + 10 * kMinute}));
        // Ends the scheduler while the jobs it points to still exist, as they are declared after
        // it.
        s.reset();
    }
}

TEST_F(TaskSchedulerTest, ClockChangeWhileATaskRunsRebasesItsNextRun) {
    // Two workers are needed: one is held at the gate by the periodic task, the other must be free
    // to run the witness.
    auto s = started(2);
    Gate gate;
    int runs = 0;
    Job periodic{[&] {
        rec.record("p");
        if (++runs == 1) {
            gate.pass();
        }
    }};
    // Runs on the other worker as soon as the dispatcher has seen the change.
    Job witness{[&] { rec.record("witness"); }};
    ASSERT_TRUE(schedule(*s, periodic, FILETIME{}, kMinute));
    ASSERT_TRUE(schedule(*s, witness, rec.at(2 * kHour), 0));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    ASSERT_TRUE(clock.await_waiters(1));
    clock.set_now(filetime_add_ms(clock.now(), -static_cast<std::int64_t>(kHour)));
    clock.advance(100);
    const std::int64_t changed_at = -static_cast<std::int64_t>(kHour) + 100;
    // The one completed task is the witness, so the dispatcher is known to have handled the jump
    // while the periodic task was still running. Opening the gate earlier would let that run end
    // before the change was seen.
    ASSERT_TRUE(completed(*s, 1));
    gate.release();
    ASSERT_TRUE(completed(*s, 2));
    clock.advance(kMinute);
    ASSERT_TRUE(completed(*s, 3));
    // The next run comes one period after the moment the change was seen, not an hour on.
    const std::vector<std::pair<std::string, std::int64_t>> expected = {
        {"p", 0}, {"witness", changed_at}, {"p", changed_at + kMinute}};
    // In numbers, the change is seen at -3600000 + 100 = -3599900 and the next run comes at
    // -3539900. Without the rebase it would be due at 60000 on the old time line, over an hour
    // away.
    EXPECT_EQ(rec.snapshot(), expected);
}

TEST_F(TaskSchedulerTest, LongWaitForABusyWorkerIsNotTakenForAClockChange) {
    auto s = started(1);
    Job later{[&] { rec.record("later"); }};
    Job periodic{[&] { rec.record("periodic"); }};
    Job busy{[&] {
        clock.advance(100);  // the periodic task is now due, but the only worker is here
        // No waiter on the clock means that the dispatcher has left its timed wait and is now
        // waiting for a worker. The 3000 ms that follow pass while it is there, which makes a gap
        // far longer than an ordinary slice.
        ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));
        for (int i = 0; i < 30; ++i) {
            clock.advance(100);
        }
        rec.record("busy done");
    }};
    // This is the task that would give a false alarm away: a supposed clock change would make it
    // run at about 3100 and not at 10000.
    ASSERT_TRUE(schedule(*s, later, rec.at(10'000), 0));
    ASSERT_TRUE(schedule(*s, periodic, rec.at(100), 1000));
    ASSERT_TRUE(schedule(*s, busy, FILETIME{}, 0));
    // busy ends at 3100; periodic runs for 100, 1100, 2100 and 3100 back to back.
    ASSERT_TRUE(completed(*s, 5));
    for (int i = 0; i < 68; ++i) {  // to 9900
        clock.advance(100);
    }
    // Five runs were done at 3100, and the periodic runs due at 4100, 5100 and so on to 9100 add
    // six, which makes 11.
    ASSERT_TRUE(eventually([&] { return s->Counts().completed >= 11; }));
    clock.advance(100);  // 10000
    ASSERT_TRUE(eventually([&] {
        for (const auto& run : rec.snapshot()) {
            if (run.first == "later") {
                return true;
            }
        }
        return false;
    }));
    for (const auto& run : rec.snapshot()) {
        if (run.first == "later") {
            EXPECT_EQ(run.second, 10'000);
        }
    }
}

TEST_F(TaskSchedulerTest, RescheduleMovesQueuedTasksAndOnlyThePeriodOfARunningOne) {
    auto s = started(1);  // one worker: run order is dispatch order
    Job far{[&] { rec.record("far"); }};
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, far, rec.at(kHour), 0, &h));
    // Zero time: at once, without the clock moving.
    EXPECT_TRUE(s->Reschedule(h, FILETIME{}, 0));
    ASSERT_TRUE(completed(*s, 1));
    EXPECT_EQ(rec.snapshot().front(), (std::pair<std::string, std::int64_t>{"far", 0}));
    EXPECT_FALSE(s->Reschedule(h, FILETIME{}, 0));  // a once-only task is gone after its run
    EXPECT_FALSE(s->Reschedule(12345, FILETIME{}, 0));

    Gate gate;
    int runs = 0;
    Job periodic{[&] {
        rec.record("periodic");
        if (++runs == 1) {
            gate.pass();
        }
    }};
    ASSERT_TRUE(schedule(*s, periodic, FILETIME{}, 1000, &h));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    // Running: the due time given is ignored, the new period decides the next run.
    EXPECT_TRUE(s->Reschedule(h, rec.at(10), 5000));
    Job before{[&] { rec.record("before"); }};
    ASSERT_TRUE(schedule(*s, before, rec.at(4999), 0));
    gate.release();
    ASSERT_TRUE(completed(*s, 2));
    clock.advance(6000);
    ASSERT_TRUE(completed(*s, 4));
    const auto names = rec.names();
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"far", "periodic", "before", "periodic"}));
    // A running task that was cancelled cannot be revived by a reschedule.
    Gate g2;
    Job blocked{[&] { g2.pass(); }};
    ASSERT_TRUE(schedule(*s, blocked, FILETIME{}, 1000, &h));
    ASSERT_TRUE(eventually([&] { return g2.entered_count() == 1; }));
    EXPECT_TRUE(s->Cancel(h, false));
    EXPECT_FALSE(s->Reschedule(h, FILETIME{}, 1000));
    // Opens the gate so that the callback can return; stopping the scheduler waits for callbacks
    // that are still running.
    g2.release();
}

TEST_F(TaskSchedulerTest, HandlesSkipZeroAndLiveHandlesOnWrapAround) {
    auto s = started(1);
    Job idle{[] {}};
    DWORD h1 = 0, h2 = 0, h3 = 0;
    ASSERT_TRUE(schedule(*s, idle, rec.at(kHour), 0, &h1));
    ASSERT_TRUE(schedule(*s, idle, rec.at(kHour), 0, &h2));
    ASSERT_TRUE(schedule(*s, idle, rec.at(kHour), 0, &h3));
    EXPECT_EQ((std::vector<DWORD>{h1, h2, h3}), (std::vector<DWORD>{1, 2, 3}));
    // Frees handle 2 while 1 and 3 stay in use, which leaves a gap for the wrapped counter to
    // find.
    ASSERT_TRUE(s->Cancel(2, false));
    s->set_handle_counter_for_test(0xFFFFFFFF);
    DWORD h = 0;
    ASSERT_TRUE(schedule(*s, idle, rec.at(kHour), 0, &h));
    EXPECT_EQ(h, 2u);  // 0 and the live 1 skipped
    ASSERT_TRUE(schedule(*s, idle, rec.at(kHour), 0, &h));
    EXPECT_EQ(h, 4u);  // the live 3 skipped
    // The four are the handles 1 and 3 from the start, the reused 2 and the new 4.
    EXPECT_EQ(s->Counts().queued, 4u);
}

TEST_F(TaskSchedulerTest, CountsFollowQueuedRunningAndCompletedTasks) {
    auto s = started(1);
    EXPECT_EQ(s->Counts().queued, 0u);
    Gate gate;
    Job blocker{[&] { gate.pass(); }};
    Job quick{[] {}};
    ASSERT_TRUE(schedule(*s, quick, rec.at(kMinute), 0));
    ASSERT_TRUE(schedule(*s, quick, rec.at(kMinute), 0));
    ASSERT_TRUE(schedule(*s, blocker, FILETIME{}, 0));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    TaskSchedulerCounts n = s->Counts();
    // The blocker has left the queue count once it runs; the two are the quick tasks due in a
    // minute.
    EXPECT_EQ(n.queued, 2u);
    EXPECT_EQ(n.running, 1u);
    EXPECT_EQ(n.completed, 0u);
    gate.release();
    clock.advance(kMinute);
    ASSERT_TRUE(completed(*s, 3));
    ASSERT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    n = s->Counts();
    EXPECT_EQ(n.queued, 0u);
    EXPECT_EQ(n.completed, 3u);
}

TEST_F(TaskSchedulerTest, OwnerLivesAsLongAsTheTask) {
    auto s = started(1);
    std::atomic<bool> gone{false};
    bool alive_in_callback = false;
    Job task{[&] { alive_in_callback = !gone; }};
    {
        ComPtr<Owner> owner = make_com<Owner>(&gone);
        ASSERT_TRUE(schedule(*s, task, rec.at(1000), 0, nullptr, owner));
        // One reference is held by this scope and one by the task.
        EXPECT_EQ(owner->ref_count(), 2u);
    }
    EXPECT_FALSE(gone);  // only the task holds it now
    clock.advance(1000);
    ASSERT_TRUE(completed(*s, 1));
    // Has to be checked before the second run below, which finds the owner gone and sets the flag
    // to false.
    EXPECT_TRUE(alive_in_callback);
    // The worker may drop the owner after it has counted the run as completed, so this is polled.
    EXPECT_TRUE(eventually([&] { return gone.load(); }));
    // No owner is fine.
    ASSERT_TRUE(schedule(*s, task, FILETIME{}, 0, nullptr, nullptr));
    ASSERT_TRUE(completed(*s, 2));
}

// A one-shot task's owner whose last release cancels, with wait, another task of the same
// scheduler that is due meanwhile (as a core's shutdown cancels its scanner's channel when an
// asynchronous request held the last reference). The worker that lets the owner go must not
// be handed that task meanwhile: it would wait there for itself for ever.
TEST_F(TaskSchedulerTest, OwnersLastReleaseMayCancelWithWaitATaskThatIsDueMeanwhile) {
    // With a single worker, a due task handed out too early could only go to the thread that is
    // about to cancel it.
    auto s = started(1);
    Gate gate;
    Job first{[&] { gate.pass(); }};
    Job due{[&] { rec.record("due"); }};
    DWORD due_handle = 0;
    std::atomic<bool> cancelled{false};
    class CancellingOwner : public ComObject<IUnknown> {
      public:
        // Takes the address of the handle and not its value, because the task to cancel is
        // scheduled only after this owner has been made.
        CancellingOwner(TaskScheduler* s, const DWORD* handle, std::atomic<bool>* done)
            : s_(s), handle_(handle), done_(done) {}
        ~CancellingOwner() override {
            // Time for the dispatcher to hand the due task to an idle worker, if there is one.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            (void)s_->Cancel(*handle_, true);
            *done_ = true;
        }

      private:
        TaskScheduler* s_;
        const DWORD* handle_;
        std::atomic<bool>* done_;
    };
    // The task holds the only reference to the owner, so the destructor runs when the scheduler
    // lets the task go.
    ASSERT_TRUE(schedule(*s, first, FILETIME{}, 0, nullptr,
                         make_com<CancellingOwner>(s.get(), &due_handle, &cancelled)));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    // Scheduled while the only worker is held at the gate, so this task is already due and waiting
    // when the worker releases the owner.
    ASSERT_TRUE(schedule(*s, due, FILETIME{}, 1000, &due_handle));
    gate.release();
    if (!eventually([&] { return cancelled.load(); })) {
        // The worker waits for itself; the scheduler could not even be stopped.
        std::fprintf(stderr, "the owner's Cancel never returned\n");
        std::abort();
    }
    EXPECT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    EXPECT_EQ(rec.size(), 0u);  // cancelled while queued: it never ran
}

TEST_F(TaskSchedulerTest, TimerEntryIsTakenAtStartAndGivenBackOnDestruction) {
    const int before = TimerTable::instance().in_use();
    std::unique_ptr<TaskScheduler> s;
    ASSERT_EQ(TaskScheduler::Create(2, &s), S_OK);
    EXPECT_EQ(TimerTable::instance().in_use(), before);
    ASSERT_EQ(s->Start(), S_OK);
    EXPECT_NE(s->timer_id(), 0);
    EXPECT_EQ(TimerTable::instance().in_use(), before + 1);
    // A second Start is refused and takes no further timer entry, as the unchanged count after
    // Stop shows.
    EXPECT_EQ(s->Start(), E_UNEXPECTED);
    EXPECT_EQ(s->Stop(), S_OK);
    EXPECT_EQ(TimerTable::instance().in_use(), before + 1);  // kept for a restart
    s.reset();
    EXPECT_EQ(TimerTable::instance().in_use(), before);
}

TEST_F(TaskSchedulerTest, StartFailsWhenNoTimerEntryIsFree) {
    std::vector<int> taken;
    // Takes entries until create returns 0, which means that the table is full.
    for (int id = TimerTable::instance().create(); id != 0; id = TimerTable::instance().create()) {
        taken.push_back(id);
    }
    std::unique_ptr<TaskScheduler> s;
    ASSERT_EQ(TaskScheduler::Create(2, &s), S_OK);
    EXPECT_EQ(s->Start(), CALVEX_E_THREADS_NOT_STARTED);
    Job job{[] {}};
    EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
    // One free entry is enough for the same scheduler to start, so a failed Start leaves it
    // usable.
    TimerTable::instance().destroy(taken.back());
    EXPECT_EQ(s->Start(), S_OK);
    EXPECT_TRUE(schedule(*s, job, FILETIME{}, 0));
    ASSERT_TRUE(completed(*s, 1));
    s.reset();
    // The last entry was already destroyed above to make room. Dropping it from the list keeps the
    // loop from destroying it a second time, when its number may belong to someone else.
    taken.pop_back();
    for (int id : taken) {
        TimerTable::instance().destroy(id);
    }
}

TEST_F(TaskSchedulerTest, ThreadStartFailureStopsWhatWasMadeAndAllowsAnotherStart) {
    // The number says how many threads start before the failure. Two workers and a dispatcher make
    // three threads, so 0, 1 and 2 cover each place where it can happen.
    for (int made : {0, 1, 2}) {  // first worker, second worker, dispatcher
        std::unique_ptr<TaskScheduler> s;
        ASSERT_EQ(TaskScheduler::Create(2, &s), S_OK);
        s->fail_thread_start_for_test(made);
        EXPECT_EQ(s->Start(), CALVEX_E_THREADS_NOT_STARTED) << made;
        Job job{[] {}};
        EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
        // The injected failure applies to one Start only. This second one succeeds only if the
        // first left nothing half-started behind.
        ASSERT_EQ(s->Start(), S_OK);
        EXPECT_TRUE(schedule(*s, job, FILETIME{}, 0));
        ASSERT_TRUE(completed(*s, 1));
    }
}

TEST_F(TaskSchedulerTest, StopWaitsForRunningCallbacksAndFreesEveryTask) {
    auto s = started(2);
    const std::int64_t live = live_tasks();
    std::atomic<bool> queued_owner_gone{false}, running_owner_gone{false};
    Gate gate;
    std::atomic<bool> callback_returned{false};
    Job running{[&] {
        gate.pass();
        callback_returned = true;
    }};
    Job queued{[&] { rec.record("queued"); }};
    ASSERT_TRUE(
        schedule(*s, queued, rec.at(kHour), 1000, nullptr, make_com<Owner>(&queued_owner_gone)));
    ASSERT_TRUE(
        schedule(*s, running, FILETIME{}, 1000, nullptr, make_com<Owner>(&running_owner_gone)));
    ASSERT_TRUE(eventually([&] { return gate.entered_count() == 1; }));
    EXPECT_EQ(live_tasks(), live + 2);
    std::atomic<bool> stopped{false};
    // Stop blocks until the running callback returns, so it needs its own thread while this one
    // opens the gate.
    std::thread stopper([&] {
        EXPECT_EQ(s->Stop(), S_OK);
        stopped = true;
    });
    Job probe{[] {}};
    // The first refused task shows that Stop has begun. Probes accepted before that are due in an
    // hour, so they do not run and are freed by Stop with the rest, which the live count below
    // confirms.
    ASSERT_TRUE(eventually([&] { return !schedule(*s, probe, rec.at(kHour), 0); }));
    EXPECT_FALSE(stopped);  // the callback still blocks it
    gate.release();
    stopper.join();
    EXPECT_TRUE(callback_returned);
    EXPECT_TRUE(queued_owner_gone);
    EXPECT_TRUE(running_owner_gone);
    EXPECT_EQ(live_tasks(), live);
    const TaskSchedulerCounts n = s->Counts();
    EXPECT_EQ(n.queued, 0u);
    EXPECT_EQ(n.running, 0u);
    EXPECT_EQ(rec.size(), 0u);
    EXPECT_EQ(s->Stop(), S_OK);  // again: nothing to do
}

TEST_F(TaskSchedulerTest, StopFromOwnCallbackEndsDispatchingWithoutDeadlock) {
    auto s = started(2);
    HRESULT hr = E_FAIL;
    Job stopper{[&] { hr = s->Stop(); }};
    ASSERT_TRUE(schedule(*s, stopper, FILETIME{}, 0));
    ASSERT_TRUE(completed(*s, 1));
    ASSERT_TRUE(eventually([&] { return s->Counts().running == 0; }));
    // S_FALSE tells the caller that dispatching has ended but the shutdown is not complete: a
    // worker cannot wait for its own thread to finish.
    EXPECT_EQ(hr, S_FALSE);
    Job job{[] {}};
    EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
    EXPECT_EQ(s->Stop(), S_OK);  // finishes the job from this thread
    EXPECT_EQ(s->Start(), S_OK);
    EXPECT_TRUE(schedule(*s, job, FILETIME{}, 0));
    EXPECT_TRUE(completed(*s, 1));  // counted afresh since this start
}

TEST_F(TaskSchedulerTest, CallbacksScheduleAndCancelOnAnySchedulerAndSchedulersAreIndependent) {
    auto general = started(1);
    auto da = started(1);
    Gate long_task;
    Job blocker{[&] { long_task.pass(); }};  // occupies the general scheduler's only worker
    // Blocks the general scheduler for the whole middle part, so whatever completes there must
    // have run on da's own worker.
    ASSERT_TRUE(schedule(*general, blocker, FILETIME{}, 0));
    ASSERT_TRUE(eventually([&] { return long_task.entered_count() == 1; }));

    DWORD victim = 0;
    Job doomed{[&] { rec.record("doomed"); }};
    ASSERT_TRUE(schedule(*da, doomed, rec.at(kHour), 0, &victim));
    Job follow_up{[&] { rec.record("follow-up"); }};
    Job first{[&] {
        rec.record("first");
        EXPECT_TRUE(da->is_own_worker_thread());
        EXPECT_FALSE(general->is_own_worker_thread());
        // The victim is another task and still queued, so a waiting Cancel from a callback returns
        // at once even with one worker.
        EXPECT_TRUE(da->Cancel(victim, true));
        EXPECT_TRUE(da->Schedule(&Job::invoke, &follow_up, FILETIME{}, 0, nullptr));
    }};
    EXPECT_FALSE(da->is_own_worker_thread());
    ASSERT_TRUE(schedule(*da, first, FILETIME{}, 0));
    // The two are first and follow-up. The follow-up can start only after first has returned,
    // since da has one worker.
    ASSERT_TRUE(completed(*da, 2));
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"first", "follow-up"}));
    long_task.release();
    ASSERT_TRUE(completed(*general, 1));
}

TEST_F(TaskSchedulerTest, TasksAreCountedAsSchedulerTask) {
    auto s = started(1);
    const ObjectCounter* counter = nullptr;
    const std::int64_t live = live_tasks();
    Job job{[] {}};
    ASSERT_TRUE(schedule(*s, job, rec.at(kHour), 0));
    // Looked up only after a task exists, because before that there may be no counter to find.
    counter = find_object_counter("SchedulerTask");
    ASSERT_NE(counter, nullptr);
    const std::int64_t total = counter->total();
    EXPECT_EQ(counter->live(), live + 1);
    ASSERT_TRUE(schedule(*s, job, FILETIME{}, 0));
    ASSERT_TRUE(completed(*s, 1));
    // Live falls back when the finished task is freed, while the total keeps counting each task
    // made. The one still queued accounts for the remaining live + 1.
    EXPECT_TRUE(eventually([&] { return counter->live() == live + 1; }));
    EXPECT_EQ(counter->total(), total + 1);
}

TEST_F(TaskSchedulerTest, ScheduleIsRefusedBeforeStartAndAfterStopAndNotCounted) {
    auto total_tasks = [] {
        const ObjectCounter* c = find_object_counter("SchedulerTask");
        return c == nullptr ? 0 : c->total();
    };
    std::unique_ptr<TaskScheduler> s;
    ASSERT_EQ(TaskScheduler::Create(1, &s), S_OK);
    Job job{[] {}};
    const std::int64_t total = total_tasks();
    EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
    ASSERT_EQ(s->Start(), S_OK);
    ASSERT_EQ(s->Stop(), S_OK);
    EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
    // A refused call must not even create a task object, so the total is compared and not just the
    // number of live tasks.
    EXPECT_EQ(total_tasks(), total);
    EXPECT_EQ(s->Counts().queued, 0u);
}

TEST_F(TaskSchedulerTest, WorkerCountTheMachineCannotRunIsRefusedAtStartWithoutAThread) {
    auto threads = [] {
        int n = 0;
        // On Linux this directory has one entry for each thread of the process.
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/task")) {
            ++n;
        }
        return n;
    };
    std::unique_ptr<TaskScheduler> s;
    ASSERT_EQ(TaskScheduler::Create(0x7FFFFFFF, &s), S_OK);
    const int before = threads();
    const int timers = TimerTable::instance().in_use();
    // Create accepts the huge number and Start turns it down. Equal thread and timer counts
    // afterwards show that nothing was left over from the attempt.
    EXPECT_EQ(s->Start(), CALVEX_E_THREADS_NOT_STARTED);
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(TimerTable::instance().in_use(), timers);
    Job job{[] {}};
    EXPECT_FALSE(schedule(*s, job, FILETIME{}, 0));
}

TEST(TaskSchedulerStress, CreateStartScheduleDestroyRepeatedly) {
    // The real clock: the point is to shake out races of start, dispatch and shutdown.
    struct Ctx {
        TaskScheduler* s = nullptr;
        std::atomic<long> runs{0};
        // The handle of the task that churn scheduled last. It starts at 0, so the first Cancel
        // finds nothing.
        std::atomic<DWORD> other{0};
        bool wait = false;
    };
    const std::int64_t live = live_tasks();
    long total_runs = 0;
    for (int i = 0; i < 300; ++i) {
        std::unique_ptr<TaskScheduler> s;
        // Goes through one, two and three workers, while the wait flag changes every round, so
        // each worker count meets both kinds of Cancel.
        ASSERT_EQ(TaskScheduler::Create(1 + i % 3, &s), S_OK);
        Ctx ctx;
        ctx.s = s.get();
        ctx.wait = i % 2 == 0;
        ASSERT_EQ(s->Start(), S_OK);
        TaskCallback tick = [](void* c) { ++static_cast<Ctx*>(c)->runs; };
        // Cancels and replaces a task of its own scheduler from inside a callback.
        TaskCallback churn = [](void* c) {
            auto* x = static_cast<Ctx*>(c);
            ++x->runs;
            x->s->Cancel(x->other.load(), x->wait);
            DWORD h = 0;
            if (x->s->Schedule([](void*) {}, nullptr, FILETIME{}, 1, &h)) {
                x->other = h;
            }
            // When the scheduler is stopping, Schedule is refused, h stays 0 and this call finds
            // no task. Either way the callback must return cleanly.
            x->s->Reschedule(h, FILETIME{}, 2);
        };
        for (DWORD t = 0; t < 3; ++t) {
            ASSERT_TRUE(s->Schedule(tick, &ctx, FILETIME{}, 1 + t, nullptr));
        }
        ASSERT_TRUE(s->Schedule(churn, &ctx, FILETIME{}, 1, nullptr));
        // Every fourth round leaves time for callbacks to run; the others go from start straight
        // to shutdown, which is where the races are.
        if (i % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Must come before ctx is read and goes out of scope: the callbacks use ctx, and s,
        // declared earlier, would otherwise be destroyed after it.
        s.reset();
        total_runs += ctx.runs;
    }
    EXPECT_GT(total_runs, 0);
    EXPECT_EQ(live_tasks(), live);
}
