// The scanner and its poll channels: tag requests and limits, channel splitting and rates,
// dormant collection, the line's activation, and shutdown.
#include <gtest/gtest.h>

#include <string>

#include "engine/scanner.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Digits are ASCII, so widening them one at a time gives valid UTF-16: 12 becomes "I12", which the
// tests then address as "P.D.I12".
std::u16string item_name(int i) {
    std::u16string name = u"I";
    for (char c : std::to_string(i)) {
        name.push_back(static_cast<char16_t>(c));
    }
    return name;
}

// Member order matters: clock is a reference into clock_guard, so the guard has to be constructed
// first. A harness made in a test body is a local, so it goes before the plant and the clock it
// works with.
class ScannerTest : public ::testing::Test {
  protected:
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
};

// All requests have the same rate, so they share one channel key and only the tag limit can split
// them. With default settings the first channel fills up to 1000 and the remaining 500 go to a
// second one under the same key.
TEST_F(ScannerTest, ChannelsSplitAtChannelMaxTags) {
    for (int i = 0; i < 1500; ++i) {
        plant.item(item_name(i));
    }
    ScannerHarness h(plant);
    std::vector<ComPtr<COPCTag>> tags;
    // Requests are made with raw subscriber pointers. Holding each subscriber in a unique_ptr
    // keeps its address fixed while the vector grows.
    std::vector<std::unique_ptr<RecordingSubscriber>> subs;
    for (int i = 0; i < 1500; ++i) {
        tags.push_back(h.tag(u"P.D." + item_name(i)));
        subs.push_back(std::make_unique<RecordingSubscriber>(1000));
        ASSERT_EQ(tags.back()->add_request(subs.back().get(), 0, 1000, false), S_OK);
    }
    const auto channels = h.scanner->channels(u"$$Default@1000");
    // This has to be an ASSERT, since the next lines index both elements.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->member_count(), 1000u);
    EXPECT_EQ(channels[1]->member_count(), 500u);
    EXPECT_EQ(channels[1]->key(), channels[0]->key());
    // subs is declared last and so destroyed first. The requests come off here, while their
    // subscribers still exist.
    for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(tags[i]->remove_request(subs[i].get(), 0), S_OK);
    }
}

// Rates 0 and 1 are both raised to 2, and the raised rate is what the channel reports.
TEST_F(ScannerTest, RatesBelowTwoRunEveryTwoMilliseconds) {
    plant.static_item(u"S", u"5");
    ScannerHarness h(plant);
    ComPtr<COPCTag> tag = h.tag(u"P.D.S");
    for (DWORD rate : {0u, 1u}) {
        RecordingSubscriber sub(rate);
        ASSERT_EQ(tag->add_request(&sub, 0, rate, false), S_OK);
        ComPtr<COPCChannel> channel = tag->poll_channel();
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->rate(), 2u);
        // The first scan runs at once; each further one after 2 ms.
        ASSERT_TRUE(wait_until([&] { return sub.count() >= 1; }));
        // Each step waits for its scan before the clock moves again; otherwise two advances could
        // fall into a single scan and the count would lag behind i.
        for (int i = 2; i <= 4; ++i) {
            clock.advance(2);
            ASSERT_TRUE(wait_until([&] { return sub.count() >= i; })) << rate << " " << i;
        }
        EXPECT_EQ(sub.last_value(), Variant(std::int16_t{5}));
        EXPECT_EQ(sub.last_quality(), OPC_QUALITY_GOOD);
        // sub lives for one pass of the loop while the tag is reused, so its request must be gone
        // before the next rate is tried.
        ASSERT_EQ(tag->remove_request(&sub, 0), S_OK);
    }
}

// With a dormant time of 5000 below the collection rate of 10000 there is no dormant phase: the
// tag leaves the scanner inside release_tag, without a collection run.
TEST_F(ScannerTest, DormantTimeBelowCollectionRateRemovesAReleasedTagAtOnce) {
    plant.item(u"A");
    ScannerSettings settings;
    settings.DormantTime = 5000;
    settings.DormantCollectionRate = 10000;
    ScannerHarness h(plant, settings);
    ComPtr<COPCTag> tag = h.tag(u"P.D.A");
    EXPECT_EQ(h.scanner->tag_count(), 1u);
    // The local ComPtr still holds a reference, so the counts below show what the scanner keeps
    // and not whether the object is alive.
    h.scanner->release_tag(tag.get());
    EXPECT_EQ(h.scanner->tag_count(), 0u);
    EXPECT_EQ(h.scanner->dormant_count(), 0u);
}

