// Whether the calling thread holds a lock, for the `_locked` helpers that rely on their caller
// having taken it. glibc records the owner's thread id in every pthread mutex (std::mutex and
// std::recursive_mutex are such), and keeps it right across condition-variable waits, so the
// check costs one comparison and needs no wrapper type. Where no owner is recorded (a mutex
// glibc takes by lock elision, or another C library) the check passes.
//
// CALVEX_ASSERT_HELD is on in every build, release builds included, since those are the ones
// the tests run; define CALVEX_NO_LOCK_CHECKS to compile it out.
#pragma once

#include <mutex>

// True when the calling thread holds `m`.
bool held_by_this_thread(std::mutex& m);
bool held_by_this_thread(std::recursive_mutex& m);

// Reports the lock that is not held (name, file and line) on standard error and aborts.
[[noreturn]] void lock_not_held(const char* what, const char* file, int line);

#if defined(CALVEX_NO_LOCK_CHECKS)
#define CALVEX_ASSERT_HELD(m) ((void)0)
#else
#define CALVEX_ASSERT_HELD(m) \
    (held_by_this_thread(m) ? (void)0 : lock_not_held(#m, __FILE__, __LINE__))
#endif
