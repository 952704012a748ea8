#include "server/settings.h"

#include <gtest/gtest.h>

#include "common/process_settings.h"
#include "common/strings.h"
#include "server_test_support.h"

namespace {
class SettingsTest : public ServerTestBase {};
}  // namespace

TEST_F(SettingsTest, EmptyRegistryGivesEveryDefault) {
    ServerSettings s;
    s.ScanRate = 1;  // reading must not reset a field that the registry does not name
    ASSERT_EQ(read_settings(&s), S_OK);
    EXPECT_EQ(s.ScanRate, 1u);
    const ServerSettings d;
    EXPECT_EQ(d.AlwaysForceUpdate, 0u);
    EXPECT_EQ(d.AlwaysUpdateTimestamp, 1u);
    EXPECT_EQ(d.DefaultAlarmMessageFormat, u"%s %s");
    EXPECT_EQ(d.DormantTime, 600000u);
    EXPECT_EQ(d.DormantCollectionRate, 10000u);
    EXPECT_EQ(d.ScannerStopDelay, 15000u);
    EXPECT_EQ(d.MaxTags, 0x7FFFFFFFu);
    EXPECT_EQ(d.ScanRate, 50u);
    EXPECT_EQ(d.BackgroundMinIdle, 200u);
    EXPECT_EQ(d.BackgroundPollRate, 500u);
    EXPECT_EQ(d.BackgroundPollDelay, 1000u);
    EXPECT_EQ(d.ConversionStrictness, 5u);
    EXPECT_EQ(d.ComponentNumThreads, 2u);
    EXPECT_EQ(d.DAComponentNumThreads, 2u);
    EXPECT_EQ(d.AEComponentNumThreads, 2u);
    EXPECT_EQ(d.ChannelMaxTags, 1000u);
    EXPECT_EQ(d.WriteAutoUpdateCache, 1u);
    EXPECT_EQ(d.TrackingWrites, 0u);
    EXPECT_EQ(d.InitialUpdateDelay, 0u);
    DWORD rate = 2;
    EXPECT_EQ(read_dword_setting(u"MinUpdateRate", &rate), E_FAIL);
    EXPECT_EQ(rate, 2u);
    // The executable's directory followed by "Calvex.mdb".
    const std::string exe = executable_path();
    EXPECT_EQ(configuration_file_name(),
              utf8_to_utf16(exe.substr(0, exe.rfind('/') + 1)) + u"Calvex.mdb");
}

TEST_F(SettingsTest, ReadingRules) {
    write_string(u"ScanRate", u"100");    // wrong type: ignored
    write_dword(u"BackgroundPoll", 2);    // any non-zero flag is on, stored as read
    write_dword(u"MaxTags", 0xFFFFFFFF);  // no clamping
    write_string(u"DefaultAlarmMessageFormat", u"");
    write_dword(u"NamesCaseSensitive", 1);
    write_dword(u"MinimumRTUFrameTimeout", 1500);
    write_dword(u"MinUpdateRate", 10);
    ServerSettings s;
    ASSERT_EQ(read_settings(&s), S_OK);
    EXPECT_EQ(s.ScanRate, 50u);
    EXPECT_EQ(s.BackgroundPoll, 2u);
    EXPECT_EQ(s.MaxTags, 0xFFFFFFFFu);
    EXPECT_EQ(s.DefaultAlarmMessageFormat, u"");
    EXPECT_TRUE(names_case_sensitive());
    read_minimum_frame_timeout();
    EXPECT_FLOAT_EQ(minimum_rtu_frame_timeout(), 1.5f);
    DWORD rate = 2;
    EXPECT_EQ(read_dword_setting(u"MinUpdateRate", &rate), S_OK);
    EXPECT_EQ(rate, 10u);

    // A later initialisation with the value gone sets the process-wide flag back to 0.
    ASSERT_EQ(settings_key().delete_value(u"NamesCaseSensitive"), S_OK);
    ServerSettings again;
    ASSERT_EQ(read_settings(&again), S_OK);
    EXPECT_FALSE(names_case_sensitive());
}

TEST_F(SettingsTest, ConfigurationStrings) {
    std::u16string v = u"unchanged";
    EXPECT_EQ(read_configuration_string(u"FileName", &v), E_FAIL);
    EXPECT_EQ(v, u"unchanged");
    RegKey config;
    ASSERT_EQ(
        config.create(HKEY_LOCAL_MACHINE,
                      std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey, KEY_READ_WRITE),
        S_OK);
    ASSERT_EQ(config.set_string(u"FileName", u"/srv/plant/Plant.mdb", REG_EXPAND_SZ), S_OK);
    ASSERT_EQ(config.set_dword(u"NotAString", 1), S_OK);
    EXPECT_EQ(read_configuration_string(u"FileName", &v), S_OK);
    EXPECT_EQ(v, u"/srv/plant/Plant.mdb");
    EXPECT_EQ(configuration_file_name(), u"/srv/plant/Plant.mdb");
    EXPECT_EQ(read_configuration_string(u"NotAString", &v), E_FAIL);
}
