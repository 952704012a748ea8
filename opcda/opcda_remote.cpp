/*
 * Lets the Data Access interfaces be called through the RPC layer. For each interface a set of
 * Method descriptors says how every parameter travels, a Desc lists them in the interface's method
 * order, and a Proxy implements the interface by passing its arguments to call<> with the matching
 * descriptor. The numbers in InArray, OutArray and OutIface are zero-based parameter positions:
 * that of the element count for an array, that of the riid for an interface pointer.
 * register_opcda_interfaces, the one function visible outside, hands each proxy's description to
 * the RPC layer.
 */
#include "opcda/opcda_remote.h"

#include "platform/rpc/interfaces.h"

namespace {

using rpc::In;
using rpc::InArray;
using rpc::InPtr;
using rpc::InterfaceDesc;
using rpc::InterfaceProxy;
using rpc::Method;
using rpc::Out;
using rpc::OutAlloc;
using rpc::OutArray;
using rpc::OutIface;

namespace server {
// The time bias and the deadband are [in, unique]: null asks for the server's default.
using AddGroup =
    Method<&IOPCServer::AddGroup, In, In, In, In, InPtr, InPtr, In, Out, Out, In, OutIface<9>>;
using GetErrorString = Method<&IOPCServer::GetErrorString, In, In, Out>;
using GetGroupByName = Method<&IOPCServer::GetGroupByName, In, In, OutIface<1>>;
using GetStatus = Method<&IOPCServer::GetStatus, OutAlloc>;
using RemoveGroup = Method<&IOPCServer::RemoveGroup, In, In>;
using CreateGroupEnumerator = Method<&IOPCServer::CreateGroupEnumerator, In, In, OutIface<1>>;
using Desc = InterfaceDesc<IOPCServer, AddGroup, GetErrorString, GetGroupByName, GetStatus,
                           RemoveGroup, CreateGroupEnumerator>;
// As in the other proxies here, override ties each method to the interface's signature, so a
// change in opcda.h that is not followed here fails to compile. Inside the class a bare AddGroup
// would find the member function, which is why each call names its descriptor through the
// namespace.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        // Counting from zero, szName is 0 and pRevisedUpdateRate is 8, so riid is 9, the number in
        // OutIface<9>. A parameter added before riid would need that number raised. The arguments
        // must be passed in declaration order, since the descriptor's tags are matched to them by
        // position.
        return call<server::AddGroup>(szName, bActive, dwRequestedUpdateRate, hClientGroup,
                                      pTimeBias, pPercentDeadband, dwLCID, phServerGroup,
                                      pRevisedUpdateRate, riid, ppUnk);
    }
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
        // The string comes back through a plain Out, with ppString receiving a pointer that the
        // caller then owns and frees.
        return call<server::GetErrorString>(dwError, dwLocale, ppString);
    }
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        // riid is the second parameter, hence OutIface<1>: it tells which interface the returned
        // pointer stands for, as LPUNKNOWN alone does not.
        return call<server::GetGroupByName>(szName, riid, ppUnk);
    }
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
        // The one method in these descriptors that uses OutAlloc: the caller supplies only the
        // place for a pointer, and the single structure it will point to is allocated for it.
        return call<server::GetStatus>(ppServerStatus);
    }
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
        // Takes the handle that AddGroup gave in phServerGroup. Both parameters are inputs, so
        // only the HRESULT comes back.
        return call<server::RemoveGroup>(hServerGroup, bForce);
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
        // dwScope chooses which groups are listed and riid the kind of enumerator, so the
        // pointer's type is again known only through parameter 1.
        return call<server::CreateGroupEnumerator>(dwScope, riid, ppUnk);
    }
};
}  // namespace server

