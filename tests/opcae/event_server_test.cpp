// The event server over a small plant: the conditions its start-up makes, the status, condition
// states, acknowledgements, the refused operations, and events reaching a subscription.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "../engine/engine_test_support.h"
#include "engine/counter_store.h"
#include "opcae/categories.h"
#include "opcae/event_core.h"
#include "opcae/event_server.h"
#include "opcae/event_subscription.h"
#include "opcda/server_object.h"
#include "platform/com/task_memory.h"
#include "tests/opcda/da_test_host.h"

using namespace engine_test;

namespace {

// Ties the server under test to the fixture's core. State and start time are fixed, so the status
// test can compare them exactly, for example FILETIME{77}. The core is held as a plain pointer and
// not owned, so it must outlive this object.
class Host final : public IEventServerHost {
  public:
    explicit Host(EventServerCore* core) : core_(core) {}
    EventServerCore* event_core() override { return core_; }
    DWORD server_state() const override { return OPC_STATUS_RUNNING; }
    FILETIME start_time() const override { return FILETIME{77}; }
    CounterStore* counters() const override { return &counters_; }
    const char16_t* vendor_info() const override { return kVendorInfo; }
    // Mutable because counters() is const yet hands out a writable store. Public so that tests can
    // read back how often an operation was called.
    mutable CounterStore counters_;

  private:
    EventServerCore* core_;
};

// Keeps a copy of every event it is sent.
class Sink final : public ComObject<IOPCEventSink> {
  public:
    // OnEvent fills this by position, so the order of the fields here must match the order of the
    // values there. The strings are owned copies and stay valid after the sender's array is gone.
    struct Event {
        std::u16string source, condition, subcondition, message, actor;
        DWORD type = 0, category = 0, severity = 0, cookie = 0;
        WORD state = 0, mask = 0;
        FILETIME active_time{};
        bool refresh = false;
    };
    // Runs on a scheduler worker while the test thread polls events(), hence the lock. Each string
    // pointer goes straight into a u16string, so none may be null: an absent name has to arrive as
    // an empty string.
    HRESULT OnEvent(OPCHANDLE, BOOL bRefresh, BOOL, DWORD dwCount, ONEVENTSTRUCT* e) override {
        std::lock_guard<std::mutex> guard(lock_);
        for (DWORD i = 0; i < dwCount; ++i) {
            events_.push_back(Event{
                e[i].szSource, e[i].szConditionName, e[i].szSubconditionName, e[i].szMessage,
                e[i].szActorID, e[i].dwEventType, e[i].dwEventCategory, e[i].dwSeverity,
                e[i].dwCookie, e[i].wNewState, e[i].wChangeMask, e[i].ftActiveTime, bRefresh != 0});
        }
        return S_OK;
    }
    // Returns a copy taken under the lock, so a caller can loop over it while further events
    // arrive. Two calls may therefore give different lists, but the list only grows: what one call
    // showed is still there in the next.
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<Event> events_;
};

// Holds a small plant with two alarm definitions and four items, a data server over it, and a
// scheduler for the event side. The core is left stopped: each test that needs conditions calls
// start() itself, and the refusal test shows that the server answers without it.
class EventServerTest : public ::testing::Test {
  protected:
    EventServerTest() {
        LimitAlarmRecord l;
        l.ID = 1;
        l.Name = u"Tank";
        l.UpdatePeriod = 0.1;
        const double limits[] = {10, 20, 80, 90};
        const char16_t* names[] = {u"very low", u"low", u"high", u"very high"};
        // The severities come out as 100, 200, 300 and 400. A value of 95 is above the last limit,
        // 90, so the tests expect severity 400 and the text "very high" for it.
        for (std::size_t i = 0; i < kLimitLevelCount; ++i) {
            l.Levels[i] = LimitLevelRecord{true, limits[i], names[i], LONG(100 + 100 * i), true};
        }
        EXPECT_EQ(plant.params.limit_alarms.apply(l), S_OK);
        DigitalAlarmRecord d;
        d.ID = 2;
        d.Name = u"Pump";
        d.UpdatePeriod = 0.1;
        d.Enabled = true;
        // The alarm state is true, so an item with the value 1 is in alarm. The definition's ID,
        // 2, is what the items below refer to.
        d.AlarmState = true;
        d.ActiveText = u"running";
        d.ActiveSeverity = 600;
        EXPECT_EQ(plant.params.digital_alarms.apply(d), S_OK);

        // A definition number of 0 means that the item has no alarm of that kind. Level is beyond
        // its top limit and Motor is in digital alarm. Both has the two kinds, but 50 lies between
        // 20 and 80, so only its digital condition becomes active.
        alarm_item(u"Level", u"95", true, 0, 1);
        alarm_item(u"Motor", u"1", true, 2, 0);
        alarm_item(u"Both", u"50", true, 2, 1);
        alarm_item(u"Quiet", u"95", false, 2, 1);  // UseAlarms off: no condition at all

        ComPtr<COPCServer> internal = make_com<COPCServer>(da_host.get(), nullptr);
        EXPECT_EQ(internal.as(&da_server), S_OK);
        EXPECT_EQ(TaskScheduler::Create(2, &ae_scheduler), S_OK);
        EXPECT_EQ(ae_scheduler->Start(), S_OK);
        server = make_com<COPCEventServer>(&host, nullptr);
    }
    // The order matters. The server goes first, as it works through the core. The core is stopped
    // next, as it was given a plain pointer to the scheduler, and only then is the scheduler
    // itself stopped.
    ~EventServerTest() override {
        server = nullptr;
        core.stop();
        (void)ae_scheduler->Stop();
    }

