// The administration class across a connection: its class object served as a connection's
// root, as the server process serves it, and the shared manager it hands out called through
// proxies. Each answer is compared with the same call on the object in process; what the
// methods hand out crosses too: the core's names are read, the parts are held but not driven.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/rpc/connection.h"
#include "server/module.h"
#include "server/server_manager.h"
#include "server/server_remote.h"
#include "server_test_support.h"
#include "tests/platform/rpc/rpc_test_support.h"

namespace {

using rpc_test::wait_until;

// A client process: a connection whose peer serves the administration class object.
struct Client {
    explicit Client(ComPtr<ServerManagerFactory> factory)
        : pair(ComPtr<IUnknown>(static_cast<IClassFactory*>(factory.get()))) {
        EXPECT_EQ(pair.root(&class_object), S_OK);
    }
    ComPtr<IServerManager> create() {
        ComPtr<IServerManager> m;
        EXPECT_EQ(class_object->CreateInstance(nullptr, IServerManager::kIID, m.put_void()), S_OK);
        return m;
    }
    rpc_test::ConnectionPair pair;
    ComPtr<IClassFactory> class_object;
};

class ServerManagerRemoteTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        register_server_interfaces();
        baseline_locks_ = ComModule::instance().lock_count();
        factory_ = make_com<ServerManagerFactory>();
        // The object in process, as the server's own code reaches it.
        ASSERT_EQ(factory_->CreateInstance(nullptr, IServerManager::kIID, local_.put_void()), S_OK);
    }
    void TearDown() override {
        local_.reset();
        factory_.reset();
        ServerTestBase::TearDown();
        EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_);
    }

    ComPtr<ServerManagerFactory> factory_;
    ComPtr<IServerManager> local_;
    LONG baseline_locks_ = 0;
};

// What every getter answers at one moment: its HRESULT, the flag, whether an interface came.
struct Answers {
    HRESULT server, da_active, ae_active, da_part, ae_part;
    LONG da_flag, ae_flag;
    bool got_server, got_da_part, got_ae_part;
    std::u16string maker, product;
    bool operator==(const Answers&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answers& a) {
    return os << std::hex << a.server << ' ' << a.da_active << ' ' << a.ae_active << ' '
              << a.da_part << ' ' << a.ae_part << std::dec << " flags " << a.da_flag << ' '
              << a.ae_flag << " got " << a.got_server << a.got_da_part << a.got_ae_part;
}
Answers ask(IServerManager* m) {
    Answers a{};
    a.da_flag = a.ae_flag = -7;
    a.da_active = m->get_DAActive(&a.da_flag);
    a.ae_active = m->get_AEActive(&a.ae_flag);
    ComPtr<IServerAdmin> admin;
    a.server = m->get_Server(admin.put());
    a.got_server = admin != nullptr;
    if (admin) {
        EXPECT_EQ(admin->get_MakerName(&a.maker), S_OK);
        EXPECT_EQ(admin->get_ProductName(&a.product), S_OK);
    }
    ComPtr<IDAPart> da;
    a.da_part = m->get_DAPart(da.put());
    a.got_da_part = da != nullptr;
    ComPtr<IAEPart> ae;
    a.ae_part = m->get_AEPart(ae.put());
    a.got_ae_part = ae != nullptr;
    return a;
}

}  // namespace

// Through every state the flags make, each getter answers across the connection as it does in
// process, and each put made remotely changes the one shared object.
TEST_F(ServerManagerRemoteTest, EveryMethodAnswersAsInProcess) {
    Client client(factory_);
    ComPtr<IServerManager> remote = client.create();
    ASSERT_TRUE(remote);

    struct Step {
        const char* what;
        std::function<HRESULT(IServerManager*)> put;
        HRESULT hr;
        Answers expected;
    };
    const std::u16string maker = u"Vantrel";
    std::u16string product;
    {
        ComPtr<ServerCore> core = make_com<ServerCore>(fake_services());
        ASSERT_EQ(core->get_ProductName(&product), S_OK);
    }
    const Answers none{E_FAIL, S_OK, S_OK, E_FAIL, E_FAIL, 0, 0, false, false, false, {}, {}};
    const Answers da{S_OK, S_OK, S_OK, S_OK, S_OK, 1, 0, true, true, true, maker, product};
    Answers da3 = da;
    da3.da_flag = 3;  // a second "on" value is stored, without a second connection
    Answers both = da3;
    both.ae_flag = 1;
    Answers ae_only = both;
    ae_only.da_flag = 0;
    const Step steps[] = {
        {"nothing connected", nullptr, S_OK, none},
        {"DA on", [](IServerManager* m) { return m->put_DAActive(1); }, S_OK, da},
        {"DA on again, another value", [](IServerManager* m) { return m->put_DAActive(3); }, S_OK,
         da3},
        {"AE part fails to start",
         [](IServerManager* m) {
             stats().part_start_result[2] = E_HANDLE;
             const HRESULT hr = m->put_AEActive(1);
             stats().part_start_result[2] = S_OK;
             return hr;
         },
         E_HANDLE, da3},
        {"AE on", [](IServerManager* m) { return m->put_AEActive(1); }, S_OK, both},
        {"DA off", [](IServerManager* m) { return m->put_DAActive(0); }, S_OK, ae_only},
        {"AE off", [](IServerManager* m) { return m->put_AEActive(0); }, S_OK, none},
        {"load fails",
         [](IServerManager* m) {
             stats().load_result = E_HANDLE;
             const HRESULT hr = m->put_DAActive(1);
             stats().load_result = S_OK;
             return hr;
         },
         E_HANDLE, none},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.put) {
            EXPECT_EQ(s.put(remote.get()), s.hr);
        }
        EXPECT_EQ(ask(remote.get()), s.expected);
        EXPECT_EQ(ask(local_.get()), s.expected);
    }
    EXPECT_EQ(stats().loads, 2);  // DA on and AE on shared one core; the last load failed
    EXPECT_EQ(stats().scanner_stops, 1);

    // Null out pointers reach the object, which answers them itself.
    EXPECT_EQ(remote->get_DAActive(nullptr), E_POINTER);
    EXPECT_EQ(remote->get_AEActive(nullptr), E_POINTER);
    EXPECT_EQ(remote->get_Server(nullptr), E_POINTER);
    EXPECT_EQ(remote->get_DAPart(nullptr), E_POINTER);
    EXPECT_EQ(remote->get_AEPart(nullptr), E_POINTER);
}

