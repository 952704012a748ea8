/*
 * Task memory comes from the C heap, and a probe set for the calling thread can count blocks or
 * refuse them. Without a probe the calls go straight to malloc, realloc and free. co_task_string
 * takes its block from CoTaskMemAlloc, so a probe counts or refuses it too.
 */
#include "platform/com/task_memory.h"

#include <cstdlib>

namespace {
// The probe of this thread, if a test installed one; nullptr otherwise (one load per call).
thread_local TaskMemoryProbe* t_probe = nullptr;
}  // namespace

TaskMemoryProbe::TaskMemoryProbe(std::size_t fail_after) : fail_after_(fail_after) {
    t_probe = this;
}

TaskMemoryProbe::~TaskMemoryProbe() {
    t_probe = nullptr;
}

void* CoTaskMemAlloc(std::size_t size) {
    TaskMemoryProbe* probe = t_probe;
    // Freeing does not lower allocated_, so once the limit is reached, requests stay refused while
    // this probe is alive.
    if (probe != nullptr && probe->allocated_ >= probe->fail_after_) {
        ++probe->refused_;
        return nullptr;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (probe != nullptr && p != nullptr) {
        ++probe->allocated_;
    }
    return p;
}

void* CoTaskMemRealloc(void* p, std::size_t size) {
    TaskMemoryProbe* probe = t_probe;
    if (probe != nullptr && probe->allocated_ >= probe->fail_after_) {
        ++probe->refused_;
        return nullptr;
    }
    void* q = std::realloc(p, size == 0 ? 1 : size);
    // Only a realloc from null makes a new block; a resize must not count, or live() would drift.
    if (probe != nullptr && q != nullptr && p == nullptr) {
        ++probe->allocated_;
    }
    return q;
}

void CoTaskMemFree(void* p) {
    if (t_probe != nullptr && p != nullptr) {
        ++t_probe->freed_;
    }
    std::free(p);
}

char16_t* co_task_string(std::u16string_view s) noexcept {
    // Leaves room for the terminator, so (size + 1) * 2 cannot wrap.
    if (s.size() >= std::numeric_limits<std::size_t>::max() / sizeof(char16_t)) {
        return nullptr;
    }
    auto* out = static_cast<char16_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
    if (out == nullptr) {
        return nullptr;
    }
    if (!s.empty()) {
        std::memcpy(out, s.data(), s.size() * sizeof(char16_t));
    }
    out[s.size()] = u'\0';
    return out;
}
