/*
 * Runs the server core by counting connections per kind. The first connection of all reads the
 * settings, starts three schedulers, loads a configuration into its address space and starts the
 * scanner and background polling over it. The first of each kind also starts that kind's part.
 * When both counts are back at zero, background polling, the scanner and the schedulers are taken
 * down in that order. core_lock_ is held across starting and stopping, while published_lock_
 * guards just the two pointers that running tasks may ask for. Schedulers leave through a
 * RetiredSchedulers object that outlives the lock, so their threads are joined without it.
 */
#include "server/server_core.h"

#include <atomic>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "engine/scanner.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"
#include "server/module.h"

namespace {

// A part with nothing of its own to start yet; its kind's server fills it in.
template <class Interface>
class IdlePart : public ComObject<Interface> {
  public:
    explicit IdlePart(ConnectionKind kind) : kind_(kind) {}
    HRESULT start() override { return S_OK; }
    HRESULT stop() override { return S_OK; }
    ConnectionKind kind() const override { return kind_; }

  private:
    // Lives as long as the part, so a part that somebody still holds keeps the process alive, as
    // the core's own module lock does.
    ModuleLock module_lock_;
    ConnectionKind kind_;
};

ComPtr<IServerPart> make_default_part(ConnectionKind kind) {
    if (kind == ConnectionKind::DataAccess) {
        return make_com<IdlePart<IDAPart>>(kind);
    }
    return make_com<IdlePart<IAEPart>>(kind);
}

// The kind's value is used directly as the subscript of counts_, which has three entries; connect
// and disconnect check the kind before they index with it.
std::size_t index_of(ConnectionKind kind) {
    return static_cast<std::size_t>(kind);
}

// The scheduler is handed over only once its threads run. A failed Start drops it here and is
// reported as CALVEX_E_THREADS_NOT_STARTED, whatever its own code was.
CALVEX_NODISCARD HRESULT make_scheduler(DWORD workers, std::unique_ptr<TaskScheduler>* out) {
    std::unique_ptr<TaskScheduler> s;
    HRESULT hr = TaskScheduler::Create(workers, &s);
    if (FAILED(hr)) {
        return hr;
    }
    hr = s->Start();
    if (FAILED(hr)) {
        return CALVEX_E_THREADS_NOT_STARTED;
    }
    *out = std::move(s);
    return S_OK;
}

}  // namespace

ServerCore::ServerCore(const ServerCoreServices& services) : services_(services) {
    counters_.set_sources(&counter_sources_);
    for (ConnectionKind kind : {ConnectionKind::DataAccess, ConnectionKind::AlarmsEvents}) {
        // A factory that is missing and one that returns null are treated alike: the kind gets an
        // idle part, so connect finds one for both kinds.
        parts_[kind] = services_.make_part ? services_.make_part(this, kind) : nullptr;
        if (!parts_[kind]) {
            parts_[kind] = make_default_part(kind);
        }
    }
    // Made once here and used again for each later start of the core. Without a scanner the core
    // can be constructed, but start_components fails with E_NOTIMPL.
    if (services_.make_scanner) {
        scanner_ = services_.make_scanner();
    }
    state_ = OPC_STATUS_NOCONFIG;
}

ServerCore::~ServerCore() {
    RetiredSchedulers retired;
    retired.take(&schedulers_);
}

// Waits for an event that is being forwarded, so once this returns the old target gets no more
// calls. A target must not call it from inside its own event method: the mutex is not recursive,
// and the thread would wait for itself.
void EngineEventRelay::set_target(IEngineEventSink* target) {
    std::lock_guard<std::mutex> guard(lock_);
    target_ = target;
}

void EngineEventRelay::tracking_event(const EngineEvent& event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (target_ != nullptr) {
        target_->tracking_event(event);
    }
}

void EngineEventRelay::simple_event(const EngineEvent& event) {
    std::lock_guard<std::mutex> guard(lock_);
    if (target_ != nullptr) {
        target_->simple_event(event);
    }
}

ComPtr<COPCScanner> ServerCore::scanner() const {
    std::lock_guard<std::mutex> lock(published_lock_);
    // The copy is made under the lock and holds a reference of its own, so the caller can go on
    // using the scanner after the core has withdrawn it.
    return published_scanner_;
}

