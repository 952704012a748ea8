// The OPC Data Access interfaces across a connection: hand-written fakes on the server side
// record what arrived and answer fixed results, and the tests call them through proxies as a
// client in another process would. Each method is checked both ways: its arguments as the
// caller gave them (nulls included), and its out values, callee-allocated arrays and
// structures, the interfaces it hands out and its HRESULT back at the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "opcda/opcda.h"
#include "opcda/opcda_remote.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace {

// Atomic because fakes come and go on more than one thread: the fixture makes its FakeServer on
// the test's thread, while a FakeGroup is made inside an AddGroup call that arrived over the
// connection. LeakCheck reads the count after each test and expects 0.
std::atomic<int> g_live_fakes{0};

// Counts the fakes alive, so a test can see every reference handed across was released.
struct Counted {
    Counted() { ++g_live_fakes; }
    // A copied Counted would run the destructor's decrement without ever having run the increment,
    // and the count would fall below the number of living fakes.
    Counted(const Counted&) = delete;
    ~Counted() { --g_live_fakes; }
};

// Turns null into a text of its own, so a null pointer that arrives as an empty string shows up as
// a mismatch: null gives "<null>", u"" gives an empty string.
std::u16string text(const char16_t* s) {
    return s == nullptr ? u"<null>" : std::u16string(s);
}

// A null pointer gives an empty vector whatever n says, so a definition with a blob size of 2 and
// no blob can be recorded without reading through the null.
std::vector<BYTE> bytes(const BYTE* p, DWORD n) {
    return p == nullptr ? std::vector<BYTE>{} : std::vector<BYTE>(p, p + n);
}

// The result is task memory that belongs to the caller, to be released with CoTaskMemFree. The
// elements are assigned into raw storage without being constructed, so T has to be a plain type
// such as BYTE.
template <class T>
T* co_array(std::initializer_list<T> values) {
    T* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * values.size()));
    std::size_t i = 0;
    for (const T& v : values) {
        p[i++] = v;
    }
    return p;
}

// Copies a callee-allocated array and frees it in one step, so an expectation can compare the
// contents and leave nothing to release. The pointer is dead afterwards and must not be taken
// twice. A null gives an empty vector, which fails a comparison with expected elements instead of
// crashing.
template <class T>
std::vector<T> take_array(T* p, std::size_t n) {
    std::vector<T> out;
    if (p != nullptr) {
        out.assign(p, p + n);
    }
    CoTaskMemFree(p);
    return out;
}

BYTE* co_blob(std::initializer_list<BYTE> values) {
    return co_array<BYTE>(values);
}

// VT_ARRAY | VT_R8 with the given elements.
Variant doubles(std::initializer_list<double> xs) {
    // The array is one-dimensional with indexes from 0. SafeArrayPutElement takes the address of
    // the index, hence the separate LONG counter beside the range loop.
    SafeArray array(VT_R8, static_cast<ULONG>(xs.size()));
    LONG i = 0;
    for (double x : xs) {
        EXPECT_EQ(SafeArrayPutElement(array.get(), &i, &x), S_OK);
        ++i;
    }
    return Variant(std::move(array));
}

// A BSTR that holds a zero, which a zero-terminated copy would cut.
Variant text_with_zero() {
    // The length is given because a view made from the pointer alone would end at the embedded
    // zero and hold 2 characters; with it the value holds all 4.
    return Variant(std::u16string_view(u"ab\0c", 4));
}

// Makes deep copies, since the source values belong to the caller and need only live for the call
// being recorded. A null p with n above 0 still gives n empty Variants, so a caller that wants a
// null array to show as no values has to pass 0 for n itself.
std::vector<Variant> variants(const VARIANT* p, DWORD n) {
    std::vector<Variant> out(n);
    for (DWORD i = 0; p != nullptr && i < n; ++i) {
        EXPECT_EQ(out[i].copy_from(p[i]), S_OK);
    }
    return out;
}

// One value for each way a VARIANT can hold its data here: a plain number, a counted string, an
// array and a boolean. The fakes pick by position, samples[i % 4], and the tests call this
// function again for what they expect, so a change of order or content reaches both sides
// together.
std::vector<Variant> sample_values() {
    return {Variant(std::int32_t{-7}), text_with_zero(), doubles({0.5, -2.25}), Variant(true)};
}

// ---- Fakes on the server side ------------------------------------------------------------------

// IEnumString over fixed names (COM's enumerator for browse results and group names).
class FakeStrings final : public ComObject<IEnumString>, Counted {
  public:
    explicit FakeStrings(std::vector<std::u16string> names) : names_(std::move(names)) {}
    // Fills the caller's array from the current position and moves on. Each string is a separate
    // task memory allocation that the caller frees. Slots past the last name are left as they
    // were, so the caller must go by the count and not by the slots.
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* fetched) override {
        ULONG n = 0;
        while (n < celt && next_ < names_.size()) {
            rgelt[n++] = co_task_string(names_[next_++]);
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        // Asked for 3 with two names left, n ends at 2 and the answer is S_FALSE; asked for
        // exactly 2 it is S_OK, and the end shows only at the next call.
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }

  private:
    std::vector<std::u16string> names_;
    std::size_t next_ = 0;
};

