/*
 * Answers a client's IOPCEventServer calls from the shared event core, which it reaches through
 * its host. Methods count the call first, so rejected and unimplemented calls are counted too,
 * then check the arguments and do their work. Condition calls look the instance up by source and
 * condition name, then read a snapshot of it or acknowledge it. Results go out in COM task memory
 * that the client frees, and a result pointer is set only once its structure is complete. The
 * query, translate, enable, disable and area browser methods return E_NOTIMPL.
 */
#include "opcae/event_server.h"

#include <string_view>

#include "common/allocation.h"
#include "engine/counter_store.h"
#include "opcae/categories.h"
#include "opcae/event_subscription.h"
#include "platform/com/task_memory.h"
#include "platform/sync/clock.h"

namespace {

// The call counters of IOPCEventServer, in the order of its methods.
constexpr DWORD kGetStatus = 0;
constexpr DWORD kCreateEventSubscription = 1;
constexpr DWORD kQueryAvailableFilters = 2;
constexpr DWORD kQueryEventCategories = 3;
constexpr DWORD kQueryConditionNames = 4;
constexpr DWORD kQuerySubConditionNames = 5;
constexpr DWORD kQuerySourceConditions = 6;
constexpr DWORD kQueryEventAttributes = 7;
constexpr DWORD kTranslateToItemIDs = 8;
constexpr DWORD kGetConditionState = 9;
constexpr DWORD kEnableConditionByArea = 10;
constexpr DWORD kEnableConditionBySource = 11;
constexpr DWORD kDisableConditionByArea = 12;
constexpr DWORD kDisableConditionBySource = 13;
constexpr DWORD kAckCondition = 14;
constexpr DWORD kCreateAreaBrowser = 15;

// Names come from the client as bare pointers, so null is treated like an empty string before
// anything reads through them.
bool empty_text(const char16_t* s) {
    return s == nullptr || *s == u'\0';
}

// Frees the elements, then the array. Null elements are fine, as CoTaskMemFree ignores null, but
// `count` must not exceed the array's length.
void free_strings(LPWSTR* strings, DWORD count) noexcept {
    if (strings == nullptr) {
        return;
    }
    for (DWORD i = 0; i < count; ++i) {
        CoTaskMemFree(strings[i]);
    }
    CoTaskMemFree(strings);
}

// Fills `state` from the snapshot, every member in task memory; on failure what was made is
// freed again and the structure is zero.
HRESULT fill_condition_state(const ConditionSnapshot& s, DWORD attribute_count,
                             const DWORD* attribute_ids, OPCCONDITIONSTATE* state) {
    *state = OPCCONDITIONSTATE{};
    state->wState = s.state;
    state->dwASCSeverity = s.active_subcondition.severity;
    state->wQuality = s.quality;
    state->ftLastAckTime = s.last_ack_time;
    state->ftSubCondLastActive = s.subcondition_last_active;
    state->ftCondLastActive = s.condition_last_active;
    state->ftCondLastInactive = s.condition_last_inactive;
    // The chain stops at the first string that cannot be made. The later members are still null
    // from the zeroing above, so the failure path can free all five alike.
    bool ok = (state->szActiveSubCondition = co_task_string(s.active_subcondition.name)) &&
              (state->szASCDefinition = co_task_string(s.active_subcondition.definition)) &&
              (state->szASCDescription = co_task_string(s.active_subcondition.description)) &&
              (state->szAcknowledgerID = co_task_string(s.acknowledger)) &&
              (state->szComment = co_task_string(s.comment));
    const std::size_t n = s.subconditions.size();
    // These holders own the arrays until release(), so a failure further down leaves nothing of
    // them in `state`.
    TaskMemArray<LPWSTR, FreeTaskString> names, definitions, descriptions;
    TaskMemArray<DWORD> severities;
    ok = ok && SUCCEEDED(names.allocate(n)) && SUCCEEDED(definitions.allocate(n)) &&
         SUCCEEDED(descriptions.allocate(n)) && SUCCEEDED(severities.allocate(n));
    for (std::size_t i = 0; ok && i < n; ++i) {
        const SubConditionInfo& sc = s.subconditions[i];
        ok = (names[i] = co_task_string(sc.name)) &&
             (definitions[i] = co_task_string(sc.definition)) &&
             (descriptions[i] = co_task_string(sc.description));
        severities[i] = sc.severity;
    }
    TaskMemArray<VARIANT> values;
    TaskMemArray<HRESULT> errors;
    ok = ok && SUCCEEDED(values.allocate(attribute_count)) &&
         SUCCEEDED(errors.allocate(attribute_count));
    // Lack of memory is the default reason; only a failed VariantCopy puts its own code here.
    HRESULT failure = E_OUTOFMEMORY;
    // The results follow the order of the requested IDs. If IDs 5 and 9 are asked for and the
    // condition carries only 5, entry 0 gets a copy and S_OK, while entry 1 stays VT_EMPTY with
    // OPC_E_NOINFO. An ID asked for twice gets two separate copies.
    for (DWORD i = 0; ok && i < attribute_count; ++i) {
        VariantInit(&values[i]);
        errors[i] = OPC_E_NOINFO;  // an attribute the condition's category does not carry
        for (const EventAttribute& a : s.attributes) {
            if (a.id == attribute_ids[i]) {
                const HRESULT copied = VariantCopy(&values[i], &a.value.get());
                if (FAILED(copied)) {
                    failure = copied;
                    ok = false;
                }
                errors[i] = S_OK;
                break;
            }
        }
    }
    if (!ok) {
        // The variants may own strings or arrays of their own, so they are cleared before the
        // holder lets their array go.
        for (DWORD i = 0; i < values.size(); ++i) {
            (void)VariantClear(&values[i]);  // VT_EMPTY or a copy: clearing cannot fail
        }
        // The counts and array pointers in `state` are still zero here, so this frees just the
        // five strings; the holders free the arrays.
        free_condition_state_members(state);
        return failure;
    }
    // Nothing can fail from here on. Counts and arrays are handed over together, because
    // free_condition_state_members() relies on the counts to walk the arrays.
    state->dwNumSCs = static_cast<DWORD>(n);
    state->pszSCNames = names.release();
    state->pszSCDefinitions = definitions.release();
    state->pdwSCSeverities = severities.release();
    state->pszSCDescriptions = descriptions.release();
    state->dwNumEventAttrs = attribute_count;
    state->pEventAttributes = values.release();
    state->pErrors = errors.release();
    return S_OK;
}

}  // namespace

