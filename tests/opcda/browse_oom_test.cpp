// Browsing when memory runs out: every allocation of an operation is made to fail in turn, and
// the operation answers E_OUTOFMEMORY with nothing handed out and the position unchanged, or
// succeeds as if nothing had happened.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/allocation.h"
#include "config/data_types.h"
#include "config/nodes.h"
#include "opcda/browse.h"

namespace {

// Allocations left before the one that fails on this thread; negative: none fails.
thread_local long g_allocations_left = -1;
thread_local bool g_failed = false;

void* allocate(std::size_t size) {
    if (g_allocations_left == 0) {
        g_failed = true;
        return nullptr;
    }
    if (g_allocations_left > 0) {
        --g_allocations_left;
    }
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// This file replaces the global operator new and delete with malloc and free. GCC, inlining
// gtest's `new TestClass` next to our delete, takes that pairing for a mismatch (at -O1).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// Runs `run` with allocation n failing, for n = 0, 1, ... until it runs with none failing, and
// gives each result to `check` (with allocations working again). Every run that met a failure
// must answer E_OUTOFMEMORY; the last must succeed.
template <class Run, class Check>
void sweep(Run run, Check check) {
    for (long n = 0; n < 10000; ++n) {
        g_failed = false;
        g_allocations_left = n;
        const HRESULT hr = run();
        g_allocations_left = -1;
        if (g_failed) {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "run " << n;
        } else {
            EXPECT_TRUE(SUCCEEDED(hr)) << "run " << n;
        }
        check(hr);
        if (!g_failed) {
            EXPECT_GT(n, 0) << "the operation allocates nothing: the sweep proved nothing";
            return;
        }
    }
    ADD_FAILURE() << "no run without a failed allocation";
}

struct Tree {
    Tree() {
        auto port = make_com<PortNode>(u"Line1");
        EXPECT_EQ(space.root()->add_child(port), S_OK);
        auto device = make_com<DeviceNode>(u"Plc1");
        EXPECT_EQ(port->add_child(device), S_OK);
        auto folder = make_com<FolderNode>(u"Sub");
        EXPECT_EQ(device->add_child(folder), S_OK);
        for (const char16_t* name : {u"Level", u"Flow", u"Temperature"}) {
            auto item = DataItemNode::make(ConfigTable::DataItems, name);
            DataItemRecord r;
            r.AreaCode = 7;
            r.DataType = static_cast<LONG>(kDataTypeSigned16);
            r.Name = item->name();
            EXPECT_EQ(item->apply(r, ConfigContext{}), S_OK);
            EXPECT_EQ((name[0] == u'F' ? ComPtr<COPCMemoryBranch>(folder)
                                       : ComPtr<COPCMemoryBranch>(device))
                          ->add_child(item),
                      S_OK);
        }
    }
    ~Tree() { space.clear(); }
    AddressSpace space;
};

TEST(BrowseOutOfMemory, ChangePositionFailsWhole) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_DOWN, u"Line1"), S_OK);
    sweep([&] { return b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1.Sub"); },
          [&](HRESULT hr) { EXPECT_EQ(b.position().depth(), hr == S_OK ? 4u : 2u); });
    EXPECT_TRUE(out_of_memory_noted());
}

TEST(BrowseOutOfMemory, BrowseAndNextHandOutNothingOnFailure) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    IEnumString* e = nullptr;
    sweep(
        [&] {
            e = reinterpret_cast<IEnumString*>(1);
            return b.BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &e);
        },
        [&](HRESULT hr) {
            EXPECT_EQ(e == nullptr, FAILED(hr));
            ComPtr<IEnumString>::attach(e).reset();
        });

    ComPtr<IEnumString> all;
    ASSERT_EQ(b.BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, all.put()), S_OK);
    LPOLESTR s[3] = {};
    ULONG fetched = 0;
    sweep(
        [&] {
            s[0] = s[1] = s[2] = nullptr;
            fetched = 9;
            (void)all->Reset();  // cannot fail; allocates nothing
            return all->Next(3, s, &fetched);
        },
        [&](HRESULT hr) {
            if (hr == S_OK) {
                EXPECT_EQ(fetched, 3u);
                EXPECT_EQ(std::u16string(s[2]), u"Line1.Plc1.Sub.Flow");
            } else {
                EXPECT_EQ(fetched, 0u);
            }
            for (LPOLESTR& p : s) {
                EXPECT_EQ(p == nullptr, FAILED(hr));
                CoTaskMemFree(p);
            }
        });
}

TEST(BrowseOutOfMemory, CloneAndGetItemIdHandOutNothingOnFailure) {
    Tree tree;
    AddressSpaceBrowser b(tree.space.root(), nullptr);
    ASSERT_EQ(b.ChangeBrowsePosition(OPC_BROWSE_TO, u"Line1.Plc1"), S_OK);
    ComPtr<IEnumString> e;
    ASSERT_EQ(b.BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, e.put()), S_OK);
    LPOLESTR first = nullptr;
    ASSERT_EQ(e->Next(1, &first, nullptr), S_OK);
    CoTaskMemFree(first);
    IEnumString* clone = nullptr;
    sweep(
        [&] {
            clone = reinterpret_cast<IEnumString*>(1);
            return e->Clone(&clone);
        },
        [&](HRESULT hr) {
            EXPECT_EQ(clone == nullptr, FAILED(hr));
            ComPtr<IEnumString>::attach(clone).reset();
        });
    char16_t* id = nullptr;
    sweep(
        [&] {
            id = reinterpret_cast<char16_t*>(1);
            return b.GetItemID(u"Level", &id);
        },
        [&](HRESULT hr) {
            EXPECT_EQ(id == nullptr, FAILED(hr));
            if (id != nullptr) {
                EXPECT_EQ(std::u16string(id), u"Line1.Plc1.Level");
            }
            CoTaskMemFree(id);
        });
}

}  // namespace
