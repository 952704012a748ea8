#include "server/server_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server_test_support.h"

namespace {

class ServerCoreTest : public ServerTestBase {};

}  // namespace

TEST_F(ServerCoreTest, FirstConnectionInitialisesAndLastShutsDown) {
    auto& registry = ServerRegistry::instance();
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(registry.get_server(0, &core), E_FAIL);

    ASSERT_EQ(registry.connect(0, ConnectionKind::DataAccess, &core, &part), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
    EXPECT_EQ(stats().loads, 1);
    EXPECT_EQ(stats().loaded_file, configuration_file_name());
    EXPECT_EQ(stats().scanner_starts, 1);
    ASSERT_NE(core->general_scheduler(), nullptr);
    ASSERT_NE(core->da_scheduler(), nullptr);
    ASSERT_NE(core->ae_scheduler(), nullptr);
    EXPECT_FALSE(core->start_time().is_zero());

    ComPtr<ServerCore> core2;
    ComPtr<IServerPart> part2;
    ASSERT_EQ(registry.connect(0, ConnectionKind::AlarmsEvents, &core2, &part2), S_OK);
    EXPECT_EQ(core2.get(), core.get());
    EXPECT_EQ(stats().loads, 1);  // loaded once per initialisation
    EXPECT_EQ(part2->kind(), ConnectionKind::AlarmsEvents);

    ASSERT_EQ(registry.release(0, core.get(), ConnectionKind::DataAccess, part.get()), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);
    ASSERT_EQ(registry.release(0, core2.get(), ConnectionKind::AlarmsEvents, part2.get()), S_OK);
    EXPECT_EQ(core->server_state(), OPC_STATUS_FAILED);
    EXPECT_EQ(stats().scanner_stops, 1);
    EXPECT_EQ(core->general_scheduler(), nullptr);
    EXPECT_EQ(registry.release(0, core.get(), ConnectionKind::DataAccess, part.get()), E_FAIL);

    // A connection after the shutdown makes a fresh core that loads again.
    ComPtr<ServerCore> fresh;
    ASSERT_EQ(registry.connect(0, ConnectionKind::DataAccess, &fresh, &part), S_OK);
    EXPECT_NE(fresh.get(), core.get());
    EXPECT_EQ(stats().loads, 2);
    ASSERT_EQ(registry.release(0, fresh.get(), ConnectionKind::DataAccess, part.get()), S_OK);
}

TEST_F(ServerCoreTest, OnlyInstanceZeroExists) {
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(1, ConnectionKind::DataAccess, &core, &part),
              E_FAIL);
    EXPECT_EQ(ServerRegistry::instance().get_part(0, ConnectionKind::DataAccess, &core, &part),
              E_FAIL);
}

TEST_F(ServerCoreTest, FailedLoadFailsTheConnectionAndTheNextOneTriesAgain) {
    stats().load_result = E_HANDLE;
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              E_HANDLE);
    EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), E_FAIL);  // removed again
    EXPECT_EQ(stats().detaches, 1);
    stats().load_result = S_OK;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    EXPECT_EQ(stats().loads, 2);
    ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get());
}

TEST_F(ServerCoreTest, MissingComponentsAreFailuresNotSuccesses) {
    ServerRegistry::instance().set_services(ServerCoreServices{});
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              E_NOTIMPL);
}

TEST_F(ServerCoreTest, SettingsAreReadAtEachInitialisation) {
    write_dword(u"ComponentNumThreads", 3);
    write_string(u"ScanRate", u"100");  // wrong type: the default stays
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    EXPECT_EQ(core->settings().ComponentNumThreads, 3u);
    EXPECT_EQ(core->settings().ScanRate, 50u);
    ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get());
}

TEST_F(ServerCoreTest, TwoClientsAtOnceInitialiseOnce) {
    stats().load_delay_ms = 200;
    std::atomic<int> ok{0};
    ComPtr<ServerCore> cores[2];
    ComPtr<IServerPart> parts[2];
    std::thread a([&] {
        ok += SUCCEEDED(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &cores[0],
                                                           &parts[0]));
    });
    std::thread b([&] {
        ok += SUCCEEDED(ServerRegistry::instance().connect(0, ConnectionKind::AlarmsEvents,
                                                           &cores[1], &parts[1]));
    });
    a.join();
    b.join();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(stats().loads, 1);
    EXPECT_EQ(cores[0].get(), cores[1].get());
    ServerRegistry::instance().release(0, cores[0].get(), ConnectionKind::DataAccess,
                                       parts[0].get());
    ServerRegistry::instance().release(0, cores[1].get(), ConnectionKind::AlarmsEvents,
                                       parts[1].get());
}

TEST_F(ServerCoreTest, AdministrationNames) {
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    std::u16string maker, product;
    ComPtr<IServerAdmin> admin;
    ASSERT_EQ(core.as(&admin), S_OK);
    ASSERT_EQ(admin->get_MakerName(&maker), S_OK);
    ASSERT_EQ(admin->get_ProductName(&product), S_OK);
    EXPECT_EQ(maker, u"Vantrel");
    EXPECT_EQ(product, u"Calvex DA and Calvex AE");
    ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get());
}
