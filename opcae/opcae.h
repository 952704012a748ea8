// The OPC Alarms and Events 1.10 interfaces and structures that this server answers to and
// calls, written from the published interface definitions: the official interface identifiers,
// method order and signatures, and the members of each structure in their official order and
// types, so that a build for the original platform serves real clients unchanged. The result
// codes are in common/hresult.h. The sizes of this build's structures are pinned below.
#pragma once

#include <cstddef>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "common/types.h"
#include "opcda/opcda.h"  // OPCHANDLE, BOOL, LPWSTR and LPCWSTR, shared with Data Access
#include "platform/com/connection.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// Event types (a filter's event-type mask is their union).
inline constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
inline constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
inline constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
// The union is 0x0001 | 0x0002 | 0x0004 = 0x0007. The subscription's default filter starts from
// this value, so an event type added above must be added here too, or a fresh subscription would
// leave it out.
inline constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// Which parts of a condition an event reports as changed (ONEVENTSTRUCT::wChangeMask).
inline constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
inline constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
inline constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
inline constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
inline constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
inline constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
inline constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
// The eight flags fill the low byte of the WORD, and one event can carry several: a change of both
// active and acknowledged state is 0x0001 | 0x0002 = 0x0003.
inline constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// A condition's state bits (ONEVENTSTRUCT::wNewState, OPCCONDITIONSTATE::wState).
inline constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
// These bits do not line up with the change flags above: 0x0002 means active here but a changed
// acknowledgement there, so a change mask cannot be tested against a state directly. As examples,
// 0x0003 is enabled, active and unacknowledged, and 0x0005 is enabled, inactive and acknowledged.
inline constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
inline constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// The filters a server supports (QueryAvailableFilters).
inline constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
inline constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
inline constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
inline constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
// The five bits match the argument groups of SetFilter: event type, categories, severity range,
// areas and sources.
inline constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// The fixed 32-bit base keeps dwServerState at four bytes, on which the offsets pinned below
// depend. Values start at 1, so a zero-filled status names no state.
enum OPCEVENTSERVERSTATE : std::int32_t {
    OPCAE_STATUS_RUNNING = 1,
    OPCAE_STATUS_FAILED = 2,
    OPCAE_STATUS_NOCONFIG = 3,
    OPCAE_STATUS_SUSPENDED = 4,
    OPCAE_STATUS_TEST = 5,
    OPCAE_STATUS_COMM_FAULT = 6
};
enum OPCAEBROWSEDIRECTION : std::int32_t {
    OPCAE_BROWSE_UP = 1,
    OPCAE_BROWSE_DOWN = 2,
    OPCAE_BROWSE_TO = 3
};
enum OPCAEBROWSETYPE : std::int32_t { OPC_AREA = 1, OPC_SOURCE = 2 };

// Plain data with raw pointers and no destructor: copying the structure copies the pointers, not
// the texts or attribute values behind them. Whoever fills it must keep those alive until OnEvent
// returns.
struct ONEVENTSTRUCT {
    WORD wChangeMask;
    WORD wNewState;
    LPWSTR szSource;
    FILETIME ftTime;
    LPWSTR szMessage;
    DWORD dwEventType;
    DWORD dwEventCategory;
    DWORD dwSeverity;
    LPWSTR szConditionName;
    LPWSTR szSubconditionName;
    WORD wQuality;
    // Fills the two bytes between wQuality at 64 and bAckRequired at 68, which alignment would
    // otherwise leave as unnamed padding.
    WORD wReserved;
    BOOL bAckRequired;
    // A client hands this time and dwCookie back to AckCondition, with the source and condition
    // name, to say which occurrence it acknowledges. Both must therefore reach the client exactly
    // as the condition holds them.
    FILETIME ftActiveTime;
    DWORD dwCookie;
    // The length of pEventAttributes. The values carry no attribute IDs, so a client matches them
    // by position to the order it gave SelectReturnedAttributes.
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    LPWSTR szActorID;
};

// GetStatus hands this out through a double pointer, so by COM's rule for out parameters the
// server allocates the block and szVendorInfo, and the client frees both.
struct OPCEVENTSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCEVENTSERVERSTATE dwServerState;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// Holds two independent sets of parallel arrays, one sized by dwNumSCs and one by dwNumEventAttrs.
// Mixing up the counts would read past the end of the shorter set.
struct OPCCONDITIONSTATE {
    WORD wState;
    WORD wReserved1;
    LPWSTR szActiveSubCondition;
    LPWSTR szASCDefinition;
    DWORD dwASCSeverity;
    LPWSTR szASCDescription;
    WORD wQuality;
    WORD wReserved2;
    FILETIME ftLastAckTime;
    FILETIME ftSubCondLastActive;
    FILETIME ftCondLastActive;
    FILETIME ftCondLastInactive;
    LPWSTR szAcknowledgerID;
    LPWSTR szComment;
    // The length of the four arrays that follow; index i in each describes the same subcondition.
    DWORD dwNumSCs;
    LPWSTR* pszSCNames;
    LPWSTR* pszSCDefinitions;
    DWORD* pdwSCSeverities;
    LPWSTR* pszSCDescriptions;
    // The length of both pEventAttributes and pErrors. Entry i answers the i-th ID passed to
    // GetConditionState, and its error code tells whether that value can be used.
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    HRESULT* pErrors;
};

