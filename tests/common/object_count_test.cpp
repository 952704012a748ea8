/*
 * Checks that a class derived from Counted has its live and total objects counted, and that its
 * counter can be found by name.
 */
#include "common/object_count.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
struct Widget : Counted<Widget> {
    static constexpr const char* kCountName = "TestWidget";
};
}  // namespace

TEST(ObjectCount, LiveAndTotal) {
    const auto& c = Widget::object_counter();
    // The counter is shared by the whole process, so the test compares against starting values.
    const auto live0 = c.live();
    const auto total0 = c.total();
    {
        Widget a;
        auto b = std::make_unique<Widget>();
        // A copy counts as a new object too.
        Widget copy = a;
        EXPECT_EQ(c.live(), live0 + 3);
    }
    EXPECT_EQ(c.live(), live0);
    EXPECT_EQ(c.total(), total0 + 3);
    ASSERT_NE(find_object_counter("TestWidget"), nullptr);
    EXPECT_EQ(find_object_counter("TestWidget"), &c);
    EXPECT_EQ(find_object_counter("NoSuchClass"), nullptr);
    bool listed = false;
    for (const auto& s : object_counts()) {
        listed |= s.name == "TestWidget" && s.total == c.total();
    }
    EXPECT_TRUE(listed);
}
