/*
 * Checks the enumerators for strings and interface pointers, which step through a snapshot of
 * items with Next, Skip, Reset and Clone. The recurring rules are that a short result is S_FALSE
 * with the true count, that a failed call moves nothing and hands out nothing, and that whatever
 * Next returns belongs to the caller. Task memory probes check the ownership of strings, and
 * reference counts that of interfaces. The last test lets four threads drain one enumerator
 * together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/enumerators.h"
#include "platform/com/task_memory.h"

namespace {
const std::vector<std::u16string> kABC = {u"a", u"bc", u"def"};

// Takes the strings of one Next call: frees them and answers their text.
std::vector<std::u16string> take(LPOLESTR* out, ULONG n) {
    // The text is copied before the block is freed. Each slot is then set to null, so callers can
    // afterwards check that nothing but the reported elements was written.
    std::vector<std::u16string> got;
    for (ULONG i = 0; i < n; ++i) {
        got.emplace_back(out[i]);
        CoTaskMemFree(out[i]);
        out[i] = nullptr;
    }
    return got;
}

// By default the hook is empty and calls go unobserved. A test that passes one is told of each
// call on the enumerator and on its clones.
ComPtr<IEnumString> strings(std::vector<std::u16string> items = kABC, EnumHook hook = {}) {
    ComPtr<IEnumString> e = make_string_enumerator(std::move(items), std::move(hook));
    EXPECT_TRUE(e);
    return e;
}

// One row of the table below: a call, its argument and the expected answer. celt has no meaning
// for Reset.
struct Step {
    enum Op { Next, Skip, Reset } op;
    ULONG celt;
    HRESULT hr;
    std::vector<std::u16string> got;  // for Next
};
}  // namespace

// The rows share one enumerator, so each starts where the last one stopped. For example, Next(2)
// moves to position 2, and a second Next(2) finds only "def", so it answers S_FALSE and stops at
// 3. Asking for 0 elements succeeds even at the end.
TEST(Enumerator, StepsOverTheSnapshot) {
    const Step steps[] = {
        {Step::Next, 2, S_OK, {u"a", u"bc"}},
        {Step::Next, 2, S_FALSE, {u"def"}},
        {Step::Next, 1, S_FALSE, {}},
        {Step::Next, 0, S_OK, {}},
        {Step::Reset, 0, S_OK, {}},
        {Step::Skip, 1, S_OK, {}},
        {Step::Next, 5, S_FALSE, {u"bc", u"def"}},
        {Step::Reset, 0, S_OK, {}},
        {Step::Skip, 3, S_OK, {}},
        {Step::Skip, 0, S_OK, {}},
        {Step::Skip, 1, S_FALSE, {}},
        {Step::Reset, 0, S_OK, {}},
        {Step::Skip, 4, S_FALSE, {}},  // past the end: stays at the end
        {Step::Next, 1, S_FALSE, {}},
        {Step::Reset, 0, S_OK, {}},
        {Step::Next, 3, S_OK, {u"a", u"bc", u"def"}},
    };
    ComPtr<IEnumString> e = strings();
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        if (s.op == Step::Next) {
            // Five slots match the largest celt in the table.
            std::array<LPOLESTR, 5> out{};
            ULONG fetched = 99;
            EXPECT_EQ(e->Next(s.celt, out.data(), &fetched), s.hr);
            EXPECT_EQ(take(out.data(), fetched), s.got);
            EXPECT_EQ(std::count(out.begin(), out.end(), nullptr), 5);  // nothing beyond fetched
        } else if (s.op == Step::Skip) {
            EXPECT_EQ(e->Skip(s.celt), s.hr);
        } else {
            EXPECT_EQ(e->Reset(), s.hr);
        }
    }
}

// The refused calls come first and must not consume anything: the last Next still returns "a", the
// first element.
TEST(Enumerator, ArgumentRulesLeaveThePosition) {
    ComPtr<IEnumString> e = strings();
    std::array<LPOLESTR, 2> out{};
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(2, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Next(2, out.data(), nullptr), E_INVALIDARG);
    // The count may be left out when exactly one element is asked for; 0 is refused just like 2.
    EXPECT_EQ(e->Next(0, out.data(), nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    EXPECT_EQ(out[0], nullptr);
    // fetched may be null for a single element.
    ASSERT_EQ(e->Next(1, out.data(), nullptr), S_OK);
    EXPECT_EQ(take(out.data(), 1), std::vector<std::u16string>{u"a"});
}

TEST(Enumerator, StringsAreTaskMemoryTheCallerFrees) {
    ComPtr<IEnumString> e = strings();
    // Created after the enumerator, so the numbers below cover the strings made by Next and
    // nothing from the setup.
    TaskMemoryProbe probe;
    std::array<LPOLESTR, 3> out{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, out.data(), &fetched), S_OK);
    EXPECT_EQ(probe.allocated(), 3u);
    EXPECT_EQ(probe.live(), 3u);  // the enumerator keeps none of them
    EXPECT_EQ(std::u16string(out[2]), u"def");
    EXPECT_EQ(take(out.data(), fetched).size(), 3u);
    EXPECT_EQ(probe.live(), 0u);
}

// Lets the first, second or third string allocation fail. With fail_after 2, two strings are
// already built when the third is refused, and both must be freed again, since the caller sees a
// failure and would not free them.
TEST(Enumerator, OutOfMemoryMidwayHandsOutNothing) {
    ComPtr<IEnumString> e = strings();
    for (std::size_t fail_after : {0u, 1u, 2u}) {
        SCOPED_TRACE(fail_after);
        std::array<LPOLESTR, 3> out{};
        ULONG fetched = 99;
        {
            // The limit lasts as long as this inner block, so the Next after the loop can allocate
            // again.
            TaskMemoryProbe probe(fail_after);
            EXPECT_EQ(e->Next(3, out.data(), &fetched), E_OUTOFMEMORY);
            EXPECT_EQ(probe.refused(), 1u);
            EXPECT_EQ(probe.live(), 0u);
        }
        EXPECT_EQ(fetched, 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), nullptr), 3);
    }
    // The position did not move.
    std::array<LPOLESTR, 3> out{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, out.data(), &fetched), S_OK);
    EXPECT_EQ(take(out.data(), fetched), kABC);
}

TEST(Enumerator, CloneCopiesThePositionAndMovesOnItsOwn) {
    // Declared before the enumerators and so destroyed after them, because the hook writes to it
    // through a reference.
    std::vector<EnumCall> calls;
    ComPtr<IEnumString> e = strings(kABC, [&](EnumCall c) { calls.push_back(c); });
    LPOLESTR one = nullptr;
    ASSERT_EQ(e->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(&one, 1), std::vector<std::u16string>{u"a"});

    ComPtr<IEnumString> c;
    ASSERT_EQ(e->Clone(c.put()), S_OK);
    // The clone starts at position 1, where the original stood, and so returns "bc" rather than
    // "a".
    ASSERT_EQ(c->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(&one, 1), std::vector<std::u16string>{u"bc"});
    ASSERT_EQ(c->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, &one, nullptr), S_OK);  // the original did not move with the clone
    EXPECT_EQ(take(&one, 1), std::vector<std::u16string>{u"bc"});
    e.reset();  // the clone shares the snapshot and outlives the original
    ASSERT_EQ(c->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(&one, 1), std::vector<std::u16string>{u"a"});
    // The clone stands at 1 with two elements left, so skipping 5 runs past the end.
    ASSERT_EQ(c->Skip(5), S_FALSE);

    // Every call, the clone's included, reached the hook.
    const std::vector<EnumCall> want = {EnumCall::Next,  EnumCall::Clone, EnumCall::Next,
                                        EnumCall::Reset, EnumCall::Next,  EnumCall::Next,
                                        EnumCall::Skip};
    EXPECT_EQ(calls, want);
}

// With no elements, the start is also the end: asking for one gives S_FALSE, while skipping 0
// still succeeds. Cloning must work here too.
TEST(Enumerator, EmptySnapshot) {
    ComPtr<IEnumString> e = strings({});
    LPOLESTR one = nullptr;
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(1, &one, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(one, nullptr);
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    ComPtr<IEnumString> c;
    ASSERT_EQ(e->Clone(c.put()), S_OK);
    EXPECT_EQ(c->Next(1, &one, nullptr), S_FALSE);
}

namespace {
struct IThing : IUnknown {
    static constexpr IID kIID = make_guid("{5E1F0C2A-0000-4000-8000-000000000001}");
};
class Thing : public ComObject<IThing> {};
}  // namespace

TEST(Enumerator, InterfacesAreHandedOutWithAReference) {
    ComPtr<Thing> a = make_com<Thing>();
    ComPtr<Thing> b = make_com<Thing>();
    ComPtr<IEnumUnknown> e = make_unknown_enumerator({ComPtr<IUnknown>(a), ComPtr<IUnknown>(b)});
    ASSERT_TRUE(e);
    EXPECT_EQ(a->ref_count(), 2u);  // the snapshot holds one

    std::array<IUnknown*, 3> out{};
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, out.data(), &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(out[0], static_cast<IUnknown*>(a.get()));
    EXPECT_EQ(out[1], static_cast<IUnknown*>(b.get()));
    // Ours, the snapshot's and the one Next handed out.
    EXPECT_EQ(b->ref_count(), 3u);
    ComPtr<IUnknown>::attach(out[0]).reset();
    ComPtr<IUnknown>::attach(out[1]).reset();
    e.reset();
    EXPECT_EQ(a->ref_count(), 1u);
    EXPECT_EQ(b->ref_count(), 1u);
}

// Next must take its elements and move the position as one step; otherwise two threads could get
// the same element, or one could be lost.
TEST(Enumerator, ThreadsShareOneEnumerator) {
    constexpr int kItems = 2000;
    std::vector<std::u16string> items;
    for (int i = 0; i < kItems; ++i) {
        // Builds distinct names, so a duplicate would show up: the letter repeats after 26 items,
        // but the tail of x grows by one. Item 1 is "nB" and item 27 is "nBx".
        items.push_back(u"n" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                        std::u16string(static_cast<std::size_t>(i / 26), u'x'));
    }
    ComPtr<IEnumString> e = strings(items);
    std::vector<std::vector<std::u16string>> seen(4);
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&e, &mine] {
            std::array<LPOLESTR, 3> out{};
            ULONG fetched = 0;
            // The last batch can be short: 2000 items are 666 batches of 3 and one of 2. That one
            // answers S_FALSE but still carries strings to collect and free, so the loop ends only
            // when nothing was fetched.
            while (e->Next(3, out.data(), &fetched) == S_OK || fetched > 0) {
                for (const auto& s : take(out.data(), fetched)) {
                    mine.push_back(s);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Every element was handed out exactly once.
    std::vector<std::u16string> all;
    for (auto& mine : seen) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::sort(items.begin(), items.end());
    // The threads finish in no fixed order, so both lists are sorted before they are compared.
    EXPECT_EQ(all, items);
}
