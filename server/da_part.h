// The Data Access side of the core: the part that its connections start and stop, the host
// that the Data Access server objects see the core through, the maker of the background
// poller's hidden group, and the Data Access class object.
#pragma once

#include <mutex>

#include "opcda/da_host.h"
#include "opcda/server_object.h"
#include "platform/com/apartment.h"
#include "server/background_poll.h"
#include "server/module.h"
#include "server/server_parts.h"

class ServerCore;

class DataAccessPart final : public ComObject<IDAPart>,
                             public IDataAccessHost,
                             public IBackgroundGroupMaker {
  public:
    // The core owns the part; the part does not hold the core.
    explicit DataAccessPart(ServerCore* core);
    ~DataAccessPart() override;

    // IServerPart: the first Data Access connection opens the line (activates the scanner),
    // the last one lets it go.
    CALVEX_NODISCARD HRESULT start() override;
    CALVEX_NODISCARD HRESULT stop() override;
    ConnectionKind kind() const override { return ConnectionKind::DataAccess; }

    // IDataAccessHost
    COPCScanner* scanner() const override;
    CounterStore* counters() const override;
    const AddressSpace* address_space() const override;
    TaskScheduler* data_access_scheduler() const override;
    DWORD server_state() const override;
    FILETIME start_time() const override;
    DataAccessSettings settings() const override;
    CALVEX_NODISCARD HRESULT default_time_bias(LONG* bias) const override;
    void note_out_of_memory() const override;
    bool out_of_memory_noted() const override;

    // IBackgroundGroupMaker: the group in a server object of the core's own, which counts
    // no connection; *group keeps that server object.
    CALVEX_NODISCARD HRESULT make_background_group(const std::u16string& name, DWORD rate_ms,
                                                   const std::vector<std::u16string>& item_ids,
                                                   ComPtr<IUnknown>* group) override;

    // A server object of the core's own (alarm subscriptions, the background poller's group),
    // which counts no connection. E_OUTOFMEMORY.
    CALVEX_NODISCARD HRESULT make_internal_server(ComPtr<IOPCServer>* server);

  private:
    // The settings of the running core (read again at each start).
    void refresh_settings();

    ServerCore* const core_;
    ModuleLock module_lock_;
    // Lock order: a leaf.
    mutable std::mutex settings_lock_;
    DataAccessSettings settings_;
    bool settings_read_ = false;
    bool activated_ = false;  // under the core's lock (start and stop run there)
};

// The Data Access class object: each creation is a new server object with a counted
// connection to the core; aggregation is refused.
class DataAccessFactory final : public ComObject<IClassFactory> {
  public:
    CALVEX_NODISCARD HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    CALVEX_NODISCARD HRESULT LockServer(bool lock) override;
};

// The parts a core is made with: the Data Access part and the Alarms and Events part.
ComPtr<IServerPart> make_server_part(ServerCore* core, ConnectionKind kind);