// Frees what the members point to but not the structure itself, which stays with the caller. It is
// left zeroed, so a second call finds only null pointers and zero counts.
void free_condition_state_members(OPCCONDITIONSTATE* state) noexcept {
    if (state == nullptr) {
        return;
    }
    CoTaskMemFree(state->szActiveSubCondition);
    CoTaskMemFree(state->szASCDefinition);
    CoTaskMemFree(state->szASCDescription);
    CoTaskMemFree(state->szAcknowledgerID);
    CoTaskMemFree(state->szComment);
    free_strings(state->pszSCNames, state->dwNumSCs);
    free_strings(state->pszSCDefinitions, state->dwNumSCs);
    free_strings(state->pszSCDescriptions, state->dwNumSCs);
    CoTaskMemFree(state->pdwSCSeverities);
    // VariantClear has to run before the array is freed, or whatever the variants own would leak.
    if (state->pEventAttributes != nullptr) {
        for (DWORD i = 0; i < state->dwNumEventAttrs; ++i) {
            (void)VariantClear(&state->pEventAttributes[i]);  // freed all the same
        }
    }
    CoTaskMemFree(state->pEventAttributes);
    CoTaskMemFree(state->pErrors);
    *state = OPCCONDITIONSTATE{};
}

// `connection` is only held: no method here uses it. It lasts as long as this object, which a
// subscription in turn keeps alive.
COPCEventServer::COPCEventServer(IEventServerHost* host, ComPtr<IUnknown> connection)
    : host_(host), connection_(std::move(connection)) {}

// Without a counter store the call simply goes uncounted.
void COPCEventServer::count(DWORD id) const {
    if (CounterStore* c = host_->counters()) {
        c->increment(id);
    }
}

