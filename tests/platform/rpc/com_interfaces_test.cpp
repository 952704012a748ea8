// COM's enumerators and connection points across a connection: the platform's real objects
// (platform/com/enumerators.h, connection_point.h) served through a connection pair and called
// through proxies, as a client process calls a server's.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "platform/com/connection.h"
#include "platform/com/unknown.h"

namespace com_objects {

// A sink the connection points call, and the elements an IEnumUnknown hands out.
struct ITestSink : IUnknown {
    static constexpr IID kIID = make_guid("{6A1D7E30-2B4C-4F8E-9C0A-71E5D3B2A901}");
    virtual HRESULT Notify(LONG value) = 0;

  protected:
    ~ITestSink() = default;
};

// The server side's own handle on its container: calls every advised sink. Never crosses.
struct ITestSource : IUnknown {
    static constexpr IID kIID = make_guid("{6A1D7E30-2B4C-4F8E-9C0A-71E5D3B2A902}");
    virtual HRESULT Fire(LONG value) = 0;

  protected:
    ~ITestSource() = default;
};

ComPtr<IEnumString> strings(std::vector<std::u16string> items);
ComPtr<IEnumUnknown> unknowns(std::vector<ComPtr<IUnknown>> items);
// A container with one connection point, for ITestSink; it answers ITestSource too.
ComPtr<IUnknown> source();
}  // namespace com_objects

#include "platform/com/connection_point.h"
#include "platform/com/enumerators.h"

namespace {

using com_objects::ITestSink;
using com_objects::ITestSource;

class Source final : public ComObject<IConnectionPointContainer, ITestSource> {
  public:
    ~Source() override { point_->detach_container(); }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override {
        return enum_connection_points({point_.get()}, ppenum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
        return find_connection_point({point_.get()}, riid, ppcp);
    }
    HRESULT Fire(LONG value) override {
        HRESULT result = S_OK;
        for (const ComPtr<ITestSink>& sink : point_->sinks()) {
            if (const HRESULT hr = sink->Notify(value); FAILED(hr)) {
                result = hr;
            }
        }
        return result;
    }

  private:
    ComPtr<ConnectionPointOf<ITestSink>> point_ = make_com<ConnectionPointOf<ITestSink>>(this);
};

}  // namespace

namespace com_objects {
ComPtr<IEnumString> strings(std::vector<std::u16string> items) {
    return make_string_enumerator(std::move(items));
}
ComPtr<IEnumUnknown> unknowns(std::vector<ComPtr<IUnknown>> items) {
    return make_unknown_enumerator(std::move(items));
}
ComPtr<IUnknown> source() {
    ComPtr<Source> s = make_com<Source>();
    return ComPtr<IUnknown>(static_cast<IConnectionPointContainer*>(s.get()));
}
}  // namespace com_objects

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "platform/rpc/com_interfaces.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/interfaces.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace {

using namespace rpc;
using com_objects::ITestSink;
using com_objects::ITestSource;

namespace sink_desc {
using Notify = Method<&ITestSink::Notify, In>;
using Desc = InterfaceDesc<ITestSink, Notify>;
class Proxy final : public InterfaceProxy<Desc, Proxy> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT Notify(LONG value) override { return call<sink_desc::Notify>(value); }
};
}  // namespace sink_desc