// Builds item i for both sides: FakeItemEnum hands it out and the enumerator test builds it again
// to compare. The index decides which optional part is present, so that each is seen both present
// and absent: item 0 has no access path, item 1 has a blob, item 2 has engineering unit data. Each
// call allocates anew, and the receiver frees both strings, the blob and the VARIANT.
OPCITEMATTRIBUTES attributes(int i) {
    OPCITEMATTRIBUTES a{};
    a.szAccessPath = i == 0 ? nullptr : co_task_string(u"COM1");
    // The digit is made by adding i to u'0', which holds for 0 to 9 only: i = 2 gives
    // "Line1.Tag2".
    a.szItemID = co_task_string(u"Line1.Tag" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    a.bActive = i % 2;
    a.hClient = 10 + i;
    a.hServer = 100 + i;
    a.dwAccessRights = 3;
    if (i == 1) {
        a.dwBlobSize = 2;
        a.pBlob = co_blob({0xBE, 0xEF});
    }
    a.vtRequestedDataType = VT_EMPTY;
    a.vtCanonicalDataType = VT_R8;
    a.dwEUType = i == 2 ? OPC_ANALOG : OPC_NOENUM;
    if (i == 2) {
        // The Variant gives up its contents to the plain structure, which has no destructor; from
        // here on only a VariantClear by the receiver releases the array.
        a.vEUInfo = doubles({0.0, 100.0}).detach();
    }
    return a;
}

// IEnumOPCItemAttributes over three items; Next allocates the array it hands out.
class FakeItemEnum final : public ComObject<IEnumOPCItemAttributes>, Counted {
  public:
    // The position parameter exists for Clone, which starts the new enumerator where this one
    // stands.
    explicit FakeItemEnum(ULONG position = 0) : next_(position) {}
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** items, ULONG* fetched) override {
        // Unlike FakeStrings::Next, a null count pointer is refused here, and before anything is
        // written. Past this check both out values are cleared first, so a call at the end hands
        // back null and 0 rather than what the caller's variables held.
        if (items == nullptr || fetched == nullptr) {
            return E_POINTER;
        }
        *items = nullptr;
        *fetched = 0;
        // The subtraction is unsigned and cannot wrap, because next_ never passes 3: it starts at
        // 0 or at another enumerator's position and grows by at most 3 - next_. At position 2 with
        // celt 5 this gives 1.
        const ULONG n = std::min<ULONG>(celt, 3 - next_);
        // At the end nothing is allocated and the array pointer stays null, which the test checks,
        // so the caller has nothing to free.
        if (n > 0) {
            *items = static_cast<OPCITEMATTRIBUTES*>(CoTaskMemAlloc(sizeof(OPCITEMATTRIBUTES) * n));
            for (ULONG i = 0; i < n; ++i) {
                (*items)[i] = attributes(static_cast<int>(next_++));
            }
        }
        *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    // Clamped in the same way as Next, so the position stops at 3: Skip(5) from position 2 moves
    // by 1 and answers S_FALSE.
    HRESULT Skip(ULONG celt) override {
        const ULONG n = std::min<ULONG>(celt, 3 - next_);
        next_ += n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        next_ = 0;
        return S_OK;
    }
    // The clone takes the position by value and from then on moves independently. detach passes
    // the only reference to the caller.
    HRESULT Clone(IEnumOPCItemAttributes** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = make_com<FakeItemEnum>(next_).detach();
        return S_OK;
    }

  private:
    ULONG next_;
};

// One call that reached an object: its name and what came with it.
struct Seen {
    // Has to be declared because the constructor below suppresses the implicit one;
    // Recorder::last() returns such an empty Seen when nothing has been recorded.
    Seen() = default;
    // Covers the parts that most calls need, so that a record can be written as one braced list.
    // Time stamps, errors, blobs and the IID are set on the object afterwards by the few methods
    // that have them.
    Seen(std::string m, std::vector<DWORD> n = {}, std::vector<std::u16string> t = {},
         std::vector<Variant> v = {}, std::vector<WORD> w = {})
        : method(std::move(m)),
          numbers(std::move(n)),
          texts(std::move(t)),
          values(std::move(v)),
          words(std::move(w)) {}

    std::string method;
    std::vector<DWORD> numbers;         // scalars and handles, in parameter order
    std::vector<std::u16string> texts;  // strings ("<null>" for a null pointer)
    std::vector<Variant> values;        // VARIANTs
    std::vector<WORD> words;            // qualities, VARTYPEs
    std::vector<FILETIME> times;        // time stamps
    std::vector<HRESULT> errors;        // HRESULT arrays
    // One entry for each item definition, empty where the definition carried no blob, so the index
    // matches the item's.
    std::vector<std::vector<BYTE>> blobs;
    // Stays all zero unless the method takes an interface ID and stores it here.
    IID iid{};
};

// Calls are recorded under a lock: they arrive on the connection's threads.
class Recorder {
  public:
    // Takes the record by value and moves it in, so the copying of strings and values is done
    // before the lock is taken. The fakes record a call before they check its arguments, which is
    // how the tests can see that even a rejected call reached the object.
    void record(Seen s) {
        std::lock_guard lock(mutex_);  // a leaf
        seen_.push_back(std::move(s));
    }
    // Returns a copy, since a reference would be read outside the lock while another call may be
    // adding to the vector.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // The call that the test has just made, provided that call has returned: the fakes record
    // before they answer. With nothing recorded the result is an empty Seen, whose method name
    // matches no expectation.
    Seen last() const {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? Seen{} : seen_.back();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// FakePoint needs only a pointer to the group, while FakeGroup creates a FakePoint and so needs
// its full definition. That fixes the order of the two classes and puts
// GetConnectionPointContainer, which calls into the group, after both.
class FakeGroup;

// The group's one connection point, for IOPCDataCallback.
class FakePoint final : public ComObject<IConnectionPoint>, Counted {
  public:
    explicit FakePoint(FakeGroup* group) : group_(group) {}
    HRESULT GetConnectionInterface(IID* piid) override {
        *piid = IOPCDataCallback::kIID;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override;
    // Holds at most one sink. The refusals come in a fixed order: null arguments, then a sink
    // without IOPCDataCallback, then a place already taken, and none of them disturbs the sink
    // that is there.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) {
            return E_POINTER;
        }
        // Asked for before the lock is taken, because the sink may be a proxy and its
        // QueryInterface a call to another object. Being declared ahead of the lock, the reference
        // is also released after unlocking when the sink is turned down below.
        ComPtr<IOPCDataCallback> callback;
        if (FAILED(sink->QueryInterface(IOPCDataCallback::kIID, callback.put_void()))) {
            return CONNECT_E_CANNOTCONNECT;
        }
        std::lock_guard lock(mutex_);  // a leaf
        if (sink_) {
            return CONNECT_E_ADVISELIMIT;
        }
        // With only one sink at a time the cookie can be a constant; Unadvise compares against the
        // same value.
        sink_ = std::move(callback);
        *cookie = 0x5A;
        return S_OK;
    }
    // Both a wrong cookie and an empty point answer CONNECT_E_NOCONNECTION, so a second Unadvise
    // with the right cookie fails as well. A wrong cookie leaves the sink advised.
    HRESULT Unadvise(DWORD cookie) override {
        ComPtr<IOPCDataCallback> gone;
        std::lock_guard lock(mutex_);
        if (cookie != 0x5A || !sink_) {
            return CONNECT_E_NOCONNECTION;
        }
        gone = std::move(sink_);
        return S_OK;  // released after the lock, as `gone` was declared first
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // Hands out a counted reference, so that the group calls the sink with the lock released and
    // the sink stays alive even if Unadvise runs in the meantime.
    ComPtr<IOPCDataCallback> sink() const {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    // Lets the sink go whatever its cookie, and does nothing when there is none. As in Unadvise,
    // the reference is moved out and released only after unlocking.
    void drop() {
        ComPtr<IOPCDataCallback> gone;
        std::lock_guard lock(mutex_);
        gone = std::move(sink_);
    }

  private:
    // Not counted: the group holds a reference to its point, and a counted one back would form a
    // cycle that keeps both alive, which LeakCheck would report. The pointer is therefore good
    // only as long as the group lives.
    FakeGroup* group_;  // the owner
    mutable std::mutex mutex_;
    ComPtr<IOPCDataCallback> sink_;
};

// A group: every group interface, and a connection point whose sink the asynchronous calls
// answer at once, from inside the call, on the connection's thread.
class FakeGroup final : public ComObject<IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO2,
                                         IConnectionPointContainer>,
                        Counted {
  public:
    explicit FakeGroup(std::u16string name) : name_(std::move(name)) {}
    // A client may still hold the connection point when the group goes, and the point would then
    // keep the sink alive with it. Dropping the sink here ends that reference together with the
    // group.
    ~FakeGroup() override { point_->drop(); }

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override {
        *pUpdateRate = 250;
        *pActive = 1;
        *ppName = co_task_string(name_);
        *pTimeBias = -60;
        *pPercentDeadband = 2.5F;
        *pLCID = 0x0409;
        *phClientGroup = 31;
        *phServerGroup = 77;
        // The answers all differ from one another, so two out values that changed places on the
        // way back would be noticed. The name is the only one that varies between groups, which
        // lets a test tell a clone from its source.
        return S_OK;
    }
    // Records seven numbers in a fixed order: requested rate, whether the revised pointer was
    // given, active, time bias, deadband, locale, client handle. The revised rate is made from the
    // request, so 1000 comes back as 1001 with OPC_S_UNSUPPORTEDRATE; without a request it is 250
    // with S_OK.
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                     OPCHANDLE* phClientGroup) override {
        Seen s{"SetState"};
        // A null is recorded as 0xFFFFFFFF, which no value below is.
        auto put = [&](auto* p) {
            // One number is added for a null as well, so every property keeps its place in the
            // list. The cast drops a deadband's fraction: 1.0F is recorded as 1.
            s.numbers.push_back(p == nullptr ? 0xFFFFFFFFu : static_cast<DWORD>(*p));
        };
        put(pRequestedUpdateRate);
        // The revised rate is an out parameter, so its content on entry means nothing and only its
        // presence is recorded, as 1 or 0.
        s.numbers.push_back(pRevisedUpdateRate == nullptr ? 0 : 1);
        put(pActive);
        put(pTimeBias);
        put(pPercentDeadband);
        put(pLCID);
        put(phClientGroup);
        calls.record(std::move(s));
        if (pRevisedUpdateRate == nullptr) {
            return E_INVALIDARG;
        }
        *pRevisedUpdateRate = pRequestedUpdateRate == nullptr ? 250 : *pRequestedUpdateRate + 1;
        return pRequestedUpdateRate == nullptr ? S_OK : OPC_S_UNSUPPORTEDRATE;
    }
    // The name is recorded but not taken over: name_ is constant, so GetState and the duplicate
    // check in CloneGroup keep using the name the group was made with.
    HRESULT SetName(LPCWSTR szName) override {
        calls.record(Seen{"SetName", {}, {text(szName)}});
        return szName == nullptr ? E_INVALIDARG : S_OK;
    }
    // A clone that would bear this group's own name is refused with OPC_E_DUPLICATENAME, and a
    // null name gives a group called "copy". The clone is a new FakeGroup with its own recorder
    // and connection point.
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        Seen s{"CloneGroup", {}, {text(szName)}};
        s.iid = riid;
        calls.record(std::move(s));
        if (szName != nullptr && std::u16string(szName) == name_) {
            *ppUnk = nullptr;
            return OPC_E_DUPLICATENAME;
        }
        ComPtr<FakeGroup> clone = make_com<FakeGroup>(szName == nullptr ? u"copy" : szName);
        // The caller's reference comes from QueryInterface; the local one ends on return. Should
        // the interface be refused, the clone is destroyed here.
        return clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }

    // IOPCItemMgt: an item ID that starts with "bad" is unknown; others get handles 100, 101...
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override {
        // AddItems has no blob update flag, so a 0 is recorded in its place; ValidateItems records
        // its own flag there. The two records thus have the same layout and one test can check
        // both.
        return items("AddItems", dwCount, pItemArray, 0, ppAddResults, ppErrors);
    }
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override {
        return items("ValidateItems", dwCount, pItemArray, bBlobUpdate, ppValidationResults,
                     ppErrors);
    }
    // Nothing is removed, since the fake keeps no items. This and the next three methods only
    // record their arguments and judge each handle by whether it is 0.
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override {
        return per_handle("RemoveItems", dwCount, phServer, {}, ppErrors);
    }
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                           HRESULT** ppErrors) override {
        // The flag goes in as a single extra number after the handles: three handles 100, 0, 102
        // set active are recorded as {3, 100, 0, 102, 1}.
        return per_handle("SetActiveState", dwCount, phServer, {static_cast<DWORD>(bActive)},
                          ppErrors);
    }
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                             HRESULT** ppErrors) override {
        // The client handles are taken to be as many as the server handles. A null second array
        // adds no numbers, so the record then ends with the server handles.
        return per_handle("SetClientHandles", dwCount, phServer,
                          phClient == nullptr ? std::vector<DWORD>{}
                                              : std::vector<DWORD>(phClient, phClient + dwCount),
                          ppErrors);
    }
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override {
        // Widened to DWORD so that the types fit in the shared list of extra numbers; array types
        // such as VT_ARRAY | VT_I2 keep their flag.
        std::vector<DWORD> types;
        for (DWORD i = 0; pRequestedDatatypes != nullptr && i < dwCount; ++i) {
            types.push_back(pRequestedDatatypes[i]);
        }
        return per_handle("SetDatatypes", dwCount, phServer, types, ppErrors);
    }
    // The out pointer is cleared before the interface ID is judged, so an ID other than that of
    // IEnumOPCItemAttributes gets E_NOINTERFACE together with a null.
    HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override {
        if (ppUnk == nullptr) {
            return E_POINTER;
        }
        *ppUnk = nullptr;
        if (riid != IEnumOPCItemAttributes::kIID) {
            return E_NOINTERFACE;
        }
        *ppUnk = make_com<FakeItemEnum>().detach();
        return S_OK;
    }

    // IOPCSyncIO: handle 0 is invalid; the others read the sample values in turn.
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
        // The record holds the source, the count and then the handles. The loop passes over a null
        // array, so a call that is about to be refused is still recorded, with its count but no
        // handles.
        Seen s{"SyncRead", {static_cast<DWORD>(dwSource), dwCount}};
        for (DWORD i = 0; phServer != nullptr && i < dwCount; ++i) {
            s.numbers.push_back(phServer[i]);
        }
        calls.record(std::move(s));
        if (phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr) {
            return E_INVALIDARG;
        }
        // Values are chosen by position and not by handle: for handles 100, 101, 0, 103 the last
        // item gets the fourth sample, although the third was skipped.
        const std::vector<Variant> samples = sample_values();
        *ppItemValues = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(sizeof(OPCITEMSTATE) * dwCount));
        *ppErrors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * dwCount));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < dwCount; ++i) {
            OPCITEMSTATE& st = (*ppItemValues)[i];
            // Task memory arrives uninitialised. Clearing the element gives a failed item an empty
            // VARIANT that the caller may clear like the others, and gives copy_to a valid empty
            // target.
            st = OPCITEMSTATE{};
            // Client handles are the server handles plus 1000 throughout this fake, so a test can
            // tell which of the two came back: 101 becomes 1101.
            st.hClient = phServer[i] + 1000;
            st.ftTimeStamp = FILETIME{133000000000000000ULL + i};
            if (phServer[i] == 0) {
                st.wQuality = 0;  // bad
                (*ppErrors)[i] = OPC_E_INVALIDHANDLE;
                // One bad handle turns the whole answer into S_FALSE, and no later item sets it
                // back to S_OK.
                hr = S_FALSE;
                continue;
            }
            st.wQuality = 0xC0;
            st.wReserved = 0;
            // A deep copy, because the samples die with this function while the returned states
            // belong to the caller.
            EXPECT_EQ(samples[i % samples.size()].copy_to(&st.vDataValue), S_OK);
            (*ppErrors)[i] = S_OK;
        }
        return hr;
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                  HRESULT** ppErrors) override {
        Seen s{"SyncWrite", {dwCount}};
        for (DWORD i = 0; phServer != nullptr && i < dwCount; ++i) {
            s.numbers.push_back(phServer[i]);
        }
        // A count of 0 is passed for a null array; with dwCount the record would show that many
        // empty values and the null could not be told apart from them.
        s.values = variants(pItemValues, pItemValues == nullptr ? 0 : dwCount);
        calls.record(std::move(s));
        return errors_for(dwCount, phServer, ppErrors);
    }

    // IOPCAsyncIO2: each call answers its sink before it returns.
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override {
        Seen s{"AsyncRead", {dwCount, dwTransactionID}};
        for (DWORD i = 0; phServer != nullptr && i < dwCount; ++i) {
            s.numbers.push_back(phServer[i]);
        }
        calls.record(std::move(s));
        if (pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        *pdwCancelID = 900 + dwTransactionID;
        const HRESULT hr = errors_for(dwCount, phServer, ppErrors);
        // S_FALSE counts as success, so a read with some invalid handles still reports to the
        // sink. After E_INVALIDARG there may be no handle array at all, and complete() would read
        // through it.
        if (SUCCEEDED(hr)) {
            // Runs before this method returns, so by the time the client's Read comes back its
            // sink has recorded the callback and the test need not wait.
            complete(true, dwTransactionID, dwCount, phServer);
        }
        return hr;
    }
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override {
        Seen s{"AsyncWrite", {dwCount, dwTransactionID}};
        for (DWORD i = 0; phServer != nullptr && i < dwCount; ++i) {
            s.numbers.push_back(phServer[i]);
        }
        s.values = variants(pItemValues, pItemValues == nullptr ? 0 : dwCount);
        calls.record(std::move(s));
        if (pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        *pdwCancelID = 900 + dwTransactionID;
        const HRESULT hr = errors_for(dwCount, phServer, ppErrors);
        // The sink is fetched as a counted reference for the whole block. The test of hr also
        // protects the copy of phServer below, which is null in one of the failing cases.
        if (ComPtr<IOPCDataCallback> sink = point_->sink(); sink && SUCCEEDED(hr)) {
            std::vector<OPCHANDLE> handles(phServer, phServer + dwCount);
            std::vector<HRESULT> errors(dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                handles[i] += 1000;
                // Valid handles report OPC_E_BADRIGHTS in the callback although the call itself
                // gave them S_OK, so the two error arrays cannot be mistaken for each other on the
                // client.
                errors[i] = phServer[i] == 0 ? OPC_E_INVALIDHANDLE : OPC_E_BADRIGHTS;
            }
            EXPECT_EQ(sink->OnWriteComplete(dwTransactionID, 31, S_FALSE, dwCount, handles.data(),
                                            errors.data()),
                      S_OK);
        }
        return hr;
    }
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override {
        calls.record(Seen{"Refresh2", {static_cast<DWORD>(dwSource), dwTransactionID}});
        if (pdwCancelID == nullptr) {
            return E_INVALIDARG;
        }
        *pdwCancelID = 900 + dwTransactionID;
        // A refresh names no items, so two are made up here; the sink sees them as 1005 and 1006.
        OPCHANDLE handles[] = {5, 6};
        complete(false, dwTransactionID, 2, handles);
        return S_OK;
    }
    // Reverses the numbering of the calls above: 943 reports transaction 43. IDs below 900 cannot
    // have come from them and fail without a callback. With no sink advised a valid ID still
    // answers S_OK.
    HRESULT Cancel2(DWORD dwCancelID) override {
        calls.record(Seen{"Cancel2", {dwCancelID}});
        if (dwCancelID < 900) {
            return E_FAIL;
        }
        if (ComPtr<IOPCDataCallback> sink = point_->sink()) {
            EXPECT_EQ(sink->OnCancelComplete(dwCancelID - 900, 31), S_OK);
        }
        return S_OK;
    }
    // The flag is only kept for GetEnable; complete() does not look at it, so callbacks go on
    // while it is 0.
    HRESULT SetEnable(BOOL bEnable) override {
        calls.record(Seen{"SetEnable", {static_cast<DWORD>(bEnable)}});
        enabled_ = bEnable;
        return S_OK;
    }
    HRESULT GetEnable(BOOL* pbEnable) override {
        if (pbEnable == nullptr) {
            return E_INVALIDARG;
        }
        *pbEnable = enabled_;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // The out pointer is null for any interface other than IOPCDataCallback. For that one, a fresh
    // ComPtr adds a reference that detach gives to the caller, while the group keeps its own.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        if (ppcp == nullptr) {
            return E_POINTER;
        }
        *ppcp = nullptr;
        if (riid != IOPCDataCallback::kIID) {
            return CONNECT_E_NOCONNECTION;
        }
        *ppcp = ComPtr<IConnectionPoint>(point_.get()).detach();
        return S_OK;
    }

    Recorder calls;

  private:
    // Records the count and the flag, then two numbers and two texts for each item, and one blob
    // and one type each. Items (1, 11), (0, 12), (1, 13) sent through AddItems give {3, 0, 1, 11,
    // 0, 12, 1, 13}.
    HRESULT items(const char* method, DWORD count, const OPCITEMDEF* defs, BOOL blob_update,
                  OPCITEMRESULT** results, HRESULT** errors) {
        Seen s{method, {count, static_cast<DWORD>(blob_update)}};
        for (DWORD i = 0; defs != nullptr && i < count; ++i) {
            s.texts.push_back(text(defs[i].szAccessPath));
            s.texts.push_back(text(defs[i].szItemID));
            s.numbers.push_back(static_cast<DWORD>(defs[i].bActive));
            s.numbers.push_back(defs[i].hClient);
            s.blobs.push_back(bytes(defs[i].pBlob, defs[i].dwBlobSize));
            s.words.push_back(defs[i].vtRequestedDataType);
        }
        calls.record(std::move(s));
        // Checked after recording and before allocating, so a refused call is visible to the test
        // and leaves nothing to free.
        if (defs == nullptr || results == nullptr || errors == nullptr) {
            return E_INVALIDARG;
        }
        *results = static_cast<OPCITEMRESULT*>(CoTaskMemAlloc(sizeof(OPCITEMRESULT) * count));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * count));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            OPCITEMRESULT& r = (*results)[i];
            // The memory is raw, so each result is zeroed first; an item that fails below then
            // comes back with handle 0 and no blob.
            r = OPCITEMRESULT{};
            if (std::u16string(defs[i].szItemID).starts_with(u"bad")) {
                (*errors)[i] = OPC_E_UNKNOWNITEMID;
                hr = S_FALSE;
                continue;
            }
            // Handles follow the position in the array and are not renumbered after a failure:
            // with the second of three items unknown, the third still gets 102.
            r.hServer = 100 + i;
            r.vtCanonicalDataType = VT_I4;
            r.dwAccessRights = 3;
            // Both conditions are needed: a size of 2 with a null blob is an accepted definition
            // here, and its result simply has no blob.
            if (defs[i].dwBlobSize > 0 && defs[i].pBlob != nullptr) {  // its blob, reversed
                r.dwBlobSize = defs[i].dwBlobSize;
                r.pBlob = static_cast<BYTE*>(CoTaskMemAlloc(r.dwBlobSize));
                for (DWORD b = 0; b < r.dwBlobSize; ++b) {
                    // Reversing shows that the bytes made the trip in both directions, as an
                    // untouched input could not pass for the answer: {1, 2, 3} returns as {3, 2,
                    // 1}.
                    r.pBlob[b] = defs[i].pBlob[r.dwBlobSize - 1 - b];
                }
            }
            (*errors)[i] = S_OK;
        }
        return hr;
    }
    // The common body of the methods that take server handles. The record is the count, the
    // handles, and then whatever extra numbers the method has, so the tests can build what they
    // expect by appending.
    HRESULT per_handle(const char* method, DWORD count, const OPCHANDLE* handles,
                       std::vector<DWORD> extra, HRESULT** errors) {
        Seen s{method, {count}};
        for (DWORD i = 0; handles != nullptr && i < count; ++i) {
            s.numbers.push_back(handles[i]);
        }
        s.numbers.insert(s.numbers.end(), extra.begin(), extra.end());
        calls.record(std::move(s));
        return errors_for(count, handles, errors);
    }
    // Handle 0 is invalid: S_FALSE with that item's error.
    static HRESULT errors_for(DWORD count, const OPCHANDLE* handles, HRESULT** errors) {
        // Comes before the allocation, so E_INVALIDARG leaves the caller nothing to free and
        // *errors as it was.
        if (handles == nullptr || errors == nullptr) {
            return E_INVALIDARG;
        }
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * count));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            (*errors)[i] = handles[i] == 0 ? OPC_E_INVALIDHANDLE : S_OK;
            // Once S_FALSE, the result stays so: handles 100, 0, 102 give S_OK, S_FALSE, S_FALSE.
            hr = handles[i] == 0 ? S_FALSE : hr;
        }
        return hr;
    }
    // OnReadComplete (read) or OnDataChange (refresh) with the sample values, the second item
    // uncertain and the handle 0 failed.
    void complete(bool read, DWORD transaction, DWORD count, const OPCHANDLE* server_handles) {
        ComPtr<IOPCDataCallback> sink = point_->sink();
        if (!sink) {
            return;
        }
        // Has to outlive the callback below, since the values passed to the sink point into these
        // samples.
        const std::vector<Variant> samples = sample_values();
        std::vector<OPCHANDLE> handles(count);
        std::vector<VARIANT> values(count);
        std::vector<WORD> qualities(count);
        std::vector<FILETIME> times(count);
        std::vector<HRESULT> errors(count);
        for (DWORD i = 0; i < count; ++i) {
            handles[i] = server_handles[i] + 1000;
            // Unlike the synchronous Read, an item with handle 0 gets a sample value too; only its
            // error tells that it failed. The plain VARIANT copies have no destructor, so each
            // string and array is freed once, by samples.
            values[i] = samples[i % samples.size()].get();  // borrowed, not freed here
            qualities[i] = i == 1 ? 0x40 : 0xC0;
            // Steps of 10 ticks, so that every item has a time of its own: the third is 20 after
            // the first.
            times[i] = FILETIME{133000000000000000ULL + 10 * i};
            errors[i] = server_handles[i] == 0 ? OPC_E_INVALIDHANDLE : S_OK;
        }
        // The two callbacks have the same parameters, so one pointer to member selects between
        // them and the arrays are prepared in one place.
        auto on = read ? &IOPCDataCallback::OnReadComplete : &IOPCDataCallback::OnDataChange;
        EXPECT_EQ((sink.get()->*on)(transaction, 31, S_FALSE, S_OK, count, handles.data(),
                                    values.data(), qualities.data(), times.data(), errors.data()),
                  S_OK);
    }

    const std::u16string name_;
    // Made together with the group, one for its whole life, so each FindConnectionPoint returns
    // the same point and an advised sink is found again. Only the address of the group is stored
    // at this stage.
    ComPtr<FakePoint> point_ = make_com<FakePoint>(this);
    // Atomic because SetEnable and GetEnable arrive on the connection's threads.
    std::atomic<BOOL> enabled_{1};
};