    // Adds an item whose value is fixed by its record. The name is needed twice, so it is copied
    // into ItemText before it is moved into the plant; the other way round, ItemText could be left
    // empty.
    void alarm_item(std::u16string name, std::u16string value, bool use_alarms, LONG digital,
                    LONG limit) {
        DataItemRecord r = word_item();
        r.UseStaticValue = true;
        r.StaticValue = std::move(value);
        r.UseAlarms = use_alarms;
        r.ItemText = name;
        r.DigitalAlarmID = digital;
        r.LimitAlarmID = limit;
        plant.item(std::move(name), r);
    }

    // Returns the result instead of checking it, since one test expects a second start to be
    // refused. The default format has two places, which the event test shows to be filled with the
    // item's text and the text of the level or state.
    HRESULT start(const std::u16string& format = u"%s %s") {
        return core.start(da_server, &plant.space, format, 0x409, ae_scheduler.get(),
                          &host.counters_);
    }

    // A subscription with `sink` advised; its connection cookie in *cookie.
    ComPtr<IOPCEventSubscriptionMgt> subscribe(const ComPtr<Sink>& sink, DWORD* cookie) {
        ComPtr<IUnknown> unknown;
        DWORD buffer = 0, max = 0;
        // Only success is asked for, not S_OK: a maximum size of 0 is revised to 10000 and
        // answered with OPC_S_INVALIDMAXSIZE, which is a success code.
        EXPECT_TRUE(SUCCEEDED(server->CreateEventSubscription(
            1, 50, 0, 9, IOPCEventSubscriptionMgt::kIID, unknown.put(), &buffer, &max)));
        ComPtr<IOPCEventSubscriptionMgt> s;
        EXPECT_EQ(unknown.as(&s), S_OK);
        ComPtr<IConnectionPointContainer> cpc;
        // The sink is connected to the subscription, not to the server, so the cookie has a
        // meaning only for this subscription. Refresh needs that same cookie.
        EXPECT_EQ(s.as(&cpc), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(cpc->FindConnectionPoint(IOPCEventSink::kIID, point.put()), S_OK);
        EXPECT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.get()), cookie), S_OK);
        return s;
    }

    // Members are built in this order and destroyed in reverse. The clock is in place before
    // anything that runs by it, the plant outlives the data host built on it, the scheduler
    // outlives the core, and the core outlives the host that points to it.
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    Plant plant;
    std::unique_ptr<TestHost> da_host = std::make_unique<TestHost>(plant);
    ComPtr<IOPCServer> da_server;
    std::unique_ptr<TaskScheduler> ae_scheduler;
    EventServerCore core;
    Host host{&core};
    ComPtr<COPCEventServer> server;
};

