// The OPC Data Access 2.05a interfaces and structures that this server answers to and calls,
// written from the published interface definitions: the official interface identifiers,
// method order and signatures, and the members of each structure in their official order and
// types, so that a build for the original platform serves real clients unchanged. The sizes of
// this build's structures are pinned below.
#pragma once

#include <cstddef>

#include "common/filetime.h"
#include "common/guid.h"
#include "common/hresult.h"
#include "common/quality.h"
#include "common/types.h"
#include "platform/com/connection.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

using OPCHANDLE = DWORD;
using BOOL = std::int32_t;
using FLOAT = float;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPUNKNOWN = IUnknown*;
using LPENUMSTRING = IEnumString*;

// The explicit values and the 32-bit base of this enum and those below are part of the interface:
// a client passes them as plain numbers, so renumbering one would change what an existing client
// asks for.
enum OPCDATASOURCE : std::int32_t { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };
enum OPCBROWSETYPE : std::int32_t { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCNAMESPACETYPE : std::int32_t { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
// Up needs no name, down takes the name of a branch below the current position, and OPC_BROWSE_TO
// jumps to a position given in full; the string argument of ChangeBrowsePosition carries that
// name.
enum OPCBROWSEDIRECTION : std::int32_t {
    OPC_BROWSE_UP = 1,
    OPC_BROWSE_DOWN = 2,
    OPC_BROWSE_TO = 3
};
// OPC_NOENUM is zero, so a value-initialised OPCITEMATTRIBUTES already says that the item has no
// EU information.
enum OPCEUTYPE : std::int32_t { OPC_NOENUM = 0, OPC_ANALOG = 1, OPC_ENUMERATED = 2 };
// The states start at 1, so a zeroed OPCSERVERSTATUS names none of them until dwServerState is
// set.
enum OPCSERVERSTATE : std::int32_t {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5
};
// These are plain numbers and not flags to combine: 1 | 4 would give 5, which is OPC_ENUM_PUBLIC
// and not a union of the two private scopes.
enum OPCENUMSCOPE : std::int32_t {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6
};

// One element of the array that IOPCSyncIO::Read returns. hClient is the client's own handle, so
// it can match the value to its item without a lookup by server handle. The receiver clears
// vDataValue in each element before it frees the array, since the variant may own a string or an
// array.
struct OPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
};

// GetStatus returns one of these in task memory. szVendorInfo is an allocation of its own, which
// the caller frees before the structure.
struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// What a client supplies for each item it adds or validates. This is input: the strings and the
// blob stay the caller's memory.
struct OPCITEMDEF {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    DWORD dwBlobSize;
    BYTE* pBlob;
    // VT_EMPTY asks for the item's canonical type, so no conversion is requested.
    VARTYPE vtRequestedDataType;
    WORD wReserved;
};

// One item as the attributes enumerator reports it. The two strings, the blob and the contents of
// vEUInfo are owned by the entry and must be released before the array that holds it.
struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    // COPCEnumItemAttributes::Next leaves the size at 0 and pBlob null from its
    // value-initialisation, so its entries carry no blob to free.
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
};

// The answer for one OPCITEMDEF, at the same index as the definition. hServer is the handle that
// the other IOPCItemMgt calls and the read and write calls take in phServer.
struct OPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
};

// This build's layouts (64-bit Linux: FILETIME is one 64-bit count, pointers are 8 bytes).
static_assert(sizeof(VARIANT) == 16);
// hClient takes 0 to 4, padding aligns the time at 8, the two words end at 20, and the variant's
// 8-byte alignment moves it to 24; 24 + 16 gives 40.
static_assert(sizeof(OPCITEMSTATE) == 40 && offsetof(OPCITEMSTATE, vDataValue) == 24);
// Three times fill 24 bytes, the state and two counts end at 36, four words end at 44, and the
// pointer is aligned up to 48; 48 + 8 gives 56.
static_assert(sizeof(OPCSERVERSTATUS) == 56 && offsetof(OPCSERVERSTATUS, szVendorInfo) == 48);
// The three 4-byte members after the strings end at 28, so pBlob is aligned to 32 and the type
// follows at 40. The two words end at 44 and the tail is padded to 48.
static_assert(sizeof(OPCITEMDEF) == 48 && offsetof(OPCITEMDEF, vtRequestedDataType) == 40);
// Five 4-byte members run from 16 to 36, pBlob is aligned to 40, the two types take 48 to 52 and
// the EU type 52 to 56, so the variant follows without padding and ends at 72.
static_assert(sizeof(OPCITEMATTRIBUTES) == 72 && offsetof(OPCITEMATTRIBUTES, vEUInfo) == 56);
// The type and the reserved word fill 4 to 8, the rights and the blob size reach 16, and the
// pointer needs no padding; 16 + 8 gives 24.
static_assert(sizeof(OPCITEMRESULT) == 24 && offsetof(OPCITEMRESULT, pBlob) == 16);