// QueryInterface adds the reference that the caller releases, and the result is the group itself
// rather than a stand-alone container object.
HRESULT FakePoint::GetConnectionPointContainer(IConnectionPointContainer** ppcpc) {
    return group_->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(ppcpc));
}

// The server: IOPCServer and its address space, with one group made by AddGroup.
class FakeServer final : public ComObject<IOPCServer, IOPCBrowseServerAddressSpace>, Counted {
  public:
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                     LPUNKNOWN* ppUnk) override {
        // Six numbers in parameter order. An absent bias or deadband is recorded as 0xFFFFFFFF,
        // and the deadband is multiplied by 10 to keep one decimal place: 2.5 becomes 25.
        Seen s{
            "AddGroup",
            {static_cast<DWORD>(bActive), dwRequestedUpdateRate, hClientGroup,
             pTimeBias == nullptr ? 0xFFFFFFFFu : static_cast<DWORD>(*pTimeBias),
             pPercentDeadband == nullptr ? 0xFFFFFFFFu : static_cast<DWORD>(*pPercentDeadband * 10),
             dwLCID},
            {text(szName)}};
        s.iid = riid;
        calls.record(std::move(s));
        if (phServerGroup == nullptr || pRevisedUpdateRate == nullptr || ppUnk == nullptr) {
            return E_INVALIDARG;
        }
        *ppUnk = nullptr;
        ComPtr<FakeGroup> group = make_com<FakeGroup>(szName == nullptr ? u"" : szName);
        // Only a group that has the requested interface is kept. On failure the local reference is
        // the last one, and the group disappears on return.
        const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            return hr;
        }
        {
            std::lock_guard lock(mutex_);  // a leaf
            // The server remembers just the latest group; a further AddGroup replaces it, and the
            // replaced one lives only as long as its client holds it.
            group_ = group;
        }
        *phServerGroup = 77;
        *pRevisedUpdateRate = dwRequestedUpdateRate < 100 ? 100 : dwRequestedUpdateRate;
        // Rates below 100 are raised to 100: a request of 10 is answered with 100 and
        // OPC_S_UNSUPPORTEDRATE, one of 500 with 500 and S_OK.
        return *pRevisedUpdateRate != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
    }
    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
        calls.record(Seen{"GetErrorString", {static_cast<DWORD>(dwError), dwLocale}});
        if (ppString == nullptr) {
            return E_INVALIDARG;
        }
        *ppString = co_task_string(dwError == OPC_E_UNKNOWNITEMID ? u"Unbekannte Item-ID" : u"?");
        return S_OK;
    }
    // Works only after a successful AddGroup, and answers to the name "Fast" alone, whatever name
    // that group was given.
    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        Seen s{"GetGroupByName", {}, {text(szName)}};
        s.iid = riid;
        calls.record(std::move(s));
        *ppUnk = nullptr;
        std::lock_guard lock(mutex_);
        if (!group_ || szName == nullptr || std::u16string(szName) != u"Fast") {
            return E_INVALIDARG;
        }
        return group_->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
        if (ppServerStatus == nullptr) {
            return E_POINTER;
        }
        // The structure and its vendor string are two allocations, and the caller frees both. The
        // field values differ and include a full 32-bit number and a non-ASCII letter, so that
        // shortened, swapped or wrongly converted fields show.
        auto* s = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
        *s = OPCSERVERSTATUS{FILETIME{1},
                             FILETIME{133000000000000001ULL},
                             FILETIME{133000000000000000ULL},
                             OPC_STATUS_SUSPENDED,
                             4,
                             0xFFFFFFFF,
                             2,
                             5,
                             1234,
                             0,
                             co_task_string(u"Vantrel \u00dc")};
        *ppServerStatus = s;
        return S_OK;
    }
    // Knows only 77, the handle that AddGroup gives out. The group is not let go here, so the same
    // handle can be tried with and without force.
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
        calls.record(Seen{"RemoveGroup", {hServerGroup, static_cast<DWORD>(bForce)}});
        if (hServerGroup != 77) {
            return E_FAIL;
        }
        return bForce ? S_OK : OPC_S_INUSE;
    }
    // The two names are constants and do not depend on the groups made; the scope is only
    // recorded.
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
        Seen s{"CreateGroupEnumerator", {static_cast<DWORD>(dwScope)}};
        s.iid = riid;
        calls.record(std::move(s));
        *ppUnk = nullptr;
        if (riid != IEnumString::kIID) {
            return E_NOINTERFACE;
        }
        *ppUnk = make_com<FakeStrings>(std::vector<std::u16string>{u"Fast", u"Slow"}).detach();
        return S_OK;
    }

    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
        if (pNameSpaceType == nullptr) {
            return E_INVALIDARG;
        }
        *pNameSpaceType = OPC_NS_HIERARCHIAL;
        return S_OK;
    }
    // No position is kept. Going up fails so that the tests have an error code to carry back, and
    // the other directions succeed whatever the name.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
        calls.record(Seen{
            "ChangeBrowsePosition", {static_cast<DWORD>(dwBrowseDirection)}, {text(szString)}});
        return dwBrowseDirection == OPC_BROWSE_UP ? E_FAIL : S_OK;
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             LPENUMSTRING* ppIEnumString) override {
        Seen s{"BrowseOPCItemIDs",
               {static_cast<DWORD>(dwBrowseFilterType), dwAccessRightsFilter},
               {text(szFilterCriteria)},
               {},
               {vtDataTypeFilter}};
        calls.record(std::move(s));
        if (ppIEnumString == nullptr) {
            return E_INVALIDARG;
        }
        std::vector<std::u16string> names{u"Line1", u"Line2"};
        // Leaves give an empty list, for which the caller receives an enumerator together with
        // S_FALSE: a success code other than S_OK that still comes with an interface.
        if (dwBrowseFilterType == OPC_LEAF) {
            names = {};
        }
        *ppIEnumString = make_com<FakeStrings>(names).detach();
        return names.empty() ? S_FALSE : S_OK;
    }
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        calls.record(Seen{"GetItemID", {}, {text(szItemDataID)}});
        // Returns without writing to *szItemID. The test expects null in the caller's variable all
        // the same, which held an old pointer before the call, so the clearing happens on the way
        // back.
        if (szItemDataID == nullptr) {
            return E_INVALIDARG;
        }
        *szItemID = co_task_string(u"Line1." + std::u16string(szItemDataID));
        return S_OK;
    }
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
        calls.record(Seen{"BrowseAccessPaths", {}, {text(szItemID)}});
        *ppIEnumString = nullptr;
        return E_NOTIMPL;
    }

    // Lets a test look at the group object directly on the server side, past the proxies, to read
    // what it recorded. Null until an AddGroup has succeeded.
    ComPtr<FakeGroup> group() {
        std::lock_guard lock(mutex_);
        return group_;
    }

    Recorder calls;

  private:
    std::mutex mutex_;  // guards group_; a leaf
    ComPtr<FakeGroup> group_;
};