namespace browse {
using QueryOrganization = Method<&IOPCBrowseServerAddressSpace::QueryOrganization, Out>;
using ChangeBrowsePosition = Method<&IOPCBrowseServerAddressSpace::ChangeBrowsePosition, In, In>;
using BrowseOPCItemIDs =
    Method<&IOPCBrowseServerAddressSpace::BrowseOPCItemIDs, In, In, In, In, Out>;
using GetItemID = Method<&IOPCBrowseServerAddressSpace::GetItemID, In, Out>;
using BrowseAccessPaths = Method<&IOPCBrowseServerAddressSpace::BrowseAccessPaths, In, Out>;
using Desc = InterfaceDesc<IOPCBrowseServerAddressSpace, QueryOrganization, ChangeBrowsePosition,
                           BrowseOPCItemIDs, GetItemID, BrowseAccessPaths>;
// The proxy keeps no browse position of its own: each call is forwarded as it comes, and the
// position lives with the object at the other end.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
        return call<browse::QueryOrganization>(pNameSpaceType);
    }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
        // A move has no output besides its HRESULT; the new position shows only in the answers to
        // later calls.
        return call<browse::ChangeBrowsePosition>(dwBrowseDirection, szString);
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             LPENUMSTRING* ppIEnumString) override {
        // ppIEnumString is a plain Out and not an OutIface, because its type already says
        // IEnumString and there is no riid to point at.
        return call<browse::BrowseOPCItemIDs>(dwBrowseFilterType, szFilterCriteria,
                                              vtDataTypeFilter, dwAccessRightsFilter,
                                              ppIEnumString);
    }
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        // szItemDataID is declared as a writable string, as the interface has it, but the
        // descriptor marks it In: nothing is copied back into it. Only szItemID is written.
        return call<browse::GetItemID>(szItemDataID, szItemID);
    }
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
        return call<browse::BrowseAccessPaths>(szItemID, ppIEnumString);
    }
};
}  // namespace browse

namespace group_state {
using GetState = Method<&IOPCGroupStateMgt::GetState, Out, Out, Out, Out, Out, Out, Out, Out>;
// Every value SetState takes is [in, unique]: null leaves that property as it is.
using SetState =
    Method<&IOPCGroupStateMgt::SetState, InPtr, Out, InPtr, InPtr, InPtr, InPtr, InPtr>;
using SetName = Method<&IOPCGroupStateMgt::SetName, In>;
using CloneGroup = Method<&IOPCGroupStateMgt::CloneGroup, In, In, OutIface<1>>;
using Desc = InterfaceDesc<IOPCGroupStateMgt, GetState, SetState, SetName, CloneGroup>;
// The two state calls are mirror images: GetState has eight outputs and no input, while SetState
// has inputs that may be null with a single output among them.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override {
        // Eight tags for eight pointers, all Out. ppName is the one whose result is itself an
        // allocation, a string the caller has to free.
        return call<group_state::GetState>(pUpdateRate, pActive, ppName, pTimeBias,
                                           pPercentDeadband, pLCID, phClientGroup, phServerGroup);
    }
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                     OPCHANDLE* phClientGroup) override {
        // The second parameter, pRevisedUpdateRate, is the only Out; the other six are InPtr.
        // Swapping the first two would still compile, since both are DWORD pointers, but would
        // send the revised rate's storage as the request.
        return call<group_state::SetState>(pRequestedUpdateRate, pRevisedUpdateRate, pActive,
                                           pTimeBias, pPercentDeadband, pLCID, phClientGroup);
    }
    HRESULT SetName(LPCWSTR szName) override { return call<group_state::SetName>(szName); }
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        // As with a new group, riid at position 1 decides the interface through which the clone is
        // returned.
        return call<group_state::CloneGroup>(szName, riid, ppUnk);
    }
};
}  // namespace group_state

namespace item_mgt {
using AddItems = Method<&IOPCItemMgt::AddItems, In, InArray<0>, OutArray<0>, OutArray<0>>;
using ValidateItems =
    Method<&IOPCItemMgt::ValidateItems, In, InArray<0>, In, OutArray<0>, OutArray<0>>;
using RemoveItems = Method<&IOPCItemMgt::RemoveItems, In, InArray<0>, OutArray<0>>;
using SetActiveState = Method<&IOPCItemMgt::SetActiveState, In, InArray<0>, In, OutArray<0>>;
using SetClientHandles =
    Method<&IOPCItemMgt::SetClientHandles, In, InArray<0>, InArray<0>, OutArray<0>>;
using SetDatatypes = Method<&IOPCItemMgt::SetDatatypes, In, InArray<0>, InArray<0>, OutArray<0>>;
using CreateEnumerator = Method<&IOPCItemMgt::CreateEnumerator, In, OutIface<0>>;
using Desc = InterfaceDesc<IOPCItemMgt, AddItems, ValidateItems, RemoveItems, SetActiveState,
                           SetClientHandles, SetDatatypes, CreateEnumerator>;
// The batch calls put dwCount first, so their array tags all carry 0, whether the array goes in or
// comes back. CreateEnumerator is the exception: it has no count, and there the 0 in OutIface<0>
// means riid.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override {
        // With dwCount 3, three definitions are sent, and three results and three error codes come
        // back in two separate arrays, both of which the caller frees.
        return call<item_mgt::AddItems>(dwCount, pItemArray, ppAddResults, ppErrors);
    }
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
        // bBlobUpdate stands between the input and the output arrays, but the count is still
        // parameter 0, so the array tags are the same as for AddItems.
        return call<item_mgt::ValidateItems>(dwCount, pItemArray, bBlobUpdate, ppValidationResults,
                                             ppErrors);
    }
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
        return call<item_mgt::RemoveItems>(dwCount, phServer, ppErrors);
    }
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                           HRESULT** ppErrors) override {
        // One bActive applies to the whole batch, so it is a plain In, while the handles before it
        // are an array.
        return call<item_mgt::SetActiveState>(dwCount, phServer, bActive, ppErrors);
    }
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override {
        // Both input arrays take their length from parameter 0, so phClient must have as many
        // elements as phServer.
        return call<item_mgt::SetClientHandles>(dwCount, phServer, phClient, ppErrors);
    }
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override {
        // The types form an array parallel to the handles, one for each item, unlike the single
        // flag of SetActiveState.
        return call<item_mgt::SetDatatypes>(dwCount, phServer, pRequestedDatatypes, ppErrors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        // The enumerator is asked for by riid, the first parameter, and its own calls then go
        // through the item_enum proxy below when IEnumOPCItemAttributes was requested.
        return call<item_mgt::CreateEnumerator>(riid, ppUnk);
    }
};
}  // namespace item_mgt

