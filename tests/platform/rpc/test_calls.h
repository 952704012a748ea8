// A test interface with a method for each kind of parameter, its sink, their descriptions and
// the object that serves it: shared by the call tests and the test server process.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/task_memory.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/interfaces.h"

namespace rpc_test {

using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using BOOL = std::int32_t;

// One input element of AddItems. blob_size counts the bytes at blob, and the Wire description
// below ties the two together, so they must agree before an item is sent.
struct TESTITEM {
    LPWSTR name;
    DWORD handle;
    DWORD blob_size;
    BYTE* blob;
};

// GetStatus hands this back as one task-memory block, and vendor is a second block of its own, so
// the receiver has two to free.
struct TESTSTATUS {
    FILETIME start;
    DWORD state;
    LPWSTR vendor;
};

// The callback half: a client passes its sink to Advise, and Fire calls it from the serving side.
// The protected, non-virtual destructor keeps anyone from deleting an object through this pointer;
// Release ends its life.
struct ITestSink : IUnknown {
    static constexpr IID kIID = make_guid("{0E6B1C40-7A11-4C55-9A0D-5C1F7B2D9E01}");
    // handles and values are parallel arrays of count elements. They are valid only during the
    // call, since Fire passes the storage of local vectors.
    virtual HRESULT OnValues(DWORD count, const DWORD* handles, const VARIANT* values) = 0;

  protected:
    ~ITestSink() = default;
};

// A new method also needs a Method alias, a place in calls_desc::Desc and overrides in Proxy and
// TestCalls; without the overrides those classes stay abstract and cannot be created.
struct ITestCalls : IUnknown {
    static constexpr IID kIID = make_guid("{0E6B1C40-7A11-4C55-9A0D-5C1F7B2D9E02}");
    // Carries a string, numbers and an IID both ways. *upper comes back in task memory and is the
    // caller's to free.
    virtual HRESULT Echo(LPCWSTR text, LONG number, double real, REFIID iid, LONG* doubled,
                         LPWSTR* upper, IID* iid_back) = 0;
    // The callee allocates both result arrays in task memory, count elements long and parallel to
    // items; the caller frees them.
    virtual HRESULT AddItems(DWORD count, TESTITEM* items, DWORD** handles, HRESULT** errors) = 0;
    virtual HRESULT GetStatus(TESTSTATUS** status) = 0;
    virtual HRESULT Advise(ITestSink* sink) = 0;
    virtual HRESULT Fire(DWORD count) = 0;
    virtual HRESULT CreateChild(REFIID riid, IUnknown** child) = 0;
    // The caller provides room for celt pointers in names; only the first *fetched of them are
    // set.
    virtual HRESULT Next(ULONG celt, LPWSTR* names, ULONG* fetched) = 0;
    virtual HRESULT Browse(DWORD* count, VARIANT** values) = 0;
    // seen reports which pointers arrived as null: bit 1 for in_value, bit 2 for out_value.
    virtual HRESULT Nulls(LONG* in_value, DWORD* out_value, DWORD* seen) = 0;
    virtual HRESULT Block() = 0;
    virtual HRESULT Same(IUnknown* a, IUnknown* b, BOOL* same) = 0;
    virtual HRESULT ProcessId(DWORD* pid) = 0;

  protected:
    ~ITestCalls() = default;
};

}  // namespace rpc_test

// ArrayField names blob_size as the length of blob, so the count is a described field itself and
// stands ahead of the array that depends on it.
template <>
struct rpc::Wire<rpc_test::TESTITEM>
    : rpc::Struct<rpc_test::TESTITEM, rpc::Field<&rpc_test::TESTITEM::name>,
                  rpc::Field<&rpc_test::TESTITEM::handle>,
                  rpc::Field<&rpc_test::TESTITEM::blob_size>,
                  rpc::ArrayField<&rpc_test::TESTITEM::blob_size, &rpc_test::TESTITEM::blob>> {};
// No counted array here, so plain fields are enough.
template <>
struct rpc::Wire<rpc_test::TESTSTATUS>
    : rpc::Struct<rpc_test::TESTSTATUS, rpc::Field<&rpc_test::TESTSTATUS::start>,
                  rpc::Field<&rpc_test::TESTSTATUS::state>,
                  rpc::Field<&rpc_test::TESTSTATUS::vendor>> {};