class RecordingSink final : public ComObject<ITestSink> {
  public:
    HRESULT Notify(LONG value) override {
        std::lock_guard lock(mutex_);  // a leaf
        got_.push_back(value);
        return S_OK;
    }
    std::vector<LONG> got() const {
        std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LONG> got_;
};

using rpc_test::wait_until;

void register_interfaces() {
    register_com_interfaces();
    register_interface(sink_desc::Proxy::info("ITestSink"));
}

std::u16string take(LPOLESTR s) {
    std::u16string out = s == nullptr ? u"<null>" : std::u16string(s);
    CoTaskMemFree(s);
    return out;
}

// IEnumString through a proxy, one step after another on one enumerator: Next hands out as
// many as there are (S_FALSE and the count when fewer), with a null fetched only for one
// element; Skip, Reset and Clone move as in-process.
TEST(ComInterfacesTest, AStringEnumeratorNextsSkipsResetsAndClonesAcrossTheConnection) {
    register_interfaces();
    rpc_test::ConnectionPair pair(
        ComPtr<IUnknown>(com_objects::strings({u"alpha", u"beta", u"\u00fcber", u""}).get()));
    ComPtr<IEnumString> e;
    ASSERT_EQ(pair.root(&e), S_OK);

    enum class Op { Next, NextNullFetched, Skip, Reset };
    struct Step {
        Op op;
        ULONG celt;
        HRESULT hr;
        std::vector<std::u16string> names;  // Next: what it hands out
    };
    const Step steps[] = {
        {Op::NextNullFetched, 1, S_OK, {u"alpha"}},
        {Op::Next, 2, S_OK, {u"beta", u"\u00fcber"}},
        {Op::Next, 5, S_FALSE, {u""}},
        {Op::Next, 3, S_FALSE, {}},
        {Op::NextNullFetched, 1, S_FALSE, {}},
        {Op::NextNullFetched, 2, E_INVALIDARG, {}},  // the enumerator's own check
        {Op::Reset, 0, S_OK, {}},
        {Op::Skip, 3, S_OK, {}},
        {Op::Next, 4, S_FALSE, {u""}},
        {Op::Skip, 1, S_FALSE, {}},
        {Op::Reset, 0, S_OK, {}},
        {Op::Skip, 1, S_OK, {}},
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(index++);
        switch (s.op) {
            case Op::Next:
            case Op::NextNullFetched: {
                std::vector<LPOLESTR> got(s.celt, nullptr);
                ULONG fetched = 99;
                EXPECT_EQ(e->Next(s.celt, got.data(), s.op == Op::Next ? &fetched : nullptr), s.hr);
                if (s.op == Op::Next) {
                    EXPECT_EQ(fetched, s.names.size());
                }
                std::vector<std::u16string> names;
                for (LPOLESTR p : got) {
                    if (p != nullptr) {
                        names.push_back(take(p));
                    }
                }
                EXPECT_EQ(names, s.names);
                break;
            }
            case Op::Skip:
                EXPECT_EQ(e->Skip(s.celt), s.hr);
                break;
            case Op::Reset:
                EXPECT_EQ(e->Reset(), s.hr);
                break;
        }
    }

    // A clone starts where the original is and then moves on its own.
    ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    ASSERT_TRUE(clone);
    LPOLESTR one = nullptr;
    ASSERT_EQ(clone->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(one), u"beta");
    ASSERT_EQ(clone->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(one), u"\u00fcber");
    ASSERT_EQ(e->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(take(one), u"beta");
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);  // a null out pointer reaches the object
}

// An enumerator that fails after filling as many elements as it says it fetched: across the
// connection nothing of it reaches the caller, who frees nothing on a failure, and the server
// side frees what it made (the address sanitizer build would report the strings otherwise).
class FailingStrings final : public ComObject<IEnumString> {
  public:
    explicit FailingStrings(ULONG fetched) : fetched_(fetched) {}
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
        for (ULONG i = 0; i < celt && i < fetched_; ++i) {
            rgelt[i] = static_cast<LPOLESTR>(CoTaskMemAlloc(2 * sizeof(char16_t)));
            rgelt[i][0] = u'x';
            rgelt[i][1] = u'\0';
        }
        if (pceltFetched != nullptr) {
            *pceltFetched = fetched_;
        }
        return E_FAIL;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }

  private:
    ULONG fetched_;
};

TEST(ComInterfacesTest, AFailedNextHandsOutNothingAcrossTheConnection) {
    register_interfaces();
    // The fetched count the object leaves: 0 as it should, or the count it filled.
    for (const ULONG fetched : {0u, 2u}) {
        SCOPED_TRACE(fetched);
        rpc_test::ConnectionPair pair(ComPtr<IUnknown>(make_com<FailingStrings>(fetched).get()));
        ComPtr<IEnumString> e;
        ASSERT_EQ(pair.root(&e), S_OK);
        LPOLESTR got[2] = {nullptr, nullptr};
        ULONG count = 99;
        // A fetched count above nothing handed out does not fit the failure: the reply is
        // refused as a peer's that cannot be trusted.
        EXPECT_EQ(e->Next(2, got, &count), fetched == 0 ? E_FAIL : RPC_E_INVALID_DATA);
        EXPECT_EQ(got[0], nullptr);
        EXPECT_EQ(got[1], nullptr);
    }
}

