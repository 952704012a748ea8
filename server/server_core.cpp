#include "server/server_core.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/allocation.h"
#include "common/process_settings.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"
#include "platform/sync/lock_check.h"
#include "server/module.h"

namespace {

std::atomic<bool> g_out_of_memory{false};

// The schedulers of one core, by address only.
using CoreSchedulerIds = std::array<const TaskScheduler*, std::tuple_size_v<CoreSchedulers>>;

// A part with nothing of its own to start yet; its kind's server fills it in.
template <class Interface>
class IdlePart : public ComObject<Interface> {
  public:
    explicit IdlePart(ConnectionKind kind) : kind_(kind) {}
    HRESULT start() override { return S_OK; }
    HRESULT stop() override { return S_OK; }
    ConnectionKind kind() const override { return kind_; }

  private:
    ModuleLock module_lock_;
    ConnectionKind kind_;
};

ComPtr<IServerPart> make_default_part(ConnectionKind kind) {
    if (kind == ConnectionKind::DataAccess) {
        return make_com<IdlePart<IDAPart>>(kind);
    }
    return make_com<IdlePart<IAEPart>>(kind);
}

std::size_t index_of(ConnectionKind kind) {
    return static_cast<std::size_t>(kind);
}

HRESULT make_scheduler(DWORD workers, std::unique_ptr<TaskScheduler>* out) {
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

// The schedulers retired and not yet joined, process-wide, and the threads that join them for
// a release made on one of their workers.
class Retirements {
  public:
    static Retirements& instance() {
        static Retirements r;
        return r;
    }

    // Never allocates: it runs under the core's locks, at a shutdown that must not fail.
    void begin(TaskScheduler* s) {
        std::lock_guard lock(mutex_);
        if (listed_ < retiring_.size()) {
            retiring_[listed_++] = s;
        } else {
            ++unlisted_;  // counted, but not recognised by wait() as the caller's own
        }
    }
    void end(const CoreSchedulerIds& done, std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            const auto last = retiring_.begin() + static_cast<std::ptrdiff_t>(listed_);
            const auto it = std::find(retiring_.begin(), last, done[i]);
            if (it != last) {
                *it = retiring_[--listed_];
            } else if (unlisted_ > 0) {
                --unlisted_;
            }
        }
        cv_.notify_all();
    }
    void add_joiner(std::thread joiner) {
        std::lock_guard lock(mutex_);
        if (!try_allocation([&] { joiners_.push_back(std::move(joiner)); })) {
            joiner.detach();  // it ends by itself; only nobody joins it
        }
    }
    bool in_progress() {
        std::lock_guard lock(mutex_);
        return busy_locked();
    }
    bool wait() {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(mutex_);
            const TaskScheduler* mine = TaskScheduler::current_worker_scheduler();
            const auto last = retiring_.begin() + static_cast<std::ptrdiff_t>(listed_);
            if (mine != nullptr && std::find(retiring_.begin(), last, mine) != last) {
                return false;
            }
            ++waiting_;
            cv_.wait(lock, [&] { return !busy_locked(); });
            --waiting_;
            ended.swap(joiners_);
        }
        // Each has called end() and has nothing left to do but return.
        for (std::thread& t : ended) {
            t.join();
        }
        return true;
    }

    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

  private:
    bool busy_locked() {
        CALVEX_ASSERT_HELD(mutex_);
        return listed_ > 0 || unlisted_ > 0;
    }

    std::mutex mutex_;  // a leaf: nothing else is taken under it
    std::condition_variable cv_;
    int waiting_ = 0;
    // Only compared, never used. A core's shutdown waits for the previous one, so a handful
    // are listed at most; the room is generous.
    std::array<const TaskScheduler*, 64> retiring_{};
    std::size_t listed_ = 0;
    std::size_t unlisted_ = 0;
    std::vector<std::thread> joiners_;
};

}  // namespace

void RetiredSchedulers::take(CoreSchedulers* from) {
    for (auto& s : *from) {
        if (!s) {
            continue;
        }
        const auto free_slot =
            std::find_if(schedulers_.begin(), schedulers_.end(), [](const auto& h) { return !h; });
        if (free_slot == schedulers_.end()) {
            return;  // a second core's: it stays there and goes with that core
        }
        Retirements::instance().begin(s.get());
        *free_slot = std::move(s);
    }
}

bool RetiredSchedulers::shutdown_in_progress() {
    return Retirements::instance().in_progress();
}

