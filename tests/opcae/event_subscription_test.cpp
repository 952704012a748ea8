// Event subscriptions: the limits of create and SetState, the filter and its refusals, the
// returned attributes, buffering and flushing to the client's sinks, refresh, and lifetime.
#include "opcae/event_subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "../engine/engine_test_support.h"
#include "engine/counter_store.h"
#include "engine/task_scheduler.h"
#include "opcae/categories.h"

using engine_test::advance_until;
using engine_test::ClockGuard;
using engine_test::wait_until;

namespace {

// Places in the host's CounterStore, which must be the same numbers that the subscription counts
// under. The last one differs in kind: it counts calls made to sinks, so one flush to two sinks
// adds 2.
constexpr DWORD kCounterSetFilter = 29;
constexpr DWORD kCounterGetFilter = 30;
constexpr DWORD kCounterSelect = 31;
constexpr DWORD kCounterGetReturned = 32;
constexpr DWORD kCounterRefresh = 33;
constexpr DWORD kCounterCancelRefresh = 34;
constexpr DWORD kCounterGetState = 35;
constexpr DWORD kCounterSetState = 36;
constexpr DWORD kCounterOnEvent = 39;

// Plays the server's part for a subscription and lets a test steer it: refuse a registration,
// withhold the scheduler, choose the events of a refresh, or hold a refresh half way. The test
// thread and the scheduler's workers both come here, so the lists and the refresh flags are
// guarded by one mutex.
class FakeHost final : public IEventSubscriptionHost {
  public:
    FakeHost() {
        EXPECT_EQ(TaskScheduler::Create(2, &scheduler_), S_OK);
        EXPECT_EQ(scheduler_->Start(), S_OK);
    }
    // The scheduler is the first member and so the last to be destroyed. It is stopped here, while
    // the mutex, the counters and the lists still exist, because its tasks use them.
    ~FakeHost() { (void)scheduler_->Stop(); }  // S_OK or S_FALSE: stopped either way

    TaskScheduler* ae_scheduler() const override {
        return no_scheduler_ ? nullptr : scheduler_.get();
    }
    CounterStore* counters() const override { return &counters_; }
    // Called on a worker. It first announces that it has arrived, then waits while the refresh is
    // held. Waiting gives up the mutex, so refresh_waiting() and hold_refresh() can still take it.
    // The condition is tested again after each wake-up, and without a hold the call passes
    // straight through.
    HRESULT refresh_events(std::vector<OfferedEvent>* out) const override {
        std::unique_lock<std::mutex> lock(mutex_);
        refreshing_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_refresh_; });
        refreshing_ = false;
        *out = refresh_;
        return S_OK;
    }
    // A failure set by the test is returned before anything is stored, so a refused subscription
    // is not in the list. The pointers kept here hold no reference: a subscription has to
    // unregister before it goes.
    HRESULT register_subscription(COPCEventSubscription* s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (FAILED(register_result_)) {
            return register_result_;
        }
        registered_.push_back(s);
        return S_OK;
    }
    // A pointer that is not in the list is simply not found, and the list stays as it was.
    void unregister_subscription(COPCEventSubscription* s) override {
        std::lock_guard<std::mutex> lock(mutex_);
        registered_.erase(std::remove(registered_.begin(), registered_.end(), s),
                          registered_.end());
    }

    std::size_t registered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return registered_.size();
    }
    void set_refresh_events(std::vector<OfferedEvent> events) {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh_ = std::move(events);
    }
    // Holds refresh_events until released, so that a refresh stays under way.
    void hold_refresh(bool hold) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_refresh_ = hold;
        changed_.notify_all();
    }
    // True only while a worker stands inside refresh_events. Tests wait for it before they make
    // the calls that should find a refresh under way.
    bool refresh_waiting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return refreshing_;
    }
    DWORD count(DWORD id) const {
        DWORD v = 0;
        EXPECT_EQ(counters_.read(id, &v), S_OK);
        return v;
    }
    // The number of task runs finished so far. Tests note it and wait for it to grow, which shows
    // that a flush has run even when it had nothing to send.
    ULONGLONG completed() const { return scheduler_->Counts().completed; }

    // Not guarded by the mutex: the test sets it and then calls create on the same thread, which
    // is where registration happens.
    HRESULT register_result_ = S_OK;
    std::atomic<bool> no_scheduler_{false};  // the core is not running

  private:
    std::unique_ptr<TaskScheduler> scheduler_;
    mutable CounterStore counters_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<COPCEventSubscription*> registered_;
    std::vector<OfferedEvent> refresh_;
    bool hold_refresh_ = false;
    mutable bool refreshing_ = false;
};