// The dormant time of 20000 exceeds the collection rate of 10000, so a released tag stays in the
// scanner, can be picked up again, and goes only in a later collection.
TEST_F(ScannerTest, DormantTagsAreCollectedAfterTheDormantTime) {
    plant.item(u"A");
    plant.item(u"B");
    ScannerSettings settings;
    settings.DormantTime = 20000;
    settings.DormantCollectionRate = 10000;
    ScannerHarness h(plant, settings);
    ComPtr<COPCTag> a = h.tag(u"P.D.A");
    ComPtr<COPCTag> b = h.tag(u"P.D.B");
    h.scanner->release_tag(a.get());
    EXPECT_EQ(h.scanner->dormant_count(), 1u);
    EXPECT_EQ(h.scanner->statistics().dormant_tags, 1u);
    // Only B is left in use; a dormant tag is counted as dormant and not as requested.
    EXPECT_EQ(h.scanner->statistics().requested_tags, 1u);

    // Requested again while dormant: the same tag, no longer dormant.
    ComPtr<COPCTag> again = h.tag(u"P.D.A");
    EXPECT_EQ(again.get(), a.get());
    EXPECT_EQ(h.scanner->dormant_count(), 0u);
    h.scanner->release_tag(again.get());

    // The limit is inclusive: 19999 ms after the release the tag is kept, and at 20000 ms it goes.
    // collect_dormant is called directly so that the check does not depend on when a scheduled
    // collection runs.
    clock.advance(19999);
    h.scanner->collect_dormant();
    EXPECT_EQ(h.scanner->tag_count(), 2u);
    clock.advance(1);
    h.scanner->collect_dormant();
    // The remaining tag is B, which is just as old but was still in use, so collection passed over
    // it.
    EXPECT_EQ(h.scanner->tag_count(), 1u);
    EXPECT_EQ(h.scanner->dormant_count(), 0u);
    h.scanner->release_tag(b.get());
}

TEST_F(ScannerTest, MaxTagsCountsOnlyTagsInUse) {
    for (int i = 0; i < 12; ++i) {
        plant.item(item_name(i));
    }
    ScannerSettings settings;
    settings.MaxTags = 10;
    // The dormant time is long so that a released tag stays in the scanner for the whole test and
    // can be told apart from a removed one.
    settings.DormantTime = 600000;
    settings.DormantCollectionRate = 10000;
    ScannerHarness h(plant, settings);
    std::vector<ComPtr<COPCTag>> tags;
    for (int i = 0; i < 10; ++i) {
        tags.push_back(h.tag(u"P.D." + item_name(i)));
    }
    ComPtr<COPCTag> eleventh;
    // I10 exists in the plant, so E_FAIL comes from the limit and not from an unknown name. The
    // output pointer stays empty on failure.
    EXPECT_EQ(h.scanner->find_tag(u"P.D.I10", true, &eleventh), E_FAIL);
    EXPECT_FALSE(eleventh);
    // An existing tag is still handed out.
    ComPtr<COPCTag> existing;
    EXPECT_EQ(h.scanner->find_tag(u"P.D.I0", true, &existing), S_OK);
    // This answers the find_tag just above; the one made for I0 in the loop is still outstanding.
    h.scanner->release_tag(existing.get());
    // A dormant tag does not count against the limit.
    h.scanner->release_tag(tags[9].get());
    EXPECT_EQ(h.scanner->find_tag(u"P.D.I10", true, &eleventh), S_OK);
    // Ten tags in use (I0 to I8 and I10) plus the dormant I9 make 11, so the total may exceed
    // MaxTags.
    EXPECT_EQ(h.scanner->tag_count(), 11u);
    // I11 is in the plant but has no tag yet, and with false none is created.
    EXPECT_EQ(h.scanner->find_tag(u"P.D.I11", false, &existing), OPC_E_UNKNOWNITEMID);
    // The scanner is at its limit again here, yet the result is not E_FAIL: an unknown name is
    // reported ahead of a full scanner.
    EXPECT_EQ(h.scanner->find_tag(u"P.D.Nope", true, &existing), OPC_E_UNKNOWNITEMID);
}