bool RetiredSchedulers::wait_for_shutdowns() {
    return Retirements::instance().wait();
}

int RetiredSchedulers::waiting_for_test() {
    return Retirements::instance().waiting();
}

RetiredSchedulers::~RetiredSchedulers() {
    CoreSchedulerIds ids{};
    std::size_t count = 0;
    TaskScheduler* own = nullptr;
    for (const auto& s : schedulers_) {
        if (!s) {
            continue;
        }
        ids[count++] = s.get();
        if (s.get() == TaskScheduler::current_worker_scheduler()) {
            own = s.get();
        }
    }
    if (count == 0) {
        return;
    }
    if (own == nullptr) {
        for (auto& s : schedulers_) {
            s.reset();  // each stops and joins its threads
        }
        Retirements::instance().end(ids, count);
        return;
    }
    // On one of their workers: every one of them stops handing out tasks now, so no task
    // starts after the shutdown; this thread is joined, with the rest, by another one once the
    // running task has returned.
    for (const auto& s : schedulers_) {
        if (s) {
            s->end_dispatching();
        }
    }
    std::shared_ptr<CoreSchedulers> held;
    try {
        held = std::make_shared<CoreSchedulers>(std::move(schedulers_));
        std::thread joiner([held, ids, count] {
            for (auto& s : *held) {
                s.reset();
            }
            Retirements::instance().end(ids, count);
        });
        Retirements::instance().add_joiner(std::move(joiner));
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
        // No thread to join them: the others are joined here, and this worker's scheduler,
        // which cannot be, is left stopped to the process's end rather than destroyed under
        // its own running thread.
        for (auto& s : held ? *held : schedulers_) {
            if (s.get() == own) {
                (void)s.release();
            } else {
                s.reset();
            }
        }
        Retirements::instance().end(ids, count);
    }
}

ServerCore::ServerCore(const ServerCoreServices& services) : services_(services) {
    for (ConnectionKind kind : {ConnectionKind::DataAccess, ConnectionKind::AlarmsEvents}) {
        parts_[kind] =
            services_.make_part ? services_.make_part(this, kind) : make_default_part(kind);
    }
    if (services_.make_scanner) {
        scanner_ = services_.make_scanner();
    }
    state_ = OPC_STATUS_NOCONFIG;
}

ServerCore::~ServerCore() {
    RetiredSchedulers retired;
    retired.take(&schedulers_);
}

void ServerCore::note_out_of_memory() {
    g_out_of_memory = true;
}
bool ServerCore::out_of_memory_noted() {
    return g_out_of_memory;
}
void ServerCore::clear_out_of_memory_for_tests() {
    g_out_of_memory = false;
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
    return it == parts_.end() ? ComPtr<IServerPart>() : it->second;
}

HRESULT ServerCore::initialise(RetiredSchedulers* retired) {
    // Every initialisation starts from the defaults.
    settings_ = ServerSettings{};
    HRESULT hr = read_settings(&settings_);
    if (FAILED(hr)) {
        return hr;
    }
    const DWORD workers[3] = {settings_.ComponentNumThreads, settings_.DAComponentNumThreads,
                              settings_.AEComponentNumThreads};
    for (std::size_t i = 0; i < schedulers_.size(); ++i) {
        hr = make_scheduler(workers[i], &schedulers_[i]);
        if (FAILED(hr)) {
            retired->take(&schedulers_);
            return hr;
        }
    }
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
    for (const auto& c : components_) {
        if (c.get() != config.get()) {
            c->component_added(config.get());
        }
    }
    configuration_ = config;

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
    return hr;
}

void ServerCore::shut_down(RetiredSchedulers* retired) {
    if (scanner_) {
        scanner_->stop();
        scanner_->detach();
    }
    retired->take(&schedulers_);
    state_ = OPC_STATUS_FAILED;
}

HRESULT ServerCore::connect(ConnectionKind kind, ComPtr<IServerPart>* part) {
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
    CriticalSectionLock lock(core_lock_);
    if (counts_[1] == 0 && counts_[2] == 0) {
        // The components the services make may run out of memory anywhere in it.
        const HRESULT hr = guard_allocation([&] { return initialise(retired); });
        if (FAILED(hr)) {
            retired->take(&schedulers_);  // those made before an escape
            state_ = OPC_STATUS_FAILED;
            return hr;
        }
    }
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
    ++counts_[index_of(kind)];
    *part = std::move(p);
    return S_OK;
}