TEST_F(EventServerTest, StartMakesOneConditionPerAlarmingItemAndDefinition) {
    ASSERT_EQ(start(), S_OK);
    // Level and Motor give one condition each and Both gives two, while Quiet gives none although
    // it names two definitions: 1 + 1 + 2 + 0 = 4.
    EXPECT_EQ(core.condition_count(), 4u);
    EXPECT_TRUE(core.find_condition(u"P.D.Level", kConditionLimitExceeded));
    EXPECT_FALSE(core.find_condition(u"P.D.Level", kConditionDigitalException));
    EXPECT_TRUE(core.find_condition(u"P.D.Motor", kConditionDigitalException));
    EXPECT_TRUE(core.find_condition(u"P.D.Both", kConditionDigitalException));
    EXPECT_TRUE(core.find_condition(u"P.D.Both", kConditionLimitExceeded));
    EXPECT_FALSE(core.find_condition(u"P.D.Quiet", kConditionLimitExceeded));
    // Starting a running core is refused. The stop that follows clears the conditions, and the
    // next start builds all four anew instead of adding to old ones.
    EXPECT_EQ(start(), E_UNEXPECTED);
    core.stop();
    EXPECT_EQ(core.condition_count(), 0u);
    ASSERT_EQ(start(), S_OK);  // a core that connects again starts again
    EXPECT_EQ(core.condition_count(), 4u);
}

TEST(EventServerAreaTest, AreaIsTheParentBranchOfTheSource) {
    EXPECT_EQ(area_of(u"P.D.Level"), u"P.D");
    EXPECT_EQ(area_of(u"Top"), u"");
}

TEST_F(EventServerTest, StatusReportsVersionVendorAndState) {
    ASSERT_EQ(start(), S_OK);
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // The host answers with the data access constant and the client must see the event server's
    // own constant for the same state.
    EXPECT_EQ(status->dwServerState, OPCAE_STATUS_RUNNING);
    EXPECT_EQ(status->ftStartTime, FILETIME{77});
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(status->wMinorVersion, 50);
    EXPECT_EQ(status->wBuildNumber, 1);
    EXPECT_EQ(std::u16string(status->szVendorInfo), kVendorInfo);
    // The vendor text is an allocation of its own and the caller owns both blocks. It is freed
    // first, because its pointer is read from the structure.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    DWORD calls = 0;
    EXPECT_EQ(host.counters_.read(0, &calls), S_OK);
    // The call refused for its null pointer counts as well, so the two calls above give 2.
    EXPECT_EQ(calls, 2u);
}