// Counts how often the base scanner opens and closes the line. The counters are atomic because a
// delayed close is awaited by the test and can come from another thread.
class LineScanner : public COPCScanner {
  public:
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};

  protected:
    HRESULT open_line() override {
        ++opens;
        return S_OK;
    }
    HRESULT close_line() override {
        ++closes;
        return S_OK;
    }
};

// A deactivation only starts the delay; the scanner stays started until it has passed, and an
// activation in between cancels the stop.
TEST_F(ScannerTest, ReactivationWithinTheStopDelayKeepsTheLineOpen) {
    ScannerSettings settings;
    settings.ScannerStopDelay = 15000;
    auto line = make_com<LineScanner>();
    ScannerHarness h(plant, settings, nullptr, line);
    ASSERT_EQ(h.scanner->activate(), S_OK);
    EXPECT_EQ(line->opens.load(), 1);
    ASSERT_EQ(h.scanner->deactivate(), S_OK);
    EXPECT_TRUE(h.scanner->started());
    clock.advance(14999);
    ASSERT_TRUE(clock.await_seen());
    ASSERT_EQ(h.scanner->activate(), S_OK);
    // This is 14999 + 10000 = 24999 ms after the first deactivation, well past the 15000 ms delay,
    // so a stop that was still pending would have closed the line by now.
    clock.advance(10000);
    ASSERT_TRUE(clock.await_seen());
    EXPECT_EQ(line->opens.load(), 1);
    EXPECT_EQ(line->closes.load(), 0);
    EXPECT_TRUE(h.scanner->started());

    // The last deactivation closes the line once the delay has passed.
    ASSERT_EQ(h.scanner->deactivate(), S_OK);
    // The full delay is needed again, since it counts from this second deactivation. The close is
    // awaited because it does not happen inside deactivate().
    clock.advance(15000);
    ASSERT_TRUE(wait_until([&] { return line->closes.load() == 1; }));
    EXPECT_FALSE(h.scanner->started());
}

// Activations are counted: after two of them the first deactivation leaves the line open and the
// second closes it. With no delay the close happens inside deactivate(), so the count is checked
// without waiting.
TEST_F(ScannerTest, WithoutStopDelayTheLineClosesAtOnce) {
    auto line = make_com<LineScanner>();
    ScannerSettings settings;
    settings.ScannerStopDelay = 0;
    ScannerHarness h(plant, settings, nullptr, line);
    ASSERT_EQ(h.scanner->activate(), S_OK);
    ASSERT_EQ(h.scanner->activate(), S_OK);
    ASSERT_EQ(h.scanner->deactivate(), S_OK);
    EXPECT_EQ(line->closes.load(), 0);
    ASSERT_EQ(h.scanner->deactivate(), S_OK);
    EXPECT_EQ(line->closes.load(), 1);
    EXPECT_FALSE(h.scanner->started());
}

