// Tags and their value cache: requests and rates, the cache rules, rights, deletion.
#include <gtest/gtest.h>

#include "engine/scanner.h"
#include "engine/tag.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// The members are initialised in the order they stand, and clock is a reference into clock_guard,
// so clock_guard has to stay first. The tests compare time stamps with clock.now() for exact
// equality, which relies on time standing still between calls of advance.
class TagTest : public ::testing::Test {
  protected:
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
};

TEST_F(TagTest, ANewTagHasNoRateIsExpiredAndReadsNothingCached) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    EXPECT_EQ(tag->item_id(), u"P.D.A");
    EXPECT_EQ(tag->name(), u"A");
    EXPECT_EQ(tag->effective_rate(), kNoRate);
    EXPECT_EQ(tag->expiry_interval(0), kNoRate);
    EXPECT_TRUE(tag->is_expired());

    // Each output starts with a value that differs from the expected one, so a passing check
    // proves that read_cache wrote it. For example, ts goes from 1 to 0 and v from 7 to empty. The
    // update time is the exception to the blank answer: it comes back as the current time although
    // nothing was cached.
    FILETIME ts{1};
    FILETIME updated{};
    Quality q = 0xFF;
    Variant v(7);
    HRESULT result = S_OK;
    tag->read_cache(2, &ts, &updated, &q, &v, &result);
    EXPECT_EQ(result, E_FAIL);
    EXPECT_EQ(q, OPC_QUALITY_BAD);
    EXPECT_EQ(ts.ticks, 0u);
    EXPECT_EQ(updated, clock.now());
    EXPECT_TRUE(v.is_empty());
}

TEST_F(TagTest, CacheRulesOfUpdates) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    const FILETIME t1 = clock.now();
    const Variant v(std::int16_t{42});
    tag->update_cache(0, t1, t1, OPC_QUALITY_GOOD, v.get(), S_OK);

    // Properties 2, 3 and 4 answer the value's entry.
    for (DWORD id : {0u, 2u, 3u, 4u}) {
        Variant out;
        Quality q = 0;
        HRESULT result = E_FAIL;
        FILETIME ts{};
        // Only property 0 was updated, yet each of these ids returns the whole entry. Property 3,
        // for example, gives 42 as its value here, not the quality as a number.
        tag->read_cache(id, &ts, nullptr, &q, &out, &result);
        EXPECT_EQ(result, S_OK) << id;
        EXPECT_EQ(q, OPC_QUALITY_GOOD) << id;
        EXPECT_EQ(ts, t1) << id;
        EXPECT_EQ(out, v) << id;
    }
    EXPECT_TRUE(tag->is_good(0));

    // A failure that claims good quality is stored as E_UNEXPECTED with quality 0 and no
    // value, and that is what subscribers see too.
    RecordingSubscriber sub;
    // Without an initial update, the first thing sub sees is the failed update below, not the 42
    // that is already cached.
    ASSERT_EQ(tag->add_request(&sub, 0, 1000, false), S_OK);
    tag->update_cache(0, t1, t1, OPC_QUALITY_GOOD, v.get(), E_FAIL);
    EXPECT_EQ(sub.last_result(), E_UNEXPECTED);
    EXPECT_EQ(sub.last_quality(), OPC_QUALITY_BAD);
    EXPECT_TRUE(sub.last_value().is_empty());
    Variant out;
    Quality q = 0xC0;
    HRESULT result = S_OK;
    // The failure also wipes what the earlier good update left: the stamp t1 is replaced by 0 and
    // the value 42 by empty.
    FILETIME ts{1};
    tag->read_cache(0, &ts, nullptr, &q, &out, &result);
    EXPECT_EQ(result, E_UNEXPECTED);
    EXPECT_EQ(q, OPC_QUALITY_BAD);
    EXPECT_EQ(ts.ticks, 0u);
    EXPECT_TRUE(out.is_empty());
    // sub is declared after tag and is therefore destroyed before it, so its request has to be
    // gone by then.
    EXPECT_EQ(tag->remove_request(&sub, 0), S_OK);
}

TEST_F(TagTest, ExpiryFollowsTwiceTheEffectiveRate) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    RecordingSubscriber sub(100);
    ASSERT_EQ(tag->add_request(&sub, 0, 100, false), S_OK);
    // The request at 100 ms gives an interval of 2 * 100 = 200 ms.
    EXPECT_EQ(tag->expiry_interval(0), 200u);
    const Variant v(std::int16_t{1});
    tag->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_GOOD, v.get(), S_OK);
    EXPECT_FALSE(tag->is_expired());
    // The limit itself counts as expired: an entry that is 199 ms old is still fresh, and one more
    // millisecond makes it stale.
    clock.advance(199);
    EXPECT_FALSE(tag->is_expired());
    clock.advance(1);
    EXPECT_TRUE(tag->is_expired());
    EXPECT_EQ(tag->remove_request(&sub, 0), S_OK);
}

