// The Data Access class object and part in a real core over the plant fixture: each creation
// is a server object with a counted connection, aggregation is refused, and the background
// poller's hidden group polls every data item without keeping the core alive; the same for
// the Alarms and Events class object and part.
#include "server/da_part.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "engine/scanner.h"
#include "server/ae_part.h"
#include "server/configuration_component.h"
#include "server/scanner_component.h"
#include "server/server_manager.h"
#include "server_test_support.h"

namespace {

// Puts the real configuration, scanner and parts into the core, while the remaining services stay
// fakes, so connection counts and the opening of the line are those of the production classes.
class DataAccessPartTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        ServerCoreServices s = fake_services();
        s.make_configuration = make_configuration_component;
        s.make_scanner = make_scanner_component;
        s.make_part = make_server_part;
        ServerRegistry::instance().set_services(s);
        RegKey config;
        ASSERT_EQ(config.create(HKEY_LOCAL_MACHINE,
                                std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey,
                                KEY_READ_WRITE),
                  S_OK);
        ASSERT_EQ(config.set_string(u"FileName", utf8_to_utf16(std::string(CALVEX_CONFIG_FIXTURES) +
                                                               "/plant.mdb")),
                  S_OK);
    }
    // Gets the core without adding a connection, so the counts checked afterwards are those of the
    // clients alone. A gtest ASSERT cannot be used in a function that returns a value, hence the
    // EXPECT here and the check for null in the callers.
    static ComPtr<ServerCore> running_core() {
        ComPtr<ServerCore> core;
        EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), S_OK);
        return core;
    }
};

TEST_F(DataAccessPartTest, EachCreationIsAServerObjectWithItsOwnConnection) {
    ComPtr<DataAccessFactory> factory = make_com<DataAccessFactory>();
    // Any object will do as the outer one: being non-null is what asks for aggregation.
    ComPtr<IUnknown> outer = make_com<DataAccessFactory>();
    ComPtr<IUnknown> refused;
    EXPECT_EQ(factory->CreateInstance(outer.get(), IUnknown::kIID, refused.put_void()),
              CLASS_E_NOAGGREGATION);
    EXPECT_FALSE(refused);

    ComPtr<IOPCServer> first;
    ComPtr<IOPCServer> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCServer::kIID, first.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCServer::kIID, second.put_void()), S_OK);
    EXPECT_NE(first.get(), second.get());
    // Both server objects live in the same core, which is why its count reaches 2.
    ComPtr<ServerCore> core = running_core();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 2);
    EXPECT_EQ(core->server_state(), OPC_STATUS_RUNNING);

    // A group of the plant reads a simulated item from the device.
    OPCHANDLE group_handle = 0;
    DWORD revised = 0;
    // The out parameter of AddGroup is typed IUnknown**, but the pointer stored there is of the
    // interface named by the IID before it, so the cast and the IID must name the same type.
    ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(first->AddGroup(u"G", 1, 100, 1, nullptr, nullptr, 0x409, &group_handle, &revised,
                              IOPCItemMgt::kIID, reinterpret_cast<IUnknown**>(items.put())),
              S_OK);
    char16_t id[] = u"Line1.Station3.Tanks.Mode";
    // Active, client handle 11, no access path and no blob. VT_EMPTY requests no particular type,
    // so values come in the item's canonical one, VT_UI2.
    OPCITEMDEF def{nullptr, id, 1, 11, 0, nullptr, VT_EMPTY, 0};
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(items->AddItems(1, &def, &results, &errors), S_OK);
    // Copied out first, because the result array is freed two lines further down and the read
    // needs the handle.
    OPCHANDLE server_handle = results[0].hServer;
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_UI2);
    // The server allocates the result and error arrays, and the caller has to free them, here and
    // after the read.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    ComPtr<IOPCSyncIO> io;
    ASSERT_EQ(items.as(&io), S_OK);
    OPCITEMSTATE* states = nullptr;
    // Reading from the device and not the cache means the good quality stems from an actual poll,
    // without waiting for the group's first update.
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 1, &server_handle, &states, &errors), S_OK);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(Variant::attach(&states[0].vDataValue).vt(), VT_UI2);
    // The client handle given in AddItems comes back with the value, which is how a client matches
    // states to its items.
    EXPECT_EQ(states[0].hClient, 11u);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // The last server object's release shuts the core down (the group goes with it).
    items = nullptr;
    io = nullptr;
    first = nullptr;
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);
    second = nullptr;
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 0);
    // The test still holds the core itself, but that reference is no connection: the scanner goes
    // when the count reaches 0.
    EXPECT_FALSE(core->scanner());
}

