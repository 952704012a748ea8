// A small plant for tag engine tests: an address space with one port and one device, data
// items made on demand, and a scanner on two started schedulers driven by a ManualClock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/data_types.h"
#include "config/nodes.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"

namespace engine_test {

// Waits in real time (generous bound) until pred holds.
inline bool wait_until(const std::function<bool()>& pred, int limit_ms = 20000) {
    // Real time is measured here, because the engine's own clock may be a ManualClock that stands
    // still until a test moves it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a limit of 0.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The name is left empty because Plant::item fills it in. Callers change single fields of the
// returned record before handing it over.
inline DataItemRecord word_item(WORD address = 0, DWORD type = kDataTypeSigned16) {
    DataItemRecord r;
    r.AreaCode = 7;
    r.RegisterAddress = address;
    r.DataType = static_cast<LONG>(type);
    return r;
}

// Moves the clock on in steps of step_ms until pred holds (generous real-time bound): for
// periodic work that has to come round again to see what joined after its last run.
inline bool advance_until(ManualClock& clock, DWORD step_ms, const std::function<bool()>& pred,
                          int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        // The real sleep after the step gives worker threads time to run. Several steps may pass
        // before pred is seen to hold, so the clock's final time is not exact.
        clock.advance(step_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Port P holds device D, and the items hang under D. The context points at this object's own
// params, so a copied or moved Plant would keep pointing at the old one.
class Plant {
  public:
    Plant() {
        // Has to come before the first apply, since records are applied against this context.
        context.parameters = &params;
        port_ = make_com<PortNode>(u"P");
        PortRecord p;
        p.Name = u"P";
        EXPECT_EQ(port_->apply(p, context), S_OK);
        EXPECT_EQ(space.root()->add_child(port_), S_OK);
        device_ = make_com<DeviceNode>(u"D");
        DeviceRecord d;
        d.Name = u"D";
        EXPECT_EQ(device_->apply(d, context), S_OK);
        EXPECT_EQ(port_->add_child(device_), S_OK);
    }
    // Takes the tree apart while the parameter tables and the nodes are still alive; members are
    // destroyed only after this body.
    ~Plant() { space.clear(); }

    // "P.D.<name>"
    ComPtr<DataItemNode> item(std::u16string name, DataItemRecord r = word_item()) {
        auto i = DataItemNode::make(ConfigTable::DataItems, std::move(name));
        // The name has been moved into the node by now, so it is read back from there and not from
        // the argument.
        r.Name = i->name();
        EXPECT_EQ(i->apply(r, context), S_OK);
        EXPECT_EQ(device_->add_child(i), S_OK);
        return i;
    }
    // A simulated counter item on signal `signal_id` (made when missing).
    ComPtr<DataItemNode> counter_item(std::u16string name, LONG signal_id = 1) {
        // The signal is made on first use, so counter items with the same signal_id share one.
        if (!params.signals.find(signal_id)) {
            SimulationSignalRecord s;
            s.ID = signal_id;
            s.SignalType = SimulationSignal::kCounter;
            EXPECT_EQ(params.signals.apply(s), S_OK);
        }
        DataItemRecord r = word_item(0, kDataTypeSigned32);
        r.Simulate = true;
        r.SimulationSignalID = signal_id;
        return item(std::move(name), r);
    }
    ComPtr<DataItemNode> static_item(std::u16string name, std::u16string value) {
        DataItemRecord r = word_item();
        r.UseStaticValue = true;
        r.StaticValue = std::move(value);
        return item(std::move(name), r);
    }

    ParameterTables params;
    ConfigContext context;
    AddressSpace space;

  private:
    ComPtr<PortNode> port_;
    ComPtr<DeviceNode> device_;
};

// Installs a ManualClock for the test's life.
class ClockGuard {
  public:
    // set_clock gets the address of a member, so the guard must stay in place and outlive whatever
    // reads the clock. Declare it before the plant and the harness.
    ClockGuard() { set_clock(&clock); }
    ~ClockGuard() { set_clock(nullptr); }
    ManualClock clock;
};

// A general and a data access scheduler, started.
struct Schedulers {
    Schedulers() {
        EXPECT_EQ(TaskScheduler::Create(2, &general), S_OK);
        EXPECT_EQ(TaskScheduler::Create(2, &data_access), S_OK);
        EXPECT_EQ(general->Start(), S_OK);
        EXPECT_EQ(data_access->Start(), S_OK);
    }
    ~Schedulers() {
        (void)general->Stop();
        (void)data_access->Stop();
    }
    // Each scheduler is sampled in turn, so this suits polling until work has drained. It does not
    // prove that no task starts a moment later.
    bool idle() const {
        const TaskSchedulerCounts g = general->Counts();
        const TaskSchedulerCounts d = data_access->Counts();
        return g.queued + g.running + d.queued + d.running == 0;
    }
    std::unique_ptr<TaskScheduler> general;
    std::unique_ptr<TaskScheduler> data_access;
};

// Counts the updates it receives and keeps the last one.
class RecordingSubscriber final : public TagSubscriber {
  public:
    explicit RecordingSubscriber(DWORD rate = 1000, bool foreground = true, bool background = false)
        : rate_(rate), foreground_(foreground), background_(background) {}

    // Comes from scheduler threads during scans and from the test's own thread during direct
    // reads, so the fields are written together under lock_. The value arrives by pointer and is
    // copied to outlast the call.
    void tag_updated(COPCTag*, DWORD property_id, const TagUpdate& update) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
        last_property_ = property_id;
        last_quality_ = update.quality;
        last_result_ = update.result;
        last_timestamp_ = update.timestamp;
        (void)last_value_.copy_from(*update.value);
    }
    void tag_state_changed(COPCTag*) override { ++state_changes; }
    DWORD requested_rate() const override { return rate_; }
    bool is_foreground() const override { return foreground_; }
    bool is_background() const override { return background_; }

    void set_rate(DWORD rate) { rate_ = rate; }
    // The getters lock separately, so two calls in a row may answer from different updates while
    // scans are running.
    int count() const {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }
    Quality last_quality() const {
        std::lock_guard<std::mutex> guard(lock_);
        return last_quality_;
    }
    HRESULT last_result() const {
        std::lock_guard<std::mutex> guard(lock_);
        return last_result_;
    }
    Variant last_value() const {
        std::lock_guard<std::mutex> guard(lock_);
        return last_value_;
    }
    // Counted outside lock_, hence atomic.
    std::atomic<int> state_changes{0};

  private:
    mutable std::mutex lock_;
    DWORD rate_;
    bool foreground_;
    bool background_;
    int count_ = 0;
    DWORD last_property_ = 0;
    Quality last_quality_ = 0;
    HRESULT last_result_ = S_OK;
    FILETIME last_timestamp_{};
    Variant last_value_;
};

// A scanner over a plant, initialised on started schedulers.
struct ScannerHarness {
    // A test may hand in its own scanner subclass through made; otherwise a plain COPCScanner is
    // used. The plant and the events sink are passed on as pointers and have to outlive the
    // harness.
    explicit ScannerHarness(Plant& plant, ScannerSettings settings = {},
                            IEngineEventSink* events = nullptr, ComPtr<COPCScanner> made = nullptr)
        : scanner(made ? std::move(made) : make_com<COPCScanner>()) {
        ScannerContext context;
        context.address_space = &plant.space;
        context.general = schedulers.general.get();
        context.data_access = schedulers.data_access.get();
        context.events = events;
        EXPECT_EQ(scanner->Init(settings, context), S_OK);
    }
    // Shuts the scanner down while the schedulers still run. The members go afterwards in reverse
    // order: first the scanner reference, then the schedulers, which stop in their own destructor.
    ~ScannerHarness() { scanner->Shutdown(); }

    ComPtr<COPCTag> tag(std::u16string_view item_id) {
        ComPtr<COPCTag> t;
        EXPECT_EQ(scanner->find_tag(item_id, true, &t), S_OK);
        return t;
    }

    Schedulers schedulers;
    ComPtr<COPCScanner> scanner;
};

}  // namespace engine_test
