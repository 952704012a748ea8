// Alarm subscriptions as clients of the server's own Data Access server object: the group's
// update rate and deadband, the alarms' items in one group, values reaching each alarm by its
// client handle, and stop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../engine/engine_test_support.h"
#include "engine/counter_store.h"
#include "opcae/alarm_subscription.h"
#include "opcae/categories.h"
#include "opcae/opcae.h"
#include "opcda/server_object.h"
#include "tests/opcda/da_test_host.h"

using namespace engine_test;

namespace {

// Events arrive on the Data Access workers.
class RecordingSink final : public IConditionEventSink {
  public:
    // Events are stored as copies under the lock, because the test thread reads the list while
    // workers may still be adding to it.
    HRESULT condition_event(const ConditionEvent& event) override {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(event);
        return S_OK;
    }
    // Gives a copy made under the lock, so the caller can walk it while new events keep arriving.
    std::vector<ConditionEvent> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    // Filters the snapshot that events() returns. It must not take the lock itself: events() locks
    // the same non-recursive mutex, and a second lock on this thread would deadlock.
    std::vector<ConditionEvent> of(const std::u16string& source) const {
        std::vector<ConditionEvent> out;
        for (auto& e : events()) {
            if (e.source == source)
                out.push_back(e);
        }
        return out;
    }

