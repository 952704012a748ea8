// The one server instance of the process (ServerCore) and the registry through which every
// client object reaches it (ServerRegistry).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "platform/com/unknown.h"
#include "platform/sync/sync.h"
#include "server/module.h"
#include "server/settings.h"

class TaskScheduler;
class ServerCore;

// The three schedulers of a core: general, Data Access, Alarms and Events.
using CoreSchedulers = std::array<std::unique_ptr<TaskScheduler>, 3>;

// Schedulers taken out of a core under its locks (at shutdown, after a failed start, at the
// core's end) and stopped and joined only when this object goes, after the locks are left: a
// task still running may ask the core or the registry for something, and a worker cannot
// join itself. Declare it before the lock guards, so that it is destroyed after them.
//
// Until they are joined they count as a shutdown in progress, which a new connection waits
// for, so that initialisation and shutdown never overlap. When this object goes on a worker
// of one of them (the last release came from a task, say through its owner), that scheduler
// stops dispatching at once and another thread joins them all once the task has returned.
class RetiredSchedulers {
  public:
    RetiredSchedulers() = default;
    ~RetiredSchedulers();
    RetiredSchedulers(const RetiredSchedulers&) = delete;
    RetiredSchedulers& operator=(const RetiredSchedulers&) = delete;

    // Takes the schedulers of one core (those not yet taken); allocates nothing.
    void take(CoreSchedulers* from);

    // Whether any retired scheduler is still to be joined.
    static bool shutdown_in_progress();
    // Waits until every retired scheduler has been joined (and the threads that joined them
    // have ended). False at once, without waiting, when the calling thread is a worker of one
    // of them: it would be waiting for itself.
    static bool wait_for_shutdowns();
    // Takes `lock` once no shutdown is in progress: waits for shutdowns without it (their tasks
    // may need it), then checks again under it, as a shutdown starts only under the lock. False,
    // with the lock not held, where wait_for_shutdowns is.
    template <class Lock>
    static bool lock_after_shutdowns(Lock& lock) {
        while (true) {
            if (!wait_for_shutdowns()) {
                return false;
            }
            lock.lock();
            if (!shutdown_in_progress()) {
                return true;
            }
            lock.unlock();
        }
    }
    // Test hook: how many threads wait in wait_for_shutdowns now.
    static int waiting_for_test();

  private:
    // The schedulers of one core: taking them allocates nothing, so a shutdown under the
    // core's locks cannot fail for want of memory.
    CoreSchedulers schedulers_;
};

// What a connection gets while the calling thread is a worker of a core that is shutting
// down: it cannot wait for that shutdown, which waits for it.
inline constexpr HRESULT CO_E_SERVER_STOPPING = make_hresult(0x80004028);

enum class ConnectionKind : int { DataAccess = 1, AlarmsEvents = 2 };

// OPC server states.
inline constexpr DWORD OPC_STATUS_RUNNING = 1;
inline constexpr DWORD OPC_STATUS_FAILED = 2;
inline constexpr DWORD OPC_STATUS_NOCONFIG = 3;

// The Data Access or Alarms and Events part of the core: started when the first connection of
// its kind arrives, stopped when the last one goes.
struct IServerPart : IUnknown {
    virtual HRESULT start() = 0;
    virtual HRESULT stop() = 0;
    virtual ConnectionKind kind() const = 0;
};
struct IDAPart : IServerPart {
    static constexpr IID kIID = make_guid("{25691C91-A923-11D5-B0F6-009027242C59}");
};
struct IAEPart : IServerPart {
    static constexpr IID kIID = make_guid("{3BB90F71-A923-11D5-B0F6-009027242C59}");
};

// The core's administration interface: maker and product names.
struct IServerAdmin : IUnknown {
    static constexpr IID kIID = make_guid("{DDD191E1-5C17-11D5-B0F0-009027242C59}");
    virtual HRESULT get_MakerName(std::u16string* name) = 0;
    virtual HRESULT get_ProductName(std::u16string* name) = 0;
};

// A component of the core. Each new component is handed to those already in the core.
struct IServerComponent : IUnknown {
    virtual void component_added(IServerComponent* other) = 0;
};

// The configuration database: loads the configuration file into the address space.
struct IConfigurationComponent : IServerComponent {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0001}");
    virtual void set_counter_options(bool create_counters, bool show_counters) = 0;
    // Attaches to the core (creates its address-space loader).
    virtual HRESULT attach(ServerCore* core) = 0;
    virtual void detach() = 0;
    virtual HRESULT load(const std::u16string& file_name) = 0;
};