TEST_F(DataAccessPartTest, AGroupHeldAfterItsServerObjectAnswersEFailAndKeepsTheCore) {
    ComPtr<DataAccessFactory> factory = make_com<DataAccessFactory>();
    ComPtr<IOPCServer> server;
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCServer::kIID, server.put_void()), S_OK);
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ComPtr<IOPCGroupStateMgt> group;
    ASSERT_EQ(server->AddGroup(u"G", 1, 100, 1, nullptr, nullptr, 0x409, &handle, &revised,
                               IOPCGroupStateMgt::kIID, reinterpret_cast<IUnknown**>(group.put())),
              S_OK);
    ComPtr<ServerCore> core = running_core();
    server = nullptr;  // the group is removed with its server object, but not freed
    // The held group still counts as one connection, so the core is not shut down underneath it.
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);
    EXPECT_EQ(group->SetName(u"H"), E_FAIL);
    DWORD rate = 0;
    // Null for every optional argument asks for no change at all, and even that is refused once
    // the group has been removed.
    EXPECT_EQ(group->SetState(nullptr, &rate, nullptr, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    group = nullptr;  // the last reference lets the core go
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 0);
    EXPECT_FALSE(core->scanner());
}

TEST_F(DataAccessPartTest, TheManagersDataAccessFlagHoldsARealConnection) {
    ComPtr<ServerManager> manager = make_com<ServerManager>();
    // The flag makes the manager connect by itself, without a class object or client, so the count
    // of 1 below is the manager's own.
    ASSERT_EQ(manager->put_DAActive(1), S_OK);
    ComPtr<ServerCore> core = running_core();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);
    // The cast succeeds only for the production part, so a fake one would be noticed.
    EXPECT_NE(dynamic_cast<DataAccessPart*>(core->part(ConnectionKind::DataAccess).get()), nullptr);
    ComPtr<COPCScanner> scanner = core->scanner();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(scanner->activation_count(), 1);  // the part opened the line
    // The test gives up its own reference first, so that the shutdown below does not run with the
    // scanner still held from outside.
    scanner = nullptr;
    ASSERT_EQ(manager->put_DAActive(0), S_OK);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 0);
    EXPECT_FALSE(core->scanner());
}

TEST_F(DataAccessPartTest, TheBackgroundGroupPollsEveryItemWithoutAClientConnection) {
    // These have to be written before CreateInstance, which starts the core that reads them. With
    // a delay of 0 the hidden group is due at once.
    write_dword(u"BackgroundPoll", 1);
    write_dword(u"BackgroundPollDelay", 0);
    write_dword(u"BackgroundPollRate", 100);
    ComPtr<DataAccessFactory> factory = make_com<DataAccessFactory>();
    ComPtr<IOPCServer> client;
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCServer::kIID, client.put_void()), S_OK);
    ComPtr<ServerCore> core = running_core();
    ASSERT_TRUE(core);
    ComPtr<BackgroundPollComponent> background = core->background_poll();
    ASSERT_TRUE(background);
    // The group is made asynchronously and no manual clock is installed, so the test polls in real
    // time for at most 20 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!background->has_group() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(background->has_group());
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 1);  // the client only
    ComPtr<COPCScanner> scanner = core->scanner();
    ASSERT_TRUE(scanner);
    // Every data item has a tag with a background request.
    for (const std::u16string& id : background->item_ids()) {
        ComPtr<COPCTag> tag;
        ASSERT_EQ(scanner->find_tag(id, false, &tag), S_OK) << utf16_to_utf8(id);
        // One background and no foreground request per tag: the hidden group is counted apart from
        // client demand, and the client here has added no items.
        EXPECT_EQ(tag->background_requests(), 1) << utf16_to_utf8(id);
        EXPECT_EQ(tag->foreground_requests(), 0) << utf16_to_utf8(id);
        // Gives back what find_tag took, so the lookup leaves no trace in the tag's use.
        scanner->release_tag(tag.get());
    }
    scanner = nullptr;
    background = nullptr;
    // The hidden group does not keep the core: the client's release shuts it down.
    client = nullptr;
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 0);
    EXPECT_FALSE(core->scanner());
    EXPECT_FALSE(core->background_poll());
}

}  // namespace

