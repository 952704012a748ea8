// The tag engine's scanner inside the server core: it runs over the loaded configuration while
// the core runs, and the core's shutdown leaves no engine object and no task behind.
#include "server/scanner_component.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/strings.h"
#include "engine/scanner.h"
#include "server/configuration_component.h"
#include "server_test_support.h"

namespace {

// Counts only updates of good quality, so a tag that is scanned but delivers bad values leaves the
// count at zero. The count is atomic because the test thread polls it while scanning goes on.
struct Counting : TagSubscriber {
    void tag_updated(COPCTag*, DWORD, const TagUpdate& update) override {
        if (quality_is_good(update.quality)) {
            ++good;
        }
    }
    DWORD requested_rate() const override { return 10; }
    bool is_foreground() const override { return true; }
    bool is_background() const override { return false; }
    std::atomic<int> good{0};
};

class ScannerComponentTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        // Starts from the fakes and replaces only the configuration and scanner factories with the
        // real ones. This must happen before a test connects, since connecting is what builds the
        // core from these services.
        ServerCoreServices s = fake_services();
        s.make_configuration = make_configuration_component;
        s.make_scanner = make_scanner_component;
        ServerRegistry::instance().set_services(s);
        RegKey config;
        ASSERT_EQ(config.create(HKEY_LOCAL_MACHINE,
                                std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey,
                                KEY_READ_WRITE),
                  S_OK);
        // The real configuration component finds its file through this value, so the core loads
        // the plant.mdb fixture.
        ASSERT_EQ(config.set_string(u"FileName", utf8_to_utf16(std::string(CALVEX_CONFIG_FIXTURES) +
                                                               "/plant.mdb")),
                  S_OK);
    }
    // Sums the live counts of the engine's classes and of the scheduler's tasks. The test compares
    // it with an earlier sum rather than with zero, so objects that existed before do not matter.
    static std::int64_t live_engine_objects() {
        return COPCTag::object_counter().live() + COPCChannel::object_counter().live() +
               COPCReadOperation::object_counter().live() +
               COPCWriteOperation::object_counter().live() + COPCScanner::object_counter().live() +
               live_tasks();
    }
    static std::int64_t live_tasks() {
        // The counter is looked up by name and may not be found; that is taken as no live tasks.
        const ObjectCounter* tasks = find_object_counter("SchedulerTask");
        return tasks != nullptr ? tasks->live() : 0;
    }
};

TEST_F(ScannerComponentTest, TheCoreRunsTheScannerAndItsShutdownLeavesNothing) {
    const std::int64_t before = live_engine_objects();
    ComPtr<ServerCore> core;
    ComPtr<IServerPart> part;
    ASSERT_EQ(ServerRegistry::instance().connect(0, ConnectionKind::DataAccess, &core, &part),
              S_OK);
    ComPtr<COPCScanner> scanner = core->scanner();
    ASSERT_TRUE(scanner);

    // A simulated item (its folder is simulated; signal 1 is a sine) scans with good quality.
    Counting sub;
    {
        // The inner block ends the life of both tag references before the final count, where they
        // would show up as leaks.
        ComPtr<COPCTag> mode;
        ASSERT_EQ(scanner->find_tag(u"Line1.Station3.Tanks.Mode", true, &mode), S_OK);
        ASSERT_EQ(mode->add_request(&sub, 0, 10, false), S_OK);
        ComPtr<COPCTag> dormant;
        ASSERT_EQ(scanner->find_tag(u"Line1.Station3.Level", true, &dormant), S_OK);
        scanner->release_tag(dormant.get());  // dormant, waiting for collection
        // The loop ends at the first good update; the 20 seconds only bound a failing run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sub.good.load() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(sub.good.load(), 0);
        // Two tags are Mode, which has a request, and Level, which is released but not yet
        // collected.
        EXPECT_EQ(scanner->tag_count(), 2u);

        // The last release shuts the core down with the request still there.
        EXPECT_EQ(ServerRegistry::instance().release(0, core.get(), ConnectionKind::DataAccess,
                                                     part.get()),
                  S_OK);
        // The core has let go of its scanner, while the test's own pointer still keeps the object
        // alive.
        EXPECT_FALSE(core->scanner());
        const int seen = sub.good.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sub.good.load(), seen);  // nothing scans any more
        // A request can still be withdrawn after the shutdown. The subscriber is declared outside
        // the block and so outlives the tag that points to it.
        EXPECT_EQ(mode->remove_request(&sub, 0), S_OK);
    }
    // The test's own references must go first, or the count below would include the scanner they
    // hold.
    scanner = nullptr;
    part = nullptr;
    core = nullptr;
    EXPECT_EQ(live_engine_objects(), before);
}

}  // namespace