// The client's sink: records every callback.
class RecordingCallback final : public ComObject<IOPCDataCallback>, Counted {
  public:
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                         HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                         VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                         HRESULT* pErrors) override {
        // Data change and read completion carry the same arrays, so one helper records both and
        // the method name tells them apart.
        return values("OnDataChange", dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount,
                      phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                           HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                           VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                           HRESULT* pErrors) override {
        return values("OnReadComplete", dwTransid, hGroup, hrMasterquality, hrMastererror, dwCount,
                      phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            OPCHANDLE* pClienthandles, HRESULT* pErrors) override {
        // Four scalars first, then the client handles; the errors have a list of their own.
        Seen s{"OnWriteComplete", {dwTransid, hGroup, static_cast<DWORD>(hrMastererr), dwCount}};
        s.numbers.insert(s.numbers.end(), pClienthandles, pClienthandles + dwCount);
        s.errors.assign(pErrors, pErrors + dwCount);
        calls.record(std::move(s));
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
        calls.record(Seen{"OnCancelComplete", {dwTransid, hGroup}});
        return S_OK;
    }

    Recorder calls;

  private:
    // Copies all the arrays, as they belong to the caller of the callback and need not outlive it.
    // The numbers are transaction, group, master quality, master error and count, followed by the
    // handles.
    HRESULT values(const char* method, DWORD transid, OPCHANDLE group, HRESULT quality,
                   HRESULT error, DWORD count, const OPCHANDLE* handles, const VARIANT* v,
                   const WORD* qualities, const FILETIME* times, const HRESULT* errors) {
        Seen s{method,
               {transid, group, static_cast<DWORD>(quality), static_cast<DWORD>(error), count}};
        s.numbers.insert(s.numbers.end(), handles, handles + count);
        s.values = variants(v, count);
        s.words.assign(qualities, qualities + count);
        s.times.assign(times, times + count);
        s.errors.assign(errors, errors + count);
        calls.record(std::move(s));
        return S_OK;
    }
};

using rpc_test::wait_until;

// Every fake a test made is gone once its connections have ended: what crossed was released.
class LeakCheck : public ::testing::EmptyTestEventListener {
    // Googletest reports the end of a test after destroying the test object, so the fixture's
    // proxy, connection and server are gone when the count is read. A reference that was never
    // released leaves it above 0 and fails the test at hand.
    void OnTestEnd(const ::testing::TestInfo&) override { EXPECT_EQ(g_live_fakes.load(), 0); }
};
// The variable exists to run the lambda before main, so the listener is in place whichever main
// the tests are linked with. The list of listeners takes ownership of the object, hence the bare
// new.
const bool g_leak_check = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeakCheck);
    return true;
}();

