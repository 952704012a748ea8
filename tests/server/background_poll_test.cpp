// Background polling: the item list of a configuration, the delayed making of the hidden
// group, and the settings it answers.
#include "server/background_poll.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/strings.h"
#include "config/configuration_database.h"
#include "platform/sync/clock.h"
#include "server_test_support.h"

namespace {

// A bare COM object: the component only has to hold a reference to it, so no group behaviour is
// needed.
struct FakeGroup : ComObject<IUnknown> {};

// Takes the place of the real group maker: it keeps the arguments of the last call and answers
// with whatever result the test has set.
class RecordingMaker : public IBackgroundGroupMaker {
  public:
    HRESULT make_background_group(const std::u16string& name, DWORD rate_ms,
                                  const std::vector<std::u16string>& item_ids,
                                  ComPtr<IUnknown>* group) override {
        // In the delay test the call comes from a scheduler thread while the test thread looks on,
        // so the fields are written under the lock.
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        last_name = name;
        last_rate = rate_ms;
        last_items = item_ids;
        // A failing call is still counted and recorded, but the caller's group pointer stays as it
        // was.
        if (FAILED(result)) {
            return result;
        }
        *group = ComPtr<IUnknown>(make_com<FakeGroup>());
        return S_OK;
    }
    std::mutex lock;
    int calls = 0;
    std::u16string last_name;
    DWORD last_rate = 0;
    std::vector<std::u16string> last_items;
    HRESULT result = S_OK;
};

class BackgroundPollTest : public ServerTestBase {
  protected:
    void SetUp() override {
        ServerTestBase::SetUp();
        // A failed load is fatal here, so no test body runs against an empty address space.
        ASSERT_EQ(db.load(utf8_to_utf16(std::string(CALVEX_CONFIG_FIXTURES) + "/plant.txt")), S_OK);
    }
    ConfigurationDatabase db;
};

TEST_F(BackgroundPollTest, TheListHoldsEveryDataItemAndTemplateItemPerLinkingNode) {
    const std::vector<std::u16string> ids = data_item_ids(db.address_space());
    const std::vector<std::u16string> expected = {
        u"Line1.Station3.Level",
        u"Line1.Station3.Pump",
        u"Line1.Station3.Volume",  // template 2 below Station3
        u"Line1.Station3.Tanks.Mode",
        u"Line1.Station3.Tanks.North.Label",
        u"Line1.Station3.Tanks.North.Setpoints",
        u"Line1.Station4.Running",  // template 1 below Station4 (it takes precedence)
        u"Line1.Station4.Motor.Speed",
    };
    // Both lists are sorted, so the order of the tree walk does not matter, while a missing, extra
    // or doubled item still fails the comparison.
    std::vector<std::u16string> sorted = ids;
    std::vector<std::u16string> sorted_expected = expected;
    std::sort(sorted.begin(), sorted.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(sorted, sorted_expected);
    // Port settings are not data items.
    for (const std::u16string& id : ids) {
        EXPECT_EQ(id.find(u"BaudRate"), std::u16string::npos);
    }
}

TEST_F(BackgroundPollTest, TheGroupIsMadeAfterTheDelayAtTheBackgroundRate) {
    ManualClock clock;
    // The manual clock goes in before the scheduler exists, and the inner block destroys the
    // scheduler before the clock is taken out again, so no worker is left waiting on a clock that
    // is gone.
    set_clock(&clock);
    {
        std::unique_ptr<TaskScheduler> general;
        ASSERT_EQ(TaskScheduler::Create(1, &general), S_OK);
        ASSERT_EQ(general->Start(), S_OK);
        RecordingMaker maker;
        auto component = make_com<BackgroundPollComponent>();
        BackgroundPollSettings settings;
        settings.BackgroundPoll = 1;
        settings.BackgroundPollRate = 750;
        settings.BackgroundPollDelay = 3000;
        ASSERT_EQ(component->start(settings, db.address_space(), general.get(), &maker), S_OK);
        // One millisecond short of the 3000 ms delay; the advance by 1 further down reaches it
        // exactly.
        clock.advance(2999);
        // Without this wait the check for zero calls could pass merely because the worker had not
        // yet looked at the new time.
        ASSERT_TRUE(clock.await_seen());
        EXPECT_EQ(maker.calls, 0);
        clock.advance(1);
        // The group is made on a worker thread, so the test polls in real time; the manual clock
        // stands still and could not end the loop. The 20 s only bound a failing run.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!component->has_group() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(component->has_group());
        {
            std::lock_guard<std::mutex> guard(maker.lock);
            EXPECT_EQ(maker.calls, 1);
            EXPECT_EQ(maker.last_rate, 750u);
            EXPECT_EQ(maker.last_items.size(), 8u);
            // 16 characters of "$BackgroundPoll_" and a number of ten digits make 26. The number
            // itself is left unchecked.
            ASSERT_EQ(maker.last_name.size(), 26u);
            EXPECT_EQ(maker.last_name.substr(0, 16), u"$BackgroundPoll_");
        }
        // Stopping must also drop the group already made, not just cancel a pending delay.
        component->stop();
        EXPECT_FALSE(component->has_group());
        (void)general->Stop();
    }
    set_clock(nullptr);
}

TEST_F(BackgroundPollTest, OffMakesNothingAndAFailedGroupIsNotKept) {
    RecordingMaker maker;
    auto off = make_com<BackgroundPollComponent>();
    // The default settings leave polling off, so start() succeeds even with a null scheduler.
    ASSERT_EQ(off->start(BackgroundPollSettings{}, db.address_space(), nullptr, &maker), S_OK);
    EXPECT_EQ(off->item_ids().size(), 8u);  // the list is kept all the same

    auto failing = make_com<BackgroundPollComponent>();
    ASSERT_EQ(failing->start(BackgroundPollSettings{}, db.address_space(), nullptr, &maker), S_OK);
    maker.result = E_FAIL;
    // Called directly, on the test's own thread, so neither delay nor scheduler is involved.
    failing->make_group();
    // Both components share this maker, so a count of 1 also shows that neither start() asked for
    // a group.
    EXPECT_EQ(maker.calls, 1);
    EXPECT_FALSE(failing->has_group());
}

TEST_F(BackgroundPollTest, GroupNamesAndSettings) {
    // The number is padded with zeros to ten digits: 42 becomes 0000000042.
    EXPECT_EQ(BackgroundPollComponent::group_name(42), u"$BackgroundPoll_0000000042");
    RegKey root;
    ASSERT_EQ(root.create(HKEY_LOCAL_MACHINE, kSettingsRoot, KEY_READ_WRITE), S_OK);
    ASSERT_EQ(root.set_dword(u"MinUpdateRate", 20), S_OK);
    ServerSettings server;
    server.BackgroundPoll = 1;
    server.BackgroundPollRate = 250;
    const BackgroundPollSettings s = read_background_poll_settings(server);
    EXPECT_EQ(s.BackgroundPoll, 1u);
    EXPECT_EQ(s.BackgroundPollRate, 250u);
    // The test sets neither the delay nor DefaultUpdateRate, so 1000 and 50 are defaults;
    // MinUpdateRate comes from the registry value written above, and the flag and rate from the
    // ServerSettings passed in.
    EXPECT_EQ(s.BackgroundPollDelay, 1000u);
    EXPECT_EQ(s.MinUpdateRate, 20u);
    EXPECT_EQ(s.DefaultUpdateRate, 50u);
}

}  // namespace
