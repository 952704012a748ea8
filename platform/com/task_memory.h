// Helpers for results handed out in task memory (CoTaskMemAlloc, freed by the caller).
//
// COM's rule is all or nothing: a method that fails hands out nothing. A method builds its out
// arrays in TaskMemArray owners and releases them to the caller only once every step succeeded;
// on any early return the owners free what was built.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/hresult.h"
#include "platform/com/unknown.h"

// A zero-terminated copy of s in task memory; nullptr when memory runs out.
char16_t* co_task_string(std::u16string_view s) noexcept;

// What a TaskMemArray does with each element when it frees the array itself.
struct NoElementCleanup {
    template <class T>
    void operator()(T&) const noexcept {}
};

// Frees a task-memory string held in an element (and nulls it).
struct FreeTaskString {
    void operator()(char16_t*& s) const noexcept {
        CoTaskMemFree(s);
        s = nullptr;
    }
};

// Owns an array of `count` value-initialised (zero) elements in task memory until release()
// hands it to the caller. When it still owns the array at scope exit it runs Cleanup on every
// element (for what the elements own: strings, references) and frees the array.
template <class T, class Cleanup = NoElementCleanup>
class TaskMemArray {
    // Task memory is freed with CoTaskMemFree, which runs no destructors.
    static_assert(std::is_trivially_destructible_v<T>);

  public:
    TaskMemArray() = default;
    TaskMemArray(const TaskMemArray&) = delete;
    TaskMemArray& operator=(const TaskMemArray&) = delete;
    TaskMemArray(TaskMemArray&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), count_(std::exchange(o.count_, 0)) {}
    TaskMemArray& operator=(TaskMemArray&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    ~TaskMemArray() { reset(); }

    // Replaces what is owned by `count` zeroed elements; E_OUTOFMEMORY (and owns nothing) when
    // memory runs out. A count of 0 still gives a valid (empty) block.
    CALVEX_NODISCARD HRESULT allocate(std::size_t count) noexcept {
        reset();
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            return E_OUTOFMEMORY;
        }
        void* raw = CoTaskMemAlloc(count * sizeof(T));
        if (raw == nullptr) {
            return E_OUTOFMEMORY;
        }
        p_ = static_cast<T*>(raw);
        std::uninitialized_value_construct_n(p_, count);
        count_ = count;
        return S_OK;
    }

    T* get() const noexcept { return p_; }
    std::size_t size() const noexcept { return count_; }
    T& operator[](std::size_t i) const noexcept { return p_[i]; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the array (and what its elements own) to the caller.
    T* release() noexcept {
        count_ = 0;
        return std::exchange(p_, nullptr);
    }

    // Frees the array and what its elements own.
    void reset() noexcept {
        if (p_ != nullptr) {
            for (std::size_t i = 0; i < count_; ++i) {
                Cleanup{}(p_[i]);
            }
            CoTaskMemFree(p_);
            p_ = nullptr;
            count_ = 0;
        }
    }

  private:
    T* p_ = nullptr;
    std::size_t count_ = 0;
};

// For tests of the all-or-nothing rule: while one is alive, it counts the task-memory blocks
// this thread allocates and frees, and makes this thread's allocations fail from the
// (fail_after + 1)-th on. Other threads are not affected. Only one per thread at a time.
class TaskMemoryProbe {
  public:
    static constexpr std::size_t kNeverFail = std::numeric_limits<std::size_t>::max();
    explicit TaskMemoryProbe(std::size_t fail_after = kNeverFail);
    ~TaskMemoryProbe();
    TaskMemoryProbe(const TaskMemoryProbe&) = delete;
    TaskMemoryProbe& operator=(const TaskMemoryProbe&) = delete;

    // Blocks allocated (successfully) and freed (non-null) on this thread since construction.
    std::size_t allocated() const { return allocated_; }
    std::size_t freed() const { return freed_; }
    std::size_t live() const { return allocated_ - freed_; }
    // Allocations refused so far.
    std::size_t refused() const { return refused_; }

  private:
    friend void* CoTaskMemAlloc(std::size_t);
    friend void* CoTaskMemRealloc(void*, std::size_t);
    friend void CoTaskMemFree(void*);
    std::size_t fail_after_;
    std::size_t allocated_ = 0;
    std::size_t freed_ = 0;
    std::size_t refused_ = 0;
};