// This build's layouts (64-bit Linux: FILETIME is one 64-bit count, pointers are 8 bytes).
static_assert(sizeof(ONEVENTSTRUCT) == 104);
// Offsets are pinned as well as the size because two members of equal size could trade places
// without changing sizeof. Here two WORDs end at 4, and four bytes of padding bring the pointer to
// 8.
static_assert(offsetof(ONEVENTSTRUCT, szSource) == 8 && offsetof(ONEVENTSTRUCT, ftTime) == 16);
// Three DWORDs from 32 end at 44, and padding moves the next pointer to 48.
static_assert(offsetof(ONEVENTSTRUCT, dwEventType) == 32 &&
              offsetof(ONEVENTSTRUCT, szConditionName) == 48);
static_assert(offsetof(ONEVENTSTRUCT, wQuality) == 64 &&
              offsetof(ONEVENTSTRUCT, bAckRequired) == 68);
static_assert(offsetof(ONEVENTSTRUCT, ftActiveTime) == 72 &&
              offsetof(ONEVENTSTRUCT, dwNumEventAttrs) == 84);
static_assert(offsetof(ONEVENTSTRUCT, pEventAttributes) == 88 &&
              offsetof(ONEVENTSTRUCT, szActorID) == 96);
static_assert(sizeof(OPCEVENTSERVERSTATUS) == 48);
// The state ends at 28 and four WORDs end at 36, so the pointer is aligned up to 40.
static_assert(offsetof(OPCEVENTSERVERSTATUS, dwServerState) == 24 &&
              offsetof(OPCEVENTSERVERSTATUS, wBuildNumber) == 32 &&
              offsetof(OPCEVENTSERVERSTATUS, szVendorInfo) == 40);
static_assert(sizeof(OPCCONDITIONSTATE) == 160);
static_assert(offsetof(OPCCONDITIONSTATE, szActiveSubCondition) == 8 &&
              offsetof(OPCCONDITIONSTATE, dwASCSeverity) == 24);
static_assert(offsetof(OPCCONDITIONSTATE, wQuality) == 40 &&
              offsetof(OPCCONDITIONSTATE, ftLastAckTime) == 48);
static_assert(offsetof(OPCCONDITIONSTATE, ftCondLastInactive) == 72 &&
              offsetof(OPCCONDITIONSTATE, szComment) == 88);
// The count at 96 is padded to 104, and two pointers then put pdwSCSeverities at 120.
static_assert(offsetof(OPCCONDITIONSTATE, dwNumSCs) == 96 &&
              offsetof(OPCCONDITIONSTATE, pdwSCSeverities) == 120);
static_assert(offsetof(OPCCONDITIONSTATE, dwNumEventAttrs) == 136 &&
              offsetof(OPCCONDITIONSTATE, pErrors) == 152);