TEST_F(EventServerTest, RefusedOperationsAnswerNotImplementedAndAreCounted) {
    DWORD n = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    VARTYPE* types = nullptr;
    CLSID* clsids = nullptr;
    ComPtr<IUnknown> browser;
    struct Case {
        DWORD counter;
        HRESULT hr;
    };
    // The calls are made while this table is being built, in the order of the rows, so all of them
    // have run before the loop reads a counter. Every operation has its own counter, which is why
    // each one must stand at exactly 1.
    const Case cases[] = {
        {2, server->QueryAvailableFilters(&n)},
        {3, server->QueryEventCategories(OPC_ALL_EVENTS, &n, &ids, &names)},
        {4, server->QueryConditionNames(kCategoryLimit, &n, &names)},
        {5, server->QuerySubConditionNames(nullptr, &n, &names)},
        {6, server->QuerySourceConditions(nullptr, &n, &names)},
        {7, server->QueryEventAttributes(kCategoryLimit, &n, &ids, &names, &types)},
        {8, server->TranslateToItemIDs(nullptr, 0, nullptr, nullptr, 0, nullptr, &names, &names,
                                       &clsids)},
        {10, server->EnableConditionByArea(0, nullptr)},
        {11, server->EnableConditionBySource(0, nullptr)},
        {12, server->DisableConditionByArea(0, nullptr)},
        {13, server->DisableConditionBySource(0, nullptr)},
        {15, server->CreateAreaBrowser(IID_IOPCEventAreaBrowser, browser.put())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hr, E_NOTIMPL) << c.counter;
        DWORD calls = 0;
        EXPECT_EQ(host.counters_.read(c.counter, &calls), S_OK);
        EXPECT_EQ(calls, 1u) << c.counter;
    }
    EXPECT_FALSE(browser);
}

