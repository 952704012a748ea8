#include "server/ae_part.h"

#include "config/address_space.h"
#include "engine/scanner.h"
#include "opcda/server_object.h"
#include "platform/com/locale.h"
#include "server/da_part.h"
#include "server/server_core.h"
#include "server/server_registry.h"

AlarmsEventsPart::AlarmsEventsPart(ServerCore* core) : core_(core) {}

// The core stops its parts before it lets them go; the relay's target is unset there.
AlarmsEventsPart::~AlarmsEventsPart() = default;

HRESULT AlarmsEventsPart::start() {
    COPCScanner* scanner = core_->scanner().get();
    if (scanner == nullptr) {
        return E_UNEXPECTED;
    }
    HRESULT hr = scanner->activate();
    if (FAILED(hr)) {
        return hr;
    }
    activated_ = true;
    // The alarms are clients of the core's own Data Access server object, which counts no
    // connection; a core made without the Data Access part has alarms without values.
    ComPtr<IOPCServer> server;
    auto* data_access =
        dynamic_cast<DataAccessPart*>(core_->part(ConnectionKind::DataAccess).get());
    if (data_access != nullptr) {
        hr = data_access->make_internal_server(&server);
    }
    IConfigurationComponent* config = core_->configuration();
    if (SUCCEEDED(hr)) {
        hr = events_.start(server, config != nullptr ? config->address_space() : nullptr,
                           core_->settings().DefaultAlarmMessageFormat, LCID_ENGLISH_US,
                           core_->ae_scheduler(), &core_->counters());
    }
    if (FAILED(hr)) {
        activated_ = false;
        (void)scanner->deactivate();  // the start's own error is the one to report
        return hr;
    }
    core_->event_sink()->set_target(&events_);
    return S_OK;
}

HRESULT AlarmsEventsPart::stop() {
    core_->event_sink()->set_target(nullptr);
    events_.stop();
    if (activated_) {
        activated_ = false;
        if (COPCScanner* s = core_->scanner().get()) {
            return s->deactivate();
        }
    }
    return S_OK;
}

DWORD AlarmsEventsPart::server_state() const {
    return core_->server_state();
}

FILETIME AlarmsEventsPart::start_time() const {
    return core_->start_time();
}

CounterStore* AlarmsEventsPart::counters() const {
    return &core_->counters();
}

const char16_t* AlarmsEventsPart::vendor_info() const {
    return kVendorInfo;  // one vendor text for both sides
}

HRESULT AlarmsEventsFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    ComPtr<ClientConnection> connection;
    const HRESULT hr = ClientConnection::connect(ConnectionKind::AlarmsEvents, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    auto* host = dynamic_cast<AlarmsEventsPart*>(connection->part());
    if (host == nullptr) {
        return E_NOTIMPL;  // a core made without the Alarms and Events part (the connection goes)
    }
    ComPtr<COPCEventServer> server = make_com<COPCEventServer>(host, ComPtr<IUnknown>(connection));
    if (!server) {
        return E_OUTOFMEMORY;
    }
    return server->QueryInterface(riid, ppv);
}

HRESULT AlarmsEventsFactory::LockServer(bool lock) {
    return lock_module(lock);
}