// The Alarms and Events side: its class object makes an event server object per creation,
// each with a counted connection, and the manager's flag holds a real connection that opens
// the line as a client's does.
TEST_F(DataAccessPartTest, AlarmsEventsClassAndFlagHoldRealConnections) {
    ComPtr<AlarmsEventsFactory> factory = make_com<AlarmsEventsFactory>();
    // As with Data Access, any non-null outer object is enough to have the creation refused.
    ComPtr<IUnknown> outer = make_com<AlarmsEventsFactory>();
    ComPtr<IUnknown> refused;
    EXPECT_EQ(factory->CreateInstance(outer.get(), IUnknown::kIID, refused.put_void()),
              CLASS_E_NOAGGREGATION);
    ComPtr<IOPCEventServer> first;
    ComPtr<IOPCEventServer> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCEventServer::kIID, first.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCEventServer::kIID, second.put_void()), S_OK);
    EXPECT_NE(first.get(), second.get());
    ComPtr<IOPCServer> not_data_access;
    // The two kinds of server object are separate: an event server does not also answer the Data
    // Access interface.
    EXPECT_EQ(first.as(&not_data_access), E_NOINTERFACE);
    ComPtr<ServerCore> core = running_core();
    ASSERT_TRUE(core);
    // Connections are counted per kind, so two event clients leave the Data Access count at 0.
    EXPECT_EQ(core->connection_count(ConnectionKind::AlarmsEvents), 2);
    EXPECT_EQ(core->connection_count(ConnectionKind::DataAccess), 0);
    ASSERT_NE(dynamic_cast<AlarmsEventsPart*>(core->part(ConnectionKind::AlarmsEvents).get()),
              nullptr);
    // Two clients, but one activation: they share the part, and it is the part that opens the
    // line.
    EXPECT_EQ(core->scanner()->activation_count(), 1);  // the alarms need values
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(first->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPCAE_STATUS_RUNNING);
    // The vendor string is an allocation of its own and has to be freed before the structure that
    // holds its pointer.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    ComPtr<ServerManager> manager = make_com<ServerManager>();
    ASSERT_EQ(manager->put_AEActive(1), S_OK);
    // The two clients and the manager's own connection make 3; once both clients are gone, 1
    // remains.
    EXPECT_EQ(core->connection_count(ConnectionKind::AlarmsEvents), 3);
    // Still held when the flag is cleared below, yet the count falls to 0: a reference to the part
    // is not a connection.
    ComPtr<IAEPart> part;
    EXPECT_EQ(manager->get_AEPart(part.put()), S_OK);
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(core->connection_count(ConnectionKind::AlarmsEvents), 1);
    ASSERT_EQ(manager->put_AEActive(0), S_OK);
    EXPECT_EQ(core->connection_count(ConnectionKind::AlarmsEvents), 0);
    EXPECT_FALSE(core->scanner());
}

// The administration object answers IDispatch, but late binding names and invokes nothing.
TEST_F(DataAccessPartTest, AdministrationAnswersIDispatchWithoutMembers) {
    ComPtr<ServerManager> manager = make_com<ServerManager>();
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(manager.as(&dispatch), S_OK);
    // Starts at 7 so that the 0 expected below must have been written by the call; the DISPID
    // below likewise starts at 0 and must become -1.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // The name of a property the manager does have through its own interface, which shows that
    // late binding does not expose even that one.
    OLECHAR name[] = u"DAActive";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IUnknown::kIID, names, 1, 0x409, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(dispatch->Invoke(1, IUnknown::kIID, 0x409, 1, nullptr, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
}
