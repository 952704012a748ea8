/*
 * Runs the real configuration component inside a server core whose other services are fakes. Each
 * test first writes the registry values, then connects through the ServerRegistry, which makes the
 * core load its configuration, and finally looks at the database or the result code. The registry
 * object is shared by the whole process, so a test that connects must release its connection
 * again.
 */
#include "server/configuration_component.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "engine/counter_leaves.h"
#include "server_test_support.h"

namespace {

class ConfigurationComponentTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        // Only the configuration maker is replaced; the services must be set before the first
        // connect, which builds the core from them.
        ServerCoreServices s = fake_services();
        s.make_configuration = make_configuration_component;
        ServerRegistry::instance().set_services(s);
    }
    // Must run before connect(), because the file name is read while the core is being set up.
    static void name_file(const std::string& path) {
        RegKey config;
        ASSERT_EQ(config.create(HKEY_LOCAL_MACHINE,
                                std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey,
                                KEY_READ_WRITE),
                  S_OK);
        ASSERT_EQ(config.set_string(u"FileName", utf8_to_utf16(path)), S_OK);
    }
};

}  // namespace

TEST_F(ConfigurationComponentTest, TheCoreLoadsTheNamedFileWithItsTxtName) {
    // The registry names Plant.mdb; the server reads plant.txt beside it.
    name_file(std::string(CALVEX_CONFIG_FIXTURES) + "/plant.mdb");
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    // The cast is unchecked and holds only because SetUp installed make_configuration_component as
    // the maker.
    auto* component = static_cast<ConfigurationComponent*>(core->configuration());
    ASSERT_NE(component, nullptr);
    EXPECT_TRUE(component->database().root());
    EXPECT_FALSE(component->database().parameter_order().empty());
    EXPECT_EQ(
        ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess, part.get()),
        S_OK);
}

TEST_F(ConfigurationComponentTest, AMissingFileFailsEveryConnection) {
    name_file((dir_ / "nowhere.mdb").string());
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    // The second attempt shows that a failed load leaves no half-built core behind for a later
    // client to be given.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  E_HANDLE);
    }
    EXPECT_EQ(ServerRegistry::instance().get_server(0, &core), E_FAIL);
}

// The counter branch follows CreateCounters and ShowCounters, and its items read the core's
// store.
TEST_F(ConfigurationComponentTest, CreateCountersBuildsTheCounterBranchOfTheCoresStore) {
    name_file(std::string(CALVEX_CONFIG_FIXTURES) + "/plant.mdb");
    struct Case {
        DWORD create;
        DWORD show;
    };
    // Each pass writes its settings before connecting and releases at the end, so the next connect
    // builds a new core that reads the new values.
    for (const Case c : {Case{0, 1}, Case{1, 0}, Case{1, 1}}) {
        write_dword(u"CreateCounters", c.create);
        write_dword(u"ShowCounters", c.show);
        ComPtr<ServerCore> core;
        ComPtr<IServerPart> part;
        ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
                  S_OK);
        auto* component = static_cast<ConfigurationComponent*>(core->configuration());
        ASSERT_NE(component, nullptr);
        const AddressSpace& space = component->database().address_space();
        const ComPtr<COPCMemoryBranch> top = space.root()->find_branch(u"__Counters");
        ComPtr<COPCMemoryLeaf> leaf;
        const HRESULT resolved =
            space.resolve_leaf(u"__Counters.Internal_counters.ItemAdd(Total)", &leaf);
        if (c.create == 0) {
            EXPECT_FALSE(top);
            EXPECT_EQ(resolved, OPC_E_UNKNOWNITEMID);
        } else {
            ASSERT_TRUE(top);
            // ShowCounters only governs browsing: with {1, 0} the branch is not browsable, yet its
            // item still resolves by its full ID.
            EXPECT_EQ(top->browsable(), c.show != 0);
            EXPECT_EQ(top->branches().size(), 5u);
            ASSERT_EQ(resolved, S_OK);
            // The configured ports are there as well.
            EXPECT_GT(space.root()->branches().size(), 1u);
            // The leaf was resolved before this change, so reading 2 from it shows that it
            // computes its value from this core's store on demand and holds no copy. The value is
            // a signed 32-bit integer.
            core->counters().add(kCounterItemAddTotal, 2);
            Variant value;
            ASSERT_EQ(node_cast<CounterLeaf>(leaf)->computed_value(&value), S_OK);
            EXPECT_EQ(value, Variant(std::int32_t{2}));
        }
        EXPECT_EQ(ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess,
                                                     part.get()),
                  S_OK);
    }
}
