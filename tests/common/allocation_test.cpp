/*
 * Checks that guard_allocation() turns the exceptions of a failed allocation into E_OUTOFMEMORY
 * and lets other results and exceptions through, and that try_allocation() answers with a bool
 * instead.
 */
#include "common/allocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Allocation, OutOfMemoryBecomesEOutOfMemoryAndOtherResultsPassThrough) {
    // The return type is spelled out because a lambda that only throws would deduce void.
    EXPECT_EQ(guard_allocation([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(guard_allocation([] {
                  std::vector<int> v;
                  v.reserve(v.max_size() + 1);  // std::length_error
              }),
              E_OUTOFMEMORY);
    EXPECT_EQ(guard_allocation([] { return S_FALSE; }), S_FALSE);
    EXPECT_EQ(guard_allocation([] { return E_INVALIDARG; }), E_INVALIDARG);
    int ran = 0;
    // A step that returns void counts as S_OK, and the counter shows it ran exactly once.
    EXPECT_EQ(guard_allocation([&] { ++ran; }), S_OK);
    EXPECT_EQ(ran, 1);
}

TEST(Allocation, OtherExceptionsAreNotTakenForOutOfMemory) {
    EXPECT_THROW((void)guard_allocation([]() -> HRESULT { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST(Allocation, TryAllocationTellsWhetherTheStepRan) {
    std::string kept = "kept";
    EXPECT_TRUE(try_allocation([&] { kept += "!"; }));
    EXPECT_EQ(kept, "kept!");
    EXPECT_FALSE(try_allocation([] { throw std::bad_alloc(); }));
}