// One OnEvent call as the sink saw it; the events are copied out of the [in] array.
struct Call {
    // OnEvent fills this by position, so the order of the fields matters. Entry i of sources and
    // entry i of attributes belong to the same event.
    OPCHANDLE handle = 0;
    BOOL refresh = 0;
    BOOL last = 0;
    DWORD count = 0;
    std::vector<std::u16string> sources;
    std::vector<std::vector<Variant>> attributes;
};

class FakeSink final : public ComObject<IOPCEventSink> {
  public:
    // The events are copied before the lock is taken, since they are read from the caller's array
    // and touch nothing shared. The call is recorded before the reference is dropped and before a
    // failure is returned, so a test sees it in both cases.
    HRESULT OnEvent(OPCHANDLE h, BOOL refresh, BOOL last, DWORD n, ONEVENTSTRUCT* events) override {
        Call c{h, refresh, last, n, {}, {}};
        for (DWORD i = 0; i < n; ++i) {
            c.sources.emplace_back(events[i].szSource);
            std::vector<Variant> attrs;
            for (DWORD a = 0; a < events[i].dwNumEventAttrs; ++a) {
                Variant v;
                EXPECT_EQ(v.copy_from(events[i].pEventAttributes[a]), S_OK);
                attrs.push_back(std::move(v));
            }
            c.attributes.push_back(std::move(attrs));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(c));
        release_on_call_.reset();  // may be the subscription's last reference
        return fail_ ? E_FAIL : S_OK;
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t call_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

    bool fail_ = false;
    // When set to the subscription, it forms a ring: the subscription holds the sink and the sink
    // holds the subscription. The first OnEvent breaks it.
    ComPtr<IUnknown> release_on_call_;

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The defaults pass a subscription's default filter, so a test gives only what it is about. The
// area is stored beside the event and not derived from the source, so the two can be combined
// freely.
OfferedEvent make_event(std::u16string source, std::u16string area, DWORD category = kCategoryLimit,
                        DWORD severity = 500, DWORD type = OPC_CONDITION_EVENT) {
    OfferedEvent o;
    o.event.source = std::move(source);
    o.event.category = category;
    o.event.severity = severity;
    o.event.event_type = type;
    o.area = std::move(area);
    return o;
}

class EventSubscriptionTest : public ::testing::Test {
  protected:
    // Made with the scheduler's clock at a stand-still: the flush task's first run (due at
    // once) is waited for, and later runs come only when the test moves the clock.
    ComPtr<COPCEventSubscription> make(BOOL active = 1, DWORD buffer_time = 1000,
                                       DWORD max_size = 100) {
        // Read before the subscription exists. Taken later, it could already include the first
        // run, and the wait below would then hang on a run that does not come while the clock
        // stands still.
        const ULONGLONG before = host.completed();
        LPUNKNOWN unk = nullptr;
        DWORD rbt = 0;
        DWORD rms = 0;
        EXPECT_EQ(COPCEventSubscription::create(nullptr, &host, active, buffer_time, max_size, 7,
                                                IOPCEventSubscriptionMgt::kIID, &unk, &rbt, &rms),
                  S_OK);
        // create hands over one reference, and attach takes it without adding another. The pointer
        // was asked for under this interface's ID, so the cast back is exact. The returned pointer
        // takes its own reference before this one is released.
        auto mgt = ComPtr<IOPCEventSubscriptionMgt>::attach(
            static_cast<IOPCEventSubscriptionMgt*>(static_cast<IUnknown*>(unk)));
        // An inactive subscription has no flush task running, so there is no run to wait for.
        if (active) {
            EXPECT_TRUE(wait_until([&] { return host.completed() > before; }));
        }
        return ComPtr<COPCEventSubscription>(static_cast<COPCEventSubscription*>(mgt.get()));
    }
    DWORD advise(COPCEventSubscription* s, const ComPtr<FakeSink>& sink) {
        ComPtr<IConnectionPoint> cp;
        EXPECT_EQ(s->FindConnectionPoint(IOPCEventSink::kIID, cp.put()), S_OK);
        DWORD cookie = 0;
        EXPECT_EQ(cp->Advise(static_cast<IOPCEventSink*>(sink.get()), &cookie), S_OK);
        return cookie;
    }
    // A null value means that the setting stays as it is. The revised values must have somewhere
    // to go, since SetState refuses null there, so local variables stand in when a test does not
    // want them. The client handle is passed as 7 every time.
    HRESULT set_state(COPCEventSubscription* s, BOOL* active, DWORD* bt, DWORD* ms,
                      DWORD* rbt = nullptr, DWORD* rms = nullptr) {
        DWORD a = 0;
        DWORD b = 0;
        return s->SetState(active, bt, ms, 7, rbt != nullptr ? rbt : &a, rms != nullptr ? rms : &b);
    }

    // The clock is declared before the host because the host's constructor already starts the
    // scheduler.
    ClockGuard clock_guard;
    ManualClock& clock = clock_guard.clock;
    FakeHost host;
};

TEST_F(EventSubscriptionTest, CreateRevisesByTheLimits) {
    struct Case {
        DWORD buffer_time, max_size;
        HRESULT hr;
        DWORD revised_time, revised_size;
    } cases[] = {
        {0, 0, OPC_S_INVALIDMAXSIZE, 50, 10000},          {1000, 100, S_OK, 1000, 100},
        {20, 100, OPC_S_INVALIDBUFFERTIME, 50, 100},      {50, 10000, S_OK, 50, 10000},
        {1000, 10001, OPC_S_INVALIDMAXSIZE, 1000, 10000},
    };
    for (const Case& c : cases) {
        LPUNKNOWN unk = nullptr;
        DWORD rbt = 0;
        DWORD rms = 0;
        EXPECT_EQ(COPCEventSubscription::create(nullptr, &host, 0, c.buffer_time, c.max_size, 1,
                                                IOPCEventSubscriptionMgt::kIID, &unk, &rbt, &rms),
                  c.hr)
            << c.buffer_time << "/" << c.max_size;
        // Holds the only reference until the end of this round. That is why each round finds
        // exactly one subscription registered, and why none is left after the loop.
        const auto held = ComPtr<IUnknown>::attach(unk);
        EXPECT_NE(unk, nullptr);
        EXPECT_EQ(rbt, c.revised_time);
        EXPECT_EQ(rms, c.revised_size);
        EXPECT_EQ(host.registered(), 1u);
    }
    EXPECT_EQ(host.registered(), 0u);
}

TEST_F(EventSubscriptionTest, CreateFailingAfterRegistrationUnregistersAndReleases) {
    const std::int64_t live = COPCEventSubscription::object_counter().live();
    LPUNKNOWN unk = reinterpret_cast<LPUNKNOWN>(&host);  // must come back null
    DWORD rbt = 0;
    DWORD rms = 0;
    // The subscription does not offer the sink's interface, so the query fails at a point where it
    // is already registered. The registration and the object must both be undone, which the host's
    // list and the live count show.
    EXPECT_EQ(COPCEventSubscription::create(nullptr, &host, 1, 100, 10, 1, IOPCEventSink::kIID,
                                            &unk, &rbt, &rms),
              E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(host.registered(), 0u);
    EXPECT_EQ(COPCEventSubscription::object_counter().live(), live);

    // Here the failure comes one step earlier, at the registration itself. Again no object may be
    // left over.
    host.register_result_ = E_OUTOFMEMORY;
    EXPECT_EQ(COPCEventSubscription::create(nullptr, &host, 1, 100, 10, 1,
                                            IOPCEventSubscriptionMgt::kIID, &unk, &rbt, &rms),
              E_OUTOFMEMORY);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(COPCEventSubscription::object_counter().live(), live);
}

TEST_F(EventSubscriptionTest, WithoutSchedulerActivationAndRefreshFail) {
    // Made inactive and with its sink connected while the scheduler is still there, so that the
    // failures below come from the missing scheduler alone.
    const ComPtr<COPCEventSubscription> s = make(0);
    const auto sink = make_com<FakeSink>();
    const DWORD cookie = advise(s.get(), sink);
    host.no_scheduler_ = true;
    EXPECT_EQ(s->Refresh(cookie), E_FAIL);
    // A refresh that could not be queued must not leave the mark set, or later calls to Refresh
    // and SetFilter would be answered as busy.
    EXPECT_FALSE(s->refresh_in_progress());
    BOOL on = 1;
    EXPECT_EQ(set_state(s.get(), &on, nullptr, nullptr), E_FAIL);
    // The activation is withdrawn when its flush task cannot be started. Otherwise events would be
    // collected with nothing to send them.
    EXPECT_FALSE(s->active());
    LPUNKNOWN unk = nullptr;
    DWORD rbt = 0;
    DWORD rms = 0;
    EXPECT_EQ(COPCEventSubscription::create(nullptr, &host, 1, 100, 10, 1,
                                            IOPCEventSubscriptionMgt::kIID, &unk, &rbt, &rms),
              E_FAIL);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(host.registered(), 1u);  // only s
    host.no_scheduler_ = false;
}

TEST_F(EventSubscriptionTest, SetStateAppliesGivenValuesAndWarnsOnlyForThem) {
    const ComPtr<COPCEventSubscription> s = make(0, 1000, 100);
    DWORD rbt = 0;
    DWORD rms = 0;
    DWORD bt = 10;
    DWORD ms = 0;
    // Either missing result pointer refuses the whole call before anything is applied: the buffer
    // time stays 1000 although 10 was given.
    EXPECT_EQ(s->SetState(nullptr, &bt, &ms, 7, nullptr, &rms), E_INVALIDARG);
    EXPECT_EQ(s->SetState(nullptr, &bt, &ms, 7, &rbt, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->buffer_time(), 1000u);

    struct Case {
        DWORD* bt;
        DWORD* ms;
        HRESULT hr;
        DWORD revised_time, revised_size;
    };
    DWORD bt_low = 10, bt_ok = 300, ms_zero = 0, ms_ok = 5;
    // The rows run on one subscription and build on each other. The third expects a time of 50
    // because the second set it, and its code concerns only the size, since no time was given. The
    // fourth gives two bad values and gets the code for the size.
    const Case cases[] = {
        {nullptr, nullptr, S_OK, 1000, 100},
        {&bt_low, nullptr, OPC_S_INVALIDBUFFERTIME, 50, 100},
        {nullptr, &ms_zero, OPC_S_INVALIDMAXSIZE, 50, 10000},
        {&bt_low, &ms_zero, OPC_S_INVALIDMAXSIZE, 50, 10000},
        {&bt_ok, &ms_ok, S_OK, 300, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s->SetState(nullptr, c.bt, c.ms, 9, &rbt, &rms), c.hr);
        EXPECT_EQ(rbt, c.revised_time);
        EXPECT_EQ(rms, c.revised_size);
    }
    // The loop passed 9 as the client handle. The helper used next passes 7, so each successful
    // call replaces the handle.
    EXPECT_EQ(s->client_handle(), 9u);
    BOOL on = 1;
    EXPECT_EQ(set_state(s.get(), &on, nullptr, nullptr), S_OK);
    EXPECT_TRUE(s->active());
    EXPECT_EQ(s->client_handle(), 7u);
    // The two refused calls, the five rows and the activation make 8: a call counts even when its
    // arguments are refused.
    EXPECT_EQ(host.count(kCounterSetState), 2u + std::size(cases) + 1u);
}

TEST_F(EventSubscriptionTest, SetFilterRefusals) {
    const ComPtr<COPCEventSubscription> s = make(0);
    DWORD good_category = kCategoryLimit;
    DWORD bad_category = 0xEC000001;
    LPWSTR area = const_cast<LPWSTR>(u"A*");
    struct Case {
        DWORD type, ncat;
        DWORD* cats;
        DWORD low, high, nareas;
        LPWSTR* areas;
        DWORD nsources;
        LPWSTR* sources;
        HRESULT hr;
    } cases[] = {
        {0, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {8, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 1, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 0, nullptr, 0, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 0, nullptr, 1, 1001, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 0, nullptr, 500, 400, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 0, nullptr, 1, 1000, 1, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 0, nullptr, 1, 1000, 0, nullptr, 1, nullptr, E_INVALIDARG},
        {7, 1, &bad_category, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {7, 1, &good_category, 1, 1000, 1, &area, 1, &area, S_OK},
        {1, 0, nullptr, 1000, 1000, 0, nullptr, 0, nullptr, S_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s->SetFilter(c.type, c.ncat, c.cats, c.low, c.high, c.nareas, c.areas, c.nsources,
                               c.sources),
                  c.hr)
            << c.type << " " << c.low << " " << c.high;
    }
    EXPECT_EQ(host.count(kCounterSetFilter), std::size(cases));
}

TEST_F(EventSubscriptionTest, RefreshUnderWayMakesRefreshAndSetFilterBusy) {
    const ComPtr<COPCEventSubscription> s = make(0);
    const auto sink = make_com<FakeSink>();
    const DWORD cookie = advise(s.get(), sink);
    // An unknown cookie is refused at once and starts nothing, so the proper refresh below is not
    // busy.
    EXPECT_EQ(s->Refresh(cookie + 1), E_INVALIDARG);
    host.hold_refresh(true);
    ASSERT_EQ(s->Refresh(cookie), S_OK);
    // From here the worker is held inside refresh_events, so the busy answers do not depend on
    // timing.
    ASSERT_TRUE(wait_until([&] { return host.refresh_waiting(); }));
    EXPECT_EQ(s->Refresh(cookie), OPC_E_BUSY);
    EXPECT_EQ(s->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr),
              OPC_E_BUSY);
    // The argument checks come first.
    EXPECT_EQ(s->SetFilter(0, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr), E_INVALIDARG);
    // The hold must be lifted before the test ends, or the worker would stay in its wait.
    host.hold_refresh(false);
    ASSERT_TRUE(wait_until([&] { return !s->refresh_in_progress(); }));
    EXPECT_EQ(s->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr), S_OK);
    // The call with the unknown cookie, the accepted one and the busy one are all counted.
    EXPECT_EQ(host.count(kCounterRefresh), 3u);
}

TEST_F(EventSubscriptionTest, EveryOperationIsCountedAndTheRefusedAnswerNotImpl) {
    const ComPtr<COPCEventSubscription> s = make(0);
    struct Case {
        DWORD counter;
        HRESULT (*call)(COPCEventSubscription*);
        HRESULT hr;
    } cases[] = {
        {kCounterGetFilter,
         [](COPCEventSubscription* x) {
             return x->GetFilter(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
         },
         E_NOTIMPL},
        {kCounterGetReturned,
         [](COPCEventSubscription* x) {
             return x->GetReturnedAttributes(kCategoryLimit, nullptr, nullptr);
         },
         E_NOTIMPL},
        {kCounterCancelRefresh, [](COPCEventSubscription* x) { return x->CancelRefresh(1); },
         E_NOTIMPL},
        {kCounterGetState,
         [](COPCEventSubscription* x) { return x->GetState(nullptr, nullptr, nullptr, nullptr); },
         E_NOTIMPL},
        {kCounterSelect,
         [](COPCEventSubscription* x) {
             // Selecting no attributes needs no array and is accepted.
             return x->SelectReturnedAttributes(kCategoryLimit, 0, nullptr);
         },
         S_OK},
    };
    for (const Case& c : cases) {
        const DWORD before = host.count(c.counter);
        EXPECT_EQ(c.call(s.get()), c.hr) << c.counter;
        EXPECT_EQ(host.count(c.counter), before + 1) << c.counter;
    }
}

TEST_F(EventSubscriptionTest, InactiveSubscriptionNeverDeliversWhatCameMeanwhile) {
    const ComPtr<COPCEventSubscription> s = make(0, 100, 10);
    const auto sink = make_com<FakeSink>();
    (void)advise(s.get(), sink);
    // Dropped as it is offered, not merely kept back: the buffer is empty straight afterwards, so
    // the later activation has nothing old to send.
    s->offer(make_event(u"Off", u""));
    EXPECT_EQ(s->buffered_count(), 0u);
    BOOL on = 1;
    // Noted before the activation, so that the first run, which is due at once, counts among the
    // three waited for.
    const ULONGLONG before = host.completed();
    ASSERT_EQ(set_state(s.get(), &on, nullptr, nullptr), S_OK);
    // Let the flush task run a few times: nothing is held, so nothing goes out.
    ASSERT_TRUE(advance_until(clock, 100, [&] { return host.completed() >= before + 3; }));
    EXPECT_EQ(sink->call_count(), 0u);
    s->offer(make_event(u"On", u""));
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sink->call_count() == 1; }));
    EXPECT_EQ(sink->calls()[0].sources, std::vector<std::u16string>{u"On"});
    // Deactivated: what arrives is dropped, also for after the next activation.
    BOOL off = 0;
    ASSERT_EQ(set_state(s.get(), &off, nullptr, nullptr), S_OK);
    s->offer(make_event(u"Off again", u""));
    ASSERT_EQ(set_state(s.get(), &on, nullptr, nullptr), S_OK);
    // Three further runs are needed to show that "Off again" is gone. One OnEvent call in total,
    // the one for "On", means that none of them sent anything.
    const ULONGLONG again = host.completed();
    ASSERT_TRUE(advance_until(clock, 100, [&] { return host.completed() >= again + 3; }));
    EXPECT_EQ(sink->call_count(), 1u);
}

TEST_F(EventSubscriptionTest, FullBufferGoesOutAtOnceAndTheRestAtTheNextFlush) {
    const ComPtr<COPCEventSubscription> s = make(1, 1000, 2);
    const auto sink = make_com<FakeSink>();
    (void)advise(s.get(), sink);
    s->offer(make_event(u"E1", u""));
    s->offer(make_event(u"E2", u""));
    s->offer(make_event(u"E3", u""));  // the buffer is full: E1 and E2 go out now
    // Waits without moving the clock, so only the full buffer can have caused this call. The third
    // event found two held, which is the maximum, and is itself kept for the next round.
    ASSERT_TRUE(wait_until([&] { return sink->call_count() == 1; }));
    EXPECT_EQ(sink->calls()[0].sources, (std::vector<std::u16string>{u"E1", u"E2"}));
    EXPECT_EQ(s->buffered_count(), 1u);
    // Now the clock is moved, because E3 alone does not fill the buffer and leaves only when the
    // buffer time has passed.
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sink->call_count() == 2; }));
    const Call second = sink->calls()[1];
    EXPECT_EQ(second.sources, std::vector<std::u16string>{u"E3"});
    EXPECT_EQ(second.handle, 7u);
    EXPECT_FALSE(second.refresh);
    EXPECT_FALSE(second.last);
    EXPECT_EQ(host.count(kCounterOnEvent), 2u);
}

