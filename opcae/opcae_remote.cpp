/*
 * Lets three alarm and event interfaces be called from another process. For each one, a list of
 * Method entries states how its parameters travel: inward, outward, as an array sized by another
 * parameter, or as an interface pointer typed by a riid. The entries join into a Desc, and a Proxy
 * built on it implements the interface by passing its arguments, in their declared order, to call
 * with the matching entry. Parameter numbers count from zero, so an entry, its override and the
 * interface's signature have to change together. The proxies add no fields of their own, and the
 * one function visible outside registers all three.
 */
#include "opcae/opcae_remote.h"

#include "platform/rpc/interfaces.h"

namespace {

using namespace rpc;

namespace server {
using GetStatus = Method<&IOPCEventServer::GetStatus, OutAlloc>;
// The subscription comes back as the interface riid (parameter 4) names.
using CreateEventSubscription =
    Method<&IOPCEventServer::CreateEventSubscription, In, In, In, In, In, OutIface<4>, Out, Out>;
using QueryAvailableFilters = Method<&IOPCEventServer::QueryAvailableFilters, Out>;
// The lists the Query methods hand out are all as long as the count they give (parameter 1).
using QueryEventCategories =
    Method<&IOPCEventServer::QueryEventCategories, In, Out, OutArray<1>, OutArray<1>>;
using QueryConditionNames = Method<&IOPCEventServer::QueryConditionNames, In, Out, OutArray<1>>;
using QuerySubConditionNames =
    Method<&IOPCEventServer::QuerySubConditionNames, In, Out, OutArray<1>>;
using QuerySourceConditions = Method<&IOPCEventServer::QuerySourceConditions, In, Out, OutArray<1>>;
using QueryEventAttributes =
    Method<&IOPCEventServer::QueryEventAttributes, In, Out, OutArray<1>, OutArray<1>, OutArray<1>>;
// One item ID, node name and CLSID per attribute asked for (dwCount, parameter 4).
using TranslateToItemIDs = Method<&IOPCEventServer::TranslateToItemIDs, In, In, In, In, In,
                                  InArray<4>, OutArray<4>, OutArray<4>, OutArray<4>>;
using GetConditionState =
    Method<&IOPCEventServer::GetConditionState, In, In, In, InArray<2>, OutAlloc>;
using EnableConditionByArea = Method<&IOPCEventServer::EnableConditionByArea, In, InArray<0>>;
using EnableConditionBySource = Method<&IOPCEventServer::EnableConditionBySource, In, InArray<0>>;
using DisableConditionByArea = Method<&IOPCEventServer::DisableConditionByArea, In, InArray<0>>;
using DisableConditionBySource = Method<&IOPCEventServer::DisableConditionBySource, In, InArray<0>>;
// Four parallel lists of dwCount (parameter 0) and one error per acknowledgement.
using AckCondition = Method<&IOPCEventServer::AckCondition, In, In, In, InArray<0>, InArray<0>,
                            InArray<0>, InArray<0>, OutArray<0>>;
using CreateAreaBrowser = Method<&IOPCEventServer::CreateAreaBrowser, In, OutIface<0>>;
using Desc = InterfaceDesc<IOPCEventServer, GetStatus, CreateEventSubscription,
                           QueryAvailableFilters, QueryEventCategories, QueryConditionNames,
                           QuerySubConditionNames, QuerySourceConditions, QueryEventAttributes,
                           TranslateToItemIDs, GetConditionState, EnableConditionByArea,
                           EnableConditionBySource, DisableConditionByArea,
                           DisableConditionBySource, AckCondition, CreateAreaBrowser>;
// Inside this class a bare GetStatus would find the member function and not the Method alias of
// the same name, so each call names its alias through server::. The override keyword ties each
// signature to the interface, so a parameter that changes there shows up here at compile time.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // The status comes back as one newly allocated structure, hence the pointer to a pointer. Its
    // szVendorInfo string travels with it, as the Wire description of OPCEVENTSERVERSTATUS lists
    // it. By COM's rule for out parameters, the caller frees both the string and the structure.
    HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override {
        return call<server::GetStatus>(ppEventServerStatus);
    }
    // Counting from zero, bActive is 0 and riid is 4, which is the number OutIface<4> gives for
    // ppUnk. The pointer's static type is only LPUNKNOWN, so riid is what tells the remoting layer
    // which interface it really carries. Putting a parameter in front of riid would mean changing
    // that number too.
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                    OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                    DWORD* pdwRevisedBufferTime,
                                    DWORD* pdwRevisedMaxSize) override {
        return call<server::CreateEventSubscription>(bActive, dwBufferTime, dwMaxSize,
                                                     hClientSubscription, riid, ppUnk,
                                                     pdwRevisedBufferTime, pdwRevisedMaxSize);
    }
    HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override {
        return call<server::QueryAvailableFilters>(pdwFilterMask);
    }
    // The count is itself an output, so the lists are sized by what the server reports and not by
    // what the caller had in *pdwCount. With a count of 3, three category numbers and three
    // descriptions come back, and entry i of one belongs to entry i of the other.
    HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                 LPWSTR** ppszEventCategoryDescs) override {
        return call<server::QueryEventCategories>(dwEventType, pdwCount, ppdwEventCategories,
                                                  ppszEventCategoryDescs);
    }
    HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                LPWSTR** ppszConditionNames) override {
        return call<server::QueryConditionNames>(dwEventCategory, pdwCount, ppszConditionNames);
    }
    // The condition name goes in as a string and the count comes out at position 1, so the list of
    // names is described just as it is for QueryConditionNames, where a number goes in instead.
    HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                   LPWSTR** ppszSubConditionNames) override {
        return call<server::QuerySubConditionNames>(szConditionName, pdwCount,
                                                    ppszSubConditionNames);
    }
    HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                  LPWSTR** ppszConditionNames) override {
        return call<server::QuerySourceConditions>(szSource, pdwCount, ppszConditionNames);
    }
    // Three lists share the one returned count: IDs, descriptions and variant types. A count of 4
    // gives four entries in each, matched by index, so the caller can walk them together.
    HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                 LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) override {
        return call<server::QueryEventAttributes>(dwEventCategory, pdwCount, ppdwAttrIDs,
                                                  ppszAttrDescs, ppvtAttrTypes);
    }
    // Unlike the Query methods, the caller sets the length here, and dwCount at position 4 sizes
    // the incoming IDs and the three results alike. Asking for 2 attributes sends two IDs and
    // brings back two item IDs, two node names and two CLSIDs, entry i answering
    // pdwAssocAttrIDs[i].
    HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                               LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                               LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                               CLSID** ppCLSIDs) override {
        return call<server::TranslateToItemIDs>(szSource, dwEventCategory, szConditionName,
                                                szSubconditionName, dwCount, pdwAssocAttrIDs,
                                                ppszAttrItemIDs, ppszNodeNames, ppCLSIDs);
    }
    // Two counts are at work. dwNumEventAttrs sizes the IDs sent, while the arrays inside the
    // returned structure are sized by that structure's own dwNumSCs and dwNumEventAttrs. The
    // nested strings and arrays come back with the structure and are the caller's to free.
    HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                              DWORD* pdwAttributeIDs,
                              OPCCONDITIONSTATE** ppConditionState) override {
        return call<server::GetConditionState>(szSource, szConditionName, dwNumEventAttrs,
                                               pdwAttributeIDs, ppConditionState);
    }
    // The enable and disable methods share one shape: a count at position 0 and that many strings.
    // They have no error list, so a single HRESULT answers for the whole set of names.
    HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        return call<server::EnableConditionByArea>(dwNumAreas, pszAreas);
    }
    HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return call<server::EnableConditionBySource>(dwNumSources, pszSources);
    }
    HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        return call<server::DisableConditionByArea>(dwNumAreas, pszAreas);
    }
    HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return call<server::DisableConditionBySource>(dwNumSources, pszSources);
    }
    // The acknowledger and comment are sent once and apply to the whole batch, while the four
    // lists are matched by index. With dwCount 2, pszSource[1], pszConditionName[1],
    // pftActiveTime[1] and pdwCookie[1] describe the second acknowledgement, and (*ppErrors)[1] is
    // its result. The HRESULT of the call therefore doesn't replace a look at the entries.
    HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                         LPWSTR* pszSource, LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                         DWORD* pdwCookie, HRESULT** ppErrors) override {
        return call<server::AckCondition>(dwCount, szAcknowledgerID, szComment, pszSource,
                                          pszConditionName, pftActiveTime, pdwCookie, ppErrors);
    }
    // Here riid is the first parameter, so the alias says OutIface<0>, against OutIface<4> for
    // CreateEventSubscription.
    HRESULT CreateAreaBrowser(REFIID riid, LPUNKNOWN* ppUnk) override {
        return call<server::CreateAreaBrowser>(riid, ppUnk);
    }
};
}  // namespace server

