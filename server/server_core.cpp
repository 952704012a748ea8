#include "server/server_core.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/process_settings.h"
#include "engine/task_scheduler.h"
#include "platform/sync/clock.h"
#include "server/module.h"

namespace {

std::atomic<bool> g_out_of_memory{false};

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

    void begin(TaskScheduler* s) {
        std::lock_guard lock(mutex_);
        retiring_.push_back(s);
    }
    void end(const std::array<TaskScheduler*, 3>& done, std::size_t count) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            const auto it = std::find(retiring_.begin(), retiring_.end(), done[i]);
            if (it != retiring_.end()) {
                retiring_.erase(it);
            }
        }
        cv_.notify_all();
    }
    void add_joiner(std::thread joiner) {
        std::lock_guard lock(mutex_);
        try {
            joiners_.push_back(std::move(joiner));
        } catch (const std::bad_alloc&) {
            joiner.detach();  // it ends by itself; only nobody joins it
        }
    }
    bool in_progress() {
        std::lock_guard lock(mutex_);
        return !retiring_.empty();
    }
    bool wait() {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(mutex_);
            const TaskScheduler* mine = TaskScheduler::current_worker_scheduler();
            if (mine != nullptr &&
                std::find(retiring_.begin(), retiring_.end(), mine) != retiring_.end()) {
                return false;
            }
            ++waiting_;
            cv_.wait(lock, [&] { return retiring_.empty(); });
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
    std::mutex mutex_;  // a leaf: nothing else is taken under it
    std::condition_variable cv_;
    int waiting_ = 0;
    std::vector<TaskScheduler*> retiring_;  // only compared, never used
    std::vector<std::thread> joiners_;
};

}  // namespace

void RetiredSchedulers::take(CoreSchedulers* from) {
    for (auto& s : *from) {
        if (s) {
            Retirements::instance().begin(s.get());
            schedulers_.push_back(std::move(s));
        }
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
    if (schedulers_.empty()) {
        return;
    }
    std::array<TaskScheduler*, 3> ids{};  // as many as a core has; no allocation here
    std::size_t count = 0;
    TaskScheduler* own = nullptr;
    for (const auto& s : schedulers_) {
        if (count < ids.size()) {
            ids[count++] = s.get();
        }
        if (s.get() == TaskScheduler::current_worker_scheduler()) {
            own = s.get();
        }
    }
    if (own == nullptr) {
        schedulers_.clear();  // each stops and joins its threads
        Retirements::instance().end(ids, count);
        return;
    }
    // On one of their workers: every one of them stops handing out tasks now, so no task
    // starts after the shutdown; this thread is joined, with the rest, by another one once the
    // running task has returned.
    for (const auto& s : schedulers_) {
        s->EndDispatching();
    }
    std::shared_ptr<std::vector<std::unique_ptr<TaskScheduler>>> held;
    try {
        held =
            std::make_shared<std::vector<std::unique_ptr<TaskScheduler>>>(std::move(schedulers_));
        std::thread joiner([held, ids, count] {
            held->clear();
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
    if (scanner_) {
        scanner_->component_added(config.get());
    }
    for (const auto& c : components_) {
        c->component_added(config.get());
    }
    components_.push_back(ComPtr<IServerComponent>(config));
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
        const HRESULT hr = initialise(retired);
        if (FAILED(hr)) {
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
        ComPtr<ServerCore> fresh = make_com<ServerCore>(services_);
        if (!fresh) {
            ServerCore::note_out_of_memory();
            return E_OUTOFMEMORY;
        }
        it = cores_.emplace(instance, std::move(fresh)).first;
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
