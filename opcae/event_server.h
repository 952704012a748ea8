// The event server object (COPCEventServer): one per client connection to the Alarms and
// Events class. It carries IOPCEventServer over the shared event server core: status,
// subscriptions, condition states and acknowledgements; the browsing and query half of the
// interface answers E_NOTIMPL.
#pragma once

#include "common/filetime.h"
#include "common/hresult.h"
#include "common/object_count.h"
#include "common/types.h"
#include "opcae/event_core.h"
#include "opcae/opcae.h"
#include "platform/com/unknown.h"

class CounterStore;

// The core as an event server object sees it.
struct IEventServerHost {
    virtual EventServerCore* event_core() = 0;
    // The core's state (the Alarms and Events states have the Data Access numbers).
    virtual DWORD server_state() const = 0;
    virtual FILETIME start_time() const = 0;
    virtual CounterStore* counters() const = 0;
    // The vendor text of the status: the Data Access server's.
    virtual const char16_t* vendor_info() const = 0;

  protected:
    ~IEventServerHost() = default;
};

// The version the status reports: 3.50 build 1.
inline constexpr WORD kEventServerMajorVersion = 3;
inline constexpr WORD kEventServerMinorVersion = 50;
inline constexpr WORD kEventServerBuildNumber = 1;

// Frees what an OPCCONDITIONSTATE holds (not the structure itself) and zeroes it.
void free_condition_state_members(OPCCONDITIONSTATE* state) noexcept;

class COPCEventServer final : public ComObject<IOPCEventServer>, public Counted<COPCEventServer> {
  public:
    static constexpr const char* kCountName = "COPCEventServer";

    // `connection` keeps `host` alive (the client's counted connection to the core); it is
    // let go last, after the subscriptions that hold this object have gone.
    COPCEventServer(IEventServerHost* host, ComPtr<IUnknown> connection);

    CALVEX_NODISCARD HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override;
    CALVEX_NODISCARD HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime,
                                                     DWORD dwMaxSize, OPCHANDLE hClientSubscription,
                                                     REFIID riid, LPUNKNOWN* ppUnk,
                                                     DWORD* pdwRevisedBufferTime,
                                                     DWORD* pdwRevisedMaxSize) override;
    CALVEX_NODISCARD HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override;
    CALVEX_NODISCARD HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount,
                                                  DWORD** ppdwEventCategories,
                                                  LPWSTR** ppszEventCategoryDescs) override;
    CALVEX_NODISCARD HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                                 LPWSTR** ppszConditionNames) override;
    CALVEX_NODISCARD HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                                    LPWSTR** ppszSubConditionNames) override;
    CALVEX_NODISCARD HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                                   LPWSTR** ppszConditionNames) override;
    CALVEX_NODISCARD HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                                  DWORD** ppdwAttrIDs, LPWSTR** ppszAttrDescs,
                                                  VARTYPE** ppvtAttrTypes) override;
    CALVEX_NODISCARD HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory,
                                                LPWSTR szConditionName, LPWSTR szSubconditionName,
                                                DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                                LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                                                CLSID** ppCLSIDs) override;
    CALVEX_NODISCARD HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName,
                                               DWORD dwNumEventAttrs, DWORD* pdwAttributeIDs,
                                               OPCCONDITIONSTATE** ppConditionState) override;
    CALVEX_NODISCARD HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
    CALVEX_NODISCARD HRESULT EnableConditionBySource(DWORD dwNumSources,
                                                     LPWSTR* pszSources) override;
    CALVEX_NODISCARD HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
    CALVEX_NODISCARD HRESULT DisableConditionBySource(DWORD dwNumSources,
                                                      LPWSTR* pszSources) override;
    CALVEX_NODISCARD HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                                          LPWSTR* pszSource, LPWSTR* pszConditionName,
                                          FILETIME* pftActiveTime, DWORD* pdwCookie,
                                          HRESULT** ppErrors) override;
    CALVEX_NODISCARD HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) override;

  private:
    void count(DWORD id) const;

    IEventServerHost* const host_;
    const ComPtr<IUnknown> connection_;
};