TEST_F(EventSubscriptionTest, LoweringTheMaximumSizeDeliversWhatIsHeld) {
    const ComPtr<COPCEventSubscription> s = make(1, 1000, 10);
    const auto sink = make_com<FakeSink>();
    (void)advise(s.get(), sink);
    for (const char16_t* name : {u"A", u"B", u"C"}) {
        s->offer(make_event(name, u""));
    }
    DWORD ms = 2;
    ASSERT_EQ(set_state(s.get(), nullptr, nullptr, &ms), S_OK);
    // Again the clock stands still, so it is the change of size that sends the events. All three
    // go in one call although the new maximum is 2: what was collected under the old limit is not
    // split.
    ASSERT_TRUE(wait_until([&] { return sink->call_count() == 1; }));
    EXPECT_EQ(sink->calls()[0].count, 3u);
    EXPECT_EQ(s->buffered_count(), 0u);
}

TEST_F(EventSubscriptionTest, FilterMatching) {
    DWORD limit = kCategoryLimit;
    // In these patterns # stands for one digit, ? for one character, * for a run of characters and
    // [AB] for one of the listed letters. So Plant.Line3 matches and Plant.LineA does not, and
    // Pump7 matches but Pump77 is one character too long.
    LPWSTR areas[] = {const_cast<LPWSTR>(u"Plant.Line#"), const_cast<LPWSTR>(u"Yard")};
    LPWSTR sources[] = {const_cast<LPWSTR>(u"*.Tank[AB]"), const_cast<LPWSTR>(u"Pump?")};
    // The counts decide what is filtered. The arrays are passed in every case, and a count of 0
    // leaves that part open. Within a list one match is enough, but area and source must both pass
    // when both are given. The severity bounds belong to the range.
    struct Case {
        const char* what;
        DWORD type, ncat, low, high, nareas, nsources;
        OfferedEvent event;
        bool passes;
    } cases[] = {
        {"default passes all", 7, 0, 1, 1000, 0, 0, make_event(u"X", u"Q"), true},
        {"type mask", OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT, 0, 1, 1000, 0, 0,
         make_event(u"X", u""), false},
        {"type bit", OPC_TRACKING_EVENT, 0, 1, 1000, 0, 0,
         make_event(u"X", u"", kCategoryAdvancedControl, 100, OPC_TRACKING_EVENT), true},
        {"category listed", 7, 1, 1, 1000, 0, 0, make_event(u"X", u""), true},
        {"category not listed", 7, 1, 1, 1000, 0, 0, make_event(u"X", u"", kCategoryDigital),
         false},
        {"severity low edge", 7, 0, 500, 600, 0, 0, make_event(u"X", u"", kCategoryLimit, 500),
         true},
        {"severity high edge", 7, 0, 400, 500, 0, 0, make_event(u"X", u"", kCategoryLimit, 500),
         true},
        {"severity below", 7, 0, 501, 600, 0, 0, make_event(u"X", u"", kCategoryLimit, 500), false},
        {"severity above", 7, 0, 1, 499, 0, 0, make_event(u"X", u"", kCategoryLimit, 500), false},
        {"area digit", 7, 0, 1, 1000, 2, 0, make_event(u"X", u"Plant.Line3"), true},
        {"area second pattern", 7, 0, 1, 1000, 2, 0, make_event(u"X", u"Yard"), true},
        {"area no digit", 7, 0, 1, 1000, 2, 0, make_event(u"X", u"Plant.LineA"), false},
        {"area root", 7, 0, 1, 1000, 2, 0, make_event(u"X", u""), false},
        {"source star and list", 7, 0, 1, 1000, 0, 2, make_event(u"P.L.TankB", u""), true},
        {"source one char", 7, 0, 1, 1000, 0, 2, make_event(u"Pump7", u""), true},
        {"source not in list", 7, 0, 1, 1000, 0, 2, make_event(u"P.TankC", u""), false},
        {"source too long", 7, 0, 1, 1000, 0, 2, make_event(u"Pump77", u""), false},
        {"area and source both", 7, 0, 1, 1000, 2, 2, make_event(u"Pump1", u"Plant.Line1"), true},
        {"area passes, source not", 7, 0, 1, 1000, 2, 2, make_event(u"Fan", u"Plant.Line1"), false},
    };
    for (const Case& c : cases) {
        // A new subscription for each case, so no filter or event carries over. The clock does not
        // move and the buffer time is long, so an event that passes stays in the buffer, where it
        // can be counted without a sink.
        const ComPtr<COPCEventSubscription> s = make(1, 100000, 100);
        ASSERT_EQ(s->SetFilter(c.type, c.ncat, &limit, c.low, c.high, c.nareas, areas, c.nsources,
                               sources),
                  S_OK)
            << c.what;
        s->offer(c.event);
        EXPECT_EQ(s->buffered_count(), c.passes ? 1u : 0u) << c.what;
    }
}

