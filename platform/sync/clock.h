// The replaceable clock. Server code reads the time, sleeps and waits with a time limit only
// through current_clock(), so that tests can move time by hand (ManualClock) instead of waiting.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "common/filetime.h"
#include "common/types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;

class Clock {
  public:
    virtual ~Clock() = default;

    // Current UTC time (the system time, which an operator may set back or forward).
    virtual FILETIME now() = 0;
    // Milliseconds since an arbitrary start; never jumps (the platform's tick count).
    virtual std::uint64_t tick_ms() = 0;
    virtual void sleep_ms(DWORD ms) = 0;
    // Waits on cv (lock held) until ready() or until timeout_ms have passed on this clock's
    // ticks; INFINITE waits without limit. Returns ready() at the end.
    virtual bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      DWORD timeout_ms, const std::function<bool()>& ready) = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& current_clock();
// Installs a clock for the process (nullptr restores the real one). The caller keeps it alive
// until it is replaced.
void set_clock(Clock* c);

class SystemClock final : public Clock {
  public:
    FILETIME now() override;
    std::uint64_t tick_ms() override;
    void sleep_ms(DWORD ms) override;
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeout_ms,
              const std::function<bool()>& ready) override;
};

// A clock that moves only when a test moves it. Waits and sleeps block until the test has
// advanced the ticks past their deadline (or their condition holds); they poll in short real
// slices, so a test needs no notification of its own.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(FILETIME start = filetime_from_unix_ms(1'700'000'000'000));

    FILETIME now() override;
    std::uint64_t tick_ms() override;
    void sleep_ms(DWORD ms) override;
    bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, DWORD timeout_ms,
              const std::function<bool()>& ready) override;

    // Moves UTC time and ticks forward together.
    void advance(DWORD ms);
    // Sets the UTC time alone, as an operator setting the system clock does; ticks stay.
    void set_now(FILETIME t);
    // Threads currently inside sleep_ms or a wait with a time limit on this clock (a wait
    // without limit does not depend on the clock and is not counted).
    int waiters() const;
    // Blocks (in real time, at most real_limit_ms) until at least n threads wait on this
    // clock. Returns whether they did.
    bool await_waiters(int n, DWORD real_limit_ms = 10000) const;
    // Blocks (in real time, at most real_limit_ms) until some thread waits on this clock with
    // a deadline of exactly `tick` (tick_ms() + its time-out when it began). Lets a test tell
    // a new wait apart from one that is about to see its deadline pass.
    bool await_deadline(std::uint64_t tick, DWORD real_limit_ms = 10000) const;
    // Blocks (in real time, at most real_limit_ms) until every thread waiting on this clock
    // with a time limit has looked at the time since it was last moved (and is still waiting:
    // one that found its deadline passed has left). Lets a test show that something did not
    // happen at a time without waiting in real time for it.
    bool await_seen(DWORD real_limit_ms = 10000) const;

  private:
    // Lock order: the innermost of all; a timed wait takes it under the lock it was given.
    mutable std::mutex mutex_;
    FILETIME now_;
    std::uint64_t ticks_ = 0;
    std::uint64_t moves_ = 0;  // advance and set_now calls so far
    // Of the threads waiting with a time limit: deadline, and the moves_ they last looked at.
    std::multimap<std::uint64_t, std::uint64_t> deadlines_;
};

// Installs a clock for one scope (a test's), restoring the previous one afterwards.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& c);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};
