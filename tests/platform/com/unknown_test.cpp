/*
 * Checks the base of the COM layer: interface queries and lifetime on an object with two
 * interfaces, the smart pointer's reference handling, and the raw task memory functions. A global
 * counter, raised in the object's destructor, shows when the last reference has gone. The tests
 * that use it set it to 0 first, because it is shared between them.
 */
#include "platform/com/unknown.h"

#include <gtest/gtest.h>

namespace {
struct IFoo : IUnknown {
    static constexpr IID kIID = make_guid("{11111111-0000-0000-0000-000000000001}");
    virtual int foo() = 0;
};
struct IBar : IUnknown {
    static constexpr IID kIID = make_guid("{11111111-0000-0000-0000-000000000002}");
    virtual int bar() = 0;
};
// Not implemented by FooBar, so a query for it must fail.
struct IBaz : IUnknown {
    static constexpr IID kIID = make_guid("{11111111-0000-0000-0000-000000000003}");
};

int g_destroyed = 0;

class FooBar : public ComObject<IFoo, IBar> {
  public:
    int foo() override { return 1; }
    int bar() override { return 2; }
    ~FooBar() override { ++g_destroyed; }
};
}  // namespace

TEST(ComObject, QueryInterfaceRules) {
    g_destroyed = 0;
    {
        ComPtr<FooBar> obj = make_com<FooBar>();
        ASSERT_TRUE(obj);
        EXPECT_EQ(obj->ref_count(), 1u);

        ComPtr<IBar> bar;
        ASSERT_EQ(obj.as(&bar), S_OK);
        EXPECT_EQ(bar->bar(), 2);
        // A successful query adds one reference, held here by bar.
        EXPECT_EQ(obj->ref_count(), 2u);

        // IUnknown is the same pointer whichever interface asks (object identity).
        ComPtr<IUnknown> u1, u2;
        // FooBar contains two IUnknown bases at different addresses. One query goes through IBar
        // and the other through IFoo, and both must give the same one, since clients compare these
        // pointers to tell whether two interfaces belong to one object.
        ASSERT_EQ(bar.as(&u1), S_OK);
        ComPtr<IFoo> foo;
        ASSERT_EQ(obj.as(&foo), S_OK);
        ASSERT_EQ(foo.as(&u2), S_OK);
        EXPECT_EQ(u1.get(), u2.get());

        // An unknown interface: E_NOINTERFACE, the out-pointer is nulled first.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(obj->QueryInterface(IBaz::kIID, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(obj->QueryInterface(IBaz::kIID, nullptr), E_POINTER);
        EXPECT_EQ(g_destroyed, 0);
    }
    EXPECT_EQ(g_destroyed, 1);  // the last release frees
}

TEST(ComPtr, AttachDetachCopyMove) {
    g_destroyed = 0;
    ComPtr<FooBar> a = make_com<FooBar>();
    ComPtr<FooBar> b = a;
    EXPECT_EQ(a->ref_count(), 2u);
    // A move passes the reference on, so the count stays 2 and b is left empty.
    ComPtr<FooBar> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(a->ref_count(), 2u);
    IFoo* raw = nullptr;
    // The temporary adds a reference and drops it at the end of the statement; the one copied to
    // raw remains, which makes 3.
    ASSERT_EQ(ComPtr<IFoo>(a).copy_to(&raw), S_OK);
    EXPECT_EQ(a->ref_count(), 3u);
    ComPtr<IFoo> owned = ComPtr<IFoo>::attach(raw);  // takes the reference over
    EXPECT_EQ(a->ref_count(), 3u);
    owned.reset();
    c.reset();
    EXPECT_EQ(a->ref_count(), 1u);
    a.reset();
    EXPECT_EQ(g_destroyed, 1);
}

TEST(TaskMemory, AllocReallocFree) {
    std::unique_ptr<char, TaskMemDeleter<char>> p(static_cast<char*>(CoTaskMemAlloc(4)));
    ASSERT_NE(p, nullptr);
    p.get()[3] = 'x';
    // A successful realloc takes over the old block, so p has to give it up first or its deleter
    // would free it a second time.
    char* q = static_cast<char*>(CoTaskMemRealloc(p.release(), 64));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[3], 'x');
    CoTaskMemFree(q);
    CoTaskMemFree(nullptr);
}
