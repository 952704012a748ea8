/*
 * Checks the helpers for memory that is handed to a caller: strings copied into task memory, and
 * arrays that free themselves unless they are released. A probe counts the blocks and can refuse
 * an allocation after a given number, which lets the tests fail a method at each of its steps. A
 * small sample method, build, shows the pattern: fill local arrays, then release them to the
 * caller at the very end.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/com/task_memory.h"

TEST(TaskMemory, CoTaskString) {
    TaskMemoryProbe probe;
    for (std::u16string_view s : {std::u16string_view(u"abc"), std::u16string_view(u"")}) {
        char16_t* p = co_task_string(s);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::u16string(p), s);  // zero-terminated
        CoTaskMemFree(p);
    }
    // The empty string gets a block of its own too, since null is kept for failure.
    EXPECT_EQ(probe.allocated(), 2u);
    EXPECT_EQ(probe.live(), 0u);
}

TEST(TaskMemory, CoTaskStringOutOfMemory) {
    TaskMemoryProbe probe(0);
    EXPECT_EQ(co_task_string(u"abc"), nullptr);
    EXPECT_EQ(probe.refused(), 1u);
}

namespace {
struct Result {
    char16_t* name;
    DWORD handle;
};
// Run for the elements of an array that is freed without being released. The array starts
// zero-filled, so after a failure partway through, the later names are null and the deleter has to
// accept that.
struct FreeResult {
    void operator()(Result& r) const noexcept { FreeTaskString{}(r.name); }
};

// A method as the server writes one: two out arrays, each element owning a string, handed out
// only when everything was built.
HRESULT build(std::size_t count, Result** results, HRESULT** errors) {
    TaskMemArray<Result, FreeResult> r;
    TaskMemArray<HRESULT> e;
    HRESULT hr = r.allocate(count);
    if (FAILED(hr)) {
        return hr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        r[i].name = co_task_string(u"item");
        if (r[i].name == nullptr) {
            return E_OUTOFMEMORY;
        }
        r[i].handle = static_cast<DWORD>(i + 1);
    }
    hr = e.allocate(count);
    if (FAILED(hr)) {
        return hr;
    }
    *results = r.release();
    *errors = e.release();
    return S_OK;
}
}  // namespace

TEST(TaskMemArray, AllOrNothing) {
    // With 3 elements there are 5 blocks: fail_after 0 refuses the results, 1 to 3 a name, and 4
    // the errors array. In the last case, four finished blocks have to be freed again.
    constexpr std::size_t kCount = 3;
    // Blocks in order: the results, 3 names, the errors. Failing any one hands out nothing.
    for (std::size_t fail_after = 0; fail_after < kCount + 2; ++fail_after) {
        SCOPED_TRACE(fail_after);
        Result* results = nullptr;
        HRESULT* errors = nullptr;
        TaskMemoryProbe probe(fail_after);
        EXPECT_EQ(build(kCount, &results, &errors), E_OUTOFMEMORY);
        EXPECT_EQ(results, nullptr);
        EXPECT_EQ(errors, nullptr);
        EXPECT_EQ(probe.allocated(), fail_after);
        EXPECT_EQ(probe.live(), 0u);
    }
    TaskMemoryProbe probe;
    Result* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(build(kCount, &results, &errors), S_OK);
    EXPECT_EQ(probe.live(), kCount + 2);
    for (std::size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(std::u16string(results[i].name), u"item");
        EXPECT_EQ(results[i].handle, i + 1);
        EXPECT_EQ(errors[i], S_OK);  // zero-filled
        // After release the caller owns both levels, so the names must be freed before the array
        // that holds their pointers.
        CoTaskMemFree(results[i].name);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    EXPECT_EQ(probe.live(), 0u);
}

TEST(TaskMemArray, ZeroFilledMoveAndEmpty) {
    TaskMemoryProbe probe;
    TaskMemArray<Result> a;
    EXPECT_FALSE(a);
    ASSERT_EQ(a.allocate(4), S_OK);
    EXPECT_EQ(a.size(), 4u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, nullptr);
        EXPECT_EQ(a[i].handle, 0u);
    }
    TaskMemArray<Result> b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.size(), 4u);
    ASSERT_EQ(b.allocate(0), S_OK);  // replaces (frees) the old block; an empty one is valid
    EXPECT_TRUE(b);
    // The old block is gone, and the empty array counts as one live block.
    EXPECT_EQ(probe.live(), 1u);
    b.reset();
    EXPECT_EQ(probe.live(), 0u);
    // The element count fits in size_t, but multiplied by the element size it doesn't. The request
    // must fail rather than wrap to a smaller block, and the moved-from array stays empty.
    EXPECT_EQ(a.allocate(static_cast<std::size_t>(-1) / 2), E_OUTOFMEMORY);  // overflow
    EXPECT_FALSE(a);
}
