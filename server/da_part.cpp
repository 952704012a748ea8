/*
 * Connects the Data Access server objects to the core. A client's creation call first gets a
 * counted connection, takes the part from it as host, and hands both to a new server object, which
 * then reaches the scanner, counters, address space and settings through the part. The alarms and
 * the background poller get server objects without a connection instead. The settings are a copy
 * taken from the core, shared under their own mutex and refreshed at each start, or on first
 * internal use if no start has read them.
 */
#include "server/da_part.h"

#include <ctime>

#include "config/address_space.h"
#include "engine/scanner.h"
#include "server/ae_part.h"
#include "server/server_core.h"
#include "server/server_registry.h"

// The core is called from the constructor body, so it must be non-null and ready to take a maker
// at this point.
DataAccessPart::DataAccessPart(ServerCore* core) : core_(core) {
    core_->set_background_group_maker(this);
}

DataAccessPart::~DataAccessPart() = default;

void DataAccessPart::refresh_settings() {
    const ServerSettings& s = core_->settings();
    const BackgroundPollSettings rates = read_background_poll_settings(s);
    DataAccessSettings d;
    d.MinUpdateRate = rates.MinUpdateRate;
    d.DefaultUpdateRate = rates.DefaultUpdateRate;
    d.AlwaysForceUpdate = s.AlwaysForceUpdate;
    d.AlwaysUpdateTimestamp = s.AlwaysUpdateTimestamp;
    d.NamesCaseSensitive = s.NamesCaseSensitive;
    // The registry and the core's settings are read before locking; the lock covers only the copy,
    // so settings() returns one complete set, never a mixture.
    std::lock_guard<std::mutex> guard(settings_lock_);
    settings_ = d;
    settings_read_ = true;
}

HRESULT DataAccessPart::start() {
    refresh_settings();
    COPCScanner* s = scanner();
    if (s == nullptr) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = s->activate();
    if (FAILED(hr)) {
        return hr;
    }
    // Set only after a successful activation, so that stop() deactivates the scanner only if this
    // part activated it.
    activated_ = true;
    return S_OK;
}

HRESULT DataAccessPart::stop() {
    if (activated_) {
        // Cleared before the call, so a repeated stop does not deactivate twice, even if the first
        // attempt failed.
        activated_ = false;
        if (COPCScanner* s = scanner()) {
            return s->deactivate();
        }
    }
    return S_OK;
}

COPCScanner* DataAccessPart::scanner() const {
    // The scanner component holds the scanner while the core runs, which every server object
    // keeps it doing through its connection.
    return core_->scanner().get();
}

CounterStore* DataAccessPart::counters() const {
    return &core_->counters();
}

const AddressSpace* DataAccessPart::address_space() const {
    IConfigurationComponent* config = core_->configuration();
    return config != nullptr ? config->address_space() : nullptr;
}

TaskScheduler* DataAccessPart::data_access_scheduler() const {
    return core_->da_scheduler();
}

DWORD DataAccessPart::server_state() const {
    return core_->server_state();
}

FILETIME DataAccessPart::start_time() const {
    return core_->start_time();
}

DataAccessSettings DataAccessPart::settings() const {
    std::lock_guard<std::mutex> guard(settings_lock_);
    return settings_;
}

// tm_gmtoff counts seconds east of UTC, daylight saving included, so the sign is turned: two hours
// ahead is 7200, which gives -120.
HRESULT DataAccessPart::default_time_bias(LONG* bias) const {
    if (bias == nullptr) {
        return E_POINTER;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return E_FAIL;
    }
    // Minutes that added to local time give UTC.
    *bias = static_cast<LONG>(-local.tm_gmtoff / 60);
    return S_OK;
}

void DataAccessPart::note_out_of_memory() const {
    ServerCore::note_out_of_memory();
}

bool DataAccessPart::out_of_memory_noted() const {
    return ServerCore::out_of_memory_noted();
}

HRESULT DataAccessPart::make_background_group(const std::u16string& name, DWORD rate_ms,
                                              const std::vector<std::u16string>& item_ids,
                                              ComPtr<IUnknown>* group) {
    if (group == nullptr) {
        return E_POINTER;
    }
    ComPtr<IOPCServer> made_server;
    HRESULT hr = make_internal_server(&made_server);
    if (FAILED(hr)) {
        return hr;
    }
    // The downcast holds because make_internal_server creates nothing but COPCServer objects.
    ComPtr<COPCServer> server(static_cast<COPCServer*>(made_server.get()));
    COPCGroup::Setup setup;
    setup.name = name;
    setup.requested_rate = rate_ms;
    setup.active = true;
    setup.enabled = true;
    setup.background = true;
    ComPtr<COPCGroup> made;
    hr = server->add_group(setup, &made);
    if (FAILED(hr)) {
        return hr;
    }
    // Refusals of single items land in errors and are not passed on; only a failure of the whole
    // call ends the making. *group is written after that, so a failed call leaves it untouched and
    // the local pointers release what was made.
    std::vector<HRESULT> errors;
    hr = made->add_item_ids(item_ids, &errors);  // items it refuses are left out
    if (FAILED(hr)) {
        return hr;
    }
    *group = ComPtr<IUnknown>(static_cast<IOPCServer*>(server.get()));
    return S_OK;
}

HRESULT DataAccessPart::make_internal_server(ComPtr<IOPCServer>* server) {
    bool read = false;
    {
        std::lock_guard<std::mutex> guard(settings_lock_);
        read = settings_read_;
    }
    // Two threads may both find the settings unread and refresh them; each stores a complete set,
    // so the repeat does no harm. The lock is left first because refresh_settings takes it itself.
    if (!read) {
        refresh_settings();  // the core runs without a Data Access client
    }
    ComPtr<COPCServer> made = make_com<COPCServer>(this, nullptr);
    if (!made) {
        return E_OUTOFMEMORY;
    }
    *server = ComPtr<IOPCServer>(static_cast<IOPCServer*>(made.get()));
    return S_OK;
}

HRESULT DataAccessFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    // This local holds the connection on the early returns below and releases it there; on success
    // the server object has been given its own reference.
    ComPtr<ClientConnection> connection;
    const HRESULT hr = ClientConnection::connect(ConnectionKind::DataAccess, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    // The cast gives null both for a missing part and for one of another class.
    auto* host = dynamic_cast<DataAccessPart*>(connection->part());
    if (host == nullptr) {
        return E_NOTIMPL;  // a core made without the Data Access part (the connection goes)
    }
    ComPtr<COPCServer> server = make_com<COPCServer>(host, ComPtr<IUnknown>(connection));
    if (!server) {
        return E_OUTOFMEMORY;
    }
    // The caller's reference comes from QueryInterface. If the interface is refused, the local
    // pointer drops the new object, and the connection goes with it.
    return server->QueryInterface(riid, ppv);
}

HRESULT DataAccessFactory::LockServer(bool lock) {
    return lock_module(lock);
}

// Any kind other than DataAccess yields the Alarms and Events part, so a new kind would need its
// own branch here.
ComPtr<IServerPart> make_server_part(ServerCore* core, ConnectionKind kind) {
    if (kind == ConnectionKind::DataAccess) {
        return ComPtr<IServerPart>(make_com<DataAccessPart>(core));
    }
    return ComPtr<IServerPart>(make_com<AlarmsEventsPart>(core));
}
