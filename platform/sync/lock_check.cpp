#include "platform/sync/lock_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

pid_t this_thread_id() {
    thread_local const pid_t id = ::gettid();
    return id;
}

}  // namespace

bool held_by_this_thread(std::mutex& m) {
    return m.native_handle()->__data.__owner == this_thread_id();
}

bool held_by_this_thread(std::recursive_mutex& m) {
    return m.native_handle()->__data.__owner == this_thread_id();
}

void lock_not_held(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: lock not held: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}