TEST_F(TagTest, RightsOfPropertiesAndUnreadableReads) {
    DataItemRecord read_only = word_item();
    read_only.AccessMode = 1;
    plant.item(u"RO", read_only);
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.RO");
    DWORD rights = 0;
    ASSERT_EQ(tag->get_access_rights(0, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);
    for (DWORD id : {2u, 3u, 4u}) {
        ASSERT_EQ(tag->get_access_rights(id, &rights), S_OK);
        EXPECT_EQ(rights, OPC_READABLE) << id;
    }
    // Rights are also answered for the tag's own property 5002, while 5006 is not a property of
    // this tag and gives an error instead of empty rights.
    ASSERT_EQ(tag->get_access_rights(5002, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);
    EXPECT_EQ(tag->get_access_rights(5006, &rights), OPC_E_INVALID_PID);

    // Of a writeable value, the item value is writeable; its quality and time stamp are not.
    plant.item(u"RW");
    ComPtr<COPCTag> rw = h.tag(u"P.D.RW");
    // The expected numbers are sums of the OPC right bits: 3 is readable plus writeable, 1 is
    // readable alone.
    for (const auto& [id, expected] : {std::pair{0u, 3u}, {2u, 3u}, {3u, 1u}, {4u, 1u}}) {
        ASSERT_EQ(rw->get_access_rights(id, &rights), S_OK);
        EXPECT_EQ(rights, expected) << id;
    }

    // An item without rights reads as OPC_E_BADRIGHTS from the cache.
    DataItemRecord none = word_item();
    none.AreaCode = 99;  // no area: no rights
    plant.item(u"None", none);
    ComPtr<COPCTag> no_rights = h.tag(u"P.D.None");
    HRESULT result = S_OK;
    Quality q = 0xC0;
    // Outputs the caller does not want may be null. The bad rights still arrive in the result, and
    // the quality drops from 0xC0 to 0.
    no_rights->read_cache(0, nullptr, nullptr, &q, nullptr, &result);
    EXPECT_EQ(result, OPC_E_BADRIGHTS);
    EXPECT_EQ(q, 0);
}

TEST_F(TagTest, OwnPropertiesAndDataSourceProperties) {
    DataItemRecord r = word_item();
    r.ItemText = u"Level";
    plant.item(u"A", r);
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    ComPtr<COPCTag> again = h.tag(u"p.d.a");  // the name rule: the same leaf, the same tag
    EXPECT_EQ(tag.get(), again.get());

    FILETIME ts{};
    Quality q = 0;
    Variant v;
    ASSERT_EQ(tag->Read(nullptr, 5002, &ts, &q, &v), S_OK);
    EXPECT_EQ(v, Variant(std::int32_t{2}));
    EXPECT_EQ(q, OPC_QUALITY_GOOD);
    EXPECT_EQ(ts, clock.now());
    // Properties 5002 and 5008 come back typed, as a 32-bit integer and a boolean, while 101
    // returns the ItemText set in the record above.
    ASSERT_EQ(tag->Read(nullptr, 5008, &ts, &q, &v), S_OK);
    EXPECT_EQ(v, Variant(true));
    ASSERT_EQ(tag->Read(nullptr, 101, &ts, &q, &v), S_OK);
    EXPECT_EQ(v, Variant(u"Level"));
    EXPECT_EQ(tag->Read(nullptr, 5006, &ts, &q, &v), OPC_E_INVALID_PID);
    // The two lookups gave the same object, so it is released once for each lookup.
    h.scanner->release_tag(again.get());
    h.scanner->release_tag(tag.get());
}

TEST_F(TagTest, InitialUpdateGoesToTheNewRequestOnly) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    const Variant v(std::int16_t{5});
    // The value is cached before either request exists, so the subscribers can learn of it only
    // through an initial update.
    tag->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_GOOD, v.get(), S_OK);
    RecordingSubscriber first;
    RecordingSubscriber second;
    ASSERT_EQ(tag->add_request(&first, 0, 1000, false), S_OK);
    EXPECT_EQ(first.count(), 0);
    // Passing true asks for the cached value at once. It comes from property 2, which shares the
    // value's entry, and first must not be told a second time about a value that did not change.
    ASSERT_EQ(tag->add_request(&second, 2, 1000, true), S_OK);
    EXPECT_EQ(first.count(), 0);
    EXPECT_EQ(second.count(), 1);
    EXPECT_EQ(second.last_value(), v);
    // The count covers the tag as a whole: one request on property 0 and one on property 2 make 2.
    EXPECT_EQ(tag->foreground_requests(), 2);
    EXPECT_EQ(tag->remove_request(&first, 0), S_OK);
    // Removing a request that is already gone is harmless and is reported as S_FALSE, not as an
    // error.
    EXPECT_EQ(tag->remove_request(&first, 0), S_FALSE);
    EXPECT_EQ(tag->remove_request(&second, 2), S_OK);
    EXPECT_EQ(tag->foreground_requests(), 0);
}