// IEnumUnknown hands out the objects themselves: each proxy reaches its own object, a second
// pass gives the same identities, and every reference goes when the client lets go.
TEST(ComInterfacesTest, AnUnknownEnumeratorHandsOutTheObjectsItHolds) {
    register_interfaces();
    std::vector<ComPtr<RecordingSink>> sinks;
    std::vector<ComPtr<IUnknown>> items;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(make_com<RecordingSink>());
        items.emplace_back(static_cast<ITestSink*>(sinks.back().get()));
    }
    {
        rpc_test::ConnectionPair pair(
            ComPtr<IUnknown>(com_objects::unknowns(std::move(items)).get()));
        ComPtr<IEnumUnknown> e;
        ASSERT_EQ(pair.root(&e), S_OK);

        IUnknown* got[4] = {};
        ULONG fetched = 0;
        ASSERT_EQ(e->Next(4, got, &fetched), S_FALSE);
        ASSERT_EQ(fetched, 3u);
        std::vector<ComPtr<IUnknown>> first;
        for (ULONG i = 0; i < fetched; ++i) {
            first.push_back(ComPtr<IUnknown>::attach(got[i]));
            ComPtr<ITestSink> sink;
            ASSERT_EQ(first.back().as(&sink), S_OK);
            EXPECT_EQ(sink->Notify(static_cast<LONG>(10 + i)), S_OK);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sinks[i]->got(), std::vector<LONG>{10 + i});
        }

        ASSERT_EQ(e->Reset(), S_OK);
        ASSERT_EQ(e->Skip(1), S_OK);
        IUnknown* again = nullptr;
        ASSERT_EQ(e->Next(1, &again, nullptr), S_OK);
        ComPtr<IUnknown> second = ComPtr<IUnknown>::attach(again);
        ComPtr<IUnknown> a;
        ComPtr<IUnknown> b;
        ASSERT_EQ(second.as(&a), S_OK);
        ASSERT_EQ(first[1].as(&b), S_OK);
        EXPECT_EQ(a, b);  // the same remote object, the same identity
        ComPtr<IUnknown> c;
        ASSERT_EQ(first[0].as(&c), S_OK);
        EXPECT_NE(a, c);

        first.clear();
        second = nullptr;
        a = nullptr;
        b = nullptr;
        c = nullptr;
        e = nullptr;
        // Released on the client, the objects leave the server's export table; the root stays
        // exported, and its snapshot holds them, until the connection ends.
        EXPECT_TRUE(wait_until([&] {
            return pair.server->export_count() == 1 && sinks[0]->ref_count() == 2 &&
                   sinks[1]->ref_count() == 2 && sinks[2]->ref_count() == 2;
        }));
    }
    for (const ComPtr<RecordingSink>& s : sinks) {
        EXPECT_EQ(s->ref_count(), 1u);
    }
}