namespace rpc_test {

using namespace rpc;

namespace sink_desc {
using OnValues = Method<&ITestSink::OnValues, In, InArray<0>, InArray<0>>;
using Desc = InterfaceDesc<ITestSink, OnValues>;
// What the serving side calls when the sink lives at the other end of a connection.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT OnValues(DWORD count, const DWORD* handles, const VARIANT* values) override {
        // The qualified name is needed: inside the class a bare OnValues means this member
        // function, not the Method description. The same holds for the calls in calls_desc::Proxy.
        return call<sink_desc::OnValues>(count, handles, values);
    }
};
}  // namespace sink_desc

namespace calls_desc {
using Echo = Method<&ITestCalls::Echo, In, In, In, In, Out, Out, Out>;
using AddItems = Method<&ITestCalls::AddItems, In, InArray<0>, OutArray<0>, OutArray<0>>;
using GetStatus = Method<&ITestCalls::GetStatus, OutAlloc>;
using Advise = Method<&ITestCalls::Advise, In>;
using Fire = Method<&ITestCalls::Fire, In>;
using CreateChild = Method<&ITestCalls::CreateChild, In, OutIface<0>>;
using Next = Method<&ITestCalls::Next, In, OutFill<0, 2>, Out>;
using Browse = Method<&ITestCalls::Browse, Out, OutArray<0>>;
using Nulls = Method<&ITestCalls::Nulls, InPtr, Out, Out>;
using Block = Method<&ITestCalls::Block>;
using Same = Method<&ITestCalls::Same, In, In, Out>;
using ProcessId = Method<&ITestCalls::ProcessId, Out>;
using Desc = InterfaceDesc<ITestCalls, Echo, AddItems, GetStatus, Advise, Fire, CreateChild, Next,
                           Browse, Nulls, Block, Same, ProcessId>;
// Each override passes its arguments on in declaration order; the Method description given to call
// decides how every parameter travels.
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Echo(LPCWSTR text, LONG number, double real, REFIID iid, LONG* doubled, LPWSTR* upper,
                 IID* iid_back) override {
        return call<calls_desc::Echo>(text, number, real, iid, doubled, upper, iid_back);
    }
    HRESULT AddItems(DWORD count, TESTITEM* items, DWORD** handles, HRESULT** errors) override {
        return call<calls_desc::AddItems>(count, items, handles, errors);
    }
    HRESULT GetStatus(TESTSTATUS** status) override { return call<calls_desc::GetStatus>(status); }
    HRESULT Advise(ITestSink* sink) override { return call<calls_desc::Advise>(sink); }
    HRESULT Fire(DWORD count) override { return call<calls_desc::Fire>(count); }
    HRESULT CreateChild(REFIID riid, IUnknown** child) override {
        return call<calls_desc::CreateChild>(riid, child);
    }
    HRESULT Next(ULONG celt, LPWSTR* names, ULONG* fetched) override {
        return call<calls_desc::Next>(celt, names, fetched);
    }
    HRESULT Browse(DWORD* count, VARIANT** values) override {
        return call<calls_desc::Browse>(count, values);
    }
    HRESULT Nulls(LONG* in_value, DWORD* out_value, DWORD* seen) override {
        return call<calls_desc::Nulls>(in_value, out_value, seen);
    }
    HRESULT Block() override { return call<calls_desc::Block>(); }
    HRESULT Same(IUnknown* a, IUnknown* b, BOOL* same) override {
        return call<calls_desc::Same>(a, b, same);
    }
    HRESULT ProcessId(DWORD* pid) override { return call<calls_desc::ProcessId>(pid); }
};
}  // namespace calls_desc

// The class and AppID of the test server (rpc_test_server).
inline constexpr CLSID kTestClsid = make_guid("{0E6B1C40-7A11-4C55-9A0D-5C1F7B2D9E10}");
inline constexpr GUID kTestAppId = make_guid("{0E6B1C40-7A11-4C55-9A0D-5C1F7B2D9E11}");

// Both processes run this before they activate or serve anything, so that each side knows the
// proxies and descriptions of the two interfaces.
inline void register_test_interfaces() {
    register_interface(sink_desc::Proxy::info("ITestSink"));
    register_interface(calls_desc::Proxy::info("ITestCalls"));
}

// Living TestCalls objects in this process, children from CreateChild included. The test server's
// main loop polls it and ends after it has stayed at 0 for the linger time, so constructor and
// destructor must keep it balanced.
inline std::atomic<int> g_live_objects{0};

// The server's object: answers each method as its comment in the interface says.
class TestCalls final : public ComObject<ITestCalls> {
  public:
    TestCalls() { ++g_live_objects; }
    ~TestCalls() override { --g_live_objects; }