TEST_F(EventSubscriptionTest, ReturnedAttributesAreTheSelectedInTheSelectedOrder) {
    const ComPtr<COPCEventSubscription> s = make(1, 1000, 100);
    const auto sink = make_com<FakeSink>();
    (void)advise(s.get(), sink);
    DWORD wrong[] = {kAttrCv, kAttrNormalState};  // "NORMAL STATE" is not a "Limit" attribute
    // One attribute that the category lacks refuses the whole selection, although the other one is
    // valid.
    EXPECT_EQ(s->SelectReturnedAttributes(kCategoryLimit, 2, wrong), E_INVALIDARG);
    EXPECT_EQ(s->SelectReturnedAttributes(0xEC000001, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->SelectReturnedAttributes(kCategoryLimit, 1, nullptr), E_INVALIDARG);
    // Deliberately in another order than the event carries them. The event has the values 1.5 and
    // 2.0 in that order and must arrive as 2.0, 1.5 and an empty value. Its comment was not
    // selected and is left out.
    DWORD selected[] = {kAttrDeadband, kAttrCv, kAttrLoopDesc};
    ASSERT_EQ(s->SelectReturnedAttributes(kCategoryLimit, 3, selected), S_OK);

    OfferedEvent limit = make_event(u"L", u"");
    limit.event.attributes.push_back({kAttrCv, Variant(1.5)});
    limit.event.attributes.push_back({kAttrDeadband, Variant(2.0)});
    limit.event.attributes.push_back({kAttrAckComment, Variant(u"ok")});
    OfferedEvent digital = make_event(u"D", u"", kCategoryDigital);
    digital.event.attributes.push_back({kAttrNormalState, Variant(true)});
    s->offer(limit);
    // Both events go out in the same call, which shows that a selection applies to its own
    // category only.
    s->offer(digital);
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sink->call_count() == 1; }));
    const Call call = sink->calls()[0];
    ASSERT_EQ(call.attributes.size(), 2u);
    ASSERT_EQ(call.attributes[0].size(), 3u);
    EXPECT_EQ(call.attributes[0][0].get().dblVal, 2.0);
    EXPECT_EQ(call.attributes[0][1].get().dblVal, 1.5);
    EXPECT_TRUE(call.attributes[0][2].is_empty());  // selected, but the event has none
    EXPECT_TRUE(call.attributes[1].empty());        // nothing selected for "Digital"
}