// A connection point container served across: the point is found by its IID, a client's sink
// is advised and called back by the server side, the connections enumerate with their cookies
// and the client's own sinks, and Unadvise releases the sink on the client side.
TEST(ComInterfacesTest, AConnectionPointCallsTheClientsSinksBackUntilUnadvised) {
    register_interfaces();
    ComPtr<IUnknown> object = com_objects::source();
    ComPtr<ITestSource> source;
    ASSERT_EQ(object.as(&source), S_OK);  // the server side's own, in-process
    rpc_test::ConnectionPair pair(object);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(pair.root(&container), S_OK);

    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(IEnumString::kIID, none.put()),
              CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(none);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(ITestSink::kIID, point.put()), S_OK);
    ASSERT_TRUE(point);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, ITestSink::kIID);

    // The point hands back its container (a working one: see also the disabled test below),
    // and the container lists the point.
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
    ASSERT_TRUE(back);
    ComPtr<IConnectionPoint> again;
    ASSERT_EQ(back->FindConnectionPoint(ITestSink::kIID, again.put()), S_OK);
    ASSERT_EQ(again->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, ITestSink::kIID);
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    ASSERT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    ComPtr<IConnectionPoint> first = ComPtr<IConnectionPoint>::attach(listed[0]);
    ASSERT_EQ(first->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, ITestSink::kIID);

    ComPtr<RecordingSink> a = make_com<RecordingSink>();
    ComPtr<RecordingSink> b = make_com<RecordingSink>();
    DWORD cookie_a = 0;
    DWORD cookie_b = 0;
    ASSERT_EQ(point->Advise(static_cast<ITestSink*>(a.get()), &cookie_a), S_OK);
    ASSERT_EQ(point->Advise(static_cast<ITestSink*>(b.get()), &cookie_b), S_OK);
    EXPECT_EQ(cookie_a, 1u);
    EXPECT_EQ(cookie_b, 2u);
    EXPECT_EQ(pair.client->export_count(), 2u);
    // Nulls reach the point, and an object without the sink interface is refused by it.
    DWORD cookie = 7;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    ComPtr<IEnumString> not_a_sink = com_objects::strings({});
    EXPECT_EQ(point->Advise(not_a_sink.get(), &cookie), CONNECT_E_CANNOTCONNECT);

    ASSERT_EQ(source->Fire(7), S_OK);  // the server side calls the client's sinks
    EXPECT_EQ(a->got(), std::vector<LONG>{7});
    EXPECT_EQ(b->got(), std::vector<LONG>{7});

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
    CONNECTDATA data[3] = {};
    ASSERT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, cookie_a);
    EXPECT_EQ(data[1].dwCookie, cookie_b);
    // Each pUnk is the client's own sink again, not a proxy of a proxy.
    ComPtr<IUnknown> sink0 = ComPtr<IUnknown>::attach(data[0].pUnk);
    ComPtr<IUnknown> sink1 = ComPtr<IUnknown>::attach(data[1].pUnk);
    ComPtr<IUnknown> own;
    ASSERT_EQ(sink0.as(&own), S_OK);
    EXPECT_EQ(own.get(), static_cast<IUnknown*>(static_cast<ITestSink*>(a.get())));
    ASSERT_EQ(sink1.as(&own), S_OK);
    EXPECT_EQ(own.get(), static_cast<IUnknown*>(static_cast<ITestSink*>(b.get())));
    own = nullptr;
    sink0 = nullptr;
    sink1 = nullptr;
    connections = nullptr;

    EXPECT_EQ(point->Unadvise(99), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(point->Unadvise(cookie_a), S_OK);
    EXPECT_TRUE(wait_until([&] { return a->ref_count() == 1; }));
    EXPECT_TRUE(wait_until([&] { return pair.client->export_count() == 1; }));
    ASSERT_EQ(source->Fire(8), S_OK);
    EXPECT_EQ(a->got(), std::vector<LONG>{7});
    EXPECT_EQ(b->got(), (std::vector<LONG>{7, 8}));
    ASSERT_EQ(point->Unadvise(cookie_b), S_OK);
    // The export goes first and its reference just after it.
    EXPECT_TRUE(
        wait_until([&] { return pair.client->export_count() == 0 && b->ref_count() == 1; }));
}

constexpr HRESULT kDispException = make_hresult(0x80020009);    // DISP_E_EXCEPTION
constexpr HRESULT kElementNotFound = make_hresult(0x8002802B);  // TYPE_E_ELEMENTNOTFOUND

// An IDispatch that keeps what each call brought and answers with every out value filled:
// identifiers for known names (DISPID_UNKNOWN for the rest, with DISP_E_UNKNOWNNAME), and for
// Invoke a result, an exception with its texts and the index of a bad argument.

class RecordingDispatch final : public ComObject<IDispatch> {
  public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
        *ppTInfo = nullptr;
        return iTInfo == 0 ? kElementNotFound : DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override {
        HRESULT hr = S_OK;
        for (UINT i = 0; i < cNames; ++i) {
            const std::u16string name = rgszNames[i];
            rgDispId[i] = name == u"Level" ? 7 : name == u"Reset" ? 8 : -1;
            hr = rgDispId[i] == -1 ? DISP_E_UNKNOWNNAME : hr;
        }
        names_lcid = lcid;
        return hr;
    }
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
        member = dispIdMember;
        iid = riid;
        flags = wFlags;
        params_null = pDispParams == nullptr;
        if (pDispParams != nullptr) {
            for (UINT i = 0; i < pDispParams->cArgs; ++i) {
                Variant copy;
                EXPECT_EQ(VariantCopy(copy.ptr(), &pDispParams->rgvarg[i]), S_OK);
                args.push_back(std::move(copy));
            }
            named.assign(pDispParams->rgdispidNamedArgs,
                         pDispParams->rgdispidNamedArgs + pDispParams->cNamedArgs);
        }
        if (pVarResult != nullptr) {
            pVarResult->vt = VT_BSTR;
            pVarResult->bstrVal = SysAllocString(u"result");
        }
        if (pExcepInfo != nullptr) {
            pExcepInfo->wCode = 1001;
            pExcepInfo->bstrSource = SysAllocString(u"Calvex");
            pExcepInfo->bstrDescription = SysAllocString(u"out of range");
            pExcepInfo->bstrHelpFile = nullptr;
            pExcepInfo->dwHelpContext = 42;
            pExcepInfo->scode = E_INVALIDARG;
        }
        if (puArgErr != nullptr) {
            *puArgErr = 1;
        }
        return kDispException;
    }

    LCID names_lcid = 0;
    DISPID member = 0;
    IID iid{};
    WORD flags = 0;
    bool params_null = false;
    std::vector<Variant> args;
    std::vector<DISPID> named;
};