HRESULT ServerCore::disconnect(ConnectionKind kind, IServerPart* part) {
    RetiredSchedulers retired;  // joined after the core lock is left
    return disconnect(kind, part, &retired);
}

HRESULT ServerCore::disconnect(ConnectionKind kind, IServerPart*, RetiredSchedulers* retired) {
    if (kind != ConnectionKind::DataAccess && kind != ConnectionKind::AlarmsEvents) {
        return E_INVALIDARG;
    }
    CriticalSectionLock lock(core_lock_);
    LONG& count = counts_[index_of(kind)];
    if (count == 0) {
        return E_FAIL;
    }
    if (--count == 0) {
        if (const auto& p = parts_[kind]) {
            p->stop();
        }
    }
    if (counts_[1] == 0 && counts_[2] == 0) {
        shut_down(retired);
        return S_OK;
    }
    return S_FALSE;
}

ServerRegistry& ServerRegistry::instance() {
    static ServerRegistry registry;
    return registry;
}

void ServerRegistry::set_services(const ServerCoreServices& services) {
    CriticalSectionLock lock(lock_);
    services_ = services;
}

HRESULT ServerRegistry::get_server(LONG instance, ComPtr<ServerCore>* core) {
    CriticalSectionLock lock(lock_);
    const auto it = cores_.find(instance);
    if (it == cores_.end()) {
        return E_FAIL;
    }
    *core = it->second;
    return S_OK;
}

HRESULT ServerRegistry::connect(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                                ComPtr<IServerPart>* part) {
    ++connecting_;
    const struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
    } leave{connecting_};
    // Declared before the lock: a failed start's schedulers are joined after it is left.
    RetiredSchedulers retired;
    // A shutdown still joining its schedulers ends before anything is initialised.
    std::unique_lock<CriticalSection> lock(lock_, std::defer_lock);
    if (!RetiredSchedulers::lock_after_shutdowns(lock)) {
        return CO_E_SERVER_STOPPING;
    }
    auto it = cores_.find(instance);
    bool created = false;
    if (it == cores_.end()) {
        if (instance != 0) {
            return E_FAIL;
        }
        // A core's constructor asks the services for its parts and scanner, which may run out
        // of memory as well as the core itself and its entry.
        const HRESULT made = guard_allocation([&] {
            ComPtr<ServerCore> fresh = make_com<ServerCore>(services_);
            if (!fresh) {
                return E_OUTOFMEMORY;
            }
            it = cores_.emplace(instance, std::move(fresh)).first;
            return S_OK;
        });
        if (FAILED(made)) {
            ServerCore::note_out_of_memory();
            return made;
        }
        created = true;
    }
    ComPtr<ServerCore> c = it->second;
    const HRESULT hr = c->connect(kind, part, &retired);
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) {
            ServerCore::note_out_of_memory();
        }
        if (created) {
            cores_.erase(instance);
        }
        return hr;
    }
    *core = std::move(c);
    return S_OK;
}

HRESULT ServerRegistry::get_part(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                                 ComPtr<IServerPart>* part) {
    CriticalSectionLock lock(lock_);
    const auto it = cores_.find(instance);
    if (it == cores_.end()) {
        return E_FAIL;
    }
    *core = it->second;
    *part = it->second->part(kind);
    return S_OK;
}

HRESULT ServerRegistry::release(LONG instance, ServerCore* core, ConnectionKind kind,
                                IServerPart* part) {
    // Destroyed after the registry's lock is left, in this order: the schedulers of its
    // shutdown are joined (S_OK is answered only then), so no task runs after the core has
    // gone; then the core.
    ComPtr<ServerCore> dropped;
    RetiredSchedulers retired;
    CriticalSectionLock lock(lock_);
    const auto it = cores_.find(instance);
    if (it == cores_.end()) {
        return E_FAIL;
    }
    (void)core;  // the registry's own entry is the one released
    const HRESULT hr = it->second->disconnect(kind, part, &retired);
    if (hr == S_OK) {
        dropped = std::move(it->second);
        cores_.erase(it);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

void ServerRegistry::clear() {
    {
        std::map<LONG, ComPtr<ServerCore>> dropped;
        CriticalSectionLock lock(lock_);
        dropped.swap(cores_);
    }
    RetiredSchedulers::wait_for_shutdowns();
}
