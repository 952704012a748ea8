#include "config/configuration_database.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <sstream>

#include "common/process_settings.h"
#include "config/records.h"
#include "config_fixture.h"
#include "small_stack.h"

using namespace config_test;

namespace {

// The tree as text, depth first, branches before leaves: enough of every node to tell two
// loads apart.
void describe(const COPCMemoryBranch& branch, std::ostringstream& out) {
    for (const auto& b : branch.branches()) {
        out << utf16_to_utf8(b->item_id()) << " " << node_kind_text(b->kind());
        if (auto d = node_cast<DeviceNode>(b)) {
            out << " station=" << int(d->station_number()) << " rmw=" << d->read_max_words()
                << " swap=" << d->swap_words() << " base=" << d->base_address();
        }
        if (auto p = node_cast<PortNode>(b)) {
            out << " file=" << utf16_to_utf8(p->file_name()) << " baud=" << p->baud_rate();
        }
        if (auto t = b->linked_template()) {
            out << " template=" << utf16_to_utf8(t->table()) << ":" << t->id();
        }
        out << "\n";
        describe(*b, out);
    }
    for (const auto& l : branch.leaves()) {
        out << utf16_to_utf8(l->item_id()) << " " << node_kind_text(l->kind())
            << " type=" << l->canonical_data_type() << " rights=" << l->access_rights();
        if (auto i = node_cast<DataItemNode>(l)) {
            out << " address=" << i->register_address() << " sim=" << i->simulated()
                << " text=" << utf16_to_utf8(i->item_text());
            Variant v;
            if (SUCCEEDED(i->static_value(&v)) && !v.is_empty()) {
                std::u16string s;
                Variant t;
                if (SUCCEEDED(v.converted(VT_BSTR, &t)) || v.is_array()) {
                    out << " static=" << (v.is_array() ? "array" : utf16_to_utf8(t.get().bstrVal));
                }
            }
        }
        out << "\n";
    }
}

std::string describe(const ConfigurationDatabase& db) {
    std::ostringstream out;
    describe(*db.root(), out);
    for (const auto& [t, id] : db.parameter_order()) {
        out << table_name_utf8(t) << ":" << id << "\n";
    }
    return out.str();
}

std::vector<std::size_t> row_counts(const ConfigurationDatabase& db) {
    return {db.report().rows.begin(), db.report().rows.end()};
}

class DatabaseTest : public ::testing::Test {
  protected:
    HRESULT load(const ConfigText& c, bool utf16 = false) {
        return db_.load(u16(c.write(dir_, "plant.txt", utf16)));
    }
    // Loads and expects the failure, with the diagnostic text.
    void expect_failure(const ConfigText& c, HRESULT hr, const std::string& diagnostic) {
        EXPECT_EQ(load(c), hr) << db_.detail();
        EXPECT_EQ(db_.diagnostic(), diagnostic) << db_.detail();
        EXPECT_FALSE(db_.detail().empty());
        // Nothing of a failed load stays.
        EXPECT_FALSE(db_.root()->has_children());
        EXPECT_EQ(db_.parameters().conversions.size(), 0u);
        EXPECT_TRUE(db_.parameter_order().empty());
    }
    bool has_warning(const std::string& table, std::size_t line, const std::string& column,
                     const std::string& part) const {
        for (const auto& w : db_.warnings()) {
            if (w.table == table && w.line == line && w.column == column &&
                w.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    std::string warnings_text() const {
        std::string out;
        for (const auto& w : db_.warnings()) {
            out += format_warning(w) + "\n";
        }
        return out;
    }
    ComPtr<DataItemNode> item(std::string_view id) {
        ComPtr<COPCMemoryLeaf> leaf;
        EXPECT_EQ(db_.address_space().resolve_leaf(u16(id), &leaf), S_OK) << id;
        return node_cast<DataItemNode>(leaf);
    }

    TempDir dir_;
    ConfigurationDatabase db_;
};

TEST_F(DatabaseTest, FixtureLoads) {
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK) << db_.detail();
    EXPECT_TRUE(db_.diagnostic().empty());
    EXPECT_EQ(db_.file_name(), u16(fixture_path("plant.txt")));
    EXPECT_EQ(row_counts(db_),
              (std::vector<std::size_t>{2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 2, 2, 2, 3}));
    // Parameters in loading order.
    EXPECT_EQ(db_.parameter_order(),
              (std::vector<std::pair<TableId, LONG>>{{TableId::Conversions, 1},
                                                     {TableId::Conversions, 2},
                                                     {TableId::SimulationSignals, 1},
                                                     {TableId::SimulationSignals, 2},
                                                     {TableId::DigitalAlarmDefinitions, 1},
                                                     {TableId::LimitAlarmDefinitions, 1},
                                                     {TableId::DeviceParameters, 2}}));
    ComPtr<DeviceParameters> dp;
    EXPECT_EQ(db_.find_device_parameters(2, &dp), S_OK);
    EXPECT_EQ(dp->set().read_max_words(), 64);
    EXPECT_EQ(db_.find_device_parameters(3, &dp), E_FAIL);
    EXPECT_FALSE(dp);
    EXPECT_TRUE(db_.find_conversion(1));
    EXPECT_FALSE(db_.find_conversion(9));
    EXPECT_TRUE(db_.find_simulation_signal(2));
    EXPECT_TRUE(db_.find_digital_alarm(1));
    EXPECT_TRUE(db_.find_limit_alarm(1));
    EXPECT_EQ(db_.find_digital_alarm(1)->active_text(), u"Pump \"A\" fault, stopped");

    // The tree: port, devices, folders, items, template links.
    auto level = item("Line1.Station3.Level");
    ASSERT_TRUE(level);
    EXPECT_EQ(level->conversion().get(), db_.find_conversion(1).get());
    EXPECT_EQ(level->canonical_data_type(), VT_R8);
    EXPECT_EQ(level->item_text(), u"Tank level");
    auto setpoints = item("Line1.Station3.Tanks.North.Setpoints");
    ASSERT_TRUE(setpoints);
    EXPECT_TRUE(setpoints->simulated());  // the folder Tanks simulates
    EXPECT_FALSE(item("Line1.Station3.Level")->simulated());
    EXPECT_TRUE(item("Line1.Station3.Tanks.Mode")->simulated());
    Variant v;
    ASSERT_EQ(setpoints->static_value(&v), S_OK);
    ASSERT_TRUE(v.is_array());
    // Template items: Station3 shows Tank (Template2, base 100), Station4 shows Pump only.
    EXPECT_EQ(item("Line1.Station3.Volume")->register_address(), 105);
    EXPECT_EQ(item("Line1.Station4.Running")->register_address(), 10);
    EXPECT_TRUE(item("Line1.Station4.Motor.Speed"));
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(db_.address_space().resolve_leaf(u"Line1.Station4.Volume", &leaf),
              OPC_E_UNKNOWNITEMID);
    // The port and its setting leaves.
    auto port = node_cast<PortNode>(db_.exchange().find_node(TableId::Ports, 1));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->file_name(), u"COM1:");
    EXPECT_EQ(db_.address_space().resolve_leaf(u"Line1.BaudRate", &leaf), S_OK);
    // Device 2 names DeviceParameters 7, which is not loaded: a warning, not a failure.
    EXPECT_TRUE(has_warning("Devices", 46, "DeviceParametersID", "not loaded")) << warnings_text();
}

TEST_F(DatabaseTest, Utf16AndReversedSectionsLoadTheSame) {
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK) << db_.detail();
    const std::string reference = describe(db_);
    const auto counts = row_counts(db_);
    EXPECT_NE(reference.find("Line1.Station3.Tanks.North.Setpoints"), std::string::npos);
    for (const char* other : {"plant_utf16.txt", "plant_reversed.txt"}) {
        ConfigurationDatabase db;
        ASSERT_EQ(db.load(u16(fixture_path(other))), S_OK) << other << db.detail();
        EXPECT_EQ(describe(db), reference) << other;
        EXPECT_EQ(row_counts(db), counts) << other;
    }
    // Written here from the same text, in either form.
    ConfigText c = ConfigText::fixture();
    ASSERT_EQ(load(c, true), S_OK);
    EXPECT_EQ(describe(db_), reference);
}

TEST_F(DatabaseTest, ALoadReplacesThePreviousOne) {
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK);
    ConfigText c = ConfigText::fixture();
    c.set_rows("#PORTS", {"1,0,Other,0,0,0,COM2,19200,8,0,0,0,0,0"});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    ComPtr<COPCMemoryBranch> b;
    EXPECT_EQ(db_.root()->find_branch(u"Line1"), nullptr);
    EXPECT_NE(db_.root()->find_branch(u"Other"), nullptr);
    EXPECT_EQ(db_.root()->branches().size(), 1u);
}