namespace item_enum {
// Unlike COM's enumerators, Next hands out an array it allocates, as long as *pceltFetched.
using Next = Method<&IEnumOPCItemAttributes::Next, In, OutArray<2>, Out>;
using Skip = Method<&IEnumOPCItemAttributes::Skip, In>;
using Reset = Method<&IEnumOPCItemAttributes::Reset>;
using Clone = Method<&IEnumOPCItemAttributes::Clone, Out>;
using Desc = InterfaceDesc<IEnumOPCItemAttributes, Next, Skip, Reset, Clone>;
// Carries the calls of an enumerator whose position is kept at the other end, so nothing about the
// walk is stored here.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
        // The length comes from the output parameter 2 and not from celt: if 10 are asked for and
        // 4 are left, *pceltFetched is 4 and four entries are carried back, not ten.
        return call<item_enum::Next>(celt, ppItemArray, pceltFetched);
    }
    HRESULT Skip(ULONG celt) override { return call<item_enum::Skip>(celt); }
    // Reset has no parameters, so its descriptor lists no tags after the method.
    HRESULT Reset() override { return call<item_enum::Reset>(); }
    HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override {
        // The pointer type fixes the interface of the clone, so a plain Out is enough and no riid
        // position is given.
        return call<item_enum::Clone>(ppEnumItemAttributes);
    }
};
}  // namespace item_enum

namespace sync_io {
using Read = Method<&IOPCSyncIO::Read, In, In, InArray<1>, OutArray<1>, OutArray<1>>;
using Write = Method<&IOPCSyncIO::Write, In, InArray<0>, InArray<0>, OutArray<0>>;
using Desc = InterfaceDesc<IOPCSyncIO, Read, Write>;
// The two calls differ in where the count stands: Read has dwSource before it, so its arrays use
// 1, while those of Write use 0.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
        // For two handles the caller gets two OPCITEMSTATE entries and two error codes. Using 0
        // here would take the data source for the length: OPC_DS_DEVICE is 2, so a batch of five
        // would be carried as two.
        return call<sync_io::Read>(dwSource, dwCount, phServer, ppItemValues, ppErrors);
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  HRESULT** ppErrors) override {
        // The values travel in only, as an array parallel to the handles. What comes back is one
        // error code per item.
        return call<sync_io::Write>(dwCount, phServer, pItemValues, ppErrors);
    }
};
}  // namespace sync_io