TEST_F(EventServerTest, CreateEventSubscriptionNeedsEveryOutPointer) {
    ASSERT_EQ(start(), S_OK);
    ComPtr<IUnknown> unknown;
    DWORD buffer = 0, max = 0;
    EXPECT_EQ(server->CreateEventSubscription(1, 0, 0, 1, IOPCEventSubscriptionMgt::kIID,
                                              unknown.put(), &buffer, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(server->CreateEventSubscription(1, 0, 0, 1, IOPCEventSubscriptionMgt::kIID,
                                              unknown.put(), nullptr, &max),
              E_INVALIDARG);
    EXPECT_EQ(server->CreateEventSubscription(1, 0, 0, 1, IOPCEventSubscriptionMgt::kIID, nullptr,
                                              &buffer, &max),
              E_INVALIDARG);
    // Each call above left out one of the three pointers. None of them may leave a subscription
    // behind, so the check has to come before anything can be created.
    EXPECT_EQ(core.subscription_count(), 0u);
    // Both requested values are 0 and both are revised, to 50 and 10000, but only one code can be
    // returned: the one for the size wins.
    EXPECT_EQ(server->CreateEventSubscription(1, 0, 0, 1, IOPCEventSubscriptionMgt::kIID,
                                              unknown.put(), &buffer, &max),
              OPC_S_INVALIDMAXSIZE);
    EXPECT_EQ(buffer, 50u);
    EXPECT_EQ(max, 10000u);
    EXPECT_EQ(core.subscription_count(), 1u);
    unknown = nullptr;
    // A flush under way on an event worker may hold the subscription a moment longer.
    EXPECT_TRUE(engine_test::wait_until([&] { return core.subscription_count() == 0; }));
}

TEST_F(EventServerTest, ConditionStateAndAcknowledgement) {
    ASSERT_EQ(start(), S_OK);
    OPCCONDITIONSTATE* state = nullptr;
    DWORD attrs[] = {kAttrCv, kAttrLoopDesc, kAttrNormalState};
    LPWSTR level = const_cast<LPWSTR>(u"P.D.Level");
    LPWSTR limit = const_cast<LPWSTR>(kConditionLimitExceeded);
    LPWSTR empty = const_cast<LPWSTR>(u"");
    LPWSTR digital = const_cast<LPWSTR>(kConditionDigitalException);
    // In turn: an empty source, no condition name, one attribute announced without an array, no
    // place for the result, and a condition that this source does not have. None of them may hand
    // out a state, so the pointer is still null afterwards.
    EXPECT_EQ(server->GetConditionState(empty, limit, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(server->GetConditionState(level, nullptr, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(server->GetConditionState(level, limit, 1, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(server->GetConditionState(level, limit, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(server->GetConditionState(level, digital, 0, nullptr, &state), E_INVALIDARG);
    EXPECT_EQ(state, nullptr);

    // The item's first value (95) makes the condition HI_HI, unacknowledged.
    ASSERT_TRUE(advance_until(clock, 50, [&] {
        // The lookup may come back empty, so the pointer is tested before the snapshot is taken,
        // and the snapshot's result before its state is read.
        ComPtr<AlarmCondition> c = core.find_condition(u"P.D.Level", kConditionLimitExceeded);
        ConditionSnapshot s;
        return c && c->snapshot(&s) == S_OK && (s.state & OPC_CONDITION_ACTIVE) != 0;
    }));
    // Created only after the wait, just before the call to be measured. Once the members and the
    // structure have been freed, the live count must be back at 0.
    TaskMemoryProbe memory;
    ASSERT_EQ(server->GetConditionState(level, limit, 3, attrs, &state), S_OK);
    EXPECT_EQ(state->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(std::u16string(state->szActiveSubCondition), u"HI_HI");
    EXPECT_EQ(state->dwASCSeverity, 400u);
    ASSERT_EQ(state->dwNumSCs, 4u);
    EXPECT_EQ(std::u16string(state->pszSCNames[0]), u"LO_LO");
    ASSERT_EQ(state->dwNumEventAttrs, 3u);
    EXPECT_EQ(state->pEventAttributes[0].vt, VT_R8);
    // The item's value was given as the text "95" and reaches the client as a double.
    EXPECT_EQ(state->pEventAttributes[0].dblVal, 95.0);
    EXPECT_EQ(state->pErrors[0], S_OK);
    EXPECT_EQ(state->pErrors[1], S_OK);          // "LOOP DESC": the category's, empty
    EXPECT_EQ(state->pErrors[2], OPC_E_NOINFO);  // "NORMAL STATE" is the digital category's
    // Copied before the structure is freed, because an acknowledgement must name exactly this
    // activation time.
    const FILETIME active = state->ftSubCondLastActive;
    free_condition_state_members(state);
    CoTaskMemFree(state);
    EXPECT_EQ(memory.live(), 0u);

    // The first three of the four entries below each have one thing wrong: the cookie, the time,
    // or the condition. The correct one comes last, so it also shows that refused entries neither
    // stop the rest nor acknowledge anything: if one had, the last would answer OPC_S_ALREADYACKED
    // instead of S_OK.
    DWORD cookie = core.find_condition(u"P.D.Level", kConditionLimitExceeded)->cookie();
    LPWSTR sources[] = {level, level, level, level};
    LPWSTR conditions[] = {limit, limit, digital, limit};
    FILETIME times[] = {active, FILETIME{active.ticks + 1}, active, active};
    DWORD cookies[] = {cookie + 1000, cookie, cookie, cookie};
    HRESULT* errors = nullptr;
    LPWSTR by = const_cast<LPWSTR>(u"op");
    LPWSTR comment = const_cast<LPWSTR>(u"seen");
    EXPECT_EQ(server->AckCondition(0, by, comment, sources, conditions, times, cookies, &errors),
              E_INVALIDARG);
    EXPECT_EQ(server->AckCondition(4, by, comment, sources, conditions, times, cookies, &errors),
              S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], E_INVALIDARG);       // another cookie
    EXPECT_EQ(errors[1], OPC_E_INVALIDTIME);  // not the last activation
    EXPECT_EQ(errors[2], E_INVALIDARG);       // no such condition on the source
    EXPECT_EQ(errors[3], S_OK);
    CoTaskMemFree(errors);
    // Repeats only the correct entry. OPC_S_ALREADYACKED is a success code, yet the call as a
    // whole answers S_FALSE, because the entry's result is not plain S_OK.
    EXPECT_EQ(server->AckCondition(1, by, comment, &sources[3], &conditions[3], &times[3],
                                   &cookies[3], &errors),
              S_FALSE);
    EXPECT_EQ(errors[0], OPC_S_ALREADYACKED);
    CoTaskMemFree(errors);
    ASSERT_EQ(server->GetConditionState(level, limit, 0, nullptr, &state), S_OK);
    EXPECT_EQ(state->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
    EXPECT_EQ(std::u16string(state->szAcknowledgerID), u"op");
    EXPECT_EQ(std::u16string(state->szComment), u"seen");
    free_condition_state_members(state);
    CoTaskMemFree(state);
}

TEST_F(EventServerTest, ConditionAndWriteTrackingEventsReachSubscriptions) {
    // With this format the item text "Level" and the level text "very high" give "Level is very
    // high". The source of the event is still the full name, P.D.Level.
    ASSERT_EQ(start(u"%s is %s"), S_OK);
    auto sink = make_com<Sink>();
    DWORD cookie = 0;
    ComPtr<IOPCEventSubscriptionMgt> s = subscribe(sink, &cookie);
    ASSERT_TRUE(advance_until(clock, 50, [&] {
        for (const auto& e : sink->events()) {
            if (e.source == u"P.D.Level") {
                return true;
            }
        }
        return false;
    }));
    Sink::Event level;
    for (const auto& e : sink->events()) {
        if (e.source == u"P.D.Level") {
            level = e;
        }
    }
    EXPECT_EQ(level.type, OPC_CONDITION_EVENT);
    EXPECT_EQ(level.category, kCategoryLimit);
    EXPECT_EQ(level.subcondition, u"HI_HI");
    EXPECT_EQ(level.severity, 400u);
    EXPECT_EQ(level.message, u"Level is very high");
    EXPECT_FALSE(level.refresh);

    // One event object is sent twice, first as a tracking and then as a simple event, with only
    // the category changed in between. The message "written" tells the two apart from the
    // condition events that reach the same sink.
    EngineEvent write;
    write.category = kCategoryAdvancedControl;
    write.severity = kSeverityWriteOk;
    write.source = u"P.D.Motor";
    write.message = u"written";
    core.tracking_event(write);
    write.category = kCategorySystemMessage;
    core.simple_event(write);
    ASSERT_TRUE(advance_until(clock, 50, [&] {
        std::size_t n = 0;
        for (const auto& e : sink->events()) {
            n += e.message == u"written" ? 1 : 0;
        }
        // Waiting for both is what allows written[0] and written[1] to be read below. They stand
        // in order of arrival, so the tracking event is expected first.
        return n == 2;
    }));
    std::vector<Sink::Event> written;
    for (const auto& e : sink->events()) {
        if (e.message == u"written") {
            written.push_back(e);
        }
    }
    EXPECT_EQ(written[0].type, OPC_TRACKING_EVENT);
    EXPECT_EQ(written[0].category, kCategoryAdvancedControl);
    EXPECT_EQ(written[1].type, OPC_SIMPLE_EVENT);
    EXPECT_EQ(written[1].category, kCategorySystemMessage);
    EXPECT_EQ(written[1].severity, 100u);

    // A refresh reports the active and the unacknowledged conditions, and only those.
    ASSERT_EQ(s->Refresh(cookie), S_OK);
    // Waiting for one refreshed event is enough: the maximum size is 10000, so the three
    // conditions fit into one OnEvent call, and the sink stores a whole call under its lock.
    ASSERT_TRUE(advance_until(clock, 50, [&] {
        for (const auto& e : sink->events()) {
            if (e.refresh) {
                return true;
            }
        }
        return false;
    }));
    std::vector<std::u16string> refreshed;
    for (const auto& e : sink->events()) {
        if (e.refresh) {
            refreshed.push_back(e.source + u"/" + e.condition);
        }
    }
    // Sorted so that the comparison does not depend on the order in which conditions are reported.
    // The limit condition of Both is missing from the expected list because its value, 50, is
    // within the limits.
    std::sort(refreshed.begin(), refreshed.end());
    const std::vector<std::u16string> expected = {
        u"P.D.Both/DIGITAL_EXCEPTION", u"P.D.Level/LIMIT_EXCEEDED", u"P.D.Motor/DIGITAL_EXCEPTION"};
    EXPECT_EQ(refreshed, expected);
}

}  // namespace
