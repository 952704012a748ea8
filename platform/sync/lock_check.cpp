#include "platform/sync/lock_check.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

#if defined(__GLIBC__)
pid_t this_thread_id() {
    thread_local const pid_t id = ::gettid();
    return id;
}

// glibc marks a mutex it takes by lock elision (a tunable, off by default) with this kind bit
// and records no owner for it then: such a mutex cannot be checked and passes.
constexpr int kElisionKind = 256;

bool owned_here(pthread_mutex_t* m) {
    if ((m->__data.__kind & kElisionKind) != 0) {
        return true;
    }
    return m->__data.__owner == this_thread_id();
}
#else
// Another C library keeps no owner we can read: the check passes.
bool owned_here(pthread_mutex_t*) {
    return true;
}
#endif

}  // namespace

bool held_by_this_thread(std::mutex& m) {
    return owned_here(m.native_handle());
}

bool held_by_this_thread(std::recursive_mutex& m) {
    return owned_here(m.native_handle());
}

void lock_not_held(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: lock not held: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}
