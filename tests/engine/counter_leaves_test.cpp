/*
 * Checks the address space branch that exposes a CounterStore as readable items, from its layout
 * to reading and writing through a scanner. CounterBranchTest builds the branch in a plant and
 * looks at names, types, rights and browsing. CounterTagTest adds a ScannerHarness after the
 * branch is built, then changes the store directly and looks at what the tags report. The store,
 * the clock and the plant are shared by the whole fixture, so a count added to the store must show
 * in the next cache read without any scan between.
 */
#include "engine/counter_leaves.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/operations.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Both ends are included, so a branch holds last - first + 1 leaves: 158 to 190 is 33. The ranges
// follow one another without gaps from 0 to 232.
struct BranchRange {
    const char16_t* name;
    DWORD first;
    DWORD last;
};

// The sub-branches of "__Counters" in identifier order, with their identifiers.
const BranchRange kBranches[] = {
    {u"OPC_AE_calls", 0, 43},
    {u"OPC_DA_calls", 44, 156},
    {u"Performance_counters", 157, 157},
    {u"Internal_counters", 158, 190},
    {u"CPP_object_counters", 191, 232},
};

// Builds the full item name, such as "__Counters.Internal_counters.ItemAdd(Total)". Identifiers
// from kCounterClearCounters up hang directly under the top branch, as in
// "__Counters._ClearCounters", so they get no middle part.
std::u16string counter_id(DWORD id) {
    std::u16string item = kCountersBranchName;
    if (id < kCounterClearCounters) {
        item += u".";
        item += counter_branch(id);
    }
    return item + u"." + counter_name(id);
}

// A plant with the counter branch of its own store.
class CounterBranchTest : public ::testing::Test {
  protected:
    // ASSERT leaves only this helper when building fails; the calling test carries on, which is
    // why tests check the branch again before using it.
    void build(bool show) { ASSERT_EQ(build_counter_branch(plant.space, store, show), S_OK); }

    ComPtr<COPCMemoryBranch> counters() const {
        return plant.space.root()->find_branch(kCountersBranchName);
    }

    ClockGuard clock;  // first: the store stamps its cleared time on it
    // Leaves are made on this store. Members are destroyed in reverse order, so declaring it
    // before plant keeps it alive until the plant is gone.
    CounterStore store;
    Plant plant;
};

}  // namespace

TEST_F(CounterBranchTest, EveryIdentifierIsOneLeafOfItsBranchWithItsTypeAndRights) {
    build(true);
    const ComPtr<COPCMemoryBranch> top = counters();
    ASSERT_TRUE(top);
    EXPECT_EQ(top->kind(), NodeKind::Other);
    // Its own two leaves, and the five branches (browsing lists them in name order).
    std::vector<std::u16string> own;
    for (const auto& leaf : top->leaves()) {
        own.push_back(leaf->name());
    }
    EXPECT_EQ(own, (std::vector<std::u16string>{u"_ClearCounters", u"_CountersClearedDateTime"}));
    std::vector<std::u16string> branch_names;
    for (const auto& b : top->branches()) {
        branch_names.push_back(b->name());
    }
    EXPECT_EQ(branch_names, (std::vector<std::u16string>{
                                u"CPP_object_counters", u"Internal_counters", u"OPC_AE_calls",
                                u"OPC_DA_calls", u"Performance_counters"}));

    // Starts with the two leaves of the top branch; the loop adds 44 + 113 + 1 + 33 + 42 = 233,
    // which makes 235.
    std::size_t leaves = top->leaves().size();
    for (const BranchRange& range : kBranches) {
        const ComPtr<COPCMemoryBranch> branch = top->find_branch(range.name);
        ASSERT_TRUE(branch) << range.first;
        EXPECT_EQ(branch->leaves().size(), range.last - range.first + 1);
        EXPECT_TRUE(branch->branches().empty());
        leaves += branch->leaves().size();
    }
    EXPECT_EQ(leaves, kCounterIds);  // 0 to 234, and nothing else (no 235)

    // Resolving by name and comparing the leaf's own identifier catches two counters whose names
    // or places were swapped, which the totals above would miss.
    for (DWORD id = 0; id < kCounterIds; ++id) {
        ComPtr<COPCMemoryLeaf> leaf;
        ASSERT_EQ(plant.space.resolve_leaf(counter_id(id), &leaf), S_OK) << id;
        const auto counter = node_cast<CounterLeaf>(leaf);
        ASSERT_TRUE(counter) << id;
        EXPECT_EQ(counter->counter_id(), id);
        EXPECT_EQ(leaf->canonical_data_type(), id == kCounterClearedDateTime ? VT_DATE : VT_I4)
            << id;
        EXPECT_EQ(leaf->access_rights(), id == kCounterClearCounters ? OPC_WRITEABLE : OPC_READABLE)
            << id;
    }
    // Starts as a success so that the error can only come from make. kCounterIds is one past the
    // last identifier, the smallest value to be refused.
    HRESULT hr = S_OK;
    EXPECT_FALSE(CounterLeaf::make(kCounterIds, store, &hr));
    EXPECT_EQ(hr, E_INVALIDARG);
}