void ServerCore::note_out_of_memory() {
    ::note_out_of_memory();
}
bool ServerCore::out_of_memory_noted() {
    return ::out_of_memory_noted();
}
void ServerCore::clear_out_of_memory_for_tests() {
    out_of_memory_flag().store(false, std::memory_order_relaxed);
}

HRESULT ServerCore::get_MakerName(std::u16string* name) {
    if (name == nullptr) {
        return E_POINTER;
    }
    *name = kCompanyName;
    return S_OK;
}

HRESULT ServerCore::get_ProductName(std::u16string* name) {
    if (name == nullptr) {
        return E_POINTER;
    }
    *name = kProductDisplayName;
    return S_OK;
}

DWORD ServerCore::server_state() const {
    CriticalSectionLock lock(core_lock_);
    return state_;
}

FILETIME ServerCore::start_time() const {
    CriticalSectionLock lock(core_lock_);
    return start_time_;
}

LONG ServerCore::connection_count(ConnectionKind kind) const {
    CriticalSectionLock lock(core_lock_);
    return counts_[index_of(kind)];
}

ComPtr<IServerPart> ServerCore::part(ConnectionKind kind) const {
    CriticalSectionLock lock(core_lock_);
    const auto it = parts_.find(kind);
    // Looked up with find, as operator[] would insert an entry for an unknown kind; such a kind
    // yields an empty pointer.
    return it == parts_.end() ? ComPtr<IServerPart>() : it->second;
}

// The allocation is done before the lock is taken, and an empty source needs none, so unsetting
// cannot fail. kept is declared ahead of the lock and therefore destroyed after it: the old source
// may hold the last reference to a scanner, whose destructor then runs outside the core lock.
HRESULT ServerCore::set_tag_statistics_source(std::function<HRESULT(TagStatistics*)> source) {
    std::shared_ptr<const TagStatisticsSource> kept;
    if (source) {
        const HRESULT hr = guard_allocation(
            [&] { kept = std::make_shared<const TagStatisticsSource>(std::move(source)); });
        if (FAILED(hr)) {
            return hr;
        }
    }
    CriticalSectionLock lock(core_lock_);
    tag_statistics_source_.swap(kept);
    return S_OK;  // the old source is let go after the lock is left
}

TaskSchedulerCounts ServerCore::CounterSources::scheduler_counts(CounterPool pool) const {
    const auto i = static_cast<std::size_t>(pool);
    CriticalSectionLock lock(core_.core_lock_);
    // A slot is empty before the first start and after a shutdown, and the counters then read as
    // zeros.
    if (i >= core_.schedulers_.size() || !core_.schedulers_[i]) {
        return {};
    }
    return core_.schedulers_[i]->Counts();
}

DWORD ServerCore::CounterSources::thread_count_setting(CounterPool pool) const {
    CriticalSectionLock lock(core_.core_lock_);
    const ServerSettings& s = core_.settings_;
    switch (pool) {
        case CounterPool::General:
            return s.ComponentNumThreads;
        case CounterPool::DataAccess:
            return s.DAComponentNumThreads;
        case CounterPool::AlarmsEvents:
            return s.AEComponentNumThreads;
    }
    return 0;
}

HRESULT ServerCore::CounterSources::tag_statistics(TagStatistics* out) const {
    // The shared pointer is copied under the lock and called after it, so a source replaced in
    // between stays alive until this call ends.
    std::shared_ptr<const TagStatisticsSource> source;
    {
        CriticalSectionLock lock(core_.core_lock_);
        source = core_.tag_statistics_source_;
    }
    *out = TagStatistics{};
    // Outside the core lock: the scanner computes them under its own locks.
    return source ? (*source)(out) : S_OK;
}