// IDispatch across the connection: the names, the arguments and the named arguments arrive in
// order; every identifier comes back, also with a failure; the result, the exception's texts
// (BSTRs the caller frees) and the bad argument's index come back; a null argument list and
// null out pointers arrive as null.
TEST(ComInterfacesTest, LateBindingCarriesNamesArgumentsResultsAndExceptions) {
    register_interfaces();
    ComPtr<RecordingDispatch> object = make_com<RecordingDispatch>();
    rpc_test::ConnectionPair pair(ComPtr<IUnknown>(static_cast<IDispatch*>(object.get())));
    ComPtr<IDispatch> d;
    ASSERT_EQ(pair.root(&d), S_OK);

    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);  // must be overwritten
    EXPECT_EQ(d->GetTypeInfo(0, 0, &info), kElementNotFound);
    EXPECT_EQ(info, nullptr);

    OLECHAR level[] = u"Level";
    OLECHAR unknown[] = u"Nothing";
    OLECHAR reset[] = u"Reset";
    LPOLESTR names[] = {level, unknown, reset};
    DISPID ids[3] = {0, 0, 0};
    EXPECT_EQ(d->GetIDsOfNames(IUnknown::kIID, names, 3, 0x407, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{7, -1, 8}));
    EXPECT_EQ(object->names_lcid, 0x407u);

    VARIANT args[2];
    VariantInit(&args[0]);
    args[0].vt = VT_R8;
    args[0].dblVal = 2.5;
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"tank");
    DISPID named[] = {-3};
    DISPPARAMS params{args, named, 2, 1};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT arg_error = 0;
    EXPECT_EQ(d->Invoke(7, IUnknown::kIID, 0x409, 4, &params, &result, &exception, &arg_error),
              kDispException);
    EXPECT_EQ(object->member, 7);
    EXPECT_EQ(object->flags, 4);
    ASSERT_EQ(object->args.size(), 2u);
    EXPECT_EQ(object->args[0].get().vt, VT_R8);
    EXPECT_EQ(object->args[0].get().dblVal, 2.5);
    ASSERT_EQ(object->args[1].get().vt, VT_BSTR);
    EXPECT_EQ(std::u16string(object->args[1].get().bstrVal), u"tank");
    EXPECT_EQ(object->named, std::vector<DISPID>{-3});
    (void)VariantClear(&args[1]);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"result");
    (void)VariantClear(&result);
    EXPECT_EQ(exception.wCode, 1001);
    EXPECT_EQ(std::u16string(exception.bstrSource), u"Calvex");
    EXPECT_EQ(SysStringLen(exception.bstrDescription), 12u);
    EXPECT_EQ(exception.bstrHelpFile, nullptr);
    EXPECT_EQ(exception.dwHelpContext, 42u);
    EXPECT_EQ(exception.scode, E_INVALIDARG);
    EXPECT_EQ(exception.pfnDeferredFillIn, nullptr);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    EXPECT_EQ(arg_error, 1u);

    EXPECT_EQ(d->Invoke(8, IUnknown::kIID, 0, 1, nullptr, nullptr, nullptr, nullptr),
              kDispException);
    EXPECT_TRUE(object->params_null);
    EXPECT_EQ(object->member, 8);
}

// The connection's root object handed out again (GetConnectionPointContainer here) is object 0
// again: one proxy manager, one identity.
TEST(ComInterfacesTest, TheRootObjectHandedOutAgainKeepsItsIdentity) {
    register_interfaces();
    rpc_test::ConnectionPair pair(com_objects::source());
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(pair.root(&container), S_OK);
    EXPECT_TRUE(
        rpc_test::point_hands_back_its_container(*pair.server, container.get(), ITestSink::kIID));
}

}  // namespace