TEST_F(CounterBranchTest, ShowCountersDecidesWhetherBrowsingShowsTheBranches) {
    for (const bool show : {false, true}) {
        // The branch of the previous pass must go first, or building would fail with a duplicate
        // name.
        plant.space.clear();
        build(show);
        const ComPtr<COPCMemoryBranch> top = counters();
        ASSERT_TRUE(top);
        EXPECT_EQ(top->browsable(), show);
        for (const auto& branch : top->branches()) {
            EXPECT_EQ(branch->browsable(), show);
        }
        // Hidden or not, the items resolve.
        ComPtr<COPCMemoryLeaf> leaf;
        EXPECT_EQ(plant.space.resolve_leaf(u"__Counters.Internal_counters.ItemAdd(Total)", &leaf),
                  S_OK);
    }
}

TEST_F(CounterBranchTest, AFailureStopsTheBuildingThere) {
    // A configured branch of the same name: nothing of the counters is added.
    ASSERT_EQ(plant.space.root()->add_child(make_com<PublishedBranch>(u"__COUNTERS")), S_OK);
    // The names differ only in case, so this also shows that sibling names are compared without
    // regard to it. The lookup in counters() below finds the configured branch for the same
    // reason.
    EXPECT_EQ(build_counter_branch(plant.space, store, true), OPC_E_DUPLICATENAME);
    EXPECT_FALSE(counters()->has_children());
}

TEST_F(CounterBranchTest, WithoutTheBranchACounterItemIsUnknown) {
    ScannerHarness harness(plant);
    ComPtr<COPCTag> tag;
    EXPECT_EQ(harness.scanner->find_tag(u"__Counters.Internal_counters.ItemAdd(Total)", true, &tag),
              OPC_E_UNKNOWNITEMID);
}

namespace {

// The counter tags of a scanner over the plant with its counter branch.
class CounterTagTest : public CounterBranchTest {
  protected:
    void SetUp() override {
        // Built hidden, so the tag tests also show that hidden counters can be read and written.
        // The harness comes second because it is to work on the finished address space.
        build(false);
        harness = std::make_unique<ScannerHarness>(plant);
    }
    // The harness works on the plant, so it is released while the plant still exists.
    void TearDown() override { harness.reset(); }

    // Quality and result start with values that no test expects, so a read that leaves them unset
    // is noticed.
    struct CacheRead {
        FILETIME timestamp{};
        FILETIME update_time{};
        Quality quality = 0xFF;
        Variant value;
        HRESULT result = S_FALSE;
    };
    static CacheRead read_cache(COPCTag& tag) {
        CacheRead r;
        tag.read_cache(kPropertyValue, &r.timestamp, &r.update_time, &r.quality, &r.value,
                       &r.result);
        return r;
    }
    // One device read through the scanner; its error.
    HRESULT device_read(COPCTag* tag) {
        DWORD property = kPropertyValue;
        Variant value;
        Quality quality = 0;
        FILETIME time{};
        // Starts as a success while the callers expect failures, so an error that was not filled
        // in shows up. The overall result of the call is dropped because the tests are about the
        // error of the single tag.
        HRESULT error = S_OK;
        (void)harness->scanner->read_tags(1, &tag, &property, &value, &quality, &time, &error);
        return error;
    }
    HRESULT write(COPCTag* tag, const VARIANT& value) {
        DWORD property = kPropertyValue;
        WriteValue in;
        // Only a pointer is stored, so the caller's variant must live until write_tags returns; a
        // temporary in the calling expression does.
        in.value = &value;
        HRESULT error = S_FALSE;
        (void)harness->scanner->write_tags(1, &tag, &property, &in, &error);
        return error;
    }

    std::unique_ptr<ScannerHarness> harness;
};

}  // namespace

TEST_F(CounterTagTest, ACacheReadIsTheCountNowWithGoodQualityAndTheCurrentTime) {
    const ComPtr<COPCTag> tag = harness->tag(u"__Counters.Internal_counters.ItemAdd(Total)");
    ASSERT_TRUE(tag);
    EXPECT_TRUE(tag->has_static_value());
    store.add(kCounterItemAddTotal, 5);
    // The first pass reads 5, then the count and the clock move on, and the second must read 6
    // with the new time. A value or timestamp kept from the first read would fail.
    for (const LONG expected : {5, 6}) {
        const CacheRead r = read_cache(*tag);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
        EXPECT_EQ(r.timestamp, clock.clock.now());
        EXPECT_EQ(r.update_time, clock.clock.now());
        EXPECT_EQ(r.value.vt(), VT_I4);
        EXPECT_EQ(r.value.get().lVal, expected);
        store.increment(kCounterItemAddTotal);
        clock.clock.advance(1000);
    }
    // A computed counter as well (this tag is a live COPCTag).
    const CacheRead live = read_cache(*harness->tag(u"__Counters.CPP_object_counters.COPCTag"));
    EXPECT_EQ(live.quality, OPC_QUALITY_GOOD);
    // Two tags are surely alive during the read, the one held above and the temporary being read.
    // Others may exist as well, so this is a lower bound.
    EXPECT_GE(live.value.get().lVal, 2);
}