// As in every interface below, the virtual methods take the slots after those of IUnknown in the
// order written. A caller built separately finds them by slot, so inserting or swapping one would
// send its calls to the wrong method.
struct IEnumOPCItemAttributes : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A55-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                          ULONG* pceltFetched) = 0;
    CALVEX_NODISCARD virtual HRESULT Skip(ULONG celt) = 0;
    CALVEX_NODISCARD virtual HRESULT Reset() = 0;
    CALVEX_NODISCARD virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;

  protected:
    // Protected and not virtual: an interface pointer cannot be deleted, only released, and no
    // destructor entry is added to the table of methods. The other interfaces here do the same.
    ~IEnumOPCItemAttributes() = default;
};

// The server object a client starts from: it creates, finds and removes groups, and hands a group
// out through whichever interface riid asks for.
struct IOPCServer : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
    // ppUnk is typed as IUnknown but holds the interface that riid names, so the caller must
    // convert it to that type. phServerGroup receives the handle that RemoveGroup takes later, and
    // pRevisedUpdateRate the rate actually granted, which may differ from the one requested.
    CALVEX_NODISCARD virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive,
                                              DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                              LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD dwLCID, OPCHANDLE* phServerGroup,
                                              DWORD* pRevisedUpdateRate, REFIID riid,
                                              LPUNKNOWN* ppUnk) = 0;
    CALVEX_NODISCARD virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale,
                                                    LPWSTR* ppString) = 0;
    CALVEX_NODISCARD virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid,
                                                    LPUNKNOWN* ppUnk) = 0;
    CALVEX_NODISCARD virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    CALVEX_NODISCARD virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    CALVEX_NODISCARD virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid,
                                                           LPUNKNOWN* ppUnk) = 0;

  protected:
    ~IOPCServer() = default;
};

// Browsing works from a current position kept on the server's side: ChangeBrowsePosition moves it,
// and the item and name calls that follow are answered relative to it, so the order of calls
// matters.
struct IOPCBrowseServerAddressSpace : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A4F-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    CALVEX_NODISCARD virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                          LPCWSTR szString) = 0;
    CALVEX_NODISCARD virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                                      LPCWSTR szFilterCriteria,
                                                      VARTYPE vtDataTypeFilter,
                                                      DWORD dwAccessRightsFilter,
                                                      LPENUMSTRING* ppIEnumString) = 0;
    CALVEX_NODISCARD virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    CALVEX_NODISCARD virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID,
                                                       LPENUMSTRING* ppIEnumString) = 0;

  protected:
    ~IOPCBrowseServerAddressSpace() = default;
};

// Reads and changes the properties of one group. In SetState the inputs are pointers so that a
// null can mean "leave this one alone", which a plain value could not express.
struct IOPCGroupStateMgt : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A50-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                              LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD* pLCID, OPCHANDLE* phClientGroup,
                                              OPCHANDLE* phServerGroup) = 0;
    CALVEX_NODISCARD virtual HRESULT SetState(DWORD* pRequestedUpdateRate,
                                              DWORD* pRevisedUpdateRate, BOOL* pActive,
                                              LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD* pLCID, OPCHANDLE* phClientGroup) = 0;
    CALVEX_NODISCARD virtual HRESULT SetName(LPCWSTR szName) = 0;
    CALVEX_NODISCARD virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;

  protected:
    ~IOPCGroupStateMgt() = default;
};