HRESULT ServerCore::initialise(RetiredSchedulers* retired) {
    // The counts start with the server, and so does their cleared time.
    counters_.clear_all();
    // Every initialisation starts from the defaults.
    settings_ = ServerSettings{};
    HRESULT hr = read_settings(&settings_);
    if (FAILED(hr)) {
        return hr;
    }
    // The order has to match the slots of schedulers_ that the accessors read: general 0, Data
    // Access 1, Alarms and Events 2.
    const DWORD workers[3] = {settings_.ComponentNumThreads, settings_.DAComponentNumThreads,
                              settings_.AEComponentNumThreads};
    for (std::size_t i = 0; i < schedulers_.size(); ++i) {
        hr = make_scheduler(workers[i], &schedulers_[i]);
        if (FAILED(hr)) {
            // If the third scheduler fails, the first two are already running; they are handed to
            // the caller, to be joined once the lock is left.
            retired->take(&schedulers_);
            return hr;
        }
    }
    // The schedulers run before this step because the scanner and background polling are given
    // pointers to them when they start.
    hr = start_components();
    if (FAILED(hr)) {
        retired->take(&schedulers_);
        return hr;
    }
    read_minimum_frame_timeout();
    return S_OK;
}

HRESULT ServerCore::start_components() {
    if (!services_.make_configuration) {
        return E_NOTIMPL;
    }
    ComPtr<IConfigurationComponent> config = services_.make_configuration();
    if (!config) {
        return E_OUTOFMEMORY;
    }
    config->set_counter_options(settings_.CreateCounters != 0, settings_.ShowCounters != 0);
    HRESULT hr = config->attach(this);
    if (FAILED(hr)) {
        return hr;
    }
    std::u16string file_name;
    hr = read_configuration_file_name(&file_name);
    if (SUCCEEDED(hr)) {
        hr = config->load(file_name);
    }
    // Once attached, the configuration is detached on each failure up to the point where
    // components_ holds it.
    if (FAILED(hr)) {
        config->detach();
        return hr;
    }
    hr = guard_allocation([&] { components_.push_back(ComPtr<IServerComponent>(config)); });
    if (FAILED(hr)) {
        config->detach();
        return hr;
    }
    if (scanner_) {
        scanner_->component_added(config.get());
    }
    // The new configuration is already in the list, so it is skipped: a component is not told of
    // itself.
    for (const auto& c : components_) {
        if (c.get() != config.get()) {
            c->component_added(config.get());
        }
    }
    configuration_ = config;

    // Set before the scanner starts, so a component that asks during its start sees a running
    // core. If a later step fails, connect replaces it with FAILED.
    state_ = OPC_STATUS_RUNNING;
    start_time_ = current_clock().now();

    if (!scanner_) {
        return E_NOTIMPL;
    }
    hr = scanner_->attach(this);
    if (SUCCEEDED(hr)) {
        hr = scanner_->start();
        if (FAILED(hr)) {
            scanner_->detach();
        }
    }
    // The lock ends with this block, and has to: background polling started below may call
    // scanner(), which takes the same non-recursive mutex.
    if (SUCCEEDED(hr)) {
        // Published before background polling starts: its group asks for the scanner.
        std::lock_guard<std::mutex> lock(published_lock_);
        published_scanner_ = ComPtr<COPCScanner>(scanner_->tag_scanner());
    }
    if (SUCCEEDED(hr) && configuration_->address_space() != nullptr) {
        background_ = make_com<BackgroundPollComponent>();
        hr = background_ ? background_->start(read_background_poll_settings(settings_),
                                              *configuration_->address_space(), general_scheduler(),
                                              background_maker_)
                         : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // Undone in the reverse order of the start. The scanner is withdrawn first, so that no
            // task can fetch it while it is being stopped.
            background_ = nullptr;
            {
                std::lock_guard<std::mutex> lock(published_lock_);
                published_scanner_ = nullptr;
            }
            (void)scanner_->stop();  // the core does not run half started
            scanner_->detach();
        }
    }
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> lock(published_lock_);
        published_background_ = background_;
    }
    return hr;
}

ComPtr<BackgroundPollComponent> ServerCore::background_poll() const {
    std::lock_guard<std::mutex> lock(published_lock_);
    return published_background_;
}

void ServerCore::set_background_group_maker(IBackgroundGroupMaker* maker) {
    CriticalSectionLock lock(core_lock_);
    // Kept for later starts of the core as well; polling that already runs is given the new maker
    // at once.
    background_maker_ = maker;
    if (background_) {
        background_->set_maker(maker);
    }
}