TEST_F(ScannerTest, StatisticsCountTagsByRequestAndQuality) {
    plant.static_item(u"S", u"1");
    plant.counter_item(u"A");
    plant.item(u"B");
    plant.item(u"C");
    ScannerSettings settings;
    settings.DormantTime = 600000;
    settings.DormantCollectionRate = 10000;
    ScannerHarness h(plant, settings);
    ComPtr<COPCTag> s = h.tag(u"P.D.S");
    ComPtr<COPCTag> a = h.tag(u"P.D.A");
    ComPtr<COPCTag> b = h.tag(u"P.D.B");
    ComPtr<COPCTag> c = h.tag(u"P.D.C");
    // The two flags select foreground and background, so S gets a foreground request only and A a
    // background request only.
    RecordingSubscriber fg(1000, true, false);
    RecordingSubscriber bg(1000, false, true);
    ASSERT_EQ(s->add_request(&fg, 0, 1000, false), S_OK);
    ASSERT_EQ(a->add_request(&bg, 0, 1000, false), S_OK);
    // Both must have been read once before the statistics are taken, or they would not yet count
    // as good.
    ASSERT_TRUE(advance_until(clock, 1000, [&] { return fg.count() >= 1 && bg.count() >= 1; }));
    const VARIANT empty{};
    // Writes a failed result straight into C's cache, which makes it a bad tag without any poll.
    c->update_cache(0, clock.now(), clock.now(), OPC_QUALITY_COMM_FAILURE, empty, S_OK);
    h.scanner->release_tag(b.get());
    const TagStatistics st = h.scanner->statistics();
    EXPECT_EQ(st.tags, 4u);
    EXPECT_EQ(st.dormant_tags, 1u);
    // A tag counts as requested while it is in use, even without a subscriber: S, A and C,
    // although nothing has called add_request on C yet. B is dormant and is neither good nor bad,
    // so those two counts add up to 3 and not 4.
    EXPECT_EQ(st.requested_tags, 3u);
    EXPECT_EQ(st.good_tags, 2u);  // S and A
    EXPECT_EQ(st.bad_tags, 1u);   // C
    EXPECT_EQ(st.foreground_tags, 1u);
    EXPECT_EQ(st.background_tags, 1u);
    EXPECT_EQ(st.foreground_only_tags, 1u);
    EXPECT_EQ(st.background_only_tags, 1u);
    EXPECT_EQ(st.expired_tags, 1u);  // B was never read; C has no request, so no expiry
    EXPECT_EQ(st.background_expired_tags, 0u);
    // C with a background request only: its reads fail in the base scanner, so its entry
    // grows older than twice the rate.
    RecordingSubscriber bg_c(1000, false, true);
    ASSERT_EQ(c->add_request(&bg_c, 0, 1000, false), S_OK);
    clock.advance(2000);
    // A lower bound, because A also has a background request and may not have been read again yet
    // since the clock moved.
    EXPECT_GE(h.scanner->statistics().background_expired_tags, 1u);
    ASSERT_EQ(c->remove_request(&bg_c, 0), S_OK);
    h.scanner->release_tag(c.get());
    ASSERT_EQ(s->remove_request(&fg, 0), S_OK);
    ASSERT_EQ(a->remove_request(&bg, 0), S_OK);
}

TEST_F(ScannerTest, ShutdownLeavesNoEngineObjectAndNoTask) {
    // Sums the live objects of four engine classes. The test compares this with the value taken at
    // its start, so objects that existed before do not matter.
    const auto live = [] {
        return COPCTag::object_counter().live() + COPCChannel::object_counter().live() +
               COPCReadOperation::object_counter().live() + COPCScanner::object_counter().live();
    };
    const std::int64_t before = live();
    {
        for (int i = 0; i < 20; ++i) {
            plant.counter_item(item_name(i));
        }
        ScannerSettings settings;
        settings.DormantTime = 600000;
        settings.DormantCollectionRate = 10000;
        settings.ScannerStopDelay = 15000;
        ScannerHarness h(plant, settings);
        std::vector<ComPtr<COPCTag>> tags;
        RecordingSubscriber sub(10);
        for (int i = 0; i < 20; ++i) {
            tags.push_back(h.tag(u"P.D." + item_name(i)));
            // Even tags poll at 10 and odd ones at 20, so shutdown has to deal with more than one
            // channel.
            ASSERT_EQ(tags.back()->add_request(&sub, 0, i % 2 == 0 ? 10 : 20, false), S_OK);
        }
        ASSERT_EQ(h.scanner->activate(), S_OK);
        ASSERT_EQ(h.scanner->deactivate(), S_OK);  // a pending delayed stop
        for (int i = 0; i < 5; ++i) {
            h.scanner->release_tag(tags[i].get());  // pending dormant collection
        }
        ASSERT_TRUE(advance_until(clock, 10, [&] { return sub.count() >= 20; }));
        h.scanner->Shutdown();
        // The tags are still referenced here, so it is Shutdown itself that has to end the pending
        // stop, the collection and the polling, not the release of the last tag.
        EXPECT_TRUE(h.schedulers.idle());
        // The subscribers' requests are gone with the tags' channels; the items would remove
        // their requests and drop their tags.
        for (int i = 0; i < 20; ++i) {
            (void)tags[i]->remove_request(&sub, 0);
        }
        // Drops the test's own references. The schedulers must still be idle afterwards: late
        // releases may not start new work on a scanner that is shut down.
        tags.clear();
        EXPECT_TRUE(h.schedulers.idle());
    }
    // Compared only after the scope has ended, when the harness and its scanner are gone as well.
    EXPECT_EQ(live(), before);
}

}  // namespace