  private:
    mutable std::mutex lock_;
    std::vector<ConditionEvent> events_;
};

// Builds a limit definition with all four levels enabled, so a value of 50 is normal and one of 95
// is past the highest limit. Only the period, in seconds, and the deadband vary between tests.
ComPtr<LimitAlarmDefinition> limits(double period, double deadband) {
    LimitAlarmRecord r;
    r.ID = 1;
    r.Name = u"Tank";
    r.UpdatePeriod = period;
    r.Deadband = deadband;
    // The limits follow the order of the Levels array, from lowest to highest: LO_LO 10, LO 20, HI
    // 80, HI_HI 90.
    const double l[] = {10, 20, 80, 90};
    for (std::size_t i = 0; i < kLimitLevelCount; ++i) {
        r.Levels[i].Enabled = true;
        r.Levels[i].Limit = l[i];
        r.Levels[i].Text = u"limit";
        r.Levels[i].Severity = 500;
    }
    auto d = make_com<LimitAlarmDefinition>();
    EXPECT_EQ(d->fill(r), S_OK);
    return d;
}

ComPtr<DigitalAlarmDefinition> digital(double period) {
    DigitalAlarmRecord r;
    r.ID = 2;
    r.Name = u"Pump";
    r.UpdatePeriod = period;
    r.Enabled = true;
    r.AlarmState = true;
    r.ActiveText = u"on";
    r.ActiveSeverity = 600;
    auto d = make_com<DigitalAlarmDefinition>();
    EXPECT_EQ(d->fill(r), S_OK);
    return d;
}

// Finds the event's current value. When the attribute is absent or is not a double the answer is
// NaN, which equals nothing, so a comparison with any expected number fails instead of passing by
// chance.
double cv_of(const ConditionEvent& e) {
    for (const auto& a : e.attributes) {
        if (a.id == kAttrCv && a.value.vt() == VT_R8)
            return a.value.get().dblVal;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

class AlarmSubscriptionTest : public ::testing::Test {
  protected:
    // A lies between the LO and HI limits of limits() and B above HI_HI, so the first update
    // leaves one alarm normal and makes the other active. Flag is for the digital definition.
    AlarmSubscriptionTest() {
        items_[u"A"] = static_item(u"A", u"50");
        items_[u"B"] = static_item(u"B", u"95");
        items_[u"Flag"] = static_item(u"Flag", u"1");
    }
    // Makes an item whose value is fixed by its configuration, so no device has to deliver it. The
    // label becomes the first part of the alarm's message, as in "Label A: Tank".
    ComPtr<DataItemNode> static_item(std::u16string name, std::u16string value) {
        DataItemRecord r = word_item();
        r.UseStaticValue = true;
        r.StaticValue = std::move(value);
        r.UseAlarms = true;
        r.ItemText = u"Label " + name;
        return plant.item(std::move(name), r);
    }
    // Each call makes a new server object over the same host. The returned interface keeps it
    // alive after the local pointer is gone.
    ComPtr<IOPCServer> server() {
        // The core's own kind of server object: no counted connection.
        ComPtr<COPCServer> s = make_com<COPCServer>(host_.get(), nullptr);
        ComPtr<IOPCServer> i;
        EXPECT_EQ(s.as(&i), S_OK);
        return i;
    }
    // The name must be one of those the constructor added, since at() throws for any other.
    std::shared_ptr<const IAlarmSource> source(const std::u16string& name) {
        return std::make_shared<DataItemAlarmSource>(items_.at(name));
    }
    // The condition gets the address of the fixture's sink, so the sink must outlive every
    // condition a test makes. The limit condition name is used for the digital alarm too; the
    // event's category still comes out as digital there.
    ComPtr<AlarmCondition> condition(const std::u16string& item_id) {
        return make_com<AlarmCondition>(item_id, kConditionLimitExceeded, &sink);
    }

    // Declaration order matters: the reference below binds to this guard, the host is built on the
    // plant, and destruction runs in reverse, so the host goes before the plant and the clock goes
    // last.
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
    std::unique_ptr<TestHost> host_ = std::make_unique<TestHost>(plant);
    RecordingSink sink;
    std::map<std::u16string, ComPtr<DataItemNode>> items_;
};

// Seconds become whole milliseconds by cutting off the fraction: 0.0015 s is 1.5 ms and gives 1,
// and 0.0009 s gives 0. Negative and NaN periods give 0, and a period too long for a DWORD stops
// at its largest value.
TEST(AlarmUpdateRate, Table) {
    struct Case {
        double seconds;
        DWORD ms;
    };
    const Case cases[] = {
        {2.5, 2500},
        {0, 0},
        {0.0015, 1},
        {0.0009, 0},
        {1.001, 1001},
        {0.1, 100},
        {-1, 0},
        {std::nan(""), 0},
        {1e10, 0xFFFFFFFFu},
        {4294967.295, 0xFFFFFFFFu},
        {4294967.2949, 4294967294u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alarm_update_rate(c.seconds), c.ms) << c.seconds;
}

TEST_F(AlarmSubscriptionTest, GroupRateFollowsTheUpdatePeriod) {
    struct Case {
        double period;
        DWORD revised;
    };
    // 0 asks for no rate: the group takes the server's default (50 ms).
    const Case cases[] = {{2.5, 2500}, {0.0, DataAccessSettings{}.DefaultUpdateRate}};
    for (const auto& c : cases) {
        // Every row needs its own subscription, because this one is stopped at the end of the
        // pass.
        auto sub = make_com<AlarmSubscription>(server(), limits(c.period, 0), 0x409);
        ASSERT_EQ(sub->start(u"%s %s"), S_OK);
        EXPECT_TRUE(sub->connected());
        EXPECT_EQ(sub->revised_update_rate(), c.revised) << c.period;
        // A running subscription refuses a second start and keeps its group, which the stop below
        // can still end with S_OK.
        EXPECT_EQ(sub->start(u"%s %s"), E_FAIL);
        EXPECT_EQ(sub->stop(), S_OK);
        EXPECT_FALSE(sub->connected());
        // Stopping again is harmless and answers S_FALSE, as there is nothing left to stop.
        EXPECT_EQ(sub->stop(), S_FALSE);
    }
}

TEST_F(AlarmSubscriptionTest, DeadbandOutsideZeroToHundredCannotStart) {
    // The count is shared by all server objects, so it is compared with its value before the start
    // and not with a fixed number.
    const std::size_t groups = COPCServer::registered_groups();
    auto sub = make_com<AlarmSubscription>(server(), limits(1, 150), 0x409);
    EXPECT_EQ(sub->start(u"%s %s"), E_INVALIDARG);
    EXPECT_FALSE(sub->connected());
    EXPECT_EQ(COPCServer::registered_groups(), groups);
    // After the failed start there is no group to add to, so both joining and adding items are
    // refused.
    EXPECT_EQ(sub->join(source(u"A"), condition(u"P.D.A"), nullptr), E_FAIL);
    EXPECT_EQ(sub->add_pending_items(), E_FAIL);
}

TEST_F(AlarmSubscriptionTest, ItemsOfOneDefinitionShareTheGroupAndReachTheirOwnAlarms) {
    const std::size_t groups = COPCServer::registered_groups();
    auto sub = make_com<AlarmSubscription>(server(), limits(0.1, 0), 0x409);
    ASSERT_EQ(sub->start(u"%s: %s"), S_OK);
    EXPECT_EQ(COPCServer::registered_groups(), groups + 1);
    ComPtr<Alarm> a, b, missing;
    ASSERT_EQ(sub->join(source(u"A"), condition(u"P.D.A"), &a), S_OK);
    ASSERT_EQ(sub->join(source(u"B"), condition(u"P.D.B"), &b), S_OK);
    // An alarm whose item the group refuses is dropped.
    struct Unknown final : IAlarmSource {
        std::u16string item_id() const override { return u"P.D.Nope"; }
        std::u16string item_text() const override { return u"x"; }
        HRESULT loop_description(std::u16string*) const override { return E_NOTIMPL; }
    };
    // Joining only queues the alarm, so even an unknown item is accepted here. The refusal comes
    // when the queued items are added to the group.
    ASSERT_EQ(sub->join(std::make_shared<Unknown>(), condition(u"P.D.Nope"), &missing), S_OK);
    EXPECT_TRUE(sub->has_pending());
    EXPECT_EQ(sub->active_count(), 0u);
    // S_FALSE means that some of the items were refused. The two good ones still become active,
    // and the queue is emptied either way.
    EXPECT_EQ(sub->add_pending_items(), S_FALSE);
    EXPECT_FALSE(sub->has_pending());
    EXPECT_EQ(sub->active_count(), 2u);
    EXPECT_NE(a->item_handle(), 0u);
    EXPECT_NE(b->item_handle(), 0u);
    EXPECT_NE(a->item_handle(), b->item_handle());
    // A handle of 0 marks an alarm that has no item in the group.
    EXPECT_EQ(missing->item_handle(), 0u);
    EXPECT_EQ(sub->add_pending_items(), S_OK);  // nothing pending

    // Updates come from the workers as the manual clock moves on, so the test waits until both
    // alarms have reported before it reads any event.
    ASSERT_TRUE(advance_until(
        clock, 50, [&] { return !sink.of(u"P.D.A").empty() && !sink.of(u"P.D.B").empty(); }));
    const ConditionEvent ea = sink.of(u"P.D.A").front();
    EXPECT_EQ(ea.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED);
    EXPECT_EQ(ea.message, u"Label A: Tank");
    EXPECT_EQ(cv_of(ea), 50.0);
    const ConditionEvent eb = sink.of(u"P.D.B").front();
    // Its levels do not require acknowledgement.
    EXPECT_EQ(eb.new_state, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(eb.subcondition_name, u"HI_HI");
    EXPECT_EQ(cv_of(eb), 95.0);
    EXPECT_TRUE(sink.of(u"P.D.Nope").empty());

    // Stopping removes the group from the server and clears the item handles, although the test
    // still holds the alarms.
    EXPECT_EQ(sub->stop(), S_OK);
    EXPECT_FALSE(sub->connected());
    EXPECT_EQ(sub->active_count(), 0u);
    EXPECT_EQ(a->item_handle(), 0u);
    EXPECT_EQ(b->item_handle(), 0u);
    EXPECT_EQ(COPCServer::registered_groups(), groups);
}

TEST_F(AlarmSubscriptionTest, DataChangesGoByClientHandleAndUnknownOnesAreSkipped) {
    auto sub = make_com<AlarmSubscription>(server(), digital(1000), 0x409);
    ASSERT_EQ(sub->start(u"%s %s"), S_OK);
    ComPtr<Alarm> flag;
    ASSERT_EQ(sub->join(source(u"Flag"), condition(u"P.D.Flag"), &flag), S_OK);
    ASSERT_EQ(sub->add_pending_items(), S_OK);
    // The group's own first update is a second away on the manual clock: only these arrive.
    OPCHANDLE handles[] = {77, 1};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    values[0].vt = VT_BOOL;
    values[0].boolVal = VARIANT_TRUE;
    values[1].vt = VT_BOOL;
    values[1].boolVal = VARIANT_TRUE;
    WORD qualities[] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD};
    // The two entries differ in time, so the event's time of 6 proves that it came from the second
    // one.
    FILETIME times[] = {FILETIME{5}, FILETIME{6}};
    HRESULT errors[] = {S_OK, S_OK};
    EXPECT_EQ(sub->OnDataChange(0, 0, S_OK, S_OK, 2, handles, values, qualities, times, errors),
              S_OK);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, u"P.D.Flag");
    EXPECT_EQ(events[0].category, kCategoryDigital);
    EXPECT_EQ(events[0].time, FILETIME{6});
    EXPECT_EQ(events[0].new_state & OPC_CONDITION_ACTIVE, OPC_CONDITION_ACTIVE);
    // The subscription only listens for data changes. The other callbacks are refused, here with
    // no items and null arrays.
    EXPECT_EQ(sub->OnReadComplete(0, 0, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_NOTIMPL);
    EXPECT_EQ(sub->OnWriteComplete(0, 0, S_OK, 0, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(sub->OnCancelComplete(0, 0), E_NOTIMPL);
    EXPECT_EQ(sub->stop(), S_OK);
}

}  // namespace