// The caller holds the core lock. The order matters: tasks lose access to the scanner and the
// polling first, then both are stopped while the schedulers they were given still exist, and the
// schedulers go last. They are only moved into retired here, since a running task may be waiting
// for the core lock.
void ServerCore::shut_down(RetiredSchedulers* retired) {
    {
        std::lock_guard<std::mutex> lock(published_lock_);
        published_scanner_ = nullptr;
        published_background_ = nullptr;
    }
    if (background_) {
        background_->stop();  // its group goes before the scanner that serves it
        background_ = nullptr;
    }
    if (scanner_) {
        // A scanner that cannot stop cleanly is detached all the same: the core shuts down.
        (void)scanner_->stop();
        scanner_->detach();
    }
    retired->take(&schedulers_);
    state_ = OPC_STATUS_FAILED;
}

HRESULT ServerCore::connect(ConnectionKind kind, ComPtr<IServerPart>* part) {
    // Declared before the lock, so it is destroyed after it. In the other order the threads would
    // be joined with the core lock held, and a task waiting for that lock would never finish.
    RetiredSchedulers retired;  // joined after the core lock is left
    std::unique_lock<CriticalSection> lock(core_lock_, std::defer_lock);
    if (!RetiredSchedulers::lock_after_shutdowns(lock)) {
        return CO_E_SERVER_STOPPING;
    }
    return connect(kind, part, &retired);
}

HRESULT ServerCore::connect(ConnectionKind kind, ComPtr<IServerPart>* part,
                            RetiredSchedulers* retired) {
    if (part == nullptr) {
        return E_POINTER;
    }
    if (kind != ConnectionKind::DataAccess && kind != ConnectionKind::AlarmsEvents) {
        return E_INVALIDARG;
    }
    // The overload above already holds this lock; that works because the lock is re-entrant.
    CriticalSectionLock lock(core_lock_);
    // Both counts at zero means that the core is not running, so each such connection initialises
    // it anew, also after an earlier attempt failed.
    if (counts_[1] == 0 && counts_[2] == 0) {
        // The components the services make may run out of memory anywhere in it.
        const HRESULT hr = guard_allocation([&] { return initialise(retired); });
        if (FAILED(hr)) {
            retired->take(&schedulers_);  // those made before an escape
            state_ = OPC_STATUS_FAILED;
            return hr;
        }
    }
    // The part is started for the first connection of its kind only; later ones share it and just
    // raise the count.
    ComPtr<IServerPart> p = parts_[kind];
    if (counts_[index_of(kind)] == 0) {
        const HRESULT hr = p ? p->start() : E_UNEXPECTED;
        if (FAILED(hr)) {
            // Only this connection fails. The other kind's clients keep a running core; a
            // core that nobody else uses shuts down again.
            if (counts_[1] == 0 && counts_[2] == 0) {
                shut_down(retired);
            }
            return hr;
        }
    }
    // Counted only after everything has succeeded, so a failed connect leaves the counts as they
    // were and must not be paired with a disconnect.
    ++counts_[index_of(kind)];
    *part = std::move(p);
    return S_OK;
}

HRESULT ServerCore::disconnect(ConnectionKind kind, IServerPart* part) {
    RetiredSchedulers retired;  // joined after the core lock is left
    return disconnect(kind, part, &retired);
}

// The connection is identified by its kind alone; the part passed in is not looked at. With two
// Data Access connections and no other, the first call brings the count to 1 and returns S_FALSE,
// and the second brings it to 0, stops the part, shuts the core down and returns S_OK.
HRESULT ServerCore::disconnect(ConnectionKind kind, IServerPart*, RetiredSchedulers* retired) {
    if (kind != ConnectionKind::DataAccess && kind != ConnectionKind::AlarmsEvents) {
        return E_INVALIDARG;
    }
    CriticalSectionLock lock(core_lock_);
    LONG& count = counts_[index_of(kind)];
    // A disconnect without a matching connect is refused, as the count would otherwise go negative
    // and the tests for zero would no longer hold.
    if (count == 0) {
        return E_FAIL;
    }
    if (--count == 0) {
        if (const auto& p = parts_[kind]) {
            (void)p->stop();  // the connection ends whatever the part answers
        }
    }
    if (counts_[1] == 0 && counts_[2] == 0) {
        shut_down(retired);
        return S_OK;
    }
    // Also a success code: a caller that wants to know whether the core has shut down must compare
    // with S_OK, as SUCCEEDED accepts both.
    return S_FALSE;
}
