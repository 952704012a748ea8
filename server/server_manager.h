// The administration class ("OPC Administrator"): lets a client hold the Data Access side, the
// Alarms and Events side or both of the server running without any OPC client.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/com/apartment.h"
#include "platform/com/dispatch.h"
#include "server/server_registry.h"

inline constexpr CLSID CLSID_DataAccessServer = make_guid("{43065C45-0A9B-4723-9F1C-B47AD81FE6E1}");
inline constexpr CLSID CLSID_AlarmsEventsServer =
    make_guid("{36F8F842-DBEE-4A3C-8709-A18C7F92C1B0}");
inline constexpr CLSID CLSID_ServerManager = make_guid("{91F8E8C6-6125-45DD-BB08-66A89326C27F}");

// The administration interface, a dual interface: its methods follow those of IDispatch. The
// type library describes no interface, so only calls through the interface table are served:
// IDispatch is answered, but it names and invokes nothing.
struct IServerManager : IDispatch {
    static constexpr IID kIID = make_guid("{3A0C6B41-5B6D-11D5-B0F0-009027242C59}");
    CALVEX_NODISCARD virtual HRESULT get_Server(IServerAdmin** server) = 0;
    CALVEX_NODISCARD virtual HRESULT get_DAActive(LONG* active) = 0;
    CALVEX_NODISCARD virtual HRESULT put_DAActive(LONG active) = 0;
    CALVEX_NODISCARD virtual HRESULT get_AEActive(LONG* active) = 0;
    CALVEX_NODISCARD virtual HRESULT put_AEActive(LONG active) = 0;
    CALVEX_NODISCARD virtual HRESULT get_DAPart(IDAPart** part) = 0;
    CALVEX_NODISCARD virtual HRESULT get_AEPart(IAEPart** part) = 0;
};

class ServerManager : public ComObject<IServerManager> {
  public:
    // IDispatch: no type information (0), no names (DISP_E_UNKNOWNNAME), no members
    // (DISP_E_MEMBERNOTFOUND).
    CALVEX_NODISCARD HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    CALVEX_NODISCARD HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    CALVEX_NODISCARD HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                           DISPID* rgDispId) override;
    CALVEX_NODISCARD HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                    DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                    EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    CALVEX_NODISCARD HRESULT get_Server(IServerAdmin** server) override;
    CALVEX_NODISCARD HRESULT get_DAActive(LONG* active) override;
    CALVEX_NODISCARD HRESULT put_DAActive(LONG active) override;
    CALVEX_NODISCARD HRESULT get_AEActive(LONG* active) override;
    CALVEX_NODISCARD HRESULT put_AEActive(LONG active) override;
    CALVEX_NODISCARD HRESULT get_DAPart(IDAPart** part) override;
    CALVEX_NODISCARD HRESULT get_AEPart(IAEPart** part) override;

    // The class object holds one reference for the life of the process; every further one is
    // a client's, and while there is any, the manager holds one module lock.
    ULONG AddRef() override;
    ULONG Release() override;

  protected:
    void* query_extra(REFIID riid) override {
        return riid == IDispatch::kIID ? static_cast<IDispatch*>(this) : nullptr;
    }

  private:
    struct Side {
        std::atomic<LONG> active{0};  // read without put_mutex_: a getter never waits for a put
        ComPtr<ServerCore> core;
        ComPtr<IServerPart> part;
    };
    CALVEX_NODISCARD HRESULT put_active(Side& side, ConnectionKind kind, LONG active);
    template <class PartInterface>
    CALVEX_NODISCARD HRESULT get_part(ConnectionKind kind, PartInterface** out);

    // Concurrent put calls from several clients run one at a time. Lock order: this, then the
    // registry lock, then the core lock (server_core.h). A release made here joins the core's
    // schedulers while this is held, so no scheduler task may call a put method; the getters
    // do not take it.
    std::mutex put_mutex_;
    Side da_;
    Side ae_;
};

// Every creation hands out the one shared ServerManager, made on the first request.
class ServerManagerFactory : public ComObject<IClassFactory> {
  public:
    CALVEX_NODISCARD HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    CALVEX_NODISCARD HRESULT LockServer(bool lock) override;

  private:
    // Lock order: a leaf; making the manager and QueryInterface take no other lock (the
    // module's count is atomic).
    std::mutex mutex_;
    ComPtr<ServerManager> instance_;
};