// The core's administration interface is called across; the parts are held, compared and asked
// their kind, but neither started nor stopped from outside; a call forged past the proxy ends
// that connection only.
TEST_F(ServerManagerRemoteTest, TheCoreIsCalledAndThePartsAreHeldNotDriven) {
    Client client(factory_);
    ComPtr<IServerManager> remote = client.create();
    ASSERT_EQ(remote->put_DAActive(1), S_OK);
    ComPtr<ServerCore> core;
    ASSERT_EQ(ServerRegistry::instance().get_server(0, &core), S_OK);

    ComPtr<IServerAdmin> admin;
    ASSERT_EQ(remote->get_Server(admin.put()), S_OK);
    std::u16string kept = u"kept";
    EXPECT_EQ(admin->get_MakerName(nullptr), E_POINTER);  // the core's own check
    EXPECT_EQ(admin->get_ProductName(&kept), S_OK);
    std::u16string local_product;
    ASSERT_EQ(core->get_ProductName(&local_product), S_OK);
    EXPECT_EQ(kept, local_product);
    ComPtr<IUnknown> admin_identity;
    ASSERT_EQ(admin.as(&admin_identity), S_OK);

    ComPtr<IDAPart> da;
    ComPtr<IDAPart> da_again;
    ComPtr<IAEPart> ae;
    ASSERT_EQ(remote->get_DAPart(da.put()), S_OK);
    ASSERT_EQ(remote->get_DAPart(da_again.put()), S_OK);
    ASSERT_EQ(remote->get_AEPart(ae.put()), S_OK);
    EXPECT_EQ(da->kind(), ConnectionKind::DataAccess);
    EXPECT_EQ(ae->kind(), ConnectionKind::AlarmsEvents);
    ComPtr<IUnknown> a, b, c;
    ASSERT_EQ(da.as(&a), S_OK);
    ASSERT_EQ(da_again.as(&b), S_OK);
    ASSERT_EQ(ae.as(&c), S_OK);
    EXPECT_EQ(a, b);  // one remote object, one identity
    EXPECT_NE(a, c);
    EXPECT_NE(a, admin_identity);
    ComPtr<IAEPart> not_ae;
    EXPECT_EQ(da.as(&not_ae), E_NOINTERFACE);  // the part's own answer

    const int starts = stats().scanner_starts;
    EXPECT_EQ(da->start(), E_ACCESSDENIED);
    EXPECT_EQ(da->stop(), E_ACCESSDENIED);
    EXPECT_EQ(ae->start(), E_ACCESSDENIED);
    EXPECT_EQ(ae->stop(), E_ACCESSDENIED);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);
    EXPECT_EQ(core->connection_count(ConnectionKind::AlarmsEvents), 0);
    EXPECT_EQ(stats().scanner_starts, starts);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);

    // A client that writes a call of the part's interface itself: the server has no method to
    // serve, ends that connection, and the server's objects are unharmed.
    ComPtr<IRemoteObject> remote_object;
    ASSERT_EQ(da.as(&remote_object), S_OK);
    const std::uint64_t id = static_cast<ProxyManager*>(remote_object.get())->id();
    WireWriter w;
    const std::uint32_t call = client.pair.client->begin_call(w, id, IDAPart::kIID, 0);
    std::vector<std::uint8_t> reply;
    std::size_t offset = 0;
    EXPECT_EQ(client.pair.client->finish_call(call, w, &reply, &offset), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_TRUE(wait_until([&] { return client.pair.server->closed(); }));
    LONG flag = 0;
    EXPECT_EQ(remote->get_DAActive(&flag), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);
    EXPECT_EQ(local_->get_DAActive(&flag), S_OK);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(local_->put_DAActive(0), S_OK);
}