// Binary clients call through the position of a method in the virtual table, so methods must not
// be reordered, inserted or removed. That includes methods a server answers with E_NOTIMPL.
struct IOPCEventServer : IUnknown {
    // The four identifiers in this header differ in just the last digit of their first group (1,
    // 5, 7 and F), so a copied line needs that digit checked.
    static constexpr IID kIID = make_guid("{65168851-5783-11D1-84A0-00608CB8A7E9}");
    CALVEX_NODISCARD virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) = 0;
    // The revised values report what was applied: by the subscription's limits, a request for 10
    // ms and 20000 events becomes 50 ms and 10000. The codes for this are successes, so a caller
    // that tests only for failure would miss the revision.
    CALVEX_NODISCARD virtual HRESULT CreateEventSubscription(
        BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize, OPCHANDLE hClientSubscription,
        REFIID riid, LPUNKNOWN* ppUnk, DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;
    CALVEX_NODISCARD virtual HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) = 0;
    // dwEventType is a mask and may name several types at once, while the dwEventCategory of the
    // queries below is a single ID. The two output arrays are parallel and share pdwCount; the
    // client frees the strings, then the arrays.
    CALVEX_NODISCARD virtual HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount,
                                                          DWORD** ppdwEventCategories,
                                                          LPWSTR** ppszEventCategoryDescs) = 0;
    CALVEX_NODISCARD virtual HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                                         LPWSTR** ppszConditionNames) = 0;
    CALVEX_NODISCARD virtual HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                                            LPWSTR** ppszSubConditionNames) = 0;
    CALVEX_NODISCARD virtual HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                                           LPWSTR** ppszConditionNames) = 0;
    CALVEX_NODISCARD virtual HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                                          DWORD** ppdwAttrIDs,
                                                          LPWSTR** ppszAttrDescs,
                                                          VARTYPE** ppvtAttrTypes) = 0;
    // No output count exists: the three output arrays are as long as the dwCount IDs passed in.
    CALVEX_NODISCARD virtual HRESULT TranslateToItemIDs(
        LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName, LPWSTR szSubconditionName,
        DWORD dwCount, DWORD* pdwAssocAttrIDs, LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
        CLSID** ppCLSIDs) = 0;
    CALVEX_NODISCARD virtual HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName,
                                                       DWORD dwNumEventAttrs,
                                                       DWORD* pdwAttributeIDs,
                                                       OPCCONDITIONSTATE** ppConditionState) = 0;
    // One HRESULT covers the whole list, here and in the three methods below, so a failure cannot
    // tell the caller which entry caused it.
    CALVEX_NODISCARD virtual HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
    CALVEX_NODISCARD virtual HRESULT EnableConditionBySource(DWORD dwNumSources,
                                                             LPWSTR* pszSources) = 0;
    CALVEX_NODISCARD virtual HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
    CALVEX_NODISCARD virtual HRESULT DisableConditionBySource(DWORD dwNumSources,
                                                              LPWSTR* pszSources) = 0;
    // The source, condition name, active time and cookie arrays run in parallel for dwCount
    // entries, with one acknowledger and comment shared by them. ppErrors returns a result per
    // entry, so the return value alone does not show which acknowledgements succeeded.
    CALVEX_NODISCARD virtual HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID,
                                                  LPWSTR szComment, LPWSTR* pszSource,
                                                  LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                                                  DWORD* pdwCookie, HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) = 0;

  protected:
    // Protected, so deleting through an interface pointer does not compile and lifetime stays with
    // Release. It is not virtual because a virtual destructor would add entries to the table that
    // clients do not expect.
    ~IOPCEventServer() = default;
};

struct IOPCEventSubscriptionMgt : IUnknown {
    static constexpr IID kIID = make_guid("{65168855-5783-11D1-84A0-00608CB8A7E9}");
    // A list is restrictive only when it has entries: the subscription's default filter has three
    // empty lists and severities 1 to 1000, and passes every event.
    CALVEX_NODISCARD virtual HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories,
                                               DWORD* pdwEventCategories, DWORD dwLowSeverity,
                                               DWORD dwHighSeverity, DWORD dwNumAreas,
                                               LPWSTR* pszAreaList, DWORD dwNumSources,
                                               LPWSTR* pszSourceList) = 0;
    CALVEX_NODISCARD virtual HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories,
                                               DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                                               DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                                               LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                                               LPWSTR** ppszSourceList) = 0;
    CALVEX_NODISCARD virtual HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                                              DWORD* dwAttributeIDs) = 0;
    CALVEX_NODISCARD virtual HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                                           DWORD** ppdwAttributeIDs) = 0;
    // dwConnection is the cookie that Advise returned for the client's sink, so a refresh goes to
    // one connection. CancelRefresh names the refresh by the same cookie.
    CALVEX_NODISCARD virtual HRESULT Refresh(DWORD dwConnection) = 0;
    CALVEX_NODISCARD virtual HRESULT CancelRefresh(DWORD dwConnection) = 0;
    CALVEX_NODISCARD virtual HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime,
                                              DWORD* pdwMaxSize,
                                              OPCHANDLE* phClientSubscription) = 0;
    // The first three inputs are pointers so that null can mean no change to that setting. The
    // client handle is passed by value and has no such form, so a caller must supply the one it
    // wants on each call.
    CALVEX_NODISCARD virtual HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime,
                                              DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                                              DWORD* pdwRevisedBufferTime,
                                              DWORD* pdwRevisedMaxSize) = 0;

  protected:
    ~IOPCEventSubscriptionMgt() = default;
};

// The client's callback, reached through the subscription's connection point.
struct IOPCEventSink : IUnknown {
    static constexpr IID kIID = make_guid("{6516885F-5783-11D1-84A0-00608CB8A7E9}");
    // The server owns pEvents and what it points to, so a sink must copy whatever it needs before
    // returning. A full batch of 10000 events is 1,040,000 bytes of structures alone, at 104 bytes
    // apiece.
    CALVEX_NODISCARD virtual HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh,
                                             BOOL bLastRefresh, DWORD dwCount,
                                             ONEVENTSTRUCT* pEvents) = 0;

  protected:
    ~IOPCEventSink() = default;
};

// Not offered by this server (CreateAreaBrowser answers E_NOTIMPL); the identifier lets a
// caller's QueryInterface be refused by name.
inline constexpr IID IID_IOPCEventAreaBrowser = make_guid("{65168857-5783-11D1-84A0-00608CB8A7E9}");
