#include "server/server_core.h"

#include <atomic>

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

}  // namespace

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
    destroy_schedulers();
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

void ServerCore::destroy_schedulers() {
    for (auto& s : schedulers_) {
        s.reset();
    }
}

HRESULT ServerCore::initialise() {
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
            destroy_schedulers();
            return hr;
        }
    }
    hr = start_components();
    if (FAILED(hr)) {
        destroy_schedulers();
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
    hr = config->load(configuration_file_name());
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

void ServerCore::shut_down() {
    if (scanner_) {
        scanner_->stop();
        scanner_->detach();
    }
    destroy_schedulers();
    state_ = OPC_STATUS_FAILED;
}

HRESULT ServerCore::connect(ConnectionKind kind, ComPtr<IServerPart>* part) {
    if (part == nullptr) {
        return E_POINTER;
    }
    if (kind != ConnectionKind::DataAccess && kind != ConnectionKind::AlarmsEvents) {
        return E_INVALIDARG;
    }
    CriticalSectionLock lock(core_lock_);
    if (counts_[1] == 0 && counts_[2] == 0) {
        const HRESULT hr = initialise();
        if (FAILED(hr)) {
            state_ = OPC_STATUS_FAILED;
            return hr;
        }
    }
    ComPtr<IServerPart> p = parts_[kind];
    if (counts_[index_of(kind)] == 0) {
        const HRESULT hr = p ? p->start() : E_UNEXPECTED;
        if (FAILED(hr)) {
            if (counts_[1] == 0 && counts_[2] == 0) {
                shut_down();
            }
            state_ = OPC_STATUS_FAILED;
            return hr;
        }
    }
    ++counts_[index_of(kind)];
    *part = std::move(p);
    return S_OK;
}

HRESULT ServerCore::disconnect(ConnectionKind kind, IServerPart*) {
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
        shut_down();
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
    CriticalSectionLock lock(lock_);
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
    const HRESULT hr = c->connect(kind, part);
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
    ComPtr<ServerCore> dropped;  // destroyed after the registry's lock is left
    CriticalSectionLock lock(lock_);
    const auto it = cores_.find(instance);
    if (it == cores_.end()) {
        return E_FAIL;
    }
    (void)core;  // the registry's own entry is the one released
    const HRESULT hr = it->second->disconnect(kind, part);
    if (hr == S_OK) {
        dropped = std::move(it->second);
        cores_.erase(it);
    }
    return SUCCEEDED(hr) ? S_OK : hr;
}

void ServerRegistry::clear() {
    std::map<LONG, ComPtr<ServerCore>> dropped;
    CriticalSectionLock lock(lock_);
    dropped.swap(cores_);
}
