#include "server/server_registry.h"

#include "common/allocation.h"
#include "engine/task_scheduler.h"
#include "server/module.h"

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

HRESULT ClientConnection::connect(ConnectionKind kind, ComPtr<ClientConnection>* connection) {
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    HRESULT hr = ServerRegistry::instance().connect(0, kind, &core, &part);
    if (FAILED(hr)) {
        return hr;
    }
    *connection = make_com<ClientConnection>(core, part, kind);
    if (!*connection) {
        (void)ServerRegistry::instance().release(0, core.get(), kind, part.get());
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

ClientConnection::~ClientConnection() {
    // A core gone already is fine.
    (void)ServerRegistry::instance().release(0, core_.get(), kind_, part_.get());
}

HRESULT lock_module(bool lock) {
    if (lock) {
        ComModule::instance().lock();
    } else {
        ComModule::instance().unlock();
    }
    return S_OK;
}