TEST_F(EventSubscriptionTest, RefreshGoesOnlyToTheNotedConnectionInChunks) {
    // Inactive on purpose: a refresh does not need an active subscription. The maximum size of 2
    // makes the three events that pass the filter go out as two calls.
    const ComPtr<COPCEventSubscription> s = make(0, 1000, 2);
    const auto a = make_com<FakeSink>();
    const auto b = make_com<FakeSink>();
    (void)advise(s.get(), a);
    const DWORD cookie_b = advise(s.get(), b);
    host.set_refresh_events({make_event(u"R1", u""), make_event(u"R2", u""),
                             make_event(u"Filtered", u"", kCategoryDigital),
                             make_event(u"R3", u"")});
    DWORD limit = kCategoryLimit;
    ASSERT_EQ(s->SetFilter(7, 1, &limit, 1, 1000, 0, nullptr, 0, nullptr), S_OK);
    ASSERT_EQ(s->Refresh(cookie_b), S_OK);
    // The mark is cleared only after the last call to the sink, so the calls can be read without a
    // further wait.
    ASSERT_TRUE(wait_until([&] { return !s->refresh_in_progress(); }));
    const std::vector<Call> calls = b->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sources, (std::vector<std::u16string>{u"R1", u"R2"}));
    EXPECT_TRUE(calls[0].refresh);
    // Only the final call of a refresh carries the last flag, which is how a client knows that
    // nothing more follows.
    EXPECT_FALSE(calls[0].last);
    EXPECT_EQ(calls[1].sources, std::vector<std::u16string>{u"R3"});
    EXPECT_TRUE(calls[1].refresh);
    EXPECT_TRUE(calls[1].last);
    EXPECT_EQ(a->call_count(), 0u);

    // Nothing to report: one empty call ends the refresh.
    host.set_refresh_events({});
    ASSERT_EQ(s->Refresh(cookie_b), S_OK);
    ASSERT_TRUE(wait_until([&] { return !s->refresh_in_progress(); }));
    ASSERT_EQ(b->call_count(), 3u);
    const Call end = b->calls()[2];
    EXPECT_EQ(end.count, 0u);
    EXPECT_TRUE(end.refresh);
    EXPECT_TRUE(end.last);
    EXPECT_EQ(a->call_count(), 0u);
}