// Puts a FakeServer at one end of a connection and its proxy at the other. Tests act through
// server_ and then read object_ for what arrived. Everything is made anew for each test, so no
// record carries over.
class OpcDaRemoteTest : public ::testing::Test {
  protected:
    OpcDaRemoteTest() {
        // Comes ahead of root(), which asks for the first OPC interface across the connection. It
        // runs for every test in the process and so has to bear repetition.
        register_opcda_interfaces();
        EXPECT_EQ(pair_.root(&server_), S_OK);
    }

    // A group made through the proxy, as a client makes it.
    template <class I>
    ComPtr<I> add_group() {
        ComPtr<I> group;
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        // The out parameter is declared as a pointer to IUnknown, though what is returned is the
        // interface named by the ID; the cast lets the typed ComPtr receive it directly. If the
        // call fails the result is null, which is why the tests assert on it.
        EXPECT_EQ(server_->AddGroup(u"Fast", 1, 500, 31, nullptr, nullptr, 0, &handle, &revised,
                                    iid_of<I>, reinterpret_cast<LPUNKNOWN*>(group.put_void())),
                  S_OK);
        return group;
    }

    // The order of the three members matters: the connection is built from the object, and on
    // destruction the proxy is released first, then the connection ends, and the object goes last.
    ComPtr<FakeServer> object_ = make_com<FakeServer>();
    // The object implements two interfaces that each derive from IUnknown, so the conversion has
    // to say which one it goes through.
    rpc_test::ConnectionPair pair_{ComPtr<IUnknown>(static_cast<IOPCServer*>(object_.get()))};
    ComPtr<IOPCServer> server_;
};

// ---- IOPCServer --------------------------------------------------------------------------------

// AddGroup: the optional time bias and deadband arrive as given or as null; the handle, the
// revised rate, the group interface asked for and a success code other than S_OK come back.
TEST_F(OpcDaRemoteTest, AddGroupCarriesItsArgumentsAndHandsOutTheGroup) {
    struct Case {
        std::optional<LONG> bias;
        std::optional<FLOAT> deadband;
        DWORD rate;
        DWORD revised;
        HRESULT hr;
    };
    // The second row asks for a rate below the fake's minimum of 100 and gets 100 with another
    // success code. The third sends a bias of 0, which must arrive as 0 and not turn into a null.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 500, 500, S_OK},
        {-120, 2.5F, 10, 100, OPC_S_UNSUPPORTEDRATE},
        {0, std::nullopt, 1000, 1000, S_OK},
    };
    for (const Case& c : cases) {
        // value_or only provides storage; whether the call passes its address or a null is decided
        // by the optional itself.
        LONG bias = c.bias.value_or(0);
        FLOAT deadband = c.deadband.value_or(0);
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        ComPtr<IUnknown> group;
        EXPECT_EQ(server_->AddGroup(u"Fast", 1, c.rate, 31, c.bias ? &bias : nullptr,
                                    c.deadband ? &deadband : nullptr, 0x0407, &handle, &revised,
                                    IOPCItemMgt::kIID, group.put()),
                  c.hr);
        const Seen s = object_->calls.last();
        EXPECT_EQ(s.texts, std::vector<std::u16string>{u"Fast"});
        // A bias of -120 is compared as its unsigned 32-bit image, the same cast the fake applied.
        // The deadband of 2.5 is expected as 25.
        EXPECT_EQ(s.numbers, (std::vector<DWORD>{1, c.rate, 31,
                                                 c.bias ? static_cast<DWORD>(*c.bias) : 0xFFFFFFFF,
                                                 c.deadband ? 25u : 0xFFFFFFFF, 0x0407}));
        EXPECT_EQ(s.iid, IOPCItemMgt::kIID);
        EXPECT_EQ(handle, 77u);
        EXPECT_EQ(revised, c.revised);
        ASSERT_TRUE(group);
        ComPtr<IOPCSyncIO> sync;  // the group answers its other interfaces across too
        EXPECT_EQ(group.as(&sync), S_OK);
    }

    // A null out pointer reaches the object, whose own check answers.
    OPCHANDLE handle = 0;
    ComPtr<IUnknown> group;
    EXPECT_EQ(server_->AddGroup(u"Fast", 1, 500, 31, nullptr, nullptr, 0, &handle, nullptr,
                                IOPCItemMgt::kIID, group.put()),
              E_INVALIDARG);
    EXPECT_EQ(object_->calls.last().method, "AddGroup");
    EXPECT_FALSE(group);
}

TEST_F(OpcDaRemoteTest, GroupsAreFoundRemovedAndEnumeratedByName) {
    // The proxy is released at the end of this statement. The group is still found by name
    // afterwards because the server keeps its own reference.
    ASSERT_TRUE(add_group<IOPCGroupStateMgt>());

    ComPtr<IOPCGroupStateMgt> found;
    ASSERT_EQ(server_->GetGroupByName(u"Fast", IOPCGroupStateMgt::kIID,
                                      reinterpret_cast<LPUNKNOWN*>(found.put_void())),
              S_OK);
    ASSERT_TRUE(found);
    EXPECT_EQ(object_->calls.last().iid, IOPCGroupStateMgt::kIID);
    ComPtr<IUnknown> missing;
    EXPECT_EQ(server_->GetGroupByName(u"Nope", IOPCGroupStateMgt::kIID, missing.put()),
              E_INVALIDARG);
    EXPECT_EQ(object_->calls.last().texts, std::vector<std::u16string>{u"Nope"});
    EXPECT_FALSE(missing);
    EXPECT_EQ(server_->GetGroupByName(nullptr, IOPCGroupStateMgt::kIID, missing.put()),
              E_INVALIDARG);
    EXPECT_EQ(object_->calls.last().texts, std::vector<std::u16string>{u"<null>"});

    // RemoveGroup: both arguments arrive, and each answer comes back.
    struct Case {
        OPCHANDLE handle;
        BOOL force;
        HRESULT hr;
    };
    // The three rows cover each answer of the fake: in use without force, removed with force, and
    // failure for a handle it does not know.
    for (const Case& c : {Case{77, 0, OPC_S_INUSE}, Case{77, 1, S_OK}, Case{5, 1, E_FAIL}}) {
        EXPECT_EQ(server_->RemoveGroup(c.handle, c.force), c.hr);
        EXPECT_EQ(object_->calls.last().numbers,
                  (std::vector<DWORD>{c.handle, static_cast<DWORD>(c.force)}));
    }

    ComPtr<IEnumString> names;
    ASSERT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IEnumString::kIID,
                                             reinterpret_cast<LPUNKNOWN*>(names.put_void())),
              S_OK);
    EXPECT_EQ(object_->calls.last().numbers,
              std::vector<DWORD>{static_cast<DWORD>(OPC_ENUM_ALL_CONNECTIONS)});
    LPOLESTR got[3] = {};
    ULONG fetched = 0;
    // Three are asked for where two exist, so the partial answer is tested: S_FALSE, a count of 2,
    // and strings only in the first two slots.
    ASSERT_EQ(names->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(text(got[0]), u"Fast");
    EXPECT_EQ(text(got[1]), u"Slow");
    CoTaskMemFree(got[0]);
    CoTaskMemFree(got[1]);
    ComPtr<IUnknown> wrong;
    // A valid interface ID that the fake does not offer here: the ID must arrive, and the error
    // must come back with a null pointer.
    EXPECT_EQ(server_->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IEnumUnknown::kIID, wrong.put()),
              E_NOINTERFACE);
    EXPECT_EQ(object_->calls.last().iid, IEnumUnknown::kIID);
    EXPECT_FALSE(wrong);
}

