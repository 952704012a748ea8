// The local server's calls: the input is a sequence of steps (call_fuzz.h) that a peer sends
// to a server-side connection over a socket pair. The connection exports a fake server object
// that answers every Data Access, Alarms and Events and COM interface the descriptions cover,
// so the stubs decode each method's arguments (arrays with their counts, presence flags,
// VARIANTs, structures, interface references) and encode what the fake hands out, and the
// connection handles calls, releases, replies and the peer's answers to the calls the server
// makes back: to a sink advised to the fake's connection points, and to a peer's object given
// as CreateInstance's outer object, whose methods hand values out into unset slots.
//
// The peer waits for the reply to each call it makes (after a release or a raw message, for the
// reply to a QueryInterface of object 0), so the steps run one after the other. After the input
// the peer hangs up; the connection must end, all its threads must finish and every fake object
// must be gone: an object a reference kept alive after that is a finding, as is a crash, a
// sanitizer report or a hang.
#include "tests/fuzz/call_fuzz.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "opcae/opcae.h"
#include "opcae/opcae_remote.h"
#include "opcda/opcda.h"
#include "opcda/opcda_remote.h"
#include "platform/com/connection_point.h"
#include "platform/com/enumerators.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/wire.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Aborts instead of using assert, so a failed check also stops a build with NDEBUG defined, and
// the fuzzer records the abort as a crash with its input.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Raised and lowered by Counted, from whichever thread creates or drops a fake.
// LLVMFuzzerTestOneInput requires it to be back at zero once the connection and its threads are
// gone.
std::atomic<int> g_live{0};
// Fake methods entered since the process started. It is not reset between inputs, so a caller of
// calls_reached() that wants the number for one input must subtract an earlier reading.
std::atomic<std::size_t> g_reached{0};

// Counts the fakes alive, so the end of an input can see that every reference went.
struct Counted {
    Counted() { ++g_live; }
    // A compiler-made copy constructor would not raise g_live, yet the copy's destructor would
    // lower it, and the count could reach zero with a fake still alive.
    Counted(const Counted&) = delete;
    ~Counted() { --g_live; }
};

// ---- What an object does with its arguments ----------------------------------------------------
// A real object reads every string to its end, every array element up to its count and every
// VARIANT's content; so does the fake, and the sanitizers see each read.

thread_local std::uint64_t t_seen = 0;

constexpr HRESULT kDispException = make_hresult(0x80020009);  // DISP_E_EXCEPTION

// Declared ahead because touch_n is a template: ordinary lookup from its body sees just the
// overloads declared before it, and the definitions for these structures come after it. A new
// structure that is passed in arrays needs a declaration here as well.
void touch(const OPCITEMDEF& d);
void touch(const ONEVENTSTRUCT& e);
void touch(const DISPPARAMS& p);

