/*
 * Checks how registry values reach ServerSettings, the process-wide settings and the values read
 * one at a time. Each test fills the temporary registry of its fixture, calls a reader and
 * compares the outcome. A missing or wrongly typed value leaves the caller's variable alone, while
 * a registry that cannot be parsed is reported as an error of its own. Reading the settings also
 * sets the process-wide name case flag, whereas the minimum frame timeout is checked after a
 * separate call.
 */
#include "server/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/process_settings.h"
#include "common/strings.h"
#include "server_test_support.h"

namespace {
// Adds nothing to the base; the suite name it provides becomes part of the temporary directory's
// name.
class SettingsTest : public ServerTestBase {};
}  // namespace

TEST_F(SettingsTest, EmptyRegistryGivesEveryDefault) {
    ServerSettings s;
    s.ScanRate = 1;  // reading must not reset a field that the registry does not name
    ASSERT_EQ(read_settings(&s), S_OK);
    EXPECT_EQ(s.ScanRate, 1u);
    // Never passed to a reader, so the checks below pin the struct's own initial values. Since
    // reading leaves absent fields alone, these are the defaults in effect with an empty registry.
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
    // A missing value gives E_FAIL and leaves the variable as it was, so a caller can preset its
    // default and read over it.
    EXPECT_EQ(read_dword_setting(u"MinUpdateRate", &rate), E_FAIL);
    EXPECT_EQ(rate, 2u);
    // The executable's directory followed by "Calvex.mdb".
    const std::string exe = executable_path();
    // The +1 keeps the slash: an executable at /opt/app/server would give /opt/app/Calvex.mdb.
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
    // The string "100" is not converted; the field keeps its initial 50.
    EXPECT_EQ(s.ScanRate, 50u);
    EXPECT_EQ(s.BackgroundPoll, 2u);
    EXPECT_EQ(s.MaxTags, 0xFFFFFFFFu);
    EXPECT_EQ(s.DefaultAlarmMessageFormat, u"");
    EXPECT_TRUE(names_case_sensitive());
    read_minimum_frame_timeout();
    // The registry holds thousandths of the unit returned here: 1500 becomes 1.5.
    EXPECT_FLOAT_EQ(minimum_rtu_frame_timeout(), 1.5f);
    DWORD rate = 2;
    EXPECT_EQ(read_dword_setting(u"MinUpdateRate", &rate), S_OK);
    EXPECT_EQ(rate, 10u);

    // A later initialisation with the value gone sets the process-wide flag back to 0.
    ASSERT_EQ(settings_key().delete_value(u"NamesCaseSensitive"), S_OK);
    // A fresh struct is needed: the first one still holds the 1 it read, and an absent value would
    // not reset it.
    ServerSettings again;
    ASSERT_EQ(read_settings(&again), S_OK);
    EXPECT_FALSE(names_case_sensitive());
}

TEST_F(SettingsTest, ConfigurationStrings) {
    std::u16string v = u"unchanged";
    // The configuration subkey does not exist yet; that gives the same E_FAIL as a missing value,
    // and v is untouched.
    EXPECT_EQ(read_configuration_string(u"FileName", &v), E_FAIL);
    EXPECT_EQ(v, u"unchanged");
    RegKey config;
    ASSERT_EQ(
        config.create(HKEY_LOCAL_MACHINE,
                      std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey, KEY_READ_WRITE),
        S_OK);
    // REG_EXPAND_SZ is accepted as a string type too.
    ASSERT_EQ(config.set_string(u"FileName", u"/srv/plant/Plant.mdb", REG_EXPAND_SZ), S_OK);
    ASSERT_EQ(config.set_dword(u"NotAString", 1), S_OK);
    EXPECT_EQ(read_configuration_string(u"FileName", &v), S_OK);
    EXPECT_EQ(v, u"/srv/plant/Plant.mdb");
    // A stored name is used whole and replaces the default beside the executable; the two are not
    // joined.
    EXPECT_EQ(configuration_file_name(), u"/srv/plant/Plant.mdb");
    EXPECT_EQ(read_configuration_string(u"NotAString", &v), E_FAIL);
}