TEST_F(OpcDaRemoteTest, ErrorStringAndStatusComeBackWithTheirStrings) {
    LPWSTR message = nullptr;
    ASSERT_EQ(server_->GetErrorString(OPC_E_UNKNOWNITEMID, 0x0407, &message), S_OK);
    EXPECT_EQ(text(message), u"Unbekannte Item-ID");
    CoTaskMemFree(message);
    EXPECT_EQ(object_->calls.last().numbers,
              (std::vector<DWORD>{static_cast<DWORD>(OPC_E_UNKNOWNITEMID), 0x0407}));
    // The null out pointer is passed on to the object, and its own check gives this code.
    EXPECT_EQ(server_->GetErrorString(E_FAIL, 0, nullptr), E_INVALIDARG);

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->ftStartTime.ticks, 1u);
    EXPECT_EQ(status->ftCurrentTime.ticks, 133000000000000001ULL);
    EXPECT_EQ(status->ftLastUpdateTime.ticks, 133000000000000000ULL);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_SUSPENDED);
    EXPECT_EQ(status->dwGroupCount, 4u);
    EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status->wMajorVersion, 2);
    EXPECT_EQ(status->wMinorVersion, 5);
    EXPECT_EQ(status->wBuildNumber, 1234);
    EXPECT_EQ(text(status->szVendorInfo), u"Vantrel \u00dc");
    // The string goes first, since its only pointer is inside the structure freed next.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    EXPECT_EQ(server_->GetStatus(nullptr), E_POINTER);
}

// ---- IOPCBrowseServerAddressSpace --------------------------------------------------------------

TEST_F(OpcDaRemoteTest, BrowsingCarriesPositionsFiltersAndHandsOutNameEnumerators) {
    // The second interface of the same server object, obtained through the proxy by
    // QueryInterface.
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server_.as(&browse), S_OK);

    // Starts as the value the fake does not return, so the comparison below proves that the answer
    // was written.
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    ASSERT_EQ(browse->QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(browse->QueryOrganization(nullptr), E_INVALIDARG);

    struct Position {
        OPCBROWSEDIRECTION direction;
        const char16_t* name;
        HRESULT hr;
    };
    // An empty name and a null one are both sent, and must arrive as different things: "" and
    // "<null>".
    for (const Position& p :
         {Position{OPC_BROWSE_DOWN, u"Line1", S_OK}, Position{OPC_BROWSE_TO, u"", S_OK},
          Position{OPC_BROWSE_UP, nullptr, E_FAIL}}) {
        EXPECT_EQ(browse->ChangeBrowsePosition(p.direction, p.name), p.hr);
        const Seen s = object_->calls.last();
        EXPECT_EQ(s.numbers, std::vector<DWORD>{static_cast<DWORD>(p.direction)});
        EXPECT_EQ(s.texts, std::vector<std::u16string>{text(p.name)});
    }

    struct Filter {
        OPCBROWSETYPE type;
        const char16_t* criteria;
        VARTYPE vt;
        DWORD rights;
        HRESULT hr;
        ULONG names;
    };
    // The rows vary all four arguments together. The last gets no names but, with S_FALSE, still
    // an enumerator that has to work.
    for (const Filter& f : {Filter{OPC_FLAT, nullptr, VT_EMPTY, 0, S_OK, 2},
                            Filter{OPC_BRANCH, u"Line*", VT_R8, 2, S_OK, 2},
                            Filter{OPC_LEAF, u"", VT_BSTR, 1, S_FALSE, 0}}) {
        ComPtr<IEnumString> names;
        ASSERT_EQ(browse->BrowseOPCItemIDs(f.type, f.criteria, f.vt, f.rights, names.put()), f.hr);
        const Seen s = object_->calls.last();
        EXPECT_EQ(s.numbers, (std::vector<DWORD>{static_cast<DWORD>(f.type), f.rights}));
        EXPECT_EQ(s.texts, std::vector<std::u16string>{text(f.criteria)});
        EXPECT_EQ(s.words, std::vector<WORD>{f.vt});
        ASSERT_TRUE(names);
        LPOLESTR got[4] = {};
        // A value no row expects, so that the 0 for leaves must have been written by the call.
        ULONG fetched = 99;
        // Four is more than any row has, so each of them ends with S_FALSE and the count alone
        // tells two names from none.
        EXPECT_EQ(names->Next(4, got, &fetched), S_FALSE);
        ASSERT_EQ(fetched, f.names);
        for (ULONG i = 0; i < fetched; ++i) {
            EXPECT_EQ(text(got[i]), i == 0 ? u"Line1" : u"Line2");
            CoTaskMemFree(got[i]);
        }
    }

    LPWSTR id = nullptr;
    // The parameter is declared as a writable string although the fake only reads it, hence the
    // cast of the literal.
    ASSERT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Speed"), &id), S_OK);
    EXPECT_EQ(text(id), u"Line1.Speed");
    CoTaskMemFree(id);
    EXPECT_EQ(browse->GetItemID(nullptr, &id), E_INVALIDARG);
    EXPECT_EQ(id, nullptr);  // a failed call leaves no string behind
    EXPECT_EQ(object_->calls.last().texts, std::vector<std::u16string>{u"<null>"});

    ComPtr<IEnumString> paths;
    EXPECT_EQ(browse->BrowseAccessPaths(u"Line1.Speed", paths.put()), E_NOTIMPL);
    EXPECT_EQ(object_->calls.last().texts, std::vector<std::u16string>{u"Line1.Speed"});
    EXPECT_FALSE(paths);
}

// ---- IOPCGroupStateMgt -------------------------------------------------------------------------

TEST_F(OpcDaRemoteTest, GroupStateComesBackAndOnlyTheGivenPropertiesArrive) {
    ComPtr<IOPCGroupStateMgt> group = add_group<IOPCGroupStateMgt>();
    ASSERT_TRUE(group);

    DWORD rate = 0;
    BOOL active = 0;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    DWORD lcid = 0;
    OPCHANDLE client = 0;
    OPCHANDLE server = 0;
    ASSERT_EQ(group->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server),
              S_OK);
    EXPECT_EQ(rate, 250u);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(text(name), u"Fast");
    EXPECT_EQ(bias, -60);
    EXPECT_EQ(deadband, 2.5F);
    EXPECT_EQ(lcid, 0x0409u);
    EXPECT_EQ(client, 31u);
    EXPECT_EQ(server, 77u);
    CoTaskMemFree(name);

    constexpr DWORD kNull = 0xFFFFFFFF;
    DWORD requested = 1000;
    BOOL on = 0;
    LONG new_bias = 30;
    FLOAT new_deadband = 1.0F;
    DWORD new_lcid = 0x0407;
    OPCHANDLE new_client = 44;
    DWORD revised = 0;
    // Each property alone, then all of them, then none: the nulls arrive as nulls.
    struct Case {
        DWORD* requested;
        BOOL* active;
        LONG* bias;
        FLOAT* deadband;
        DWORD* lcid;
        OPCHANDLE* client;
        // The numbers expected from FakeGroup::SetState, in its order: rate, 1 for the revised
        // pointer, active, bias, deadband, locale, client handle.
        std::vector<DWORD> seen;
        DWORD revised;
        HRESULT hr;
    };
    const Case cases[] = {
        {&requested,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {1000, 1, kNull, kNull, kNull, kNull, kNull},
         1001,
         OPC_S_UNSUPPORTEDRATE},
        {nullptr,
         &on,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {kNull, 1, 0, kNull, kNull, kNull, kNull},
         250,
         S_OK},
        {nullptr,
         nullptr,
         &new_bias,
         &new_deadband,
         nullptr,
         nullptr,
         {kNull, 1, kNull, 30, 1, kNull, kNull},
         250,
         S_OK},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         &new_lcid,
         &new_client,
         {kNull, 1, kNull, kNull, kNull, 0x0407, 44},
         250,
         S_OK},
        {nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {kNull, 1, kNull, kNull, kNull, kNull, kNull},
         250,
         S_OK},
    };
    for (const Case& c : cases) {
        // Cleared each time because several rows expect 250, and a value left by the row before
        // would satisfy the check.
        revised = 0;
        EXPECT_EQ(
            group->SetState(c.requested, &revised, c.active, c.bias, c.deadband, c.lcid, c.client),
            c.hr);
        // Read from the object on the server side, so the numbers are those that crossed and not
        // those the proxy was given.
        EXPECT_EQ(object_->group()->calls.last().numbers, c.seen);
        EXPECT_EQ(revised, c.revised);
    }
    EXPECT_EQ(group->SetState(&requested, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(object_->group()->calls.last().numbers,
              (std::vector<DWORD>{1000, 0, kNull, kNull, kNull, kNull, kNull}));

    EXPECT_EQ(group->SetName(u"Langsam"), S_OK);
    EXPECT_EQ(object_->group()->calls.last().texts, std::vector<std::u16string>{u"Langsam"});
    EXPECT_EQ(group->SetName(nullptr), E_INVALIDARG);
    EXPECT_EQ(object_->group()->calls.last().texts, std::vector<std::u16string>{u"<null>"});

    ComPtr<IOPCGroupStateMgt> clone;
    ASSERT_EQ(group->CloneGroup(u"Copy", IOPCGroupStateMgt::kIID,
                                reinterpret_cast<LPUNKNOWN*>(clone.put_void())),
              S_OK);
    EXPECT_EQ(object_->group()->calls.last().iid, IOPCGroupStateMgt::kIID);
    ASSERT_TRUE(clone);
    ASSERT_EQ(clone->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &server),
              S_OK);
    EXPECT_EQ(text(name), u"Copy");  // the clone answers for itself
    CoTaskMemFree(name);
    ComPtr<IUnknown> duplicate;
    // "Fast" is still this group's name even after SetName above, as the fake only records the new
    // one.
    EXPECT_EQ(group->CloneGroup(u"Fast", IOPCGroupStateMgt::kIID, duplicate.put()),
              OPC_E_DUPLICATENAME);
    EXPECT_FALSE(duplicate);
}

// ---- IOPCItemMgt -------------------------------------------------------------------------------