TEST_F(DatabaseTest, FileAndSectionFailures) {
    // A missing file: E_HANDLE without a text.
    EXPECT_EQ(db_.load(u16(dir_.file("absent.mdb"))), E_HANDLE);
    EXPECT_EQ(db_.diagnostic(), "");
    EXPECT_NE(db_.detail().find("absent.txt"), std::string::npos) << db_.detail();

    // Section lines not in capitals are not found.
    expect_failure(ConfigText::fixture().rename("#PORTS", "#Ports"), E_FAIL,
                   "Failed opening loader for \"Ports\" in DBExchange.");
    EXPECT_NE(db_.detail().find("#PORTS"), std::string::npos) << db_.detail();
    expect_failure(ConfigText::fixture().remove("#TEMPLATE2DATAITEMS"), E_FAIL,
                   "Failed opening loader for \"Template2DataItems\" in DBExchange.");
    // A parameter table: no text, even when nothing refers to it.
    ConfigText no_params = ConfigText::fixture().remove("#DEVICEPARAMETERS");
    no_params.set_rows("#DEVICES", {"1,1,Station3,0,0,3,1,9,1000,1000,3,5000,0,0,0,0,0,0,0"});
    no_params.set_rows("#FOLDERS", {}).set_rows("#DATAITEMSROOT", {}).set_rows("#DATAITEMS", {});
    expect_failure(no_params, E_FAIL, "");
    EXPECT_NE(db_.detail().find("DeviceParameters"), std::string::npos) << db_.detail();
}

TEST_F(DatabaseTest, TooLongLines) {
    const std::string too_long(4096, 'x');
    // In the rows of a parameter table: no text.
    expect_failure(ConfigText::fixture().add_row("#CONVERSIONS", too_long), E_FAIL, "");
    // In the rows of an address-space table.
    expect_failure(ConfigText::fixture().add_row("#FOLDERS", too_long), E_FAIL,
                   "Failed loading rows in DBExchange.");
    // Before the section of the first address-space table that meets it. The line stands in
    // the rows of Template2Folders, which the parameter tables' search passes by.
    ConfigText c = ConfigText::fixture();
    c.reverse();
    c.add_row("#SIMULATIONSIGNALS", too_long);  // now before #CONVERSIONS: its search fails
    expect_failure(c, E_FAIL, "");
    EXPECT_NE(db_.detail().find("Conversions"), std::string::npos) << db_.detail();
    // Met by the search for #PORTS only: in the rows of #DEVICES, which here stand between
    // the template sections and #PORTS.
    c = ConfigText::fixture();
    const auto ports = c.rows("#PORTS");
    c.remove("#PORTS").set_rows("#PORTS", ports);  // now the last section
    c.add_row("#DEVICES", too_long);
    expect_failure(c, E_FAIL, "Failed opening loader for \"Ports\" in DBExchange.");
    EXPECT_NE(db_.detail().find("too long"), std::string::npos) << db_.detail();
}

