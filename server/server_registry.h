// The registry through which every client object reaches the one ServerCore.
#pragma once

#include <atomic>
#include <map>

#include "common/hresult.h"
#include "platform/com/unknown.h"
#include "platform/sync/sync.h"
#include "server/server_core.h"

// The map from instance number to core (only instance 0 exists), through which every client
// object connects and releases.
class ServerRegistry {
  public:
    static ServerRegistry& instance();

    // The services that newly created cores get.
    void set_services(const ServerCoreServices& services);

    CALVEX_NODISCARD HRESULT get_server(LONG instance, ComPtr<ServerCore>* core);
    CALVEX_NODISCARD HRESULT connect(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                                     ComPtr<IServerPart>* part);
    CALVEX_NODISCARD HRESULT get_part(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                                      ComPtr<IServerPart>* part);
    CALVEX_NODISCARD HRESULT release(LONG instance, ServerCore* core, ConnectionKind kind,
                                     IServerPart* part);

    // Drops every core without disconnecting (process end, and between tests), and waits
    // until their schedulers are joined.
    void clear();

    // Test hook: how many threads are inside connect now (waiting for its lock included).
    int connecting_for_test() const { return connecting_.load(); }

  private:
    // Lock order: the manager's put lock (server_manager.h), then this, then a core's lock.
    // Re-entrant, like the platform's critical sections. Never held while waiting for a
    // shutdown or joining a scheduler.
    CriticalSection lock_;
    ServerCoreServices services_;
    std::map<LONG, ComPtr<ServerCore>> cores_;
    std::atomic<int> connecting_{0};
};

// A client's counted connection to core 0: made with the client's server object and let go
// after it, which releases the connection through the registry.
class ClientConnection final : public ComObject<IUnknown> {
  public:
    // Connects one client of `kind`. The connection is null when it failed (its error).
    CALVEX_NODISCARD static HRESULT connect(ConnectionKind kind,
                                            ComPtr<ClientConnection>* connection);
    ClientConnection(ComPtr<ServerCore> core, ComPtr<IServerPart> part, ConnectionKind kind)
        : core_(std::move(core)), part_(std::move(part)), kind_(kind) {}
    ~ClientConnection() override;

    IServerPart* part() const { return part_.get(); }

  private:
    ComPtr<ServerCore> core_;
    ComPtr<IServerPart> part_;
    ConnectionKind kind_;
};

// IClassFactory::LockServer of the server's class objects: one lock of the module.
CALVEX_NODISCARD HRESULT lock_module(bool lock);