TEST_F(TagTest, EffectiveRateFollowsTheFastestRequestAndPicksTheChannel) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    RecordingSubscriber slow(1000);
    RecordingSubscriber fast(100);
    ASSERT_EQ(tag->add_request(&slow, 0, 1000, false), S_OK);
    ASSERT_EQ(tag->add_request(&fast, 0, 100, false), S_OK);
    EXPECT_EQ(tag->effective_rate(), 100u);
    ASSERT_TRUE(tag->poll_channel());
    // The channel key ends in the effective rate, so a change of rate means a move to another
    // channel.
    EXPECT_EQ(tag->poll_channel()->key(), u"$$Default@100");
    EXPECT_EQ(tag->poll_channel()->rate(), 100u);

    ASSERT_EQ(tag->remove_request(&fast, 0), S_OK);
    EXPECT_EQ(tag->effective_rate(), 1000u);
    ASSERT_TRUE(tag->poll_channel());
    EXPECT_EQ(tag->poll_channel()->key(), u"$$Default@1000");
    // The channel left behind is still listed but has no members. If it were dropped from the
    // list, at(0) would throw.
    EXPECT_EQ(h.scanner->channels(u"$$Default@100").at(0)->member_count(), 0u);
    EXPECT_EQ(h.scanner->channels(u"$$Default@1000").at(0)->member_count(), 1u);

    // A subscriber that lowers its rate moves the tag at once.
    slow.set_rate(50);
    ASSERT_EQ(tag->change_rate(&slow, 0, 50), S_OK);
    EXPECT_EQ(tag->poll_channel()->key(), u"$$Default@50");
    ASSERT_EQ(tag->remove_request(&slow, 0), S_OK);
    // With the last request gone the tag is back in the state of a new one: no rate and no channel
    // to poll it.
    EXPECT_EQ(tag->effective_rate(), kNoRate);
    EXPECT_FALSE(tag->poll_channel());
}

TEST_F(TagTest, ADeletedTagReadsConfigurationErrorAndRefusesWrites) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    RecordingSubscriber sub;
    ASSERT_EQ(tag->add_request(&sub, 0, 1000, false), S_OK);
    tag->mark_deleted();
    // mark_deleted itself notifies the subscribers; no scan or update_cache is needed for the new
    // state to reach them.
    EXPECT_EQ(sub.last_quality(), OPC_QUALITY_CONFIG_ERROR);
    EXPECT_TRUE(sub.last_value().is_empty());
    EXPECT_EQ(sub.state_changes.load(), 1);
    Quality q = 0;
    Variant v;
    HRESULT result = E_FAIL;
    tag->read_cache(0, nullptr, nullptr, &q, &v, &result);
    // A deleted tag is not a failed read: the result is S_OK and only the quality tells of the
    // configuration error. Callers that look at the result alone would miss it.
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(q, OPC_QUALITY_CONFIG_ERROR);
    const Variant one(std::int16_t{1});
    EXPECT_EQ(tag->Write(nullptr, 0, clock.now(), OPC_QUALITY_GOOD, one.get()), E_FAIL);
    EXPECT_EQ(tag->remove_request(&sub, 0), S_OK);
}

TEST_F(TagTest, CanonicalTypeChangesAndFailures) {
    plant.item(u"A");  // Signed16: VT_I2
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    Variant out;
    ASSERT_EQ(tag->to_canonical(0, false, Variant(12.0).get(), &out), S_OK);
    EXPECT_EQ(out, Variant(std::int16_t{12}));
    // 1e9 does not fit the item's 16-bit type, whose largest value is 32767, so the conversion
    // fails instead of cutting the number off.
    EXPECT_EQ(tag->to_canonical(0, false, Variant(1e9).get(), &out), DISP_E_OVERFLOW);
    // Other properties keep their type.
    ASSERT_EQ(tag->to_canonical(101, false, Variant(12.5).get(), &out), S_OK);
    EXPECT_EQ(out, Variant(12.5));
    Variant v(u"7");
    // VT_EMPTY as the target means that no type is asked for, so the string stays a string.
    EXPECT_EQ(tag->change_canonical_type(&v, VT_EMPTY), S_OK);
    EXPECT_EQ(v.vt(), VT_BSTR);
}

TEST_F(TagTest, ReferenceCountStampsItsTimes) {
    plant.item(u"A");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    const FILETIME first = clock.now();
    EXPECT_EQ(tag->first_reference_time(), first);
    clock.advance(1000);
    // The result is 3 because the lookup through h.tag already holds one reference. Later
    // references leave the first reference time alone, even though the clock has moved on by a
    // second.
    EXPECT_EQ(tag->add_references(2), 3);
    EXPECT_EQ(tag->first_reference_time(), first);
    // Taking back all three brings the count to 0, and that moment is kept as the last release
    // time.
    EXPECT_EQ(tag->add_references(-3), 0);
    EXPECT_EQ(tag->last_release_time(), clock.now());
}

}  // namespace