TEST_F(DatabaseTest, ParameterRowsRefusedByTheirObjects) {
    struct Case {
        std::string section, row;
        HRESULT hr;
        std::string why;
    } cases[] = {
        // A clamp range whose high end is not above its low end fails the load. (Equal range
        // ends of a linear or square-root conversion load with a warning: see below.)
        {"#CONVERSIONS", "9,0,,0,1,0,100,0,10,2,10,10", E_INVALIDARG, "ClampHigh"},
        {"#CONVERSIONS", "9,0,,0,0,0,0,0,0,2,10,10", E_INVALIDARG, "ClampHigh"},
        // Accepted: kind 0 with equal ends, clamp mode 1 with equal clamp ends, kind 5 with a
        // bad clamp range, a reversed range.
        {"#CONVERSIONS", "9,0,,0,0,0,0,0,0,0,0,0", S_OK, ""},
        {"#CONVERSIONS", "9,0,,0,1,0,100,0,10,1,10,10", S_OK, ""},
        {"#CONVERSIONS", "9,0,,0,5,0,0,0,0,2,10,10", S_OK, ""},
        {"#CONVERSIONS", "9,0,,0,1,100,0,10,0,0,0,0", S_OK, ""},
        {"#SIMULATIONSIGNALS", "9,0,,0,8,0,1,5,0,0,0", E_INVALIDARG, "SignalType 8"},
        {"#SIMULATIONSIGNALS", "9,0,,0,-1,0,1,5,0,0,0", E_INVALIDARG, "SignalType -1"},
        {"#SIMULATIONSIGNALS", "9,0,,0,7,0,1,5,0,0,4", S_OK, ""},
    };
    for (const auto& c : cases) {
        ConfigText t = ConfigText::fixture().add_row(c.section, c.row);
        if (c.hr == S_OK) {
            EXPECT_EQ(load(t), S_OK) << c.row << " " << db_.detail();
        } else {
            expect_failure(t, c.hr, "");
            EXPECT_NE(db_.detail().find(c.why), std::string::npos) << db_.detail();
        }
    }
    // Only the parameters a signal's type uses are taken: a random signal keeps no period.
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK);
    EXPECT_EQ(db_.find_simulation_signal(2)->parameters().period, 0.0);
    EXPECT_EQ(db_.find_simulation_signal(1)->parameters().period, 60.0);
    // Kind 5: the clamp range is not taken.
    EXPECT_EQ(db_.find_conversion(2)->clamp_low(), 0.0);
}

TEST_F(DatabaseTest, InvalidParameterObjectsLoadWithAWarning) {
    // Objects that cannot give a value load (an item naming one reads a configuration error
    // rather than its raw value unscaled), with one warning each at the last row that filled it.
    ConfigText c = ConfigText::fixture();
    c.add_row("#CONVERSIONS", "9,0,,0,1,0,100,0,0,0,0,0")         // line 5
        .add_row("#CONVERSIONS", "10,0,,0,2,5,5,0,10,0,0,0")      // line 6
        .add_row("#CONVERSIONS", "11,0,,0,1,0,100,3,3,0,0,0")     // line 7
        .add_row("#CONVERSIONS", "11,0,,0,1,0,100,0,10,0,0,0")    // line 8: repaired
        .add_row("#SIMULATIONSIGNALS", "9,0,,0,7,0,1,5,0,0,1")    // line 13
        .add_row("#SIMULATIONSIGNALS", "10,0,,0,6,0,1,5,0,1,0")   // line 14
        .add_row("#SIMULATIONSIGNALS", "12,0,,0,3,0,1,0,0,0,0");  // line 15
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    const std::vector<std::string> expected = {
        "Conversions line 5: ID 9: RawLow equals RawHigh (0); values read through it have "
        "quality 0x04 (configuration error)",
        "Conversions line 6: ID 10: EuLow equals EuHigh (5); writes through it fail (E_FAIL)",
        "SimulationSignals line 13: ID 9: Steps 1 is below 2; the signal reads with quality 0x04 "
        "(configuration error)",
        "SimulationSignals line 14: ID 10: Duty 1 is not between 0 and 1; the signal reads with "
        "quality 0x04 (configuration error)",
        "SimulationSignals line 15: ID 12: Period 0 is not above 0; the signal reads with "
        "quality 0x04 (configuration error)",
    };
    std::vector<std::string> found;
    for (const auto& w : db_.warnings()) {
        if (w.text.find("0x04") != std::string::npos ||
            w.text.find("E_FAIL") != std::string::npos) {
            found.push_back(format_warning(w));
        }
    }
    EXPECT_EQ(found, expected) << warnings_text();
    ASSERT_TRUE(db_.find_conversion(9));
    EXPECT_FALSE(db_.find_conversion(9)->valid());
    EXPECT_FALSE(db_.find_conversion(10)->writable());
    EXPECT_TRUE(db_.find_conversion(11)->valid());
    ASSERT_TRUE(db_.find_simulation_signal(12));
    EXPECT_FALSE(db_.find_simulation_signal(12)->valid());
}

TEST_F(DatabaseTest, MissingParents) {
    struct Case {
        std::string section;
        std::vector<std::string> rows;
        std::string diagnostic;
    } cases[] = {
        {"#FOLDERS",
         {"1,1,0,Tanks,0,1,0,0,0,0,0", "2,1,7,North,0,0,0,0,0,0,0"},
         "Failed to find recursive parent in DBExchange."},
        {"#FOLDERS",
         {"1,9,0,Tanks,0,1,0,0,0,0,0"},
         "Failed to find parent or recursive parent in DBExchange."},
        {"#TEMPLATE1FOLDERS",
         {"1,1,4,Motor,0,0"},
         "Failed to find recursive parent in DBExchange."},
        {"#TEMPLATE1FOLDERS",
         {"1,3,0,Motor,0,0"},
         "Failed to find parent or recursive parent in DBExchange."},
        {"#DEVICES", {"1,5,Station3,0,0,3,1,0,1000,1000,3,5000,0,0,0,0,0,0,0"}, ""},
        {"#DATAITEMSROOT", {item_row({{0, "1"}, {1, "8"}, {2, "X"}})}, ""},
        {"#DATAITEMS", {item_row({{0, "1"}, {1, "9"}, {2, "X"}})}, ""},
        {"#TEMPLATE1DATAITEMS", {item_row({{0, "1"}, {1, "2"}, {2, "X"}})}, ""},
        {"#TEMPLATE2DATAITEMSROOT", {item_row({{0, "1"}, {1, "2"}, {2, "X"}})}, ""},
    };
    for (const auto& c : cases) {
        ConfigText t = ConfigText::fixture().set_rows(c.section, c.rows);
        if (c.section == "#FOLDERS") {
            t.set_rows("#DATAITEMS", {});
        }
        SCOPED_TRACE(c.section + " " + c.rows.back());
        expect_failure(t, E_INVALIDARG, c.diagnostic);
    }
}

