// Runs a piece of a test on a thread with a small stack, so that code which recurses once per
// level of a deep tree overflows it and the test fails (crashes) instead of passing by luck
// of a large main-thread stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace config_test {

// 1 MiB: far more than any flat code needs, far less than 100,000 frames of any recursion.
inline constexpr std::size_t kSmallStack = 1024 * 1024;

// False when the thread cannot be made.
inline bool run_on_small_stack(const std::function<void()>& body,
                               std::size_t stack_bytes = kSmallStack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t thread;
    const bool made = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                      pthread_create(
                          &thread, &attr,
                          [](void* p) -> void* {
                              (*static_cast<const std::function<void()>*>(p))();
                              return nullptr;
                          },
                          const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    return made && pthread_join(thread, nullptr) == 0;
}

}  // namespace config_test
