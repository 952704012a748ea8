// The one server instance of the process: ServerCore, and its administration interface.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "engine/counter_store.h"
#include "engine/write_tracking.h"
#include "opcda/opcda.h"
#include "platform/com/unknown.h"
#include "platform/sync/sync.h"
#include "server/background_poll.h"
#include "server/module.h"
#include "server/retired_schedulers.h"
#include "server/server_components.h"
#include "server/server_parts.h"
#include "server/settings.h"

class TaskScheduler;
class COPCScanner;

// The engine's events (write tracking) as the core offers them: forwarded to the target that
// the Alarms and Events part sets; without one they are dropped.
class EngineEventRelay final : public IEngineEventSink {
  public:
    void set_target(IEngineEventSink* target);
    void tracking_event(const EngineEvent& event) override;
    void simple_event(const EngineEvent& event) override;

  private:
    // Held while an event is forwarded, so a target that is unset is not called afterwards.
    // Lock order: a leaf apart from the target's own locks.
    std::mutex lock_;
    IEngineEventSink* target_ = nullptr;
};

// The core's administration interface: maker and product names.
struct IServerAdmin : IUnknown {
    static constexpr IID kIID = make_guid("{DDD191E1-5C17-11D5-B0F0-009027242C59}");
    CALVEX_NODISCARD virtual HRESULT get_MakerName(std::u16string* name) = 0;
    CALVEX_NODISCARD virtual HRESULT get_ProductName(std::u16string* name) = 0;
};

class ServerCore : public ComObject<IServerAdmin>, public Counted<ServerCore> {
  public:
    static constexpr const char* kCountName = "ServerCore";

    explicit ServerCore(const ServerCoreServices& services);
    ~ServerCore() override;

    // Counts one connection of this kind; the first connection of all initialises the core,
    // after any shutdown still in progress has ended. A part that fails to start fails this
    // connection only: with the other kind connected the core goes on running (state RUNNING);
    // without, it shuts down again (state FAILED).
    CALVEX_NODISCARD HRESULT connect(ConnectionKind kind, ComPtr<IServerPart>* part);
    // S_OK when this was the last connection (the core has shut down: scanner stopped,
    // schedulers joined, or, when called on one of their workers, stopped and handed to
    // another thread to join), S_FALSE otherwise.
    CALVEX_NODISCARD HRESULT disconnect(ConnectionKind kind, IServerPart* part);
    // The same under a caller's lock: the schedulers are only taken out into `retired`, which
    // the caller lets go after leaving its lock. connect's caller has waited for shutdowns.
    CALVEX_NODISCARD HRESULT connect(ConnectionKind kind, ComPtr<IServerPart>* part,
                                     RetiredSchedulers* retired);
    CALVEX_NODISCARD HRESULT disconnect(ConnectionKind kind, IServerPart* part,
                                        RetiredSchedulers* retired);
    ComPtr<IServerPart> part(ConnectionKind kind) const;

    DWORD server_state() const;
    FILETIME start_time() const;
    const ServerSettings& settings() const { return settings_; }
    LONG connection_count(ConnectionKind kind) const;
    TaskScheduler* general_scheduler() const { return schedulers_[0].get(); }
    TaskScheduler* da_scheduler() const { return schedulers_[1].get(); }
    TaskScheduler* ae_scheduler() const { return schedulers_[2].get(); }
    IConfigurationComponent* configuration() const { return configuration_.get(); }
    // The tag engine's scanner while the core runs (null otherwise). Takes no core lock (a
    // leaf lock of its own), so that the scanner's own tasks may ask for it.
    ComPtr<COPCScanner> scanner() const;
    // Where the engine's events go (write tracking).
    EngineEventRelay* event_sink() { return &events_; }
    // Background polling while the core runs (null otherwise). Takes no core lock either.
    ComPtr<BackgroundPollComponent> background_poll() const;
    // The Data Access part offers the making of the hidden group here (null: none).
    void set_background_group_maker(IBackgroundGroupMaker* maker);

    // The diagnostics counter store. The core is its sources: the counts of its three
    // schedulers (zeros while they are not running), its thread-count settings and the tag
    // statistics below. It is cleared at each initialisation. One per process all the same:
    // the registry holds one core at a time, and makes a new one after the last release.
    CounterStore& counters() { return counters_; }
    const CounterStore& counters() const { return counters_; }
    // Where the tag-statistics counters come from (the scanner component sets it; an empty
    // function unsets it). Zeros until set. Called on any thread, without the core's lock,
    // and possibly once more by a read that began before it was replaced, so whatever it uses
    // it must own. E_OUTOFMEMORY when it cannot be kept.
    CALVEX_NODISCARD HRESULT
    set_tag_statistics_source(std::function<HRESULT(TagStatistics*)> source);

    // Any E_OUTOFMEMORY anywhere is noted here; from then on the statuses report failure.
    static void note_out_of_memory();
    static bool out_of_memory_noted();
    static void clear_out_of_memory_for_tests();

    CALVEX_NODISCARD HRESULT get_MakerName(std::u16string* name) override;
    CALVEX_NODISCARD HRESULT get_ProductName(std::u16string* name) override;

  private:
    // The core as the counter store sees it.
    class CounterSources final : public ICounterSources {
      public:
        explicit CounterSources(const ServerCore& core) : core_(core) {}
        TaskSchedulerCounts scheduler_counts(CounterPool pool) const override;
        DWORD thread_count_setting(CounterPool pool) const override;
        CALVEX_NODISCARD HRESULT tag_statistics(TagStatistics* out) const override;

      private:
        const ServerCore& core_;
    };
    using TagStatisticsSource = std::function<HRESULT(TagStatistics*)>;

    CALVEX_NODISCARD HRESULT initialise(RetiredSchedulers* retired);
    CALVEX_NODISCARD HRESULT start_components();
    void shut_down(RetiredSchedulers* retired);

    ModuleLock module_lock_;  // an existing core keeps the process alive
    ServerCoreServices services_;
    // Lock order: the registry lock, then the core lock, then a scheduler's locks. Re-entrant,
    // as a part or component may ask the core while it connects. Never held while a scheduler
    // is stopped or joined (RetiredSchedulers), since its running tasks may take it.
    mutable CriticalSection core_lock_;
    std::array<LONG, 3> counts_{};
    std::map<ConnectionKind, ComPtr<IServerPart>> parts_;
    ComPtr<IScannerComponent> scanner_;
    ComPtr<IConfigurationComponent> configuration_;
    ComPtr<BackgroundPollComponent> background_;
    IBackgroundGroupMaker* background_maker_ = nullptr;
    // What the running core publishes to its own tasks: set after the start, cleared before
    // the shutdown stops them. A leaf lock: the shutdown waits for the scanner's and the
    // background poll's tasks under the core lock, so those tasks must not take the core
    // lock, only this one.
    mutable std::mutex published_lock_;
    ComPtr<COPCScanner> published_scanner_;
    ComPtr<BackgroundPollComponent> published_background_;
    std::vector<ComPtr<IServerComponent>> components_;
    std::array<std::unique_ptr<TaskScheduler>, 3> schedulers_;
    ServerSettings settings_;
    EngineEventRelay events_;
    DWORD state_ = OPC_STATUS_NOCONFIG;
    FILETIME start_time_{};
    // Shared, so that a read can call it after leaving the core lock while it is replaced.
    std::shared_ptr<const TagStatisticsSource> tag_statistics_source_;
    CounterSources counter_sources_{*this};
    CounterStore counters_;  // lock-free; reads of its sources take the core lock
};