TEST_F(DatabaseTest, ParentsMustComeFirst) {
    // A data item of folder 2 whose folder comes later in the Folders section fails ...
    ConfigText c = ConfigText::fixture();
    c.set_rows("#FOLDERS", {"2,1,0,North,0,0,0,0,0,0,0", "1,1,2,Tanks,0,1,0,0,0,0,0"});
    ASSERT_EQ(load(c), S_OK) << db_.detail();  // (sub-folder after its parent: fine)
    c.set_rows("#FOLDERS", {"1,1,2,Tanks,0,1,0,0,0,0,0", "2,1,0,North,0,0,0,0,0,0,0"});
    expect_failure(c, E_INVALIDARG, "Failed to find recursive parent in DBExchange.");
    // ... and so does a data item whose folder is not there at all.
    c = ConfigText::fixture();
    c.add_row("#DATAITEMS", item_row({{0, "9"}, {1, "3"}, {2, "Late"}}));
    expect_failure(c, E_INVALIDARG, "");
    c.add_row("#FOLDERS", "3,1,0,Later,0,0,0,0,0,0,0");
    EXPECT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_TRUE(item("Line1.Station3.Later.Late"));
}

TEST_F(DatabaseTest, ParentRefusesTheChild) {
    ConfigText c = ConfigText::fixture();
    c.add_row("#PORTS", "2,0,LINE1,0,0,0,COM2,9600,7,0,1,2,1,0");  // same name, other case
    expect_failure(c, OPC_E_DUPLICATENAME, "Failed adding node in DBExchange.");
    c = ConfigText::fixture();
    c.add_row("#DATAITEMSROOT", item_row({{0, "7"}, {1, "1"}, {2, "Level.Max"}}));
    expect_failure(c, E_INVALIDARG, "Failed adding node in DBExchange.");
    EXPECT_NE(db_.detail().find("Level.Max"), std::string::npos) << db_.detail();

    // With NamesCaseSensitive the two ports are different names: the setting in force at the
    // load counts.
    set_names_case_sensitive(true);
    c = ConfigText::fixture();
    c.add_row("#PORTS", "2,0,LINE1,0,0,0,COM2,9600,7,0,1,2,1,0");
    const HRESULT hr = load(c);
    set_names_case_sensitive(false);
    EXPECT_EQ(hr, S_OK) << db_.detail();
    EXPECT_EQ(db_.root()->branches().size(), 2u);
}

TEST_F(DatabaseTest, NodeThatCannotBeMade) {
    // Memory cannot be made to run out here; the hook stands in for it.
    db_.exchange().set_creation_hook(
        [](TableId t, LONG id) { return t == TableId::Folders && id == 2; });
    expect_failure(ConfigText::fixture(), E_OUTOFMEMORY, "Failed creating node in DBExchange.");
    EXPECT_NE(db_.detail().find("Folders line 50 (ID 2)"), std::string::npos) << db_.detail();
    db_.exchange().set_creation_hook(nullptr);
    EXPECT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK);
}