    // Echo(u"plc", 4, 0.0, ...) gives 8 and "PLC". The real adds its truncated value: 3 and 2.9
    // give 6 + 2 = 8.
    HRESULT Echo(LPCWSTR text, LONG number, double real, REFIID iid, LONG* doubled, LPWSTR* upper,
                 IID* iid_back) override {
        // Checked first, because building a std::u16string from a null pointer is undefined.
        if (text == nullptr || doubled == nullptr || upper == nullptr || iid_back == nullptr) {
            return E_INVALIDARG;
        }
        std::u16string s(text);
        for (char16_t& c : s) {
            // Only ASCII letters change: 'p' is 112 and becomes 80, 'P'. Other characters pass
            // through as they are.
            c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
        }
        *doubled = number * 2 + static_cast<LONG>(real);
        *upper = co_task_string(s);
        *iid_back = iid;
        return S_OK;
    }
    // The handle is the item's own plus its blob bytes plus its name length: handle 100, blob {1,
    // 2} and name "ab" give 100 + 3 + 2 = 105. A name starting with X gets E_INVALIDARG in its
    // error slot and still gets a handle.
    HRESULT AddItems(DWORD count, TESTITEM* items, DWORD** handles, HRESULT** errors) override {
        *handles = static_cast<DWORD*>(CoTaskMemAlloc(sizeof(DWORD) * count));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(sizeof(HRESULT) * count));
        for (DWORD i = 0; i < count; ++i) {
            DWORD sum = 0;
            // With blob_size 0 the blob pointer is not touched, so it may be null.
            for (DWORD b = 0; b < items[i].blob_size; ++b) {
                sum += items[i].blob[b];
            }
            (*handles)[i] =
                items[i].handle + sum + static_cast<DWORD>(std::u16string(items[i].name).size());
            (*errors)[i] = items[i].name[0] == u'X' ? E_INVALIDARG : S_OK;
        }
        // A success code other than S_OK, returned whatever the items' errors are. SUCCEEDED holds
        // for it, so the caller still reads and frees both arrays.
        return S_FALSE;
    }
    HRESULT GetStatus(TESTSTATUS** status) override {
        // CoTaskMemAlloc does not clear the block, so all three fields are set before the pointer
        // is handed out.
        auto* s = static_cast<TESTSTATUS*>(CoTaskMemAlloc(sizeof(TESTSTATUS)));
        s->start = FILETIME{123456789};
        s->state = 1;
        s->vendor = co_task_string(u"Vantrel");
        *status = s;
        return S_OK;
    }
    // One sink is kept: a later Advise replaces it, and a null sink leaves none, after which Fire
    // answers E_FAIL.
    HRESULT Advise(ITestSink* sink) override {
        std::lock_guard lock(mutex_);
        sink_ = ComPtr<ITestSink>(sink);
        return S_OK;
    }
    HRESULT Fire(DWORD count) override {
        ComPtr<ITestSink> sink;
        {
            // The sink is copied under the lock and called without it. A sink that called Advise
            // from inside OnValues would otherwise wait for a mutex its own caller holds.
            std::lock_guard lock(mutex_);
            sink = sink_;
        }
        if (!sink) {
            return E_FAIL;
        }
        // A count of 3 sends the pairs (1, 0), (2, 10), (3, 20).
        std::vector<DWORD> handles(count);
        std::vector<Variant> values(count);
        for (DWORD i = 0; i < count; ++i) {
            handles[i] = i + 1;
            values[i] = Variant(static_cast<LONG>(i * 10));
        }
        // The sink's own result becomes the result of Fire, so a failing callback shows at the
        // caller.
        return sink->OnValues(count, handles.data(), &values.data()->get());
    }
    HRESULT CreateChild(REFIID riid, IUnknown** child) override {
        ComPtr<TestCalls> c = make_com<TestCalls>();
        // The local reference ends on return, and the one QueryInterface handed out keeps the
        // child alive. If riid is not supported, the child is destroyed here. The cast is needed
        // because child is typed IUnknown** although it receives a pointer for riid.
        return c->QueryInterface(riid, reinterpret_cast<void**>(child));
    }
    // The position is kept in the object between calls. Asking for 2 twice gives "one", "two" with
    // S_OK, then "three" with *fetched = 1 and S_FALSE.
    HRESULT Next(ULONG celt, LPWSTR* names, ULONG* fetched) override {
        static const char16_t* const kNames[] = {u"one", u"two", u"three"};
        ULONG n = 0;
        while (n < celt && next_ < 3) {
            names[n++] = co_task_string(kNames[next_++]);
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        return n == celt ? S_OK : S_FALSE;
    }
    // Returns a BSTR with a zero inside (length 3), the double -0.5 and an array, so lengths,
    // signs and bounds all have to survive the trip.
    HRESULT Browse(DWORD* count, VARIANT** values) override {
        *count = 3;
        *values = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT) * 3));
        // The block comes uninitialized, so each VARIANT is made VT_EMPTY before its type and
        // value are set.
        for (int i = 0; i < 3; ++i) {
            VariantInit(&(*values)[i]);
        }
        (*values)[0].vt = VT_BSTR;
        (*values)[0].bstrVal = SysAllocStringLen(u"a\0b", 3);
        (*values)[1].vt = VT_R8;
        (*values)[1].dblVal = -0.5;
        // The lower bound is 1, so the valid indices are 1 and 2 and the loop starts at 1; the
        // elements are 7 and 14. The VARIANT then owns the array.
        SAFEARRAY* array = SafeArrayCreateVector(VT_I2, 1, 2);
        for (LONG i = 1; i <= 2; ++i) {
            const std::int16_t v = static_cast<std::int16_t>(i * 7);
            (void)SafeArrayPutElement(array, &i, &v);
        }
        (*values)[2].vt = VT_ARRAY | VT_I2;
        (*values)[2].parray = array;
        return S_OK;
    }
    // Both null gives *seen = 3, both present gives 0. A present out_value gets *in_value, or 0
    // when there is none.
    HRESULT Nulls(LONG* in_value, DWORD* out_value, DWORD* seen) override {
        if (seen == nullptr) {
            return E_INVALIDARG;
        }
        *seen = (in_value == nullptr ? 1 : 0) | (out_value == nullptr ? 2 : 0);
        if (out_value != nullptr) {
            *out_value = in_value != nullptr ? static_cast<DWORD>(*in_value) : 0;
        }
        return S_OK;
    }
    // Holds the call open until release_block, or for 30 seconds, and answers S_OK in either case.
    // The wait gives up the mutex, so other methods can run meanwhile.
    HRESULT Block() override {
        std::unique_lock lock(mutex_);
        blocked_ = true;
        cv_.notify_all();
        // The predicate makes a release that came before the wait count, and ignores spurious
        // wakeups.
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return S_OK;
    }
    // COM identity: two interface pointers belong to one object exactly when their IUnknown
    // pointers are equal, so a and b are not compared directly.
    HRESULT Same(IUnknown* a, IUnknown* b, BOOL* same) override {
        ComPtr<IUnknown> ia;
        ComPtr<IUnknown> ib;
        if (a == nullptr || b == nullptr ||
            FAILED(a->QueryInterface(IUnknown::kIID, ia.put_void())) ||
            FAILED(b->QueryInterface(IUnknown::kIID, ib.put_void()))) {
            return E_INVALIDARG;
        }
        *same = ia == ib ? 1 : 0;
        return S_OK;
    }

    // The process the object lives in: through a proxy this is the server's id, not the caller's.
    HRESULT ProcessId(DWORD* pid) override {
        if (pid == nullptr) {
            return E_POINTER;
        }
        *pid = static_cast<DWORD>(::getpid());
        return S_OK;
    }

    // Lets a test wait until a Block call has really arrived; false if none does within 20
    // seconds. blocked_ is not reset, so later waits return at once.
    bool await_blocked() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return blocked_; });
    }
    // The flag stays set, so later Block calls on this object return immediately.
    void release_block() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Gives up the reference to the sink while the object itself lives on.
    void drop_sink() {
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

  private:
    // Guards sink_, blocked_ and released_.
    std::mutex mutex_;
    std::condition_variable cv_;
    ComPtr<ITestSink> sink_;
    // Index of the next name for Next. It stops at 3 and is not reset, so an object enumerates
    // once.
    int next_ = 0;
    bool blocked_ = false;
    bool released_ = false;
};

class RecordingSink final : public ComObject<ITestSink> {
  public:
    HRESULT OnValues(DWORD count, const DWORD* handles, const VARIANT* values) override {
        for (DWORD i = 0; i < count; ++i) {
            // A value that is not VT_I4 is recorded as -1, which a test sees as a wrong pair.
            got.emplace_back(handles[i], values[i].vt == VT_I4 ? values[i].lVal : -1);
        }
        return S_OK;
    }
    // Pairs add up over calls. There is no lock, so read them after the call that delivers them
    // has returned.
    std::vector<std::pair<DWORD, LONG>> got;
};

}  // namespace rpc_test
