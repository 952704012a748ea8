// Where std::bad_alloc stops. Containers, strings and the COM value types throw it when memory
// runs out; an interface answers E_OUTOFMEMORY instead. Code that allocates at an interface runs
// the allocating step through one of these two and never writes its own catch.
#pragma once

#include <atomic>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/hresult.h"

// Runs `step` and answers its HRESULT (S_OK for a step that returns nothing), or E_OUTOFMEMORY
// when it ran out of memory. A container asked for more than it can ever hold (std::length_error)
// is out of memory too. Any other exception passes through unchanged.
template <class Step>
[[nodiscard]] HRESULT guard_allocation(Step&& step) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Step>>) {
            std::forward<Step>(step)();
            return S_OK;
        } else {
            return std::forward<Step>(step)();
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
}

// For the places that have no HRESULT to give and fall back instead: true when `step` ran,
// false when it ran out of memory.
template <class Step>
[[nodiscard]] bool try_allocation(Step&& step) {
    return SUCCEEDED(guard_allocation([&] { std::forward<Step>(step)(); }));
}

// Whether any E_OUTOFMEMORY has been noted in the process: from then on the server reports
// itself as failed. Process-wide, since memory runs out for the process, not for one part.
inline std::atomic<bool>& out_of_memory_flag() noexcept {
    static std::atomic<bool> noted{false};
    return noted;
}
inline void note_out_of_memory() noexcept {
    out_of_memory_flag().store(true, std::memory_order_relaxed);
}
inline bool out_of_memory_noted() noexcept {
    return out_of_memory_flag().load(std::memory_order_relaxed);
}