// Two client processes get the one shared object; a flag set by one is seen by the other after
// the first has gone, and while any remote client holds the object it holds one module lock.
TEST_F(ServerManagerRemoteTest, ClientsShareTheObjectAndItsLockAcrossConnections) {
    local_.reset();  // only the class object holds the manager now: no lock
    EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_);
    Client first(factory_);
    Client second(factory_);
    ComPtr<IServerManager> m1 = first.create();
    ComPtr<IServerManager> m2 = second.create();
    ComPtr<IServerManager> m1_again = first.create();
    ComPtr<IUnknown> i1, i1_again;
    ASSERT_EQ(m1.as(&i1), S_OK);
    ASSERT_EQ(m1_again.as(&i1_again), S_OK);
    EXPECT_EQ(i1, i1_again);  // the same object as before, through the same connection
    EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_ + 1);

    ASSERT_EQ(m1->put_AEActive(1), S_OK);
    // The first client's process ends while it still holds the object (as a killed one does):
    // the server gives back what it held.
    first.pair.client->close();
    EXPECT_TRUE(first.pair.server->wait_ended(20000));
    EXPECT_EQ(first.pair.server->export_count(), 0u);
    m1.reset();
    m1_again.reset();
    i1.reset();
    // The second client's hold on the manager, and the core the flag keeps.
    EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_ + 2);
    LONG active = 0;
    ASSERT_EQ(m2->get_AEActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    ComPtr<IAEPart> part;
    EXPECT_EQ(m2->get_AEPart(part.put()), S_OK);  // the flag still holds the core
    part.reset();
    ASSERT_EQ(m2->put_AEActive(0), S_OK);
    EXPECT_EQ(stats().scanner_stops, 1);

    m2.reset();
    // The client's references are given back; only the process's own one is left.
    EXPECT_TRUE(wait_until([&] { return ComModule::instance().lock_count() == baseline_locks_; }));
    EXPECT_TRUE(wait_until([&] { return second.pair.server->export_count() == 1; }));
}

// IDispatch, asked across the connection, answers as the object does in process: no type
// information, no names, no members.
TEST_F(ServerManagerRemoteTest, LateBindingAnswersAsInProcess) {
    Client client(factory_);
    ComPtr<IServerManager> remote = client.create();
    ComPtr<IDispatch> remote_dispatch;
    ASSERT_EQ(remote.as(&remote_dispatch), S_OK);
    ComPtr<IDispatch> local_dispatch;
    ASSERT_EQ(local_.as(&local_dispatch), S_OK);
    ComPtr<IClassFactory> not_served;
    EXPECT_EQ(remote.as(&not_served), E_NOINTERFACE);

    struct Seen {
        HRESULT count_hr, info_hr, names_hr, invoke_hr, invoke_null_hr;
        UINT count;
        bool got_info;
        std::vector<DISPID> ids;
        bool operator==(const Seen&) const = default;
    };
    const auto late_bind = [](IDispatch* d) {
        Seen s{};
        s.count = 9;
        s.count_hr = d->GetTypeInfoCount(&s.count);
        ITypeInfo* info = nullptr;
        s.info_hr = d->GetTypeInfo(0, 0x409, &info);
        s.got_info = info != nullptr;
        OLECHAR n1[] = u"DAActive";
        OLECHAR n2[] = u"Server";
        LPOLESTR names[] = {n1, n2};
        s.ids = {5, 6};
        s.names_hr = d->GetIDsOfNames(IUnknown::kIID, names, 2, 0x409, s.ids.data());
        VARIANT args[2];
        VariantInit(&args[0]);
        args[0].vt = VT_I4;
        args[0].lVal = 1;
        VariantInit(&args[1]);
        args[1].vt = VT_BSTR;
        args[1].bstrVal = SysAllocString(u"on");
        DISPID named[] = {-3};  // DISPID_PROPERTYPUT
        DISPPARAMS params{args, named, 2, 1};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        UINT arg_error = 0;
        s.invoke_hr =
            d->Invoke(2, IUnknown::kIID, 0x409, 4, &params, &result, &exception, &arg_error);
        (void)VariantClear(&args[1]);
        s.invoke_null_hr =
            d->Invoke(1, IUnknown::kIID, 0x409, 1, nullptr, nullptr, nullptr, nullptr);
        return s;
    };
    const Seen local = late_bind(local_dispatch.get());
    EXPECT_EQ(local.count_hr, S_OK);
    EXPECT_EQ(local.count, 0u);
    EXPECT_EQ(local.info_hr, DISP_E_BADINDEX);
    EXPECT_EQ(local.names_hr, DISP_E_UNKNOWNNAME);
    EXPECT_EQ(local.ids, (std::vector<DISPID>{-1, -1}));
    EXPECT_EQ(local.invoke_hr, DISP_E_MEMBERNOTFOUND);
    EXPECT_TRUE(late_bind(remote_dispatch.get()) == local);
    // The dual interface's own IDispatch methods go the same way.
    EXPECT_TRUE(late_bind(remote.get()) == local);
}