HRESULT COPCEventServer::GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) {
    count(kGetStatus);
    if (ppEventServerStatus == nullptr) {
        return E_INVALIDARG;
    }
    *ppEventServerStatus = nullptr;
    auto* status = static_cast<OPCEVENTSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCEVENTSERVERSTATUS)));
    char16_t* vendor = co_task_string(host_->vendor_info());
    // Both allocations are tried before the check; whichever one failed is null, and freeing null
    // does nothing.
    if (status == nullptr || vendor == nullptr) {
        CoTaskMemFree(status);
        CoTaskMemFree(vendor);
        return E_OUTOFMEMORY;
    }
    *status = OPCEVENTSERVERSTATUS{};
    status->ftStartTime = host_->start_time();
    status->ftCurrentTime = current_clock().now();
    status->ftLastUpdateTime = host_->event_core()->last_update_time();
    // The host's state is cast, not mapped, so its numbers must already be those of
    // OPCEVENTSERVERSTATE.
    status->dwServerState = static_cast<OPCEVENTSERVERSTATE>(host_->server_state());
    status->wMajorVersion = kEventServerMajorVersion;
    status->wMinorVersion = kEventServerMinorVersion;
    status->wBuildNumber = kEventServerBuildNumber;
    // The string now belongs to the structure, and the client frees both.
    status->szVendorInfo = vendor;
    *ppEventServerStatus = status;
    return S_OK;
}

HRESULT COPCEventServer::CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                                 OPCHANDLE hClientSubscription, REFIID riid,
                                                 LPUNKNOWN* ppUnk, DWORD* pdwRevisedBufferTime,
                                                 DWORD* pdwRevisedMaxSize) {
    count(kCreateEventSubscription);
    // Only the three result pointers are checked here; the other arguments go to create() as the
    // client gave them.
    if (ppUnk == nullptr || pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr) {
        return E_INVALIDARG;
    }
    *ppUnk = nullptr;
    // The subscription keeps this object, and through it the client's connection to the core.
    return COPCEventSubscription::create(ComPtr<IUnknown>(static_cast<IOPCEventServer*>(this)),
                                         host_->event_core(), bActive, dwBufferTime, dwMaxSize,
                                         hClientSubscription, riid, ppUnk, pdwRevisedBufferTime,
                                         pdwRevisedMaxSize);
}