// Blocking reads and writes of a group's items. dwCount is the length of the input arrays and also
// of each array returned.
struct IOPCSyncIO : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A52-011E-11D0-9675-0020AFD8ADB3}");
    // The HRESULT returned covers the call as a whole; ppErrors gives one result per handle, so
    // S_FALSE tells the caller to look there for items that failed.
    CALVEX_NODISCARD virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount,
                                          OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                                          HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                           HRESULT** ppErrors) = 0;

  protected:
    ~IOPCSyncIO() = default;
};

// Manages the items of one group. The calls work on batches: element i of each returned array
// answers element i of the input, and one bad item need not fail the others.
struct IOPCItemMgt : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A54-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                              OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                                   BOOL bBlobUpdate,
                                                   OPCITEMRESULT** ppValidationResults,
                                                   HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                                 HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer,
                                                    BOOL bActive, HRESULT** ppErrors) = 0;
    // phServer and phClient run in parallel, both dwCount long: phClient[i] becomes the client
    // handle of the item phServer[i].
    CALVEX_NODISCARD virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer,
                                                      OPCHANDLE* phClient, HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                                  VARTYPE* pRequestedDatatypes,
                                                  HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;

  protected:
    ~IOPCItemMgt() = default;
};

// The calls return before the work is done, and the outcome arrives through the client's
// IOPCDataCallback. dwTransactionID is chosen by the client and comes back in that callback; the
// cancel id is chosen by the server and is what Cancel2 takes.
struct IOPCAsyncIO2 : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A71-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                                          DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                           DWORD dwTransactionID, DWORD* pdwCancelID,
                                           HRESULT** ppErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID,
                                              DWORD* pdwCancelID) = 0;
    CALVEX_NODISCARD virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    CALVEX_NODISCARD virtual HRESULT SetEnable(BOOL bEnable) = 0;
    CALVEX_NODISCARD virtual HRESULT GetEnable(BOOL* pbEnable) = 0;

  protected:
    ~IOPCAsyncIO2() = default;
};

// Implemented by the client and called by the server, the reverse of the other interfaces. The
// arrays belong to the caller and are valid only during the call, so a receiver copies what it
// wants to keep.
struct IOPCDataCallback : IUnknown {
    static constexpr IID kIID = make_guid("{39C13A70-011E-11D0-9675-0020AFD8ADB3}");
    CALVEX_NODISCARD virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                                  HRESULT hrMasterquality, HRESULT hrMastererror,
                                                  DWORD dwCount, OPCHANDLE* phClientItems,
                                                  VARIANT* pvValues, WORD* pwQualities,
                                                  FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                    HRESULT hrMasterquality, HRESULT hrMastererror,
                                                    DWORD dwCount, OPCHANDLE* phClientItems,
                                                    VARIANT* pvValues, WORD* pwQualities,
                                                    FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    // A write returns no data, so there are no values, qualities or times here, only a client
    // handle and a result for each item.
    CALVEX_NODISCARD virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                     HRESULT hrMastererr, DWORD dwCount,
                                                     OPCHANDLE* pClienthandles,
                                                     HRESULT* pErrors) = 0;
    CALVEX_NODISCARD virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;

  protected:
    ~IOPCDataCallback() = default;
};

// Interfaces the server does not offer; their identifiers let a caller's QueryInterface be
// refused by name (and `calvex-opc shell` ask for them).
inline constexpr IID IID_IOPCServerPublicGroups =
    make_guid("{39C13A4E-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCPublicGroupStateMgt =
    make_guid("{39C13A51-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCAsyncIO = make_guid("{39C13A53-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCItemProperties = make_guid("{39C13A72-011E-11D0-9675-0020AFD8ADB3}");
// This identifier and the next belong to the set shared by all OPC servers, not to Data Access,
// hence the different series.
inline constexpr IID IID_IOPCCommon = make_guid("{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}");
inline constexpr IID IID_IOPCShutdown = make_guid("{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}");