// Called on entry, before the arguments are checked, so a call that is rejected with E_INVALIDARG
// still counts as having got through the stub. Relaxed order is enough, as the counter guards no
// other data.
void reached() {
    g_reached.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
void touch(const T& v) requires std::is_arithmetic_v<T> || std::is_enum_v<T> {
    // Converting a NaN or an out-of-range float to an integer is undefined behaviour, which a
    // sanitizer would report against the harness itself. The comparison still reads the value and
    // is defined for every float.
    if constexpr (std::is_floating_point_v<T>) {
        t_seen += v != 0;  // any value a float can hold, NaN too
    } else {
        // Negative values wrap modulo 2^64, so -1 adds 0xFFFFFFFFFFFFFFFF. The sum means nothing
        // by itself; it makes the read have a result.
        t_seen += static_cast<std::uint64_t>(v);
    }
}
// A null string reads as empty. Otherwise the loop reads up to and including the terminator, so a
// string that was decoded without one runs off its buffer, where AddressSanitizer sees it.
void touch(const char16_t* s) {
    for (; s != nullptr && *s != u'\0'; ++s) {
        t_seen += *s;
    }
}
void touch(char16_t* s) {
    touch(static_cast<const char16_t*>(s));
}
void touch(const FILETIME& ft) {
    t_seen += ft.ticks;
}
void touch(const VARIANT& v) {
    // Copying is what reads the content: VariantCopy has to follow strings and arrays to duplicate
    // them. A VARIANT it refuses to copy is accepted here and adds nothing. The copy is
    // initialised first, so the VariantClear at the end is valid on either path.
    VARIANT copy;
    VariantInit(&copy);
    if (SUCCEEDED(VariantCopy(&copy, &v))) {
        t_seen += copy.vt;
    }
    (void)VariantClear(&copy);
}
template <class T>
void touch_n(const T* p, std::uint64_t n) {
    // A null array is skipped whatever its count, so a method that must refuse null has to test
    // for it itself. With a non-null pointer, a count larger than the decoded array reads past its
    // end, which is the mismatch this loop is meant to expose.
    for (std::uint64_t i = 0; p != nullptr && i < n; ++i) {
        touch(p[i]);
    }
}
// pBlob and dwBlobSize are separate fields, so reading the blob by its stated size checks that the
// decoder kept the two in step.
void touch(const OPCITEMDEF& d) {
    touch(d.szAccessPath);
    touch(d.szItemID);
    touch(d.bActive);
    touch_n(d.pBlob, d.dwBlobSize);
    touch(d.vtRequestedDataType);
}
void touch(const ONEVENTSTRUCT& e) {
    touch(e.szSource);
    touch(e.szMessage);
    touch(e.szConditionName);
    touch(e.szSubconditionName);
    touch(e.szActorID);
    touch(e.ftTime);
    touch_n(e.pEventAttributes, e.dwNumEventAttrs);
}
void touch(const DISPPARAMS& p) {
    touch_n(p.rgvarg, p.cArgs);
    touch_n(p.rgdispidNamedArgs, p.cNamedArgs);
}

// ---- What an object hands out ------------------------------------------------------------------

// n zeroed elements in task memory (one when n is 0, as a callee may hand out).
template <class T>
T* co_alloc(std::uint64_t n) {
    // For n = 0 this still allocates one element, so a caller can get a count of 0 with a non-null
    // pointer that it must free.
    const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(n == 0 ? 1 : n);
    void* p = CoTaskMemAlloc(bytes);
    if (p != nullptr) {
        // The fakes rely on the zeroes. Fields they leave alone are null pointers, empty VARIANTs
        // (VT_EMPTY is 0) or S_OK, so an array that is partly filled can still be encoded and
        // freed element by element.
        std::memset(p, 0, bytes);
    }
    return static_cast<T*>(p);
}

// The array and its strings are separate task memory blocks, all owned by whoever receives the
// result: each string has to be freed, then the array.
LPWSTR* co_strings(std::initializer_list<const char16_t*> texts) {
    LPWSTR* p = co_alloc<LPWSTR>(texts.size());
    std::size_t i = 0;
    for (const char16_t* t : texts) {
        p[i++] = co_task_string(t);
    }
    return p;
}

// Values of the kinds a server hands out: a number, text with a zero inside, an array.
Variant sample_value(std::uint64_t i) {
    // Traced: 0 gives the integer 0, 1 gives the three characters a, zero, b, 2 gives an array of
    // two doubles, and 3 starts over with the integer 3. Three consecutive indexes therefore cover
    // every kind.
    switch (i % 3) {
        case 0:
            return Variant(static_cast<std::int32_t>(i));
        case 1:
            // The length is passed explicitly because a view built from the bare literal would
            // stop at the zero and lose the last character.
            return Variant(std::u16string_view(u"a\0b", 3));
        default: {
            SafeArray a(VT_R8, 2);
            return Variant(std::move(a));
        }
    }
}

// True when none of the pointers is null. The fakes use it for out slots that must all be present
// before the first of them is written.
bool given(std::initializer_list<const void*> pointers) {
    return std::all_of(pointers.begin(), pointers.end(),
                       [](const void* p) { return p != nullptr; });
}

// ---- The fakes ---------------------------------------------------------------------------------

// The sink interfaces, which the server's side calls and a client's side serves.
class FakeSink final : public ComObject<IOPCDataCallback, IOPCEventSink>, Counted {
  public:
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        // The scalars are folded into one sum so that each is read. DWORD is unsigned, so the
        // addition wraps instead of overflowing, even with negative HRESULTs in it.
        return data(dwTransid + hGroup + hrMasterquality + hrMastererror, dwCount, phClientItems,
                    pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                           HRESULT* pErrors) override {
        return data(dwTransid + hGroup + hrMasterquality + hrMastererror, dwCount, phClientItems,
                    pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
        reached();
        touch(dwTransid + hGroup + hrMastererr);
        // Both arrays share dwCount. A stub that decoded one of them with fewer elements is caught
        // by the read of that array.
        touch_n(pClienthandles, dwCount);
        touch_n(pErrors, dwCount);
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
        reached();
        touch(dwTransid + hGroup);
        return S_OK;
    }
    HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                    ONEVENTSTRUCT* pEvents) override {
        reached();
        touch(hClientSubscription + bRefresh + bLastRefresh);
        touch_n(pEvents, dwCount);
        return S_OK;
    }

  private:
    // Common body of OnDataChange and OnReadComplete, whose arguments are the same. It calls
    // reached() for them, so those two must not do it again.
    HRESULT data(DWORD sum, DWORD n, OPCHANDLE* handles, VARIANT* values, WORD* qualities,
                 FILETIME* times, HRESULT* errors) {
        reached();
        touch(sum);
        touch_n(handles, n);
        touch_n(values, n);
        touch_n(qualities, n);
        touch_n(times, n);
        touch_n(errors, n);
        return S_OK;
    }
};

// Declared here because FakeServer's methods create further fakes through it, while its definition
// needs the complete FakeServer class.
HRESULT make_object(REFIID riid, void** ppv);

// What a caller's out slot may hold before a call: freeing it is a fault the sanitizer reports.
template <class T>
T* unset() {
    // The address is not null, so a check for null lets it through, and no allocator returned it,
    // so reading or freeing it fails at once instead of passing unnoticed.
    return reinterpret_cast<T*>(std::uintptr_t{0x10});
}

// Calls methods of a peer's object that hand values out, with unset out slots as a caller may
// leave them, and frees what comes back as COM's rules say: whatever is not null, so a proxy
// that leaves a slot unset on a failure shows.
void use_peer_object(IUnknown* peer) {
    // Every block here starts with a QueryInterface, itself a call to the peer. If the peer
    // refuses the interface, the block is skipped and the next one is still tried.
    if (ComPtr<IOPCServer> server;
        SUCCEEDED(peer->QueryInterface(iid_of<IOPCServer>, server.put_void()))) {
        // The HRESULT of GetStatus is ignored on purpose. What decides about freeing is whether
        // the slot is null, so on failure the proxy must have replaced this value by null.
        OPCSERVERSTATUS* status = unset<OPCSERVERSTATUS>();
        (void)server->GetStatus(&status);
        if (status != nullptr) {
            // Two steps are needed: the first frees what the structure points to, the second the
            // block that holds the structure. In the reverse order the first would read freed
            // memory.
            rpc::Wire<OPCSERVERSTATUS>::free(status);
            CoTaskMemFree(status);
        }
        LPWSTR text = unset<char16_t>();
        (void)server->GetErrorString(E_FAIL, 0, &text);
        // No test for null is needed: touch reads null as an empty string, and CoTaskMemFree
        // ignores it.
        touch(text);
        CoTaskMemFree(text);
    }
    if (ComPtr<IOPCItemMgt> items;
        SUCCEEDED(peer->QueryInterface(iid_of<IOPCItemMgt>, items.put_void()))) {
        char16_t id[] = u"Line1.Tag1";
        OPCITEMDEF defs[2] = {};
        defs[0].szItemID = id;
        // Both definitions share the one string on the stack. They are in arguments, so the caller
        // keeps the memory and nothing here frees it.
        defs[1].szItemID = id;
        OPCITEMRESULT* results = unset<OPCITEMRESULT>();
        HRESULT* errors = unset<HRESULT>();
        (void)items->AddItems(2, defs, &results, &errors);
        if (results != nullptr) {
            // AddItems hands back no count. Its arrays have as many elements as the caller asked
            // for, hence the fixed 2 here and in the read of errors below.
            for (OPCITEMRESULT* r = results; r != results + 2; ++r) {
                rpc::Wire<OPCITEMRESULT>::free(r);
            }
            CoTaskMemFree(results);
        }
        touch_n(errors, 2);
        CoTaskMemFree(errors);
    }
    if (ComPtr<IEnumString> strings;
        SUCCEEDED(peer->QueryInterface(iid_of<IEnumString>, strings.put_void()))) {
        LPOLESTR names[3] = {unset<char16_t>(), unset<char16_t>(), unset<char16_t>()};
        // Starts above the three slots asked for, so it does not look like a plausible answer if
        // Next leaves it alone. The i < 3 test below keeps the loop inside names whatever count
        // comes back.
        ULONG fetched = 7;
        const HRESULT hr = strings->Next(3, names, &fetched);
        // Strings are taken on success only, S_FALSE included: if two of the three were fetched,
        // the loop frees names[0] and names[1] and leaves the third slot untouched.
        for (ULONG i = 0; SUCCEEDED(hr) && i < fetched && i < 3; ++i) {
            touch(names[i]);
            CoTaskMemFree(names[i]);
        }
    }
    if (ComPtr<IDispatch> dispatch;
        SUCCEEDED(peer->QueryInterface(iid_of<IDispatch>, dispatch.put_void()))) {
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        // The rest of the structure is zeroed. This one field starts unset, and the structure is
        // freed below whatever Invoke returned, so Invoke has to have overwritten it even when the
        // call fails.
        exception.bstrSource = unset<char16_t>();
        UINT arg_error = 0;
        (void)dispatch->Invoke(1, IUnknown::kIID, 0, 2, nullptr, &result, &exception, &arg_error);
        touch(result);
        (void)VariantClear(&result);
        rpc::Wire<EXCEPINFO>::free(&exception);
    }
}

// One object for every server-side interface: a server, a group, an item enumerator, an event
// server and a subscription at once, each answering from fixed data after checking its
// arguments as the real objects do. What it hands out are new fakes, the platform's own
// enumerators and connection points.
class FakeServer final
    : public ComObject<IOPCServer, IOPCBrowseServerAddressSpace, IOPCGroupStateMgt, IOPCItemMgt,
                       IEnumOPCItemAttributes, IOPCSyncIO, IOPCAsyncIO2, IOPCEventServer,
                       IOPCEventSubscriptionMgt, IClassFactory, IConnectionPointContainer,
                       IDispatch>,
      Counted {
  public:
    FakeServer()
        : data_point_(make_com<ConnectionPointOf<IOPCDataCallback>>(this)),
          event_point_(make_com<ConnectionPointOf<IOPCEventSink>>(this)) {}
    ~FakeServer() override {
        // The connection points are counted objects that FindConnectionPoint and
        // EnumConnectionPoints hand out, so a reference to one can outlive this container.
        // Detaching ends their link to it before it is destroyed.
        data_point_->detach_container();
        event_point_->detach_container();
    }

    // IOPCServer
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        reached();
        touch(szName);
        touch(bActive + dwRequestedUpdateRate + hClientGroup + dwLCID);
        // The time bias and the deadband are optional: null means that the caller did not give
        // them. Both the present and the absent form are valid, so neither is refused.
        if (pTimeBias != nullptr) {
            touch(*pTimeBias);
        }
        if (pPercentDeadband != nullptr) {
            touch(*pPercentDeadband);
        }
        if (!given({phServerGroup, pRevisedUpdateRate, ppUnk})) {
            return E_INVALIDARG;
        }
        *phServerGroup = 7;
        *pRevisedUpdateRate = dwRequestedUpdateRate;
        // The new group is another FakeServer whose one reference goes to the caller. If riid is
        // not supported, make_object has already set *ppUnk to null, so the failing call hands out
        // no stale pointer.
        return make_object(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
        reached();
        touch(dwError + dwLocale);
        if (ppString == nullptr) {
            return E_INVALIDARG;
        }
        *ppString = co_task_string(u"The operation failed.");
        return S_OK;
    }
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        reached();
        touch(szName);
        if (szName == nullptr || ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        return make_object(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
        reached();
        if (ppServerStatus == nullptr) {
            return E_INVALIDARG;
        }
        OPCSERVERSTATUS* s = co_alloc<OPCSERVERSTATUS>(1);
        // Fields not set here keep co_alloc's zeroes. The structure and its vendor string are
        // separate blocks that pass to the caller.
        s->ftStartTime = FILETIME{12};
        s->dwServerState = OPC_STATUS_RUNNING;
        s->dwGroupCount = 1;
        s->szVendorInfo = co_task_string(u"fake");
        *ppServerStatus = s;
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
        reached();
        touch(hServerGroup + bForce);
        // 7 is the handle that AddGroup and GetState hand out. The fake keeps no list of groups,
        // so removing the same handle twice succeeds both times.
        return hServerGroup == 7 ? S_OK : E_INVALIDARG;
    }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
        reached();
        touch(dwScope);
        if (ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        *ppUnk = nullptr;
        // The interface asked for chooses between objects and names; dwScope is read but has no
        // influence. Any other riid ends with E_NOINTERFACE and a null slot.
        if (riid == iid_of<IEnumUnknown>) {
            // One group is listed twice, so the enumerator returns the same object in two places
            // and its references have to be counted for both.
            ComPtr<IUnknown> group;
            if (FAILED(make_object(IUnknown::kIID, group.put_void()))) {
                return E_OUTOFMEMORY;
            }
            *ppUnk = make_unknown_enumerator({group, group}).detach();
        } else if (riid == iid_of<IEnumString>) {
            *ppUnk = make_string_enumerator({u"Group1", u"", u"Group3"}).detach();
        } else {
            return E_NOINTERFACE;
        }
        // The make functions report a failed allocation by a null pointer, which becomes the error
        // code here.
        return *ppUnk == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
        reached();
        if (pNameSpaceType == nullptr) {
            return E_INVALIDARG;
        }
        *pNameSpaceType = OPC_NS_HIERARCHIAL;
        return S_OK;
    }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
        reached();
        touch(dwBrowseDirection);
        touch(szString);
        return S_OK;
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             LPENUMSTRING* ppIEnumString) override {
        reached();
        touch(dwBrowseFilterType + vtDataTypeFilter + dwAccessRightsFilter);
        touch(szFilterCriteria);
        return strings(ppIEnumString);
    }
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        reached();
        touch(szItemDataID);
        if (szItemDataID == nullptr || szItemID == nullptr) {
            return E_INVALIDARG;
        }
        *szItemID = co_task_string(szItemDataID);
        return S_OK;
    }
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
        reached();
        touch(szItemID);
        return strings(ppIEnumString);
    }

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override {
        reached();
        // All eight out slots are required. They are tested together, before the first write, so a
        // refused call has changed none of them and has allocated no name.
        if (!given({pUpdateRate, pActive, ppName, pTimeBias, pPercentDeadband, pLCID, phClientGroup,
                    phServerGroup})) {
            return E_INVALIDARG;
        }
        *pUpdateRate = 1000;
        *pActive = 1;
        *ppName = co_task_string(u"Group1");
        *pTimeBias = -60;
        *pPercentDeadband = 0.5F;
        *pLCID = 0;
        *phClientGroup = 1;
        *phServerGroup = 7;
        return S_OK;
    }
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                     OPCHANDLE* phClientGroup) override {
        reached();
        // A count of 1 turns touch_n into a read of an optional value: a null pointer, meaning
        // that this setting stays as it is, is skipped.
        touch_n(pRequestedUpdateRate, 1);
        touch_n(pActive, 1);
        touch_n(pTimeBias, 1);
        touch_n(pPercentDeadband, 1);
        touch_n(pLCID, 1);
        touch_n(phClientGroup, 1);
        // The revised rate is the requested one, or 1000, the rate GetState reports, when none was
        // given: a request of 250 returns 250, a null one returns 1000.
        if (pRevisedUpdateRate == nullptr) {
            return E_INVALIDARG;
        }
        *pRevisedUpdateRate = pRequestedUpdateRate == nullptr ? 1000 : *pRequestedUpdateRate;
        return S_OK;
    }
    HRESULT SetName(LPCWSTR szName) override {
        reached();
        touch(szName);
        return szName == nullptr ? E_INVALIDARG : S_OK;
    }
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        reached();
        touch(szName);
        if (ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        return make_object(riid, reinterpret_cast<void**>(ppUnk));
    }

    // IOPCItemMgt
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override {
        reached();
        return item_results(dwCount, pItemArray, ppAddResults, ppErrors);
    }
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
        reached();
        touch(bBlobUpdate);
        return item_results(dwCount, pItemArray, ppValidationResults, ppErrors);
    }
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
        reached();
        return per_item(dwCount, phServer, ppErrors);
    }
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                           HRESULT** ppErrors) override {
        reached();
        touch(bActive);
        return per_item(dwCount, phServer, ppErrors);
    }
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override {
        reached();
        // The test must come before touch_n, which would skip a null list without a word and let
        // the call succeed.
        if (phClient == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(phClient, dwCount);
        return per_item(dwCount, phServer, ppErrors);
    }
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override {
        reached();
        if (pRequestedDatatypes == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(pRequestedDatatypes, dwCount);
        return per_item(dwCount, phServer, ppErrors);
    }
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        reached();
        if (ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        return make_object(riid, reinterpret_cast<void**>(ppUnk));
    }

    // IEnumOPCItemAttributes: two items.
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
        reached();
        if (ppItemArray == nullptr || pceltFetched == nullptr) {
            return E_INVALIDARG;
        }
        *ppItemArray = nullptr;
        *pceltFetched = std::min<ULONG>(celt, 2);
        // The enumerator keeps no position, so each call starts again with the first item. celt =
        // 5 gives two items and S_FALSE, celt = 2 gives two and S_OK, and celt = 0 gives a null
        // array, a count of 0 and S_OK.
        if (*pceltFetched > 0) {
            OPCITEMATTRIBUTES* a = co_alloc<OPCITEMATTRIBUTES>(*pceltFetched);
            for (ULONG i = 0; i < *pceltFetched; ++i) {
                a[i].szItemID = co_task_string(u"Line1.Tag");
                // The two items differ on purpose. The first has no access path, no blob and an
                // empty EU value; the second has them all, so the encoder meets absent and present
                // pointers in one array.
                a[i].szAccessPath = i == 0 ? nullptr : co_task_string(u"COM1");
                a[i].hServer = i + 1;
                a[i].vtCanonicalDataType = VT_R8;
                if (i == 1) {
                    a[i].dwBlobSize = 2;
                    a[i].pBlob = co_alloc<BYTE>(2);
                    a[i].dwEUType = OPC_ANALOG;
                    // detach() passes ownership from the temporary to the array. Without it the
                    // temporary's destructor would free the content the array still points to.
                    // Index 2 picks the array of two doubles, the form in which an analog item's
                    // range is given.
                    a[i].vEUInfo = sample_value(2).detach();
                }
            }
            *ppItemArray = a;
        }
        return *pceltFetched == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        reached();
        return celt <= 2 ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        reached();
        return S_OK;
    }
    HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override {
        reached();
        if (ppEnumItemAttributes == nullptr) {
            return E_INVALIDARG;
        }
        return make_object(iid_of<IEnumOPCItemAttributes>,
                           reinterpret_cast<void**>(ppEnumItemAttributes));
    }

    // IOPCSyncIO
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
        reached();
        touch(dwSource);
        if (ppItemValues == nullptr) {
            return E_INVALIDARG;
        }
        *ppItemValues = nullptr;
        // per_item has to run first: it refuses a null phServer and a count of 0, and the loop
        // below indexes phServer without a further test.
        const HRESULT hr = per_item(dwCount, phServer, ppErrors);
        if (FAILED(hr)) {
            return hr;
        }
        OPCITEMSTATE* s = co_alloc<OPCITEMSTATE>(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            // The server handle comes back as the client handle, so the values in a reply can be
            // matched to those sent.
            s[i].hClient = phServer[i];
            s[i].wQuality = 0xC0;
            s[i].vDataValue = sample_value(i).detach();
        }
        *ppItemValues = s;
        // This is per_item's S_FALSE: the first item is reported as failed, although its slot also
        // holds a value.
        return hr;
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  HRESULT** ppErrors) override {
        reached();
        if (pItemValues == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(pItemValues, dwCount);
        return per_item(dwCount, phServer, ppErrors);
    }

    // IOPCAsyncIO2: a read and a refresh call the advised data sinks before they return.
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override {
        reached();
        if (pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        const HRESULT hr = per_item(dwCount, phServer, ppErrors);
        // S_FALSE counts as success, so an accepted read always goes on to the sinks.
        if (SUCCEEDED(hr)) {
            *pdwCancelID = 5;
            // The sinks are called while the peer still waits for the reply to this Read, so the
            // connection must carry calls in both directions at once. The count is capped because
            // call_data_sinks has three elements: a read of 10 items reports 3.
            call_data_sinks(dwTransactionID, std::min<DWORD>(dwCount, 3));
        }
        return hr;
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override {
        reached();
        touch(dwTransactionID);
        if (pItemValues == nullptr || pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(pItemValues, dwCount);
        *pdwCancelID = 6;
        return per_item(dwCount, phServer, ppErrors);
    }
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override {
        reached();
        touch(dwSource);
        if (pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        *pdwCancelID = 7;
        call_data_sinks(dwTransactionID, 2);
        return S_OK;
    }
    HRESULT Cancel2(DWORD dwCancelID) override {
        reached();
        // 5 is the id handed out by the asynchronous Read. The ids of Write and Refresh2, 6 and 7,
        // are refused, so both outcomes can be reached.
        return dwCancelID == 5 ? S_OK : E_FAIL;
    }
    HRESULT SetEnable(BOOL bEnable) override {
        reached();
        touch(bEnable);
        return S_OK;
    }
    HRESULT GetEnable(BOOL* pbEnable) override {
        reached();
        if (pbEnable == nullptr) {
            return E_INVALIDARG;
        }
        *pbEnable = 1;
        return S_OK;
    }

    // IOPCEventServer
    HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override {
        reached();
        if (ppEventServerStatus == nullptr) {
            return E_INVALIDARG;
        }
        OPCEVENTSERVERSTATUS* s = co_alloc<OPCEVENTSERVERSTATUS>(1);
        s->dwServerState = OPCAE_STATUS_RUNNING;
        s->szVendorInfo = co_task_string(u"fake");
        *ppEventServerStatus = s;
        return S_OK;
    }
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                    OPCHANDLE hClientSubscription, REFIID riid, LPUNKNOWN* ppUnk,
                                    DWORD* pdwRevisedBufferTime,
                                    DWORD* pdwRevisedMaxSize) override {
        reached();
        touch(bActive + dwBufferTime + dwMaxSize + hClientSubscription);
        if (!given({ppUnk, pdwRevisedBufferTime, pdwRevisedMaxSize})) {
            return E_INVALIDARG;
        }
        *pdwRevisedBufferTime = dwBufferTime;
        *pdwRevisedMaxSize = dwMaxSize;
        return make_object(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override {
        reached();
        if (pdwFilterMask == nullptr) {
            return E_INVALIDARG;
        }
        *pdwFilterMask = 0x3F;
        return S_OK;
    }
    HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                 LPWSTR** ppszEventCategoryDescs) override {
        reached();
        touch(dwEventType);
        // The count and the two parallel arrays belong together. All three slots must be present,
        // since an array without its count could not be freed properly.
        if (!given({pdwCount, ppdwEventCategories, ppszEventCategoryDescs})) {
            return E_INVALIDARG;
        }
        *pdwCount = 2;
        *ppdwEventCategories = co_alloc<DWORD>(2);
        *ppszEventCategoryDescs = co_strings({u"Level", u"Discrete"});
        return S_OK;
    }
    HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount,
                                LPWSTR** ppszConditionNames) override {
        reached();
        touch(dwEventCategory);
        return names(pdwCount, ppszConditionNames);
    }
    HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount,
                                   LPWSTR** ppszSubConditionNames) override {
        reached();
        touch(szConditionName);
        return names(pdwCount, ppszSubConditionNames);
    }
    HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount,
                                  LPWSTR** ppszConditionNames) override {
        reached();
        touch(szSource);
        return names(pdwCount, ppszConditionNames);
    }
    HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                 LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) override {
        reached();
        touch(dwEventCategory);
        if (!given({pdwCount, ppdwAttrIDs, ppszAttrDescs, ppvtAttrTypes})) {
            return E_INVALIDARG;
        }
        *pdwCount = 1;
        *ppdwAttrIDs = co_alloc<DWORD>(1);
        *ppszAttrDescs = co_strings({u"Value"});
        *ppvtAttrTypes = co_alloc<VARTYPE>(1);
        return S_OK;
    }
    HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                               LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                               LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames,
                               CLSID** ppCLSIDs) override {
        reached();
        touch(szSource);
        touch(dwEventCategory);
        touch(szConditionName);
        touch(szSubconditionName);
        if (!given({pdwAssocAttrIDs, ppszAttrItemIDs, ppszNodeNames, ppCLSIDs})) {
            return E_INVALIDARG;
        }
        touch_n(pdwAssocAttrIDs, dwCount);
        *ppszAttrItemIDs = co_alloc<LPWSTR>(dwCount);
        *ppszNodeNames = co_alloc<LPWSTR>(dwCount);
        *ppCLSIDs = co_alloc<CLSID>(dwCount);
        // The node names are left null and the class ids zero. For dwCount = 2 the caller gets two
        // item ids and two null node names, so strings that are present and strings that are
        // absent both cross the wire.
        for (DWORD i = 0; i < dwCount; ++i) {
            (*ppszAttrItemIDs)[i] = co_task_string(u"Line1.Tag");
        }
        return S_OK;
    }
    HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                              DWORD* pdwAttributeIDs,
                              OPCCONDITIONSTATE** ppConditionState) override {
        reached();
        touch(szSource);
        touch(szConditionName);
        // A null id list is valid when the count is 0, as there is nothing to read then.
        if (ppConditionState == nullptr || (dwNumEventAttrs > 0 && pdwAttributeIDs == nullptr)) {
            return E_INVALIDARG;
        }
        touch_n(pdwAttributeIDs, dwNumEventAttrs);
        OPCCONDITIONSTATE* s = co_alloc<OPCCONDITIONSTATE>(1);
        s->szActiveSubCondition = co_task_string(u"HI");
        // This count governs the four arrays that follow. Each must hold exactly two elements, or
        // encoding and freeing the structure would go past an array's end.
        s->dwNumSCs = 2;
        s->pszSCNames = co_strings({u"HI", u"LO"});
        s->pszSCDefinitions = co_strings({u"> 10", u""});
        s->pdwSCSeverities = co_alloc<DWORD>(2);
        s->pszSCDescriptions = co_strings({u"high", u"low"});
        s->dwNumEventAttrs = dwNumEventAttrs;
        // The attribute count comes from the caller and sizes both arrays. When it is 0 they are
        // still non-null blocks, which are freed like any others.
        s->pEventAttributes = co_alloc<VARIANT>(dwNumEventAttrs);
        s->pErrors = co_alloc<HRESULT>(dwNumEventAttrs);
        for (DWORD i = 0; i < dwNumEventAttrs; ++i) {
            s->pEventAttributes[i] = sample_value(i).detach();
        }
        *ppConditionState = s;
        return S_OK;
    }
    HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        // name_list calls reached() itself, so the four enable and disable methods must not, or
        // they would count twice.
        return name_list(dwNumAreas, pszAreas);
    }
    HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return name_list(dwNumSources, pszSources);
    }
    HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override {
        return name_list(dwNumAreas, pszAreas);
    }
    HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override {
        return name_list(dwNumSources, pszSources);
    }
    HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment,
                         LPWSTR* pszSource, LPWSTR* pszConditionName, FILETIME* pftActiveTime,
                         DWORD* pdwCookie, HRESULT** ppErrors) override {
        reached();
        touch(szAcknowledgerID);
        touch(szComment);
        if (!given({pszSource, pszConditionName, pftActiveTime, pdwCookie})) {
            return E_INVALIDARG;
        }
        touch_n(pszSource, dwCount);
        touch_n(pszConditionName, dwCount);
        touch_n(pftActiveTime, dwCount);
        // The cookies serve as the list that per_item reads and answers, so an acknowledgement of
        // zero conditions is refused there.
        return per_item(dwCount, pdwCookie, ppErrors);
    }
    HRESULT CreateAreaBrowser(REFIID, LPUNKNOWN* ppUnk) override {
        reached();
        if (ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        *ppUnk = nullptr;
        return E_NOTIMPL;
    }

    // IOPCEventSubscriptionMgt: a refresh calls the advised event sinks before it returns.
    HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                      DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                      LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList) override {
        reached();
        touch(dwEventType + dwLowSeverity + dwHighSeverity);
        // Each list may be null if its own count is 0, so a filter can restrict one criterion and
        // leave the others open.
        if ((dwNumCategories > 0 && pdwEventCategories == nullptr) ||
            (dwNumAreas > 0 && pszAreaList == nullptr) ||
            (dwNumSources > 0 && pszSourceList == nullptr)) {
            return E_INVALIDARG;
        }
        touch_n(pdwEventCategories, dwNumCategories);
        touch_n(pszAreaList, dwNumAreas);
        touch_n(pszSourceList, dwNumSources);
        return S_OK;
    }
    HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                      DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                      LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                      LPWSTR** ppszSourceList) override {
        reached();
        // The reply mixes both shapes of list: no areas with a null pointer, and two sources with
        // an array.
        if (!given({pdwEventType, pdwNumCategories, ppdwEventCategories, pdwLowSeverity,
                    pdwHighSeverity, pdwNumAreas, ppszAreaList, pdwNumSources, ppszSourceList})) {
            return E_INVALIDARG;
        }
        *pdwEventType = 7;
        *pdwNumCategories = 1;
        *ppdwEventCategories = co_alloc<DWORD>(1);
        *pdwLowSeverity = 1;
        *pdwHighSeverity = 1000;
        *pdwNumAreas = 0;
        *ppszAreaList = nullptr;
        *pdwNumSources = 2;
        *ppszSourceList = co_strings({u"Line1", u"Line2"});
        return S_OK;
    }
    HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount,
                                     DWORD* dwAttributeIDs) override {
        reached();
        touch(dwEventCategory);
        if (dwCount > 0 && dwAttributeIDs == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(dwAttributeIDs, dwCount);
        return S_OK;
    }
    HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount,
                                  DWORD** ppdwAttributeIDs) override {
        reached();
        touch(dwEventCategory);
        if (!given({pdwCount, ppdwAttributeIDs})) {
            return E_INVALIDARG;
        }
        *pdwCount = 1;
        *ppdwAttributeIDs = co_alloc<DWORD>(1);
        return S_OK;
    }
    HRESULT Refresh(DWORD dwConnection) override {
        reached();
        touch(dwConnection);
        // The sinks are called whatever dwConnection is, and before this call returns, so the peer
        // has to answer OnEvent while it waits for the reply to Refresh.
        call_event_sinks();
        return S_OK;
    }
    HRESULT CancelRefresh(DWORD dwConnection) override {
        reached();
        touch(dwConnection);
        return S_OK;
    }
    HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE* phClientSubscription) override {
        reached();
        if (!given({pbActive, pdwBufferTime, pdwMaxSize, phClientSubscription})) {
            return E_INVALIDARG;
        }
        *pbActive = 1;
        *pdwBufferTime = 1000;
        *pdwMaxSize = 10;
        *phClientSubscription = 3;
        return S_OK;
    }
    HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                     OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                     DWORD* pdwRevisedMaxSize) override {
        reached();
        touch(hClientSubscription);
        if (!given({pdwRevisedBufferTime, pdwRevisedMaxSize})) {
            return E_INVALIDARG;
        }
        *pdwRevisedBufferTime = pdwBufferTime == nullptr ? 1000 : *pdwBufferTime;
        *pdwRevisedMaxSize = pdwMaxSize == nullptr ? 10 : *pdwMaxSize;
        touch(pbActive == nullptr ? 0 : *pbActive);
        return S_OK;
    }

    // IClassFactory
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        reached();
        if (ppv == nullptr) {
            return E_INVALIDARG;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            // The fake does not aggregate, but first calls the outer object, the peer's: so the
            // peer's replies to calls that hand values out are decoded here too.
            use_peer_object(outer);
            return CLASS_E_NOAGGREGATION;
        }
        return make_object(riid, ppv);
    }
    HRESULT LockServer(bool lock) override {
        reached();
        touch(lock);
        return S_OK;
    }

    // IConnectionPointContainer: the platform's connection points.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override {
        reached();
        // The order of the two points here is the order in which the enumerator is given them.
        // FindConnectionPoint takes the same pair, so the two methods offer the same points.
        return enum_connection_points({data_point_.get(), event_point_.get()}, ppenum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        reached();
        return find_connection_point({data_point_.get(), event_point_.get()}, riid, ppcp);
    }

    // IDispatch: one member, 1, "Value"; Invoke of any other fails with an exception.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        reached();
        if (pctinfo == nullptr) {
            return E_INVALIDARG;
        }
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override {
        reached();
        touch(iTInfo + lcid);
        if (ppTInfo != nullptr) {
            *ppTInfo = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override {
        reached();
        touch(riid.Data1 + lcid);
        if (rgszNames == nullptr || rgDispId == nullptr) {
            return E_INVALIDARG;
        }
        HRESULT hr = S_OK;
        for (UINT i = 0; i < cNames; ++i) {
            touch(rgszNames[i]);
            // The null test comes first because building a view from a null pointer would read
            // through it.
            const bool known =
                rgszNames[i] != nullptr && std::u16string_view(rgszNames[i]) == u"Value";
            rgDispId[i] = known ? 1 : -1;
            // Once a name is unknown the error sticks, but the loop carries on so that every id is
            // filled: "Value" and "x" give the ids 1 and -1 and DISP_E_UNKNOWNNAME.
            hr = known ? hr : DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override {
        reached();
        touch(dispIdMember + riid.Data1 + lcid + wFlags);
        if (pDispParams != nullptr) {
            touch(*pDispParams);
        }
        if (dispIdMember != 1) {
            if (pExcepInfo != nullptr) {
                pExcepInfo->scode = DISP_E_MEMBERNOTFOUND;
                pExcepInfo->bstrSource = SysAllocString(u"fake");
                // The length of 7 keeps the zero and the text behind it. SysAllocString would end
                // the description after "no".
                pExcepInfo->bstrDescription = SysAllocStringLen(u"no\0such", 7);
            }
            if (puArgErr != nullptr) {
                *puArgErr = 0;
            }
            // This code tells the caller that the details are in the EXCEPINFO; the scode in it
            // carries the actual reason.
            return kDispException;
        }
        // The result slot is optional, as a caller may not want the value. Index 1 selects the
        // text with a zero inside.
        if (pVarResult != nullptr) {
            *pVarResult = sample_value(1).detach();
        }
        return S_OK;
    }

  private:
    HRESULT strings(LPENUMSTRING* out) {
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        *out = make_string_enumerator({u"Line1", u"Line1.Tag1", u""}).detach();
        return *out == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    // One result per item of a list the caller gave; the first is an error.
    template <class T>
    HRESULT per_item(DWORD n, const T* in, HRESULT** ppErrors) {
        // Tested before anything is written or read. The callers rely on it: after a success n is
        // at least 1 and the list is not null.
        if (ppErrors == nullptr || in == nullptr || n == 0) {
            return E_INVALIDARG;
        }
        *ppErrors = nullptr;
        touch_n(in, n);
        HRESULT* errors = co_alloc<HRESULT>(n);
        if (errors == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The array starts zeroed and S_OK is 0, so this one write makes a mixed result: n = 3
        // gives E_FAIL, S_OK, S_OK. S_FALSE then tells the caller to look at the items.
        errors[0] = E_FAIL;
        *ppErrors = errors;
        return S_FALSE;
    }
    HRESULT item_results(DWORD n, OPCITEMDEF* items, OPCITEMRESULT** ppResults,
                         HRESULT** ppErrors) {
        if (ppResults == nullptr) {
            return E_INVALIDARG;
        }
        *ppResults = nullptr;
        // Reads the definitions, with their strings and blobs, before any result is allocated. Its
        // S_FALSE is not a failure, so the results are still built.
        const HRESULT hr = per_item(n, items, ppErrors);
        if (FAILED(hr)) {
            return hr;
        }
        OPCITEMRESULT* r = co_alloc<OPCITEMRESULT>(n);
        for (DWORD i = 0; i < n; ++i) {
            r[i].hServer = i + 1;
            r[i].vtCanonicalDataType = VT_I4;
            // A definition with a null blob gets no blob back, even if its dwBlobSize is not 0:
            // the size in the result stays 0, in step with its null pointer.
            if (items[i].pBlob != nullptr) {
                r[i].dwBlobSize = items[i].dwBlobSize;
                // The blob is copied because the definitions stay the caller's, while the result
                // is freed on its own. Sharing the pointer would free one block twice.
                r[i].pBlob = co_alloc<BYTE>(items[i].dwBlobSize);
                std::memcpy(r[i].pBlob, items[i].pBlob, items[i].dwBlobSize);
            }
        }
        *ppResults = r;
        return hr;
    }
    HRESULT names(DWORD* pdwCount, LPWSTR** out) {
        if (!given({pdwCount, out})) {
            return E_INVALIDARG;
        }
        *pdwCount = 2;
        *out = co_strings({u"HI", u"LO"});
        return S_OK;
    }
    HRESULT name_list(DWORD n, LPWSTR* list) {
        reached();
        if (n == 0 || list == nullptr) {
            return E_INVALIDARG;
        }
        touch_n(list, n);
        return S_OK;
    }
    void call_data_sinks(DWORD transaction, DWORD n) {
        // Every array here has three elements, so n must not exceed 3. Read caps its count and
        // Refresh2 passes 2.
        OPCHANDLE handles[3] = {1, 2, 3};
        VARIANT values[3];
        WORD qualities[3] = {0xC0, 0x40, 0};
        FILETIME times[3] = {FILETIME{1}, FILETIME{2}, FILETIME{3}};
        HRESULT errors[3] = {S_OK, S_OK, E_FAIL};
        // All three values are filled even if n is smaller, because the clean-up below clears all
        // three and VariantClear must not meet an uninitialised VARIANT.
        for (DWORD i = 0; i < 3; ++i) {
            values[i] = sample_value(i).detach();
        }
        for (const ComPtr<IOPCDataCallback>& sink : data_point_->sinks()) {
            // The sink's HRESULT is read and then ignored, so a peer that answers with an error
            // does not keep the remaining sinks from being called.
            touch(sink->OnDataChange(transaction, 7, S_OK, S_OK, n, handles, values, qualities,
                                     times, errors));
            touch(sink->OnWriteComplete(transaction, 7, S_OK, n, handles, errors));
        }
        // In arguments stay the caller's, so the values are cleared here, after the last sink has
        // had them.
        for (VARIANT& v : values) {
            (void)VariantClear(&v);
        }
    }
    void call_event_sinks() {
        VARIANT attributes[2];
        attributes[0] = sample_value(0).detach();
        attributes[1] = sample_value(1).detach();
        // Arrays rather than literals, because the event's string fields point to characters that
        // are not const. They live on the stack until every sink has returned.
        char16_t source[] = u"Line1.Tag1";
        char16_t message[] = u"High";
        // The braces zero the rest of the event, so its other strings are null and go out as
        // absent ones.
        ONEVENTSTRUCT event{};
        event.szSource = source;
        event.szMessage = message;
        event.dwNumEventAttrs = 2;
        event.pEventAttributes = attributes;
        for (const ComPtr<IOPCEventSink>& sink : event_point_->sinks()) {
            touch(sink->OnEvent(3, 1, 1, 1, &event));
        }
        for (VARIANT& v : attributes) {
            (void)VariantClear(&v);
        }
    }

    // Set in the constructor and not replaced later, so the methods use both points without
    // testing for null.
    ComPtr<ConnectionPointOf<IOPCDataCallback>> data_point_;
    ComPtr<ConnectionPointOf<IOPCEventSink>> event_point_;
};

// A new fake of the interface asked for: a server, or a sink.
HRESULT make_object(REFIID riid, void** ppv) {
    *ppv = nullptr;
    // FakeServer does not implement the two sink interfaces, so they need a class of their own.
    // Everything else goes to FakeServer, whose QueryInterface refuses what it does not know.
    if (riid == iid_of<IOPCDataCallback> || riid == iid_of<IOPCEventSink>) {
        ComPtr<FakeSink> sink = make_com<FakeSink>();
        return sink ? sink->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
    }
    ComPtr<FakeServer> server = make_com<FakeServer>();
    // The local reference is dropped on return. After a successful query the caller's reference
    // keeps the object alive; after a failed one the object is destroyed at once and g_live goes
    // down again.
    return server ? server->QueryInterface(riid, ppv) : E_OUTOFMEMORY;
}

// ---- The peer ----------------------------------------------------------------------------------

constexpr std::uint8_t kCallMessage = 1;
constexpr std::uint8_t kReplyMessage = 2;
constexpr std::uint8_t kReleaseMessage = 3;
// Takes the place of a method number in a call message. An input names a method with one byte, so
// LLVMFuzzerTestOneInput translates call_fuzz::kQueryInterfaceMethod into this value.
constexpr std::uint16_t kQueryInterface = 0xFFFF;
// The peer's call ids start high, away from those a raw message is likely to carry.
constexpr std::uint32_t kFirstCallId = 0x40000000;

// The input, read step by step; a length past the end takes what is left.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool at_end() const { return p_ == end_; }
    // Reading past the end gives 0 and does not move, so a step cut short by the end of the input
    // runs with zeroes for its missing fields.
    std::uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
    std::uint16_t u16() {
        // The low byte is read in a statement of its own because the operands of | have no fixed
        // order of evaluation. The bytes 0x34 0x12 give 0x1234.
        const std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    std::vector<std::uint8_t> block() {
        // The stated length is cut to what is left: a length of 16 with 5 bytes remaining gives 5
        // bytes and ends the input.
        const std::size_t n = std::min<std::size_t>(u16(), static_cast<std::size_t>(end_ - p_));
        std::vector<std::uint8_t> out(p_, p_ + n);
        p_ += n;
        return out;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// The client end of the socket, used by one thread. Each public step sends a message and then
// reads until a reply proves that the server got past it, answering the server's own calls on the
// way. Once the connection has ended, further steps do nothing.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    // Closing the descriptor is how the peer hangs up, which lets the server's connection end.
    // Peer owns the descriptor, and a copy would close it a second time, hence the deleted copy
    // operations.
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool ended() const { return ended_; }
    // Sends nothing by itself. The bodies are used in the order queued, one for each call the
    // server makes, whichever method it calls, so an input has to queue an answer before the step
    // that provokes the call.
    void queue_answer(std::vector<std::uint8_t> body) { answers_.push_back(std::move(body)); }

    void call(std::uint64_t object, const IID& iid, std::uint16_t method,
              const std::vector<std::uint8_t>& args) {
        // The fields are written in the order the connection reads them: kind, call id, object,
        // interface, method. The arguments follow as raw bytes, unchecked, so they may be too
        // short, too long or nonsense for the method.
        WireWriter w;
        const std::uint32_t id = next_id_++;
        w.u8(kCallMessage);
        w.u32(id);
        w.u64(object);
        w.guid(iid);
        w.u16(method);
        for (std::uint8_t b : args) {
            w.u8(b);
        }
        send(w.data());
        await(id);
    }
    void release(std::uint64_t object, std::uint32_t count) {
        WireWriter w;
        w.u8(kReleaseMessage);
        w.u64(object);
        w.u32(count);
        send(w.data());
        // A release has no reply, so a call that does have one is sent after it to find out when
        // the server has moved on.
        barrier();
    }
    void raw(const std::vector<std::uint8_t>& message) {
        send(message);
        // Raw bytes may or may not form a call with a reply. If one comes, await drops it, since
        // its id does not match that of the barrier's call.
        barrier();
    }

  private:
    // A call that has a reply whatever came before: object 0's QueryInterface of IUnknown.
    void barrier() {
        WireWriter w;
        w.guid(IUnknown::kIID);
        call(0, IUnknown::kIID, kQueryInterface, w.data());
    }
    void send(const std::vector<std::uint8_t>& message) {
        // A failed write counts as the end of the connection, not as a finding: the server may
        // close it after a malformed message.
        if (!ended_ && FAILED(write_frame(fd_, message.data(), message.size()))) {
            ended_ = true;
        }
    }
    // Reads until the reply to call `id` or the end of the connection, answering the calls the
    // server makes meanwhile.
    void await(std::uint32_t id) {
        while (!ended_) {
            std::vector<std::uint8_t> m;
            // An empty frame has no kind to read, so it ends the exchange like a failed read does.
            if (FAILED(read_frame(fd_, &m)) || m.empty()) {
                ended_ = true;
                return;
            }
            WireReader r(m);
            const std::uint8_t kind = r.u8();
            const std::uint32_t call_id = r.u32();
            // Both the kind and the id must match, because the server's own calls carry ids too,
            // and one of them could equal this id.
            if (kind == kReplyMessage && call_id == id) {
                return;
            }
            if (kind == kCallMessage) {
                // The answer has to be sent from inside this wait. A method that calls back, such
                // as Refresh, does not reply until its sink call has returned, so without it both
                // sides would wait for each other.
                answer(call_id);
            }
            // Releases of the peer's objects need nothing: it keeps none.
        }
    }
    void answer(std::uint32_t call_id) {
        WireWriter w;
        w.u8(kReplyMessage);
        w.u32(call_id);
        // A queued body takes the place of everything after the kind and the id, the two status
        // codes included, so an input can make a call fail or hand back malformed results.
        if (!answers_.empty()) {
            for (std::uint8_t b : answers_.front()) {
                w.u8(b);
            }
            answers_.pop_front();
        } else {
            w.i32(S_OK);  // the call went through
            w.i32(S_OK);  // and succeeded: a sink's method, or QueryInterface found the interface
        }
        send(w.data());
    }

    const int fd_;
    bool ended_ = false;
    std::uint32_t next_id_ = kFirstCallId;
    std::deque<std::vector<std::uint8_t>> answers_;
};

// An input refers to an interface by its position here, so adding, removing or moving an entry
// changes what existing inputs mean. The byte is taken modulo the count: with these 20 entries, 27
// selects index 7, IOPCDataCallback.
const IID* const kInterfaces[] = {
    &iid_of<IOPCServer>,
    &iid_of<IOPCBrowseServerAddressSpace>,
    &iid_of<IOPCGroupStateMgt>,
    &iid_of<IOPCItemMgt>,
    &iid_of<IEnumOPCItemAttributes>,
    &iid_of<IOPCSyncIO>,
    &iid_of<IOPCAsyncIO2>,
    &iid_of<IOPCDataCallback>,
    &iid_of<IOPCEventServer>,
    &iid_of<IOPCEventSubscriptionMgt>,
    &iid_of<IOPCEventSink>,
    &iid_of<IClassFactory>,
    &iid_of<IEnumString>,
    &iid_of<IEnumUnknown>,
    &iid_of<IEnumConnectionPoints>,
    &iid_of<IEnumConnections>,
    &iid_of<IConnectionPointContainer>,
    &iid_of<IConnectionPoint>,
    &iid_of<IDispatch>,
    &IUnknown::kIID,
};
constexpr std::size_t kInterfaceCount = sizeof(kInterfaces) / sizeof(kInterfaces[0]);

}  // namespace

namespace call_fuzz {

const IID* const* interfaces() {
    return kInterfaces;
}
std::size_t interface_count() {
    return kInterfaceCount;
}
// An interface that is not in the table gives interface_count(), which is not a valid index, so
// the caller has to compare before using the result.
std::size_t interface_index(const IID& iid) {
    for (std::size_t i = 0; i < kInterfaceCount; ++i) {
        if (*kInterfaces[i] == iid) {
            return i;
        }
    }
    return kInterfaceCount;
}
// On success the caller owns one reference. The object counts in g_live, so it must be released
// before an input is run, or that input's final check fails.
HRESULT make_fake(const IID& iid, void** ppv) {
    return make_object(iid, ppv);
}
std::size_t calls_reached() {
    return g_reached.load(std::memory_order_relaxed);
}

}  // namespace call_fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz_support::scratch_folder();
    // Done once, before the first input, so that every connection started later finds the
    // descriptions of both interface families.
    register_opcda_interfaces();
    register_opcae_interfaces();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    std::shared_ptr<Connection> server;
    {
        // The inner block drops this reference as soon as the connection has its own. If it lasted
        // longer, the root fake would still be alive at the last check.
        ComPtr<FakeServer> root = make_com<FakeServer>();
        check(root != nullptr);
        // FakeServer reaches IUnknown through each of its interfaces, so a direct conversion would
        // be ambiguous; the cast picks one of them. This end of the socket pair goes to the
        // connection, while Peer closes the other.
        server = Connection::start(fds[0], ComPtr<IUnknown>(static_cast<IOPCServer*>(root.get())),
                                   "fuzz");
        check(server != nullptr);
    }
    {
        Peer peer(fds[1]);
        Input in(data, size);
        // Every round consumes at least the op byte, so the loop ends with the input, or earlier
        // if the server closed the connection.
        while (!in.at_end() && !peer.ended()) {
            const std::uint8_t op = in.u8();
            // The low two bits choose the step and the other six are ignored, so the bytes 1 and 5
            // mean the same and no byte is invalid.
            switch (op & 3) {
                case call_fuzz::kCall: {
                    // Object, interface and method are each read in a statement of their own,
                    // because the order in which function arguments are evaluated is unspecified
                    // and the input must decode in the same way everywhere.
                    const std::uint64_t object = in.u8();
                    const IID& iid = *kInterfaces[in.u8() % kInterfaceCount];
                    const std::uint8_t method = in.u8();
                    peer.call(object, iid,
                              method == call_fuzz::kQueryInterfaceMethod ? kQueryInterface : method,
                              in.block());
                    break;
                }
                case call_fuzz::kRelease: {
                    const std::uint64_t object = in.u8();
                    peer.release(object, in.u8());
                    break;
                }
                case call_fuzz::kRaw:
                    peer.raw(in.block());
                    break;
                default:
                    peer.queue_answer(in.block());
                    break;
            }
        }
    }  // the peer hangs up
    // The connection ends by itself, and with it everything the peer held.
    check(server->wait_ended(20000));
    // The last use of the connection here. Dropping it before the remaining checks lets go of
    // whatever it still holds.
    server = nullptr;
    // The wait is bounded, so a thread that never finishes turns into a failed check. It has to
    // precede the count of fakes, since a running thread could still hold a reference to one.
    check(rpc::wait_for_threads(20000));
    // Anything above zero is a fake that some reference kept alive. Checking after every input
    // ties the leak to the input that caused it and lets the next one start from zero.
    check(g_live.load() == 0);
    return 0;
}