namespace subscription {
// The filter's lists are sized by the count before each (parameters 1, 5 and 7).
using SetFilter = Method<&IOPCEventSubscriptionMgt::SetFilter, In, In, InArray<1>, In, In, In,
                         InArray<5>, In, InArray<7>>;
using GetFilter = Method<&IOPCEventSubscriptionMgt::GetFilter, Out, Out, OutArray<1>, Out, Out, Out,
                         OutArray<5>, Out, OutArray<7>>;
using SelectReturnedAttributes =
    Method<&IOPCEventSubscriptionMgt::SelectReturnedAttributes, In, In, InArray<1>>;
using GetReturnedAttributes =
    Method<&IOPCEventSubscriptionMgt::GetReturnedAttributes, In, Out, OutArray<1>>;
using Refresh = Method<&IOPCEventSubscriptionMgt::Refresh, In>;
using CancelRefresh = Method<&IOPCEventSubscriptionMgt::CancelRefresh, In>;
using GetState = Method<&IOPCEventSubscriptionMgt::GetState, Out, Out, Out, Out>;
// A null among the first three leaves that setting as it is, so each may travel as null.
using SetState = Method<&IOPCEventSubscriptionMgt::SetState, InPtr, InPtr, InPtr, In, Out, Out>;
using Desc = InterfaceDesc<IOPCEventSubscriptionMgt, SetFilter, GetFilter, SelectReturnedAttributes,
                           GetReturnedAttributes, Refresh, CancelRefresh, GetState, SetState>;
// Forwards in the same way as the server's proxy, with subscription:: picking the alias over the
// member function of the same name.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // Each list has its own count just before it. With dwNumCategories 2, dwNumAreas 0 and
    // dwNumSources 1, two category numbers, no area names and one source name are sent. Crossing
    // two of the numbers 1, 5 and 7 in the alias would read one list with another's length.
    HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                      DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                      LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) override {
        return call<subscription::SetFilter>(dwEventType, dwNumCategories, pdwEventCategories,
                                             dwLowSeverity, dwHighSeverity, dwNumAreas, pszAreaList,
                                             dwNumSources, pszSourceList);
    }
    // Mirrors SetFilter position for position, so 1, 5 and 7 are again the counts, but now they
    // are outputs and the three lists are allocated for the caller. The severities and event type
    // are written straight into the caller's variables.
    HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                      DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                      LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                      LPWSTR** ppszSourceList) override {
        return call<subscription::GetFilter>(pdwEventType, pdwNumCategories, ppdwEventCategories,
                                             pdwLowSeverity, pdwHighSeverity, pdwNumAreas,
                                             ppszAreaList, pdwNumSources, ppszSourceList);
    }
    // The attribute choice is made per event category: the category is parameter 0 and the count
    // parameter 1, which sizes dwAttributeIDs. GetReturnedAttributes takes the same category and
    // returns its list with the count as an output.
    HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                     DWORD* dwAttributeIDs) override {
        return call<subscription::SelectReturnedAttributes>(dwEventCategory, dwCount,
                                                            dwAttributeIDs);
    }
    HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                  DWORD** ppdwAttributeIDs) override {
        return call<subscription::GetReturnedAttributes>(dwEventCategory, pdwCount,
                                                         ppdwAttributeIDs);
    }
    // dwConnection crosses as a plain number and is not translated on the way, so it has to be the
    // value the subscription's own connection point gave out. The events of a refresh don't come
    // back through this call but through the sink's OnEvent, marked by bRefresh.
    HRESULT Refresh(DWORD dwConnection) override {
        return call<subscription::Refresh>(dwConnection);
    }
    HRESULT CancelRefresh(DWORD dwConnection) override {
        return call<subscription::CancelRefresh>(dwConnection);
    }
    // Four plain values are written into the caller's variables. Nothing is allocated, so there is
    // nothing to free afterwards.
    HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE* phClientSubscription) override {
        return call<subscription::GetState>(pbActive, pdwBufferTime, pdwMaxSize,
                                            phClientSubscription);
    }
    // For example, a null pbActive and pdwMaxSize with pdwBufferTime pointing at 500 asks for a
    // new buffer time only. hClientSubscription is passed by value and has no such way to say
    // "unchanged", so a caller has to give the handle it wants on each call.
    HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                     DWORD* pdwRevisedMaxSize) override {
        return call<subscription::SetState>(pbActive, pdwBufferTime, pdwMaxSize,
                                            hClientSubscription, pdwRevisedBufferTime,
                                            pdwRevisedMaxSize);
    }
};
}  // namespace subscription