TEST_F(DatabaseTest, EmptyLineIsARowAndHeaderIsSkipped) {
    ConfigText c = ConfigText::fixture();
    c.section("#PORTS").lines[0] = "2,0,LooksLikeData,0,0,0,COM2,9600,7,0,1,2,1,0";
    c.add_row("#PORTS", "");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(db_.report().rows[static_cast<std::size_t>(TableId::Ports)], 2u);
    EXPECT_EQ(db_.root()->find_branch(u"LooksLikeData"), nullptr);
    auto empty = node_cast<PortNode>(db_.exchange().find_node(TableId::Ports, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->name(), u"");
    EXPECT_EQ(empty->file_name(), u":");
    // The short row is told about.
    EXPECT_TRUE(has_warning("Ports", 43, "", "1 field for 14 columns")) << warnings_text();
}

TEST_F(DatabaseTest, LastLineWithoutCrLfIsIgnored) {
    ConfigText c = ConfigText::fixture();
    std::string text = c.text() + "3," + c.rows("#DATAITEMS")[0].substr(2);  // no CR LF
    write_bytes(dir_.file("plant.txt"), text);
    ASSERT_EQ(db_.load(u16(dir_.file("plant.txt"))), S_OK);
    EXPECT_EQ(db_.report().rows[static_cast<std::size_t>(TableId::DataItems)], 3u);
}

TEST_F(DatabaseTest, UnconvertibleValuesAndRounding) {
    ConfigText c = ConfigText::fixture();
    // Simulate "abc" on the port; StationNumber 12.6 on a device.
    c.set_rows("#PORTS", {"1,0,Line1,0,abc,0,COM1,9600,7,0,1,2,1,0"});
    c.set_rows("#DEVICES", {"1,1,Station3,0,0,12.6,1,0,1000,1000,3,5000,0,0,0,0,1,1,100"});
    c.set_rows("#DATAITEMSROOT", {}).set_rows("#FOLDERS", {}).set_rows("#DATAITEMS", {});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    auto port = node_cast<PortNode>(db_.exchange().find_node(TableId::Ports, 1));
    EXPECT_FALSE(port->simulate_flag());
    auto dev = node_cast<DeviceNode>(db_.exchange().find_node(TableId::Devices, 1));
    EXPECT_EQ(dev->station_number(), 13);
    EXPECT_TRUE(has_warning("Ports", 42, "Simulate", "\"abc\" is not a boolean"))
        << warnings_text();
}

TEST_F(DatabaseTest, CutTextsAreWarned) {
    ConfigText c = ConfigText::fixture();
    const std::string long_text(300, 't');
    c.set_rows("#DATAITEMS", {item_row({{0, "1"},
                                        {1, "1"},
                                        {2, "Long"},
                                        {11, long_text},
                                        {34, std::string(60, 'i')},
                                        {31, "16"},
                                        {32, "4"}})});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    const std::string w = warnings_text();
    EXPECT_TRUE(has_warning("DataItems", 57, "StaticValue", "cut to 248")) << w;
    EXPECT_TRUE(has_warning("DataItems", 57, "ItemText", "cut to the column's 50")) << w;
    EXPECT_EQ(item("Line1.Station3.Tanks.Long")->item_text(), u16(std::string(50, 'i')));
}

TEST_F(DatabaseTest, RepeatedIds) {
    ConfigText c = ConfigText::fixture();
    // Same name: the later row's fields win.
    c.add_row("#PORTS", "1,0,Line1,0,0,0,COM4,19200,7,0,1,2,1,0");
    // Another name: the folder is renamed and keeps its sub-folder and items.
    c.add_row("#FOLDERS", "1,1,0,Basins,0,1,0,0,0,0,0");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    auto port = node_cast<PortNode>(db_.exchange().find_node(TableId::Ports, 1));
    EXPECT_EQ(port->baud_rate(), 19200);
    EXPECT_EQ(port->file_name(), u"COM4:");
    EXPECT_EQ(db_.root()->branches().size(), 1u);
    EXPECT_TRUE(item("Line1.Station3.Basins.North.Setpoints"));
    EXPECT_TRUE(item("Line1.Station3.Basins.Mode"));
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(db_.address_space().resolve_leaf(u"Line1.Station3.Tanks.Mode", &leaf),
              OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(db_.exchange().node_count(TableId::Folders), 2u);
    EXPECT_TRUE(item("Line1.Station3.Basins.North.Setpoints")->simulated());
    const std::string w = warnings_text();
    EXPECT_TRUE(has_warning("Ports", 43, "", "appeared before")) << w;
    EXPECT_TRUE(has_warning("Folders", 52, "", "renamed")) << w;

    // A repeated ID that names another parent stays where it is, with a warning.
    c = ConfigText::fixture();
    c.add_row("#FOLDERS", "2,2,0,North,0,0,0,0,0,0,0");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_TRUE(item("Line1.Station3.Tanks.North.Setpoints"));
    EXPECT_TRUE(has_warning("Folders", 51, "", "another parent")) << warnings_text();

    // A repeated template root that is renamed keeps its folders, and devices link it.
    c = ConfigText::fixture();
    c.add_row("#TEMPLATE1FOLDERSROOT", "1,0,Pumps,0,");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_TRUE(item("Line1.Station4.Motor.Speed"));
    EXPECT_EQ(db_.templates().find(u"Template1FoldersRoot", 1)->name(), u"Pumps");

    // Parameter rows: the object is filled again.
    c = ConfigText::fixture();
    c.add_row("#CONVERSIONS", "1,0,,0,1,0,200,0,4095,1,0,0");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(db_.find_conversion(1)->eu_high(), 200.0);
    EXPECT_EQ(db_.parameter_order().size(), 7u);
    EXPECT_EQ(item("Line1.Station3.Level")->conversion()->eu_high(), 200.0);
}

TEST_F(DatabaseTest, OnlyTheFirstThousandWarningsAreKept) {
    // Each blank line in Conversions is a row of one field (a warning) with ID 0, which after
    // the first is a repeated ID (a second warning).
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK);
    const std::size_t fixture_warnings = db_.warnings().size();
    ConfigText c = ConfigText::fixture();
    for (int i = 0; i < 1500; ++i) {
        c.add_row("#CONVERSIONS", "");  // lines 5 to 1504
    }
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    ASSERT_EQ(db_.warnings().size(), LoadReport::kMaxWarnings);
    EXPECT_EQ(db_.warnings_dropped(), 1 + 1499 * 2 + fixture_warnings - LoadReport::kMaxWarnings);
    // The kept ones are the first ones, in file order.
    EXPECT_EQ(db_.warnings().front().line, 5u);
    EXPECT_EQ(db_.warnings().back().line, 505u);
    // The next load starts counting afresh.
    ASSERT_EQ(db_.load(u16(fixture_path("plant.txt"))), S_OK);
    EXPECT_EQ(db_.warnings_dropped(), 0u);
    EXPECT_EQ(db_.warnings().size(), fixture_warnings);
}

TEST_F(DatabaseTest, FileThatIsNotUtf8IsReadAsWindows1252WithOneWarning) {
    ConfigText c = ConfigText::fixture();
    // "Temp °C €" as Windows-1252 bytes, twice (line 55 and 56).
    for (const char* name : {"Temp", "Temp2"}) {
        c.add_row("#DATAITEMSROOT", item_row({{0, name == std::string("Temp") ? "3" : "4"},
                                              {1, "1"},
                                              {2, name},
                                              {27, "9"},
                                              {31, "1"},
                                              {34,
                                               "Temp \xB0"
                                               "C \x80"}}));
    }
    db_.set_code_page(CodePage::Auto);
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(item("Line1.Station3.Temp")->item_text(), u"Temp °C €");
    EXPECT_EQ(item("Line1.Station3.Temp2")->item_text(), u"Temp °C €");
    std::size_t count = 0;
    for (const auto& w : db_.warnings()) {
        count += w.text.find("UTF-8") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(count, 1u) << warnings_text();
    ASSERT_FALSE(db_.warnings().empty());
    EXPECT_EQ(format_warning(db_.warnings().front()),
              "line 55: not UTF-8; the whole file is read as Windows-1252");

    // Forced UTF-8: what the file holds is not UTF-8 and reads as U+FFFD, with no warning.
    db_.set_code_page(CodePage::Utf8);
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(item("Line1.Station3.Temp")->item_text(), u"Temp \uFFFDC \uFFFD");
    EXPECT_EQ(warnings_text().find("UTF-8"), std::string::npos) << warnings_text();
}

TEST_F(DatabaseTest, NegativePortTimeOutsAreWarned) {
    ConfigText c = ConfigText::fixture();
    c.set_rows("#DEVICES", {"1,1,Station3,0,0,3,1,0,-1,0,3,5000,0,0,0,0,1,1,100",
                            "2,1,Station4,0,0,4,1,7,1000,-2147483648,3,5000,0,0,1,1,1,1,200"});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    const std::string w = warnings_text();
    EXPECT_TRUE(has_warning("Devices", 45, "ReadTimeout", "-1 ms is negative")) << w;
    EXPECT_FALSE(has_warning("Devices", 45, "WriteTimeout", "negative")) << w;  // 0 is not
    EXPECT_FALSE(has_warning("Devices", 46, "ReadTimeout", "negative")) << w;
    EXPECT_TRUE(has_warning("Devices", 46, "WriteTimeout", "-2147483648 ms is negative")) << w;
}

TEST_F(DatabaseTest, ConversionFilledAgainKeepsOnlyWhatTheLastRowSets) {
    // The first row of ID 9 sets both ranges and a clamp range; the second one's kind and
    // clamp mode set less, and what they do not set is 0.
    struct Case {
        std::string second;
        double eu_high, raw_high, clamp_high;
    } cases[] = {
        {"9,0,,0,5,1,2,3,4,2,5,6", 0.0, 0.0, 0.0},   // no scaling: neither range
        {"9,0,,0,0,1,2,3,4,2,5,6", 0.0, 0.0, 6.0},   // kind 0: the clamp range only
        {"9,0,,0,1,1,2,3,4,1,5,6", 2.0, 4.0, 0.0},   // clamp mode 1: no clamp range
        {"9,0,,0,-3,1,2,3,4,0,5,6", 0.0, 0.0, 0.0},  // negative kind: nothing
    };
    for (const auto& c : cases) {
        ConfigText t = ConfigText::fixture()
                           .add_row("#CONVERSIONS", "9,0,,0,1,10,20,30,40,2,50,60")
                           .add_row("#CONVERSIONS", c.second);
        ASSERT_EQ(load(t), S_OK) << c.second << " " << db_.detail();
        const ComPtr<Conversion> conv = db_.find_conversion(9);
        ASSERT_TRUE(conv) << c.second;
        EXPECT_EQ(conv->eu_high(), c.eu_high) << c.second;
        EXPECT_EQ(conv->raw_high(), c.raw_high) << c.second;
        EXPECT_EQ(conv->clamp_high(), c.clamp_high) << c.second;
        if (c.eu_high == 0.0) {
            EXPECT_EQ(conv->eu_low(), 0.0) << c.second;
            EXPECT_EQ(conv->raw_low(), 0.0) << c.second;
        }
        if (c.clamp_high == 0.0) {
            EXPECT_EQ(conv->clamp_low(), 0.0) << c.second;
        }
    }
}

TEST_F(DatabaseTest, ReferencesToRowsNotLoadedAreWarnings) {
    ConfigText c = ConfigText::fixture();
    c.set_rows("#DATAITEMSROOT", {item_row({{0, "1"},
                                            {1, "1"},
                                            {2, "A"},
                                            {6, "5"},
                                            {12, "True"},
                                            {13, "6"},
                                            {35, "7"},
                                            {36, "8"},
                                            {31, "2"}})});
    c.set_rows("#FOLDERS", {"1,1,0,Tanks,0,1,1,9,0,0,0", "2,1,1,North,0,0,0,0,0,0,0"});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    const auto a = item("Line1.Station3.A");
    EXPECT_FALSE(a->simulation_signal());
    EXPECT_FALSE(a->conversion());
    EXPECT_FALSE(a->digital_alarm());
    EXPECT_FALSE(a->limit_alarm());
    EXPECT_EQ(a->canonical_data_type(), VT_EMPTY);  // DataType 2
    const std::string w = warnings_text();
    for (const char* column :
         {"SimulationSignalID", "ConversionID", "DigitalAlarmID", "LimitAlarmID", "DataType"}) {
        EXPECT_TRUE(has_warning("DataItemsRoot", 53, column, "")) << column << "\n" << w;
    }
    EXPECT_TRUE(has_warning("Folders", 49, "Template1ID", "not loaded")) << w;
}

TEST_F(DatabaseTest, ItemsTheValueTablesCannotServeAreWarned) {
    ConfigText c = ConfigText::fixture();
    int id = 0;
    auto row = [&id](const char* name, const char* area, const char* type, const char* count,
                     const char* length) {
        return item_row({{0, std::to_string(++id)},
                         {1, "1"},
                         {2, name},
                         {7, count[0] == '0' ? "0" : "True"},
                         {9, count},
                         {26, area},
                         {31, type},
                         {32, length}});
    };
    c.set_rows("#DATAITEMSROOT", {row("Bits", "0", "1", "4", "0"),      // line 53
                                  row("Flags", "7", "1", "2", "0"),     // 54
                                  row("Names", "7", "16", "2", "4"),    // 55
                                  row("Big", "7", "4", "129", "0"),     // 56
                                  row("Text", "7", "16", "0", "513"),   // 57
                                  row("Fits", "7", "4", "128", "0"),    // 58
                                  row("NoType", "7", "2", "0", "0")});  // 59
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    const std::string w = warnings_text();
    const std::string then =
        "; it reads with quality 0x04 (configuration error) and cannot be written";
    EXPECT_TRUE(has_warning("DataItemsRoot", 53, "", "\"Bits\": an array in a bit area" + then))
        << w;
    EXPECT_TRUE(has_warning("DataItemsRoot", 54, "", "\"Flags\": a Boolean array" + then)) << w;
    EXPECT_TRUE(has_warning("DataItemsRoot", 55, "", "\"Names\": a String array" + then)) << w;
    EXPECT_TRUE(has_warning("DataItemsRoot", 56, "", "\"Big\": more than 256 registers" + then))
        << w;
    EXPECT_TRUE(has_warning("DataItemsRoot", 57, "", "\"Text\": more than 256 registers" + then))
        << w;
    // Once per item: 256 registers are served, and an item without a data type has its own
    // warning.
    std::size_t count = 0;
    for (const auto& warning : db_.warnings()) {
        count += warning.text.find("cannot be written") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(count, 5u) << w;
    EXPECT_TRUE(has_warning("DataItemsRoot", 59, "DataType", "the item has no data type")) << w;
    // The items load all the same.
    EXPECT_EQ(item("Line1.Station3.Bits")->register_count(), 4);
    EXPECT_EQ(item("Line1.Station3.Big")->register_count(), 258);
}

TEST_F(DatabaseTest, StaticValueThatDoesNotConvertIsWarned) {
    ConfigText c = ConfigText::fixture();
    c.set_rows(
        "#DATAITEMS",
        {item_row(
            {{0, "1"}, {1, "1"}, {2, "Bad"}, {10, "True"}, {11, "many"}, {26, "7"}, {31, "3"}})});
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_TRUE(has_warning("DataItems", 57, "StaticValue", "does not convert to VT_I2"))
        << warnings_text();
}

// The layouts the loader converts by are those of the records the nodes are filled from.
template <class Record>
void expect_layout_matches(TableId t) {
    const auto columns = record_columns<Record>();
    const TableLayout& layout = table_layout(t);
    EXPECT_EQ(layout.columns.data(), columns.data()) << table_name_utf8(t);
    EXPECT_EQ(layout.columns.size(), columns.size()) << table_name_utf8(t);
}

TEST(TableLayouts, AgreeWithTheRecords) {
    expect_layout_matches<ConversionRecord>(TableId::Conversions);
    expect_layout_matches<SimulationSignalRecord>(TableId::SimulationSignals);
    expect_layout_matches<DigitalAlarmRecord>(TableId::DigitalAlarmDefinitions);
    expect_layout_matches<LimitAlarmRecord>(TableId::LimitAlarmDefinitions);
    expect_layout_matches<DeviceParametersRecord>(TableId::DeviceParameters);
    expect_layout_matches<TemplateRootRecord>(TableId::Template1FoldersRoot);
    expect_layout_matches<TemplateRootRecord>(TableId::Template2FoldersRoot);
    expect_layout_matches<TemplateFolderRecord>(TableId::Template1Folders);
    expect_layout_matches<TemplateFolderRecord>(TableId::Template2Folders);
    for (TableId t : config_tables_in_load_order()) {
        if (is_data_item_table(t)) {
            expect_layout_matches<DataItemRecord>(t);
        }
    }
    expect_layout_matches<PortRecord>(TableId::Ports);
    expect_layout_matches<DeviceRecord>(TableId::Devices);
    expect_layout_matches<FolderRecord>(TableId::Folders);
    for (std::size_t i = 0; i < kTableCount; ++i) {
        EXPECT_EQ(config_table_name(config_tables_in_load_order()[i]),
                  std::u16string_view(all_table_layouts()[i].name));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// The file line of `row` in the text of `c` (1 for the first line); 0 when it is not there.
std::size_t line_of(const ConfigText& c, const std::string& row) {
    const std::string text = c.text();
    const std::size_t at = text.find("\r\n" + row + "\r\n");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 2;
}

}  // namespace

TEST_F(DatabaseTest, NamesOutsideTheItemIdSetLoadWithAWarning) {
    // The names limit only by length; the parser splits item IDs at "." alone. A name with a
    // character outside the set loads and resolves; the load warns, naming the character.
    ConfigText c = ConfigText::fixture();
    const std::string level =
        item_row({{0, "3"}, {1, "1"}, {2, "F\xC3\xBCllstand"}, {26, "7"}, {31, "3"}});
    const std::string folder =
        "3,1,0,Temp\xC2\xB0"
        "C,0,0,0,0,0,0,0";
    const std::string value = item_row({{0, "4"}, {1, "3"}, {2, "Wert"}, {26, "7"}, {31, "3"}});
    c.add_row("#DATAITEMSROOT", level).add_row("#FOLDERS", folder).add_row("#DATAITEMS", value);
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(item("Line1.Station3.F\xC3\xBCllstand")->item_id(), u"Line1.Station3.F\u00fcllstand");
    EXPECT_TRUE(
        item("line1.station3.TEMP\xC2\xB0"
             "c.wert"));
    const std::string w = warnings_text();
    EXPECT_TRUE(has_warning("DataItemsRoot", line_of(c, level), "Name", "\"\xC3\xBC\" (U+00FC)"))
        << w;
    EXPECT_TRUE(has_warning("Folders", line_of(c, folder), "Name", "\"\xC2\xB0\" (U+00B0)")) << w;
    // Only those two rows, beside the fixture's one warning (DeviceParameters 7).
    EXPECT_EQ(db_.warnings().size(), 3u) << w;

    // An ID that does not resolve is invalid when a name of it is outside the set, unknown
    // otherwise.
    ComPtr<COPCMemoryLeaf> leaf;
    EXPECT_EQ(db_.address_space().resolve_leaf(u"Line1.Station3.F\u00fcllstand2", &leaf),
              OPC_E_INVALIDITEMID);
    EXPECT_EQ(db_.address_space().resolve_leaf(u"Line1.Station3.Fullstand", &leaf),
              OPC_E_UNKNOWNITEMID);

    // "." stays refused: it would split the name.
    c.add_row("#DATAITEMSROOT", item_row({{0, "5"}, {1, "1"}, {2, "A.B"}}));
    expect_failure(c, E_INVALIDARG, "Failed adding node in DBExchange.");
    EXPECT_NE(db_.detail().find("cannot hold \".\""), std::string::npos) << db_.detail();
}

TEST_F(DatabaseTest, RepeatedIdSpelledInOtherCaseIsTheSameName) {
    // Under NamesCaseSensitive 0 "TANKS" is the name "Tanks": no rename, the first spelling
    // stays and the row's fields replace the earlier row's (Simulate off).
    ConfigText c = ConfigText::fixture();
    c.add_row("#FOLDERS", "1,1,0,TANKS,0,0,0,0,0,0,0");
    ASSERT_EQ(load(c), S_OK) << db_.detail();
    EXPECT_EQ(db_.exchange().find_node(TableId::Folders, 1)->name(), u"Tanks");
    EXPECT_FALSE(item("Line1.Station3.Tanks.Mode")->simulated());
    EXPECT_TRUE(has_warning("Folders", line_of(c, "1,1,0,TANKS,0,0,0,0,0,0,0"), "",
                            "keeps its first spelling \"Tanks\""))
        << warnings_text();
    EXPECT_EQ(warnings_text().find("renamed"), std::string::npos) << warnings_text();

    // With the setting they are two names: the node is renamed.
    set_names_case_sensitive(true);
    const HRESULT hr = load(c);
    set_names_case_sensitive(false);
    ASSERT_EQ(hr, S_OK) << db_.detail();
    EXPECT_EQ(db_.exchange().find_node(TableId::Folders, 1)->name(), u"TANKS");
}

TEST_F(DatabaseTest, HundredThousandNestedFoldersLoadAndGoWithoutRecursion) {
    // Each folder inside the one before. Loading, resolving, clearing and destroying run on a
    // small stack: nothing may recurse per level. The deepest item is still held after the
    // database is gone, and its chain of folders goes only when it does.
    constexpr int kDepth = 100000;
    ConfigText c = ConfigText::fixture();
    std::vector<std::string> folders;
    folders.reserve(kDepth);
    std::u16string id = u"Line1.Station3";
    for (int i = 1; i <= kDepth; ++i) {
        folders.push_back(std::to_string(i) + ",1," + std::to_string(i - 1) + ",F" +
                          std::to_string(i) + ",0,0,0,0,0,0,0");
        id += u".F" + u16(std::to_string(i));
    }
    id += u".Deep";
    c.set_rows("#FOLDERS", folders);
    c.set_rows("#DATAITEMS",
               {item_row({{0, "1"}, {1, std::to_string(kDepth)}, {2, "Deep"}, {31, "3"}})});
    const std::string path = c.write(dir_);

    const auto live = [] { return COPCMemoryNode::object_counter().live(); };
    const auto before = live();
    ComPtr<COPCMemoryLeaf> deep;
    ASSERT_TRUE(run_on_small_stack([&] {
        ConfigurationDatabase db;
        ASSERT_EQ(db.load(u16(path)), S_OK) << db.detail();
        EXPECT_EQ(db.exchange().node_count(TableId::Folders), std::size_t{kDepth});
        ASSERT_EQ(db.address_space().resolve_leaf(id, &deep), S_OK);
        EXPECT_EQ(deep->item_id(), id);
        EXPECT_EQ(deep->path().size(), std::size_t{kDepth} + 3);
    }));
    ASSERT_TRUE(deep);
    EXPECT_GE(live(), before + kDepth + 3);
    ASSERT_TRUE(run_on_small_stack([&] { deep.reset(); }));
    EXPECT_EQ(live(), before);
}

TEST(TemplateMemory, PresentedNodesShareTheirTemplate) {
    // A template of 1,000 items linked by 1,000 devices presents 1,000,000 nodes. Each holds
    // only what differs per link; the rest is its template node's. Measured as the growth of
    // the heap in use for the load divided by the presented nodes.
    if (mallinfo2().uordblks == 0) {
        GTEST_SKIP() << "the allocator does not report its use (a sanitizer build)";
    }
    constexpr int kItems = 1000;
    constexpr int kDevices = 1000;
    ConfigText c = ConfigText::fixture();
    std::vector<std::string> items;
    for (int i = 1; i <= kItems; ++i) {
        items.push_back(item_row({{0, std::to_string(i)},
                                  {1, "1"},
                                  {2, "T" + std::to_string(i)},
                                  {26, "7"},
                                  {27, std::to_string(i)},
                                  {31, "3"}}));
    }
    std::vector<std::string> devices;
    for (int d = 1; d <= kDevices; ++d) {
        devices.push_back(std::to_string(d) + ",1,S" + std::to_string(d) +
                          ",0,0,3,1,0,1000,1000,3,5000,0,0,0,0,1,1," + std::to_string(d * 10));
    }
    c.set_rows("#TEMPLATE2DATAITEMSROOT", items).set_rows("#DEVICES", devices);
    c.set_rows("#FOLDERS", {}).set_rows("#DATAITEMSROOT", {}).set_rows("#DATAITEMS", {});
    TempDir dir;
    const std::string path = c.write(dir);

    ConfigurationDatabase db;
    const std::size_t before = mallinfo2().uordblks;
    ASSERT_EQ(db.load(u16(path)), S_OK) << db.detail();
    const std::size_t after = mallinfo2().uordblks;
    const double presented = double{kItems} * kDevices + 8;  // and the port's settings
    const double per_node = static_cast<double>(after - before) / presented;
    std::printf("heap growth %zu bytes, %.1f bytes per presented node\n", after - before, per_node);
    EXPECT_LT(per_node, 64.0);

    // Every link has its own item IDs and absolute addresses.
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.S7.T12", &leaf), S_OK);
    auto item = node_cast<DataItemNode>(leaf);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->item_id(), u"Line1.S7.T12");
    EXPECT_EQ(item->register_address(), 70 + 12);
    EXPECT_EQ(item->device()->name(), u"S7");
    ComPtr<COPCMemoryLeaf> other;
    ASSERT_EQ(db.address_space().resolve_leaf(u"Line1.S1000.T12", &other), S_OK);
    EXPECT_NE(other.get(), leaf.get());
    EXPECT_EQ(node_cast<DataItemNode>(other)->register_address(), 10000 + 12);
    EXPECT_EQ(db.root()->find_branch(u"Line1")->find_branch(u"S500")->leaves().size(),
              std::size_t{kItems});
}