TEST_F(EventSubscriptionTest, FailingSinkDoesNotStopTheOthers) {
    const ComPtr<COPCEventSubscription> s = make(1, 1000, 100);
    // Connected before the good sink, so that a flush that gave up at the first error would never
    // reach the other one.
    const auto failing = make_com<FakeSink>();
    failing->fail_ = true;
    const auto good = make_com<FakeSink>();
    (void)advise(s.get(), failing);
    (void)advise(s.get(), good);
    s->offer(make_event(u"E", u""));
    ASSERT_TRUE(advance_until(clock, 100, [&] { return good->call_count() == 1; }));
    EXPECT_EQ(failing->call_count(), 1u);
    // A call that the sink answers with an error is still counted: one flush to two sinks makes 2.
    EXPECT_EQ(host.count(kCounterOnEvent), 2u);
}

TEST_F(EventSubscriptionTest, LastReleaseInsideOnEventOnTheTasksWorker) {
    // Compared with later instead of a fixed number, since the counter belongs to the class and
    // not to this test.
    const std::int64_t live = COPCEventSubscription::object_counter().live();
    const auto sink = make_com<FakeSink>();
    {
        ComPtr<COPCEventSubscription> s = make(1, 1000, 10);
        (void)advise(s.get(), sink);
        // Gives the sink its own reference while s still holds one. After the block ends, only the
        // sink keeps the subscription alive, and the buffered event is what leads to its release.
        sink->release_on_call_ = ComPtr<IUnknown>(static_cast<IOPCEventSubscriptionMgt*>(s.get()));
        s->offer(make_event(u"E", u""));
    }
    // The sink holds the last reference and drops it inside OnEvent, on the flush task's own
    // worker: the subscription goes when that run ends, without waiting for itself.
    ASSERT_TRUE(advance_until(clock, 100, [&] { return sink->call_count() == 1; }));
    // Waited for separately, because the sink records the call before it drops the reference, so
    // the object may still exist when the call is first seen.
    EXPECT_TRUE(wait_until([&] { return COPCEventSubscription::object_counter().live() == live; }));
    EXPECT_EQ(host.registered(), 0u);
}

}  // namespace