// Like the other query methods and TranslateToItemIDs, this leaves its result parameters
// untouched, so a client must go by the return code and not read them.
HRESULT COPCEventServer::QueryAvailableFilters(DWORD*) {
    count(kQueryAvailableFilters);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) {
    count(kQueryEventCategories);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryConditionNames(DWORD, DWORD*, LPWSTR**) {
    count(kQueryConditionNames);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::QuerySubConditionNames(LPWSTR, DWORD*, LPWSTR**) {
    count(kQuerySubConditionNames);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::QuerySourceConditions(LPWSTR, DWORD*, LPWSTR**) {
    count(kQuerySourceConditions);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::QueryEventAttributes(DWORD, DWORD*, DWORD**, LPWSTR**, VARTYPE**) {
    count(kQueryEventAttributes);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::TranslateToItemIDs(LPWSTR, DWORD, LPWSTR, LPWSTR, DWORD, DWORD*, LPWSTR**,
                                            LPWSTR**, CLSID**) {
    count(kTranslateToItemIDs);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::GetConditionState(LPWSTR szSource, LPWSTR szConditionName,
                                           DWORD dwNumEventAttrs, DWORD* pdwAttributeIDs,
                                           OPCCONDITIONSTATE** ppConditionState) {
    count(kGetConditionState);
    // The name checks must come before the lookup, because building a string view from a null
    // pointer is undefined. Attribute IDs may be null only when none are requested.
    if (empty_text(szSource) || empty_text(szConditionName) ||
        (dwNumEventAttrs > 0 && pdwAttributeIDs == nullptr) || ppConditionState == nullptr) {
        return E_INVALIDARG;
    }
    *ppConditionState = nullptr;
    // This reference keeps the condition alive through the snapshot even if the core stops
    // meanwhile.
    ComPtr<AlarmCondition> condition =
        host_->event_core()->find_condition(szSource, szConditionName);
    if (!condition) {
        return E_INVALIDARG;  // no instance of that condition on that source
    }
    // The reply is built from this copy, so its fields come from one snapshot, and later changes
    // to the condition do not mix into it.
    ConditionSnapshot snapshot;
    HRESULT hr = condition->snapshot(&snapshot);
    if (FAILED(hr)) {
        return hr;
    }
    auto* state = static_cast<OPCCONDITIONSTATE*>(CoTaskMemAlloc(sizeof(OPCCONDITIONSTATE)));
    if (state == nullptr) {
        return E_OUTOFMEMORY;
    }
    hr = fill_condition_state(snapshot, dwNumEventAttrs, pdwAttributeIDs, state);
    if (FAILED(hr)) {
        // fill_condition_state() has already freed the members, so only the structure itself is
        // left to free.
        CoTaskMemFree(state);
        return hr;
    }
    *ppConditionState = state;
    return S_OK;
}

// The enable and disable methods reach no condition: a client's call changes no state and raises
// no event.
HRESULT COPCEventServer::EnableConditionByArea(DWORD, LPWSTR*) {
    count(kEnableConditionByArea);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::EnableConditionBySource(DWORD, LPWSTR*) {
    count(kEnableConditionBySource);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::DisableConditionByArea(DWORD, LPWSTR*) {
    count(kDisableConditionByArea);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::DisableConditionBySource(DWORD, LPWSTR*) {
    count(kDisableConditionBySource);
    return E_NOTIMPL;
}

// Acknowledges entry i of the four parallel arrays on its own: a failed entry is noted in its slot
// and the following ones are still tried. Once the arguments are accepted and the error array
// exists, the call itself succeeds, and the per-entry codes tell the rest.
HRESULT COPCEventServer::AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                                      LPWSTR* pszSource, LPWSTR* pszConditionName,
                                      FILETIME* pftActiveTime, DWORD* pdwCookie,
                                      HRESULT** ppErrors) {
    count(kAckCondition);
    // The comment is the one pointer that may be null. An empty acknowledger passes this check and
    // goes on to the condition.
    if (dwCount == 0 || szAcknowledgerID == nullptr || pszSource == nullptr ||
        pszConditionName == nullptr || pftActiveTime == nullptr || pdwCookie == nullptr ||
        ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    *ppErrors = nullptr;
    TaskMemArray<HRESULT> errors;
    if (FAILED(errors.allocate(dwCount))) {
        return E_OUTOFMEMORY;
    }
    // A string view must not be built from null, so a missing comment becomes an empty one.
    const std::u16string_view comment =
        szComment == nullptr ? std::u16string_view() : std::u16string_view(szComment);
    bool all_ok = true;
    for (DWORD i = 0; i < dwCount; ++i) {
        // A missing name and an unknown condition both end as a null reference, and so as
        // E_INVALIDARG in this entry.
        ComPtr<AlarmCondition> condition =
            empty_text(pszSource[i]) || empty_text(pszConditionName[i])
                ? ComPtr<AlarmCondition>()
                : host_->event_core()->find_condition(pszSource[i], pszConditionName[i]);
        errors[i] = condition ? condition->acknowledge(szAcknowledgerID, comment, pftActiveTime[i],
                                                       pdwCookie[i])
                              : E_INVALIDARG;
        // Compared with S_OK rather than tested with SUCCEEDED, so OPC_S_ALREADYACKED counts as
        // not ok. Three entries giving S_OK, OPC_S_ALREADYACKED and S_OK make the call return
        // S_FALSE, which tells the client to look through the errors.
        all_ok = all_ok && errors[i] == S_OK;
    }
    *ppErrors = errors.release();
    return all_ok ? S_OK : S_FALSE;
}

HRESULT COPCEventServer::CreateAreaBrowser(REFIID, LPUNKNOWN* ppUnk) {
    count(kCreateAreaBrowser);
    // The result is cleared even though the call fails, so a client that releases whatever it got
    // back does not act on a stale pointer. A null `ppUnk` is tolerated.
    if (ppUnk != nullptr) {
        *ppUnk = nullptr;
    }
    return E_NOTIMPL;
}