namespace sink {
using OnEvent = Method<&IOPCEventSink::OnEvent, In, In, In, In, InArray<3>>;
using Desc = InterfaceDesc<IOPCEventSink, OnEvent>;
// This proxy works in the opposite direction to the other two: the event server holds it and calls
// through it into the client that supplied the sink.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    // dwCount at position 3 sizes pEvents, and each event then brings its own attribute array
    // sized by its dwNumEventAttrs. Two events with 3 and 0 attributes thus travel as two
    // structures, the first followed by three variants and the second by none.
    HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                    ONEVENTSTRUCT* pEvents) override {
        return call<sink::OnEvent>(hClientSubscription, bRefresh, bLastRefresh, dwCount, pEvents);
    }
};
}  // namespace sink

}  // namespace

void register_opcae_interfaces() {
    // A subscription's sink is attached through COM's connection point interfaces, so those have
    // to be known to the remoting layer as well as the three below.
    rpc::register_com_interfaces();
    // info combines the interface's Desc with the name given here. A further interface described
    // in this file would need its own line here, since writing its Proxy doesn't register it.
    rpc::register_interface(server::Proxy::info("IOPCEventServer"));
    rpc::register_interface(subscription::Proxy::info("IOPCEventSubscriptionMgt"));
    rpc::register_interface(sink::Proxy::info("IOPCEventSink"));
}
