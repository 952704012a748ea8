// The Alarms and Events side of the core: the part that its connections start and stop, the
// host that the event server objects see the core through, and the Alarms and Events class
// object.
#pragma once

#include "opcae/event_core.h"
#include "opcae/event_server.h"
#include "platform/com/apartment.h"
#include "server/module.h"
#include "server/server_parts.h"

class ServerCore;

class AlarmsEventsPart final : public ComObject<IAEPart>, public IEventServerHost {
  public:
    // The core owns the part; the part does not hold the core.
    explicit AlarmsEventsPart(ServerCore* core);
    ~AlarmsEventsPart() override;

    // IServerPart, under the core's lock. The first Alarms and Events connection opens the
    // line (the alarms need values), starts the event server core on the loaded address
    // space and takes the engine's write-tracking events; the last one undoes it.
    CALVEX_NODISCARD HRESULT start() override;
    CALVEX_NODISCARD HRESULT stop() override;
    ConnectionKind kind() const override { return ConnectionKind::AlarmsEvents; }

    // IEventServerHost
    EventServerCore* event_core() override { return &events_; }
    DWORD server_state() const override;
    FILETIME start_time() const override;
    CounterStore* counters() const override;
    const char16_t* vendor_info() const override;

  private:
    ServerCore* const core_;
    ModuleLock module_lock_;
    EventServerCore events_;
    bool activated_ = false;  // under the core's lock (start and stop run there)
};

// The Alarms and Events class object: each creation is a new event server object with a
// counted connection to the core; aggregation is refused.
class AlarmsEventsFactory final : public ComObject<IClassFactory> {
  public:
    CALVEX_NODISCARD HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    CALVEX_NODISCARD HRESULT LockServer(bool lock) override;
};