namespace async_io {
using Read = Method<&IOPCAsyncIO2::Read, In, InArray<0>, In, Out, OutArray<0>>;
using Write = Method<&IOPCAsyncIO2::Write, In, InArray<0>, InArray<0>, In, Out, OutArray<0>>;
using Refresh2 = Method<&IOPCAsyncIO2::Refresh2, In, In, Out>;
using Cancel2 = Method<&IOPCAsyncIO2::Cancel2, In>;
using SetEnable = Method<&IOPCAsyncIO2::SetEnable, In>;
using GetEnable = Method<&IOPCAsyncIO2::GetEnable, Out>;
using Desc = InterfaceDesc<IOPCAsyncIO2, Read, Write, Refresh2, Cancel2, SetEnable, GetEnable>;
// Unlike sync_io, both Read and Write here begin with dwCount, so their arrays use 0. The values
// read are not an output of these calls; they arrive through IOPCDataCallback.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override {
        // Only the cancel id and the per-item errors return from the call itself. The errors say
        // which items were accepted for reading, not how the read ended.
        return call<async_io::Read>(dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors);
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override {
        // dwTransactionID and pdwCancelID are both DWORD-based but go opposite ways: the client's
        // id is an In, the server's an Out.
        return call<async_io::Write>(dwCount, phServer, pItemValues, dwTransactionID, pdwCancelID,
                                     ppErrors);
    }
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override {
        // No handles and no error array: a refresh covers the group, so there is nothing to count
        // and no array tag.
        return call<async_io::Refresh2>(dwSource, dwTransactionID, pdwCancelID);
    }
    // Takes the id returned through pdwCancelID by Read, Write or Refresh2, not the client's
    // transaction id.
    HRESULT Cancel2(DWORD dwCancelID) override { return call<async_io::Cancel2>(dwCancelID); }
    HRESULT SetEnable(BOOL bEnable) override { return call<async_io::SetEnable>(bEnable); }
    HRESULT GetEnable(BOOL* pbEnable) override { return call<async_io::GetEnable>(pbEnable); }
};
}  // namespace async_io

namespace data_callback {
// Each array holds dwCount elements, one per item.
using OnDataChange = Method<&IOPCDataCallback::OnDataChange, In, In, In, In, In, InArray<4>,
                            InArray<4>, InArray<4>, InArray<4>, InArray<4>>;
using OnReadComplete = Method<&IOPCDataCallback::OnReadComplete, In, In, In, In, In, InArray<4>,
                              InArray<4>, InArray<4>, InArray<4>, InArray<4>>;
using OnWriteComplete =
    Method<&IOPCDataCallback::OnWriteComplete, In, In, In, In, InArray<3>, InArray<3>>;
using OnCancelComplete = Method<&IOPCDataCallback::OnCancelComplete, In, In>;
using Desc = InterfaceDesc<IOPCDataCallback, OnDataChange, OnReadComplete, OnWriteComplete,
                           OnCancelComplete>;
// Here the roles are turned round: the server holds the proxy and the client's object is at the
// other end. The arrays are all inputs, so the caller keeps ownership and no array comes back.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        // Five single values occupy positions 0 to 4, dwCount being the last, and the five arrays
        // that follow all refer to it with 4. Element i of each array describes the same item.
        return call<data_callback::OnDataChange>(dwTransid, hGroup, hrMasterquality, hrMastererror,
                                                 dwCount, phClientItems, pvValues, pwQualities,
                                                 pftTimeStamps, pErrors);
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                           HRESULT* pErrors) override {
        // The parameters match OnDataChange one for one, so the descriptor has the same tags; only
        // the method it names differs, and so the callback that runs at the other end.
        return call<data_callback::OnReadComplete>(dwTransid, hGroup, hrMasterquality,
                                                   hrMastererror, dwCount, phClientItems, pvValues,
                                                   pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
        // There is no master quality for a write, so dwCount moves up to position 3 and the array
        // tags use 3, not 4. Copying the tags of a read would make the first array's own position
        // the length.
        return call<data_callback::OnWriteComplete>(dwTransid, hGroup, hrMastererr, dwCount,
                                                    pClienthandles, pErrors);
    }
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
        // Names the transaction and the group only; no item arrays accompany a cancel, so no count
        // is needed.
        return call<data_callback::OnCancelComplete>(dwTransid, hGroup);
    }
};
}  // namespace data_callback

}  // namespace

// Registers the common COM interfaces and then the eight described above. A new interface needs
// its descriptors, a Desc, a Proxy and a line here; without that line the proxy compiles but is
// never made known. The identifiers at the end of opcda.h for interfaces the server does not offer
// have no entry.
void register_opcda_interfaces() {
    rpc::register_com_interfaces();
    // The template argument behind info fixes the method table; the string is just the interface's
    // name and is not checked against it by the compiler, so the two have to be kept in step by
    // hand.
    rpc::register_interface(server::Proxy::info("IOPCServer"));
    rpc::register_interface(browse::Proxy::info("IOPCBrowseServerAddressSpace"));
    rpc::register_interface(group_state::Proxy::info("IOPCGroupStateMgt"));
    rpc::register_interface(item_mgt::Proxy::info("IOPCItemMgt"));
    rpc::register_interface(item_enum::Proxy::info("IEnumOPCItemAttributes"));
    rpc::register_interface(sync_io::Proxy::info("IOPCSyncIO"));
    rpc::register_interface(async_io::Proxy::info("IOPCAsyncIO2"));
    rpc::register_interface(data_callback::Proxy::info("IOPCDataCallback"));
}