TEST_F(CounterTagTest, ADeviceReadIsRefused) {
    // One identifier of each sort: a stored count, a computed count of live objects, and the
    // cleared time.
    for (DWORD id : {kCounterItemAddTotal, kCounterFirstLiveObjects, kCounterClearedDateTime}) {
        EXPECT_EQ(device_read(harness->tag(counter_id(id)).get()), E_FAIL) << id;
    }
}

TEST_F(CounterTagTest, ClearCountersIsWriteOnlyAndAnyWriteClearsTheStoredCounters) {
    const ComPtr<COPCTag> clear = harness->tag(u"__Counters._ClearCounters");
    const ComPtr<COPCTag> cleared = harness->tag(u"__Counters._CountersClearedDateTime");
    const ComPtr<COPCTag> added = harness->tag(u"__Counters.Internal_counters.ItemAdd(Total)");
    const ComPtr<COPCTag> live = harness->tag(u"__Counters.CPP_object_counters.COPCTag");
    ASSERT_TRUE(clear && cleared && added && live);

    // Reading it is refused by its rights, from the cache and from the device.
    const CacheRead refused = read_cache(*clear);
    EXPECT_EQ(refused.result, OPC_E_BADRIGHTS);
    EXPECT_EQ(refused.quality, OPC_QUALITY_BAD);
    EXPECT_EQ(device_read(clear.get()), OPC_E_BADRIGHTS);
    // The other counters are not writeable.
    EXPECT_EQ(write(added.get(), Variant(std::int32_t{0}).get()), OPC_E_BADRIGHTS);

    // Taken once before the loop, so both passes are compared with the time from before the first
    // clear.
    const CacheRead before = read_cache(*cleared);
    EXPECT_EQ(before.value.vt(), VT_DATE);
    EXPECT_EQ(before.quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(before.value.get().date, store.cleared_time_date());
    // Read while all four tags are already held. The loop keeps no further tags, so this number
    // has to stay the same through both passes.
    const LONG live_before = read_cache(*live).value.get().lVal;

    // Writing 0 and 77 must have the same effect, since the write itself is the command and its
    // value does not matter.
    for (const Variant& value : {Variant(std::int32_t{0}), Variant(std::int32_t{77})}) {
        store.add(kCounterItemAddTotal, 3);
        // Identifier 0 lies in another branch, so clearing is seen to reach beyond the counter in
        // the line above.
        store.increment(0);
        // Moved before the write so that the new cleared time differs from the old one and can be
        // told apart.
        clock.clock.advance(60000);
        const FILETIME now = clock.clock.now();
        EXPECT_EQ(write(clear.get(), value.get()), S_OK);
        // Starts at 1 so that the zero expected below must have come from the store.
        DWORD count = 1;
        ASSERT_EQ(store.read(kCounterItemAddTotal, &count), S_OK);
        EXPECT_EQ(count, 0u);
        ASSERT_EQ(store.read(0, &count), S_OK);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(store.cleared_time(), now);
        EXPECT_EQ(read_cache(*added).value.get().lVal, 0);
        const CacheRead after = read_cache(*cleared);
        EXPECT_EQ(after.value.get().date, store.cleared_time_date());
        EXPECT_GT(after.value.get().date, before.value.get().date);
        // Computed counters are not the store's to clear.
        EXPECT_EQ(read_cache(*live).value.get().lVal, live_before);
    }
}

TEST_F(CounterTagTest, AnInitialUpdateGivesTheCountToTheNewRequest) {
    const ComPtr<COPCTag> tag = harness->tag(u"__Counters.Internal_counters.ItemAddAccepted");
    // The count is raised before the request is added, so the 4 can reach the subscriber only
    // through the initial update; nothing changes or scans afterwards.
    store.add(kCounterItemAddAccepted, 4);
    RecordingSubscriber subscriber;
    ASSERT_EQ(tag->add_request(&subscriber, kPropertyValue, 1000, true), S_OK);
    EXPECT_GE(subscriber.count(), 1);
    EXPECT_EQ(subscriber.last_quality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(subscriber.last_value().get().lVal, 4);
    // The subscriber is a local object and the tag was given its address, so the request is taken
    // back before it goes out of scope.
    EXPECT_EQ(tag->remove_request(&subscriber, kPropertyValue), S_OK);
}