// The driver's scanner: polls the devices while the core runs.
struct IScannerComponent : IServerComponent {
    static constexpr IID kIID = make_guid("{6A1C6E10-3F0B-4B8E-9C55-1D0D9A7C0002}");
    virtual HRESULT attach(ServerCore* core) = 0;
    virtual void detach() = 0;
    virtual HRESULT start() = 0;
    virtual HRESULT stop() = 0;
};

// How a core gets the components that other layers build. The program wires the real ones; a
// test wires doubles. A missing factory makes the step that needs it fail with E_NOTIMPL.
struct ServerCoreServices {
    std::function<ComPtr<IConfigurationComponent>()> make_configuration;
    std::function<ComPtr<IScannerComponent>()> make_scanner;
    // The Data Access and Alarms and Events parts; without a factory a part that has nothing
    // to start yet is used.
    std::function<ComPtr<IServerPart>(ServerCore*, ConnectionKind)> make_part;
};

class ServerCore : public ComObject<IServerAdmin>, public Counted<ServerCore> {
  public:
    static constexpr const char* kCountName = "ServerCore";

    explicit ServerCore(const ServerCoreServices& services);
    ~ServerCore() override;

    // Counts one connection of this kind; the first connection of all initialises the core,
    // after any shutdown still in progress has ended. A part that fails to start fails this
    // connection only: with the other kind connected the core goes on running (state RUNNING);
    // without, it shuts down again (state FAILED).
    HRESULT connect(ConnectionKind kind, ComPtr<IServerPart>* part);
    // S_OK when this was the last connection (the core has shut down: scanner stopped,
    // schedulers joined, or, when called on one of their workers, stopped and handed to
    // another thread to join), S_FALSE otherwise.
    HRESULT disconnect(ConnectionKind kind, IServerPart* part);
    // The same under a caller's lock: the schedulers are only taken out into `retired`, which
    // the caller lets go after leaving its lock. connect's caller has waited for shutdowns.
    HRESULT connect(ConnectionKind kind, ComPtr<IServerPart>* part, RetiredSchedulers* retired);
    HRESULT disconnect(ConnectionKind kind, IServerPart* part, RetiredSchedulers* retired);
    ComPtr<IServerPart> part(ConnectionKind kind) const;

    DWORD server_state() const;
    FILETIME start_time() const;
    const ServerSettings& settings() const { return settings_; }
    LONG connection_count(ConnectionKind kind) const;
    TaskScheduler* general_scheduler() const { return schedulers_[0].get(); }
    TaskScheduler* da_scheduler() const { return schedulers_[1].get(); }
    TaskScheduler* ae_scheduler() const { return schedulers_[2].get(); }
    IConfigurationComponent* configuration() const { return configuration_.get(); }

    // Any E_OUTOFMEMORY anywhere is noted here; from then on the statuses report failure.
    static void note_out_of_memory();
    static bool out_of_memory_noted();
    static void clear_out_of_memory_for_tests();

    HRESULT get_MakerName(std::u16string* name) override;
    HRESULT get_ProductName(std::u16string* name) override;

  private:
    HRESULT initialise(RetiredSchedulers* retired);
    HRESULT start_components();
    void shut_down(RetiredSchedulers* retired);

    ModuleLock module_lock_;  // an existing core keeps the process alive
    ServerCoreServices services_;
    // Lock order: the registry lock, then the core lock, then a scheduler's locks. Re-entrant,
    // as a part or component may ask the core while it connects. Never held while a scheduler
    // is stopped or joined (RetiredSchedulers), since its running tasks may take it.
    mutable CriticalSection core_lock_;
    std::array<LONG, 3> counts_{};
    std::map<ConnectionKind, ComPtr<IServerPart>> parts_;
    ComPtr<IScannerComponent> scanner_;
    ComPtr<IConfigurationComponent> configuration_;
    std::vector<ComPtr<IServerComponent>> components_;
    std::array<std::unique_ptr<TaskScheduler>, 3> schedulers_;
    ServerSettings settings_;
    DWORD state_ = OPC_STATUS_NOCONFIG;
    FILETIME start_time_{};
};

// The map from instance number to core (only instance 0 exists), through which every client
// object connects and releases.
class ServerRegistry {
  public:
    static ServerRegistry& instance();

    // The services that newly created cores get.
    void set_services(const ServerCoreServices& services);

    HRESULT get_server(LONG instance, ComPtr<ServerCore>* core);
    HRESULT connect(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                    ComPtr<IServerPart>* part);
    HRESULT get_part(LONG instance, ConnectionKind kind, ComPtr<ServerCore>* core,
                     ComPtr<IServerPart>* part);
    HRESULT release(LONG instance, ServerCore* core, ConnectionKind kind, IServerPart* part);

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