// AddItems and ValidateItems: every item definition with its strings and blob arrives; the
// results with their blobs and the per-item errors come back, S_FALSE when one failed.
TEST_F(OpcDaRemoteTest, ItemDefinitionsArriveAndResultsWithBlobsComeBack) {
    ComPtr<IOPCItemMgt> items = add_group<IOPCItemMgt>();
    ASSERT_TRUE(items);
    BYTE blob[] = {1, 2, 3};
    // Each definition tests something different: a null access path, an unknown item ID with a
    // path, and an empty path with a non-ASCII ID and a blob. Null and empty paths must arrive as
    // different values.
    OPCITEMDEF defs[] = {
        {nullptr, const_cast<LPWSTR>(u"Line1.Speed"), 1, 11, 0, nullptr, VT_R8, 0},
        {const_cast<LPWSTR>(u"COM1"), const_cast<LPWSTR>(u"bad.Item"), 0, 12, 0, nullptr, VT_EMPTY,
         0},
        {const_cast<LPWSTR>(u""), const_cast<LPWSTR>(u"Line1.\u00c4"), 1, 13, 3, blob, VT_BSTR, 0},
    };
    using Call = std::function<HRESULT(OPCITEMRESULT**, HRESULT**)>;
    // Wraps each method in a callable with the same two out parameters, so that both run through
    // the same checks and differ only in name and flag.
    struct Case {
        const char* method;
        Call call;
        DWORD blob_update;
    };
    const Case cases[] = {
        {"AddItems", [&](OPCITEMRESULT** r, HRESULT** e) { return items->AddItems(3, defs, r, e); },
         0},
        {"ValidateItems",
         [&](OPCITEMRESULT** r, HRESULT** e) { return items->ValidateItems(3, defs, 1, r, e); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(c.call(&results, &errors), S_FALSE);
        const Seen s = object_->group()->calls.last();
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.numbers, (std::vector<DWORD>{3, c.blob_update, 1, 11, 0, 12, 1, 13}));
        EXPECT_EQ(s.texts, (std::vector<std::u16string>{u"<null>", u"Line1.Speed", u"COM1",
                                                        u"bad.Item", u"", u"Line1.\u00c4"}));
        EXPECT_EQ(s.blobs, (std::vector<std::vector<BYTE>>{{}, {}, {1, 2, 3}}));
        EXPECT_EQ(s.words, (std::vector<WORD>{VT_R8, VT_EMPTY, VT_BSTR}));

        ASSERT_NE(results, nullptr);
        ASSERT_NE(errors, nullptr);
        // The second ID starts with "bad" and fails alone; take_array also frees the errors, so
        // the pointer is not used again.
        EXPECT_EQ(take_array(errors, 3), (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, S_OK}));
        EXPECT_EQ(results[0].hServer, 100u);
        EXPECT_EQ(results[0].vtCanonicalDataType, VT_I4);
        EXPECT_EQ(results[0].dwAccessRights, 3u);
        EXPECT_EQ(results[0].dwBlobSize, 0u);
        EXPECT_EQ(results[0].pBlob, nullptr);
        EXPECT_EQ(results[1].hServer, 0u);
        // 102 and not 101: the failed item keeps its place in the numbering.
        EXPECT_EQ(results[2].hServer, 102u);
        ASSERT_EQ(results[2].dwBlobSize, 3u);
        // Frees the one blob that came back. It has to be done before the array that holds its
        // pointer is freed.
        EXPECT_EQ(take_array(results[2].pBlob, 3), (std::vector<BYTE>{3, 2, 1}));
        CoTaskMemFree(results);
    }

    // A null array and null out pointers reach the object as null.
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Recorded as {0, 0}, count and flag, so the call did cross with its null array instead of
    // being answered on the client.
    EXPECT_EQ(items->AddItems(0, nullptr, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(object_->group()->calls.last().numbers, (std::vector<DWORD>{0, 0}));
    EXPECT_EQ(items->ValidateItems(3, defs, 0, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(errors, nullptr);
}

// A blob size without a blob reaches the object as it was given, which answers it itself as it
// would in-process; the connection goes on.
TEST_F(OpcDaRemoteTest, ABlobSizeWithoutABlobReachesTheObject) {
    ComPtr<IOPCItemMgt> items = add_group<IOPCItemMgt>();
    ASSERT_TRUE(items);
    // The size is 2 and the pointer null. The fake looks at both, so it accepts the item and
    // returns it without a blob.
    OPCITEMDEF def{nullptr, const_cast<LPWSTR>(u"Line1.Speed"), 1, 11, 2, nullptr, VT_EMPTY, 0};
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(items->AddItems(1, &def, &results, &errors), S_OK);
    EXPECT_EQ(object_->group()->calls.last().blobs, std::vector<std::vector<BYTE>>{{}});
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    // Any handle but 0 is valid to the fake, so the client handle 11 serves as an argument here.
    EXPECT_EQ(items->RemoveItems(1, &def.hClient, &errors), S_OK);  // the connection goes on
    CoTaskMemFree(errors);
}

// The four methods that take server handles: the handles and their second array or flag
// arrive, the per-item errors come back (handle 0 is invalid).
TEST_F(OpcDaRemoteTest, PerHandleItemMethodsCarryTheirArraysAndPerItemErrors) {
    ComPtr<IOPCItemMgt> items = add_group<IOPCItemMgt>();
    ASSERT_TRUE(items);
    OPCHANDLE handles[] = {100, 0, 102};
    OPCHANDLE clients[] = {7, 8, 9};
    // Includes an array type, so a flag bit above the basic type codes is carried too.
    VARTYPE types[] = {VT_R4, VT_BSTR, VT_ARRAY | VT_I2};
    struct Case {
        const char* method;
        std::function<HRESULT(DWORD, OPCHANDLE*, HRESULT**)> call;
        std::vector<DWORD> extra;
    };
    const Case cases[] = {
        {"RemoveItems",
         [&](DWORD n, OPCHANDLE* h, HRESULT** e) { return items->RemoveItems(n, h, e); },
         {}},
        {"SetActiveState",
         [&](DWORD n, OPCHANDLE* h, HRESULT** e) { return items->SetActiveState(n, h, 1, e); },
         {1}},
        {"SetClientHandles",
         [&](DWORD n, OPCHANDLE* h, HRESULT** e) {
             return items->SetClientHandles(n, h, clients, e);
         },
         {7, 8, 9}},
        {"SetDatatypes",
         [&](DWORD n, OPCHANDLE* h, HRESULT** e) { return items->SetDatatypes(n, h, types, e); },
         {VT_R4, VT_BSTR, VT_ARRAY | VT_I2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        HRESULT* errors = nullptr;
        ASSERT_EQ(c.call(3, handles, &errors), S_FALSE);
        const Seen s = object_->group()->calls.last();
        EXPECT_EQ(s.method, c.method);
        // The layout that per_handle records: the count, the three handles, and then the method's
        // own numbers.
        std::vector<DWORD> expected{3, 100, 0, 102};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(s.numbers, expected);
        EXPECT_EQ(take_array(errors, 3), (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));

        // With a count of 1 only handle 100 is sent, so the same array now gives S_OK and a single
        // error entry.
        ASSERT_EQ(c.call(1, handles, &errors), S_OK);  // only the valid first handle
        EXPECT_EQ(take_array(errors, 1), std::vector<HRESULT>{S_OK});
        EXPECT_EQ(c.call(3, handles, nullptr), E_INVALIDARG);  // the object's own check
    }
}

TEST_F(OpcDaRemoteTest, TheItemEnumeratorHandsOutAttributeArraysItAllocates) {
    ComPtr<IOPCItemMgt> items = add_group<IOPCItemMgt>();
    ASSERT_TRUE(items);
    ComPtr<IEnumOPCItemAttributes> attrs;
    ASSERT_EQ(items->CreateEnumerator(IEnumOPCItemAttributes::kIID,
                                      reinterpret_cast<LPUNKNOWN*>(attrs.put_void())),
              S_OK);
    ASSERT_TRUE(attrs);
    ComPtr<IUnknown> wrong;
    EXPECT_EQ(items->CreateEnumerator(IEnumString::kIID, wrong.put()), E_NOINTERFACE);
    EXPECT_FALSE(wrong);

    // Frees what one Next handed out, checking each item against attributes(first + i).
    auto check_and_free = [](OPCITEMATTRIBUTES* got, ULONG n, int first) {
        for (ULONG i = 0; i < n; ++i) {
            // Built anew for the comparison, with allocations of its own, which is why the loop
            // below frees both structures.
            OPCITEMATTRIBUTES want = attributes(first + static_cast<int>(i));
            OPCITEMATTRIBUTES& a = got[i];
            EXPECT_EQ(text(a.szAccessPath), text(want.szAccessPath));
            EXPECT_EQ(text(a.szItemID), text(want.szItemID));
            EXPECT_EQ(a.bActive, want.bActive);
            EXPECT_EQ(a.hClient, want.hClient);
            EXPECT_EQ(a.hServer, want.hServer);
            EXPECT_EQ(a.dwAccessRights, want.dwAccessRights);
            EXPECT_EQ(bytes(a.pBlob, a.dwBlobSize), bytes(want.pBlob, want.dwBlobSize));
            EXPECT_EQ(a.vtRequestedDataType, want.vtRequestedDataType);
            EXPECT_EQ(a.vtCanonicalDataType, want.vtCanonicalDataType);
            EXPECT_EQ(a.dwEUType, want.dwEUType);
            EXPECT_TRUE(variant_equal(a.vEUInfo, want.vEUInfo));
            for (OPCITEMATTRIBUTES* p : {&a, &want}) {
                CoTaskMemFree(p->szAccessPath);
                CoTaskMemFree(p->szItemID);
                CoTaskMemFree(p->pBlob);
                // Releases the array in item 2's VARIANT; for the other items it is empty and
                // there is nothing to release.
                EXPECT_EQ(VariantClear(&p->vEUInfo), S_OK);
            }
        }
        // Comes after the loop because the elements hold the pointers to the strings and blobs
        // freed there.
        CoTaskMemFree(got);
    };

    OPCITEMATTRIBUTES* got = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(attrs->Next(2, &got, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    check_and_free(got, fetched, 0);

    ComPtr<IEnumOPCItemAttributes> clone;
    // Taken at position 2, after two of the three items. The original then runs to its end while
    // the clone waits.
    ASSERT_EQ(attrs->Clone(clone.put()), S_OK);
    ASSERT_TRUE(clone);

    // Asks for five with one left: item 2 arrives with S_FALSE.
    ASSERT_EQ(attrs->Next(5, &got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    check_and_free(got, fetched, 2);
    got = reinterpret_cast<OPCITEMATTRIBUTES*>(&fetched);  // overwritten with null
    ASSERT_EQ(attrs->Next(1, &got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(got, nullptr);

    ASSERT_EQ(clone->Next(1, &got, &fetched), S_OK);  // the clone kept its own position
    check_and_free(got, fetched, 2);

    // From the start, skipping 1 makes item 1 the next one. After that read the position is 2, so
    // a Skip(5) can move by 1 only and answers S_FALSE.
    EXPECT_EQ(attrs->Reset(), S_OK);
    EXPECT_EQ(attrs->Skip(1), S_OK);
    ASSERT_EQ(attrs->Next(1, &got, &fetched), S_OK);
    check_and_free(got, fetched, 1);
    EXPECT_EQ(attrs->Skip(5), S_FALSE);
    EXPECT_EQ(attrs->Next(1, &got, nullptr), E_POINTER);
}

// ---- IOPCSyncIO --------------------------------------------------------------------------------

TEST_F(OpcDaRemoteTest, SyncReadAndWriteCarryHandlesValuesAndItemStates) {
    ComPtr<IOPCSyncIO> sync = add_group<IOPCSyncIO>();
    ASSERT_TRUE(sync);
    // The invalid handle is third, where the fake would have used the array sample, so both
    // neighbours are checked for having kept their own values.
    OPCHANDLE handles[] = {100, 101, 0, 103};
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(sync->Read(OPC_DS_DEVICE, 4, handles, &states, &errors), S_FALSE);
    EXPECT_EQ(object_->group()->calls.last().numbers,
              (std::vector<DWORD>{OPC_DS_DEVICE, 4, 100, 101, 0, 103}));
    EXPECT_EQ(take_array(errors, 4), (std::vector<HRESULT>{S_OK, S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    ASSERT_NE(states, nullptr);
    const std::vector<Variant> samples = sample_values();
    for (DWORD i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(states[i].hClient, handles[i] + 1000);
        EXPECT_EQ(states[i].ftTimeStamp.ticks, 133000000000000000ULL + i);
        EXPECT_EQ(states[i].wQuality, handles[i] == 0 ? 0 : 0xC0);
        if (handles[i] == 0) {
            // A failed item must come back with an empty VARIANT and not with its neighbour's
            // value or a sample.
            EXPECT_EQ(states[i].vDataValue.vt, VT_EMPTY);
        } else {
            EXPECT_TRUE(variant_equal(states[i].vDataValue, samples[i].get()));
        }
        EXPECT_EQ(VariantClear(&states[i].vDataValue), S_OK);
    }
    CoTaskMemFree(states);
    ASSERT_EQ(sync->Read(OPC_DS_CACHE, 0, nullptr, &states, &errors), E_INVALIDARG);
    EXPECT_EQ(object_->group()->calls.last().numbers, (std::vector<DWORD>{OPC_DS_CACHE, 0}));

    std::vector<Variant> values = sample_values();
    std::vector<VARIANT> raw;
    for (const Variant& v : values) {
        raw.push_back(v.get());  // borrowed
    }
    // This time the invalid handle is first, so S_FALSE has to survive three valid ones. All four
    // values are expected in the record, that of the invalid handle too.
    OPCHANDLE targets[] = {0, 101, 102, 103};
    ASSERT_EQ(sync->Write(4, targets, raw.data(), &errors), S_FALSE);
    const Seen s = object_->group()->calls.last();
    EXPECT_EQ(s.numbers, (std::vector<DWORD>{4, 0, 101, 102, 103}));
    EXPECT_EQ(s.values, values);
    EXPECT_EQ(take_array(errors, 4), (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, S_OK, S_OK, S_OK}));
    EXPECT_EQ(sync->Write(1, targets, nullptr, nullptr), E_INVALIDARG);
    EXPECT_TRUE(object_->group()->calls.last().values.empty());
}

// ---- IOPCAsyncIO2 and IOPCDataCallback ---------------------------------------------------------

// The client advises its sink through the group's connection point; the group's asynchronous
// calls answer it, and each callback's arrays arrive on the client; Unadvise lets it go.
TEST_F(OpcDaRemoteTest, AsyncCallsAnswerTheAdvisedSinkWithTheirArrays) {
    ComPtr<IOPCAsyncIO2> async = add_group<IOPCAsyncIO2>();
    ASSERT_TRUE(async);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(async.as(&container), S_OK);
    ComPtr<IConnectionPoint> point;
    // An interface ID the group has no point for: the error comes back and the pointer stays null.
    EXPECT_EQ(container->FindConnectionPoint(IOPCServer::kIID, point.put()),
              CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(point);
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, point.put()), S_OK);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IOPCDataCallback::kIID);

    ComPtr<RecordingCallback> sink = make_com<RecordingCallback>();
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.get()), &cookie), S_OK);
    EXPECT_EQ(cookie, 0x5Au);
    // The server now holds a reference to the client's sink, so the client end of the connection
    // exports exactly one object.
    EXPECT_EQ(pair_.client->export_count(), 1u);

    // Read: OnReadComplete with every array.
    OPCHANDLE handles[] = {100, 0, 102};
    DWORD cancel = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(async->Read(3, handles, 41, &cancel, &errors), S_FALSE);
    EXPECT_EQ(cancel, 941u);
    EXPECT_EQ(take_array(errors, 3), (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    EXPECT_EQ(object_->group()->calls.last().numbers, (std::vector<DWORD>{3, 41, 100, 0, 102}));
    // The callback was made from inside Read, so the record is complete as soon as Read has
    // returned.
    Seen s = sink->calls.last();
    EXPECT_EQ(s.method, "OnReadComplete");
    EXPECT_EQ(s.numbers,
              (std::vector<DWORD>{41, 31, static_cast<DWORD>(S_FALSE), S_OK, 3, 1100, 1000, 1102}));
    const std::vector<Variant> samples = sample_values();
    EXPECT_EQ(s.values, std::vector<Variant>(samples.begin(), samples.begin() + 3));
    EXPECT_EQ(s.words, (std::vector<WORD>{0xC0, 0x40, 0xC0}));
    ASSERT_EQ(s.times.size(), 3u);
    // The third item's time is the base plus 10 * 2.
    EXPECT_EQ(s.times[2].ticks, 133000000000000020ULL);
    EXPECT_EQ(s.errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));

    // Refresh2: OnDataChange.
    ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 42, &cancel), S_OK);
    EXPECT_EQ(cancel, 942u);
    EXPECT_EQ(object_->group()->calls.last().numbers, (std::vector<DWORD>{OPC_DS_CACHE, 42}));
    s = sink->calls.last();
    EXPECT_EQ(s.method, "OnDataChange");
    EXPECT_EQ(s.numbers,
              (std::vector<DWORD>{42, 31, static_cast<DWORD>(S_FALSE), S_OK, 2, 1005, 1006}));
    EXPECT_EQ(s.values, std::vector<Variant>(samples.begin(), samples.begin() + 2));
    // Refused before the callback is made, so the sink gets nothing for this call.
    EXPECT_EQ(async->Refresh2(OPC_DS_DEVICE, 1, nullptr), E_INVALIDARG);

    // Write: the values arrive; OnWriteComplete carries handles and errors.
    std::vector<VARIANT> raw;
    for (const Variant& v : samples) {
        raw.push_back(v.get());  // borrowed
    }
    OPCHANDLE targets[] = {100, 101, 102, 0};
    ASSERT_EQ(async->Write(4, targets, raw.data(), 43, &cancel, &errors), S_FALSE);
    EXPECT_EQ(take_array(errors, 4), (std::vector<HRESULT>{S_OK, S_OK, S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(object_->group()->calls.last().values, samples);
    s = sink->calls.last();
    EXPECT_EQ(s.method, "OnWriteComplete");
    EXPECT_EQ(s.numbers,
              (std::vector<DWORD>{43, 31, static_cast<DWORD>(S_FALSE), 4, 1100, 1101, 1102, 1000}));
    // These are the callback's own errors; the array returned by the call had S_OK for the first
    // three handles.
    EXPECT_EQ(s.errors, (std::vector<HRESULT>{OPC_E_BADRIGHTS, OPC_E_BADRIGHTS, OPC_E_BADRIGHTS,
                                              OPC_E_INVALIDHANDLE}));

    // Cancel2: OnCancelComplete; an unknown id fails without a callback.
    ASSERT_EQ(async->Cancel2(943), S_OK);
    s = sink->calls.last();
    EXPECT_EQ(s.method, "OnCancelComplete");
    EXPECT_EQ(s.numbers, (std::vector<DWORD>{43, 31}));
    // Counted after the cancel callback, as the base for showing that the calls further down add
    // none.
    const std::size_t callbacks = sink->calls.seen().size();
    EXPECT_EQ(async->Cancel2(5), E_FAIL);
    EXPECT_EQ(sink->calls.seen().size(), callbacks);

    BOOL enabled = 1;
    ASSERT_EQ(async->SetEnable(0), S_OK);
    ASSERT_EQ(async->GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(async->GetEnable(nullptr), E_INVALIDARG);

    // The wrong cookie must leave the sink in place, or the correct Unadvise after it would fail.
    EXPECT_EQ(point->Unadvise(7), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    // The export goes first and its reference just after it.
    EXPECT_TRUE(
        wait_until([&] { return pair_.client->export_count() == 0 && sink->ref_count() == 1; }));
    // The call itself still succeeds without a sink. SetEnable(0) above plays no part in the
    // silence, as the fake ignores that flag when it makes callbacks; the missing callback is the
    // work of Unadvise.
    ASSERT_EQ(async->Refresh2(OPC_DS_CACHE, 44, &cancel), S_OK);
    EXPECT_EQ(sink->calls.seen().size(), callbacks);  // no sink, no callback
}

// The point hands back its container, the same remote object as the group.
TEST_F(OpcDaRemoteTest, TheConnectionPointHandsBackItsGroup) {
    // The container is asked for directly as the group's first interface, so the object behind
    // this proxy is the group itself.
    ComPtr<IConnectionPointContainer> container = add_group<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    EXPECT_TRUE(rpc_test::point_hands_back_its_container(*pair_.server, container.get(),
                                                         IOPCDataCallback::kIID));
}

}  // namespace