// Catches a misspelt value name or two names swapped between fields, which tests on single
// settings could miss.
TEST_F(SettingsTest, EveryValueNameIsReadIntoItsSetting) {
    struct Row {
        const char16_t* name;
        // A pointer to member lets one loop write and check the whole table.
        DWORD ServerSettings::*field;
    };
    using S = ServerSettings;
    // Only fields listed here are checked by the loops, so a new DWORD setting needs its own row.
    const std::vector<Row> rows = {
        {u"AlwaysForceUpdate", &S::AlwaysForceUpdate},
        {u"AlwaysUpdateTimestamp", &S::AlwaysUpdateTimestamp},
        {u"ShowPropertyNodes", &S::ShowPropertyNodes},
        {u"DormantTime", &S::DormantTime},
        {u"DormantCollectionRate", &S::DormantCollectionRate},
        {u"ScannerStopDelay", &S::ScannerStopDelay},
        {u"MaxTags", &S::MaxTags},
        {u"ScanRate", &S::ScanRate},
        {u"BackgroundMinIdle", &S::BackgroundMinIdle},
        {u"BackgroundPoll", &S::BackgroundPoll},
        {u"BackgroundPollRate", &S::BackgroundPollRate},
        {u"BackgroundPollDelay", &S::BackgroundPollDelay},
        {u"NamesCaseSensitive", &S::NamesCaseSensitive},
        {u"ConversionStrictness", &S::ConversionStrictness},
        {u"ComponentNumThreads", &S::ComponentNumThreads},
        {u"DAComponentNumThreads", &S::DAComponentNumThreads},
        {u"AEComponentNumThreads", &S::AEComponentNumThreads},
        {u"ChannelMaxTags", &S::ChannelMaxTags},
        {u"SubscriptionUpdateMethod", &S::SubscriptionUpdateMethod},
        {u"DebugWatchEnable", &S::DebugWatchEnable},
        {u"WriteAutoUpdateCache", &S::WriteAutoUpdateCache},
        {u"TrackingWrites", &S::TrackingWrites},
        {u"CreateCounters", &S::CreateCounters},
        {u"ShowCounters", &S::ShowCounters},
        {u"InitialUpdateDelay", &S::InitialUpdateDelay},
    };
    // A value of its own per name, none of them a default, so a name read into the wrong
    // field or not at all shows.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row 0, AlwaysForceUpdate, gets 70001, row 7, ScanRate, gets 70008, and the last row gets
        // 70025.
        write_dword(rows[i].name, static_cast<DWORD>(70001 + i));
    }
    write_string(u"DefaultAlarmMessageFormat", u"[%s] %s");
    write_dword(u"MinimumRTUFrameTimeout", 250);
    write_dword(u"MinUpdateRate", 7);
    write_dword(u"DefaultUpdateRate", 70);
    RegKey config;
    ASSERT_EQ(
        config.create(HKEY_LOCAL_MACHINE,
                      std::u16string(kSettingsRoot) + u"\\" + kConfigurationSubkey, KEY_READ_WRITE),
        S_OK);
    ASSERT_EQ(config.set_string(u"FileName", u"/srv/plant/Line.mdb"), S_OK);

    ServerSettings s;
    ASSERT_EQ(read_settings(&s), S_OK);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The check below is the same line for each row, so the trace adds the value name to a
        // failure message.
        SCOPED_TRACE(utf16_to_utf8(rows[i].name));
        EXPECT_EQ(s.*rows[i].field, 70001 + i);
    }
    // The loop stored 70013 under NamesCaseSensitive; any non-zero number turns the process-wide
    // flag on.
    EXPECT_TRUE(names_case_sensitive());
    EXPECT_EQ(s.DefaultAlarmMessageFormat, u"[%s] %s");
    read_minimum_frame_timeout();
    EXPECT_FLOAT_EQ(minimum_rtu_frame_timeout(), 0.25f);
    // Both presets differ from the stored 7 and 70, so a read that reports success without writing
    // would fail below.
    DWORD min_rate = 2, default_rate = 50;
    EXPECT_EQ(read_dword_setting(u"MinUpdateRate", &min_rate), S_OK);
    EXPECT_EQ(read_dword_setting(u"DefaultUpdateRate", &default_rate), S_OK);
    EXPECT_EQ(min_rate, 7u);
    EXPECT_EQ(default_rate, 70u);
    std::u16string file;
    // Unlike configuration_file_name, this reader returns a status and hands the name back through
    // its argument.
    EXPECT_EQ(read_configuration_file_name(&file), S_OK);
    EXPECT_EQ(file, u"/srv/plant/Line.mdb");
}

TEST_F(SettingsTest, MalformedRegistryIsAnErrorNotASetOfDefaults) {
    {
        // Overwrites the file that CALVEX_REGISTRY names. The inner scope closes the stream, so
        // the text is on disk before the first read.
        std::ofstream reg(dir_ / "registry.reg", std::ios::binary);
        // The header line is well formed, so it is the line after the blank one that makes the
        // file malformed.
        reg << "Windows Registry Editor Version 5.00\r\n\r\nnot a key\r\n";
    }
    ServerSettings s;
    s.ScanRate = 1;
    // A code distinct from the E_FAIL of a missing value, so callers can tell a damaged registry
    // from an empty one and do not run on defaults.
    EXPECT_EQ(read_settings(&s), HRESULT_BADDB);
    EXPECT_EQ(s.ScanRate, 1u);
    std::u16string file = u"unchanged";
    EXPECT_EQ(read_configuration_file_name(&file), HRESULT_BADDB);
    // A failed read leaves its output alone, and no default file name is substituted.
    EXPECT_EQ(file, u"unchanged");
}
