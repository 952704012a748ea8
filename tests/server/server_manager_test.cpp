/*
 * Drives the server manager through COM activation: the fixture registers a factory for
 * CLSID_ServerManager, tests obtain IServerManager by co_create, and the flags they put open and
 * close connections in the process-wide ServerRegistry. The fake components count loads and
 * scanner stops in stats(), which shows whether a put reached a core. The base fixture must
 * install the fake services before any put, and the class object is revoked before the base clears
 * the registry. Module lock counts taken before and after each test must agree.
 */
#include "server/server_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "engine/task_scheduler.h"

#include "server/module.h"
#include "server_test_support.h"

namespace {

class ServerManagerTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        // Taken before the factory exists, so the comparison in TearDown also covers a lock left
        // behind by the factory or its registration.
        baseline_locks_ = ComModule::instance().lock_count();
        factory_ = make_com<ServerManagerFactory>();
        ASSERT_EQ(CoRegisterClassObject(CLSID_ServerManager, factory_.get(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    void TearDown() override {
        EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
        factory_.reset();
        ServerTestBase::TearDown();
        EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_);
    }
    // ASSERT_ macros need a void function, so a failed creation is only recorded here and the test
    // carries on with the returned pointer.
    static ComPtr<IServerManager> client() {
        ComPtr<IServerManager> m;
        EXPECT_EQ(co_create(CLSID_ServerManager, &m), S_OK);
        return m;
    }

    ComPtr<ServerManagerFactory> factory_;
    DWORD cookie_ = 0;
    LONG baseline_locks_ = 0;
};

}  // namespace

TEST_F(ServerManagerTest, ClientsShareOneObjectAndItsFlags) {
    ComPtr<IServerManager> a = client();
    ComPtr<IServerManager> b = client();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(ComModule::instance().lock_count(), baseline_locks_ + 1);  // one for all clients

    ASSERT_EQ(a->put_AEActive(1), S_OK);
    a.reset();
    LONG active = 0;
    ASSERT_EQ(b->get_AEActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    b.reset();

    ComPtr<IServerManager> c = client();  // a later client still sees the flag
    ASSERT_EQ(c->get_AEActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    // The flag outlives its clients, so releasing c alone would leave it at 1.
    ASSERT_EQ(c->put_AEActive(0), S_OK);
}

TEST_F(ServerManagerTest, DAActiveHoldsTheCore) {
    ComPtr<IServerManager> m = client();
    ComPtr<IDAPart> da_part;
    EXPECT_EQ(m->get_DAPart(da_part.put()), E_FAIL);  // no core yet
    ComPtr<IServerAdmin> admin;
    EXPECT_EQ(m->get_Server(admin.put()), E_FAIL);

    ASSERT_EQ(m->put_DAActive(1), S_OK);
    EXPECT_EQ(stats().loads, 1);
    ASSERT_EQ(m->get_DAPart(da_part.put()), S_OK);
    ASSERT_EQ(m->get_Server(admin.put()), S_OK);
    std::u16string maker;
    EXPECT_EQ(admin->get_MakerName(&maker), S_OK);
    EXPECT_EQ(maker, u"Vantrel");

    // A Data Access client finds the configuration already loaded.
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    // The put connected core 0 already, so this second connection shares it and the load count
    // stays at 1.
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    EXPECT_EQ(stats().loads, 1);

    // Switching the flag off leaves the core to that client.
    ASSERT_EQ(m->put_DAActive(0), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
    EXPECT_EQ(stats().scanner_stops, 0);
    ASSERT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
    EXPECT_EQ(stats().scanner_stops, 1);
    // The local core pointer is still held, yet the manager finds no core: registry connections
    // decide, not references.
    EXPECT_EQ(m->get_DAPart(da_part.put()), E_FAIL);
}

TEST_F(ServerManagerTest, StoredValueDoesNothingAndFailuresKeepTheFlag) {
    ComPtr<IServerManager> m = client();
    ASSERT_EQ(m->put_DAActive(0), S_OK);  // already 0: no connection attempted
    EXPECT_EQ(stats().loads, 0);

    stats().load_result = E_HANDLE;
    EXPECT_EQ(m->put_DAActive(1), E_HANDLE);
    // A value no put has stored, so a get that succeeds without writing would show.
    LONG active = -5;
    ASSERT_EQ(m->get_DAActive(&active), S_OK);
    EXPECT_EQ(active, 0);

    stats().load_result = S_OK;
    ASSERT_EQ(m->put_DAActive(7), S_OK);
    ASSERT_EQ(m->put_DAActive(7), S_OK);  // the same value: nothing happens
    // The fake counts a load before returning its result: the failed put makes 1, the first put of
    // 7 makes 2, and the repeated 7 adds none.
    EXPECT_EQ(stats().loads, 2);
    // Another non-zero value is still "on": no second connection that could never be released.
    ASSERT_EQ(m->put_DAActive(1), S_OK);
    ASSERT_EQ(m->get_DAActive(&active), S_OK);
    EXPECT_EQ(active, 1);
    ASSERT_EQ(m->put_DAActive(0), S_OK);
    // Had the change from 7 to 1 connected again, one connection would remain after the put of 0
    // and this count would be 0.
    EXPECT_EQ(stats().scanner_stops, 1);  // the one connection was the last
}

TEST_F(ServerManagerTest, AggregationIsRefused) {
    ComPtr<IServerManager> m = client();
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ServerManager, m.get(), CLSCTX_ALL, IServerManager::kIID, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
}

// Guards against a deadlock: the put waits for a running task while that task asks the manager for
// its flag, so the get must answer without waiting for the put.
TEST_F(ServerManagerTest, ATaskAsksTheFlagWhileAPutJoinsItsScheduler) {
    ComPtr<IServerManager> m = client();
    ASSERT_EQ(m->put_DAActive(1), S_OK);
    ComPtr<ServerCore> core;
    ASSERT_EQ(ServerRegistry::instance().get_server(0, &core), S_OK);
    std::promise<void> entered, go, shutdown_began;
    std::promise<LONG> seen;
    std::shared_future<void> go_signal = go.get_future().share();
    // Adapts a capturing lambda to the scheduler's function pointer and context. The scheduler
    // gets only the address of asks, so the object must live until the task has ended.
    struct Asks {
        std::function<void()> body;
        static void invoke(void* context) { static_cast<Asks*>(context)->body(); }
    } asks{[&] {
        entered.set_value();
        go_signal.wait();
        LONG active = -1;
        (void)m->get_DAActive(&active);
        seen.set_value(active);
    }};
    ASSERT_TRUE(core->general_scheduler()->Schedule(&Asks::invoke, &asks, FILETIME{}, 0, nullptr));
    core.reset();
    std::future<void> in_task = entered.get_future();
    // The shutdown must meet a task that is already running, not one still queued.
    result_or_abort(in_task, "the task's start");

    // A second set_value on the promise would throw, so only the first scanner stop signals.
    std::once_flag once;
    stats().on_scanner_stop = [&] { std::call_once(once, [&] { shutdown_began.set_value(); }); };
    // Needs its own thread: the put waits for the task, and the task waits for the go that this
    // thread gives.
    std::future<HRESULT> put = std::async(std::launch::async, [&] { return m->put_DAActive(0); });
    std::future<void> began = shutdown_began.get_future();
    result_or_abort(began, "the shutdown's start");
    go.set_value();  // the put holds its lock and joins the scheduler that runs this task
    std::future<LONG> flag = seen.get_future();
    EXPECT_EQ(result_or_abort(flag, "the task's question"), 1);  // the put has not ended yet
    EXPECT_EQ(result_or_abort(put, "the put"), S_OK);
}
