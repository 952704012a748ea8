#include "config/table_record.h"

#include <gtest/gtest.h>

#include <optional>

#include "config_test_support.h"
#include "platform/com/variant.h"

using namespace config_test;

namespace {

// A row as the reader gives it: nullopt is an empty field, anything else a text.
SafeArray fields_of(std::initializer_list<std::optional<std::string>> fields) {
    SafeArray a;
    EXPECT_EQ(SafeArray::create(VT_VARIANT, static_cast<ULONG>(fields.size()), 0, &a), S_OK);
    LONG i = 0;
    for (const auto& f : fields) {
        if (f) {
            Variant v(u16(*f));
            EXPECT_EQ(a.put(i, v.get()), S_OK);
        }
        ++i;
    }
    return a;
}

TEST(TableLayouts, EighteenTablesWithTheirColumnCounts) {
    const auto layouts = all_table_layouts();
    ASSERT_EQ(layouts.size(), kTableCount);
    struct Case {
        TableId id;
        const char* name;
        std::size_t columns;
    } cases[] = {
        {TableId::Conversions, "Conversions", 12},
        {TableId::SimulationSignals, "SimulationSignals", 11},
        {TableId::DigitalAlarmDefinitions, "DigitalAlarmDefinitions", 12},
        {TableId::LimitAlarmDefinitions, "LimitAlarmDefinitions", 28},
        {TableId::DeviceParameters, "DeviceParameters", 39},
        {TableId::Template1FoldersRoot, "Template1FoldersRoot", 5},
        {TableId::Template2Folders, "Template2Folders", 6},
        {TableId::Template2DataItems, "Template2DataItems", 38},
        {TableId::Ports, "Ports", 14},
        {TableId::Devices, "Devices", 19},
        {TableId::Folders, "Folders", 11},
        {TableId::DataItems, "DataItems", 38},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table_name_utf8(c.id), c.name);
        EXPECT_EQ(table_layout(c.id).columns.size(), c.columns) << c.name;
        EXPECT_EQ(layouts[static_cast<std::size_t>(c.id)].id, c.id);
    }
    EXPECT_EQ(column_label(table_layout(TableId::DataItems), col::item::StaticValue),
              "StaticValue");
    EXPECT_EQ(column_label(table_layout(TableId::DataItems), 14), "column 14");
}

TEST(TableRecord, ConvertsByColumnType) {
    // Ports: ID, -, Name, NodeNumber, Simulate, FramingMode, FileName, BaudRate, ByteSize(8),
    // OutxCtsFlow, ParityChecking, ParityScheme(8), RtsControl(8), StopBits(8).
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    ASSERT_EQ(r.convert(fields_of({"12.6", "x", "Line 1", "-3", "abc", "1", "COM1", "9600", "264",
                                   "True", "false", "-1", "2", "1"}),
                        &notes),
              S_OK);
    EXPECT_EQ(r.int32(col::port::ID), 13);  // rounded
    EXPECT_EQ(r.text(col::port::Name), u"Line 1");
    EXPECT_EQ(r.int32(col::port::NodeNumber), -3);
    EXPECT_FALSE(r.boolean(col::port::Simulate));  // "abc" does not convert
    EXPECT_EQ(r.int32(col::port::BaudRate), 9600);
    EXPECT_EQ(r.uint8(col::port::ByteSize), 8);  // low bits of 264
    EXPECT_TRUE(r.boolean(col::port::OutxCtsFlow));
    EXPECT_FALSE(r.boolean(col::port::ParityChecking));
    EXPECT_EQ(r.uint8(col::port::ParityScheme), 255);  // low bits of -1, which fits
    // Notes: "abc" in Simulate and 264 in ByteSize; the unused column 1 says nothing.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].column, col::port::Simulate);
    EXPECT_EQ(notes[1].column, col::port::ByteSize);
}

TEST(TableRecord, UnconvertibleTextLeavesZeroValues) {
    struct Case {
        std::string field;
        std::int32_t as_int;
        bool as_bool;
        double as_real;
    } cases[] = {
        {"abc", 0, false, 0.0}, {"12.6", 13, true, 12.6},  {"2.5", 2, true, 2.5},
        {"True", 0, true, 0.0}, {"FALSE", 0, false, 0.0},  {" 7 ", 7, true, 7.0},
        {"0", 0, false, 0.0},   {"1e3", 1000, true, 1000}, {"99999999999", 0, true, 99999999999.0},
        {"&H10", 16, true, 16},
    };
    // Conversions: ID is an integer, EuLow (5) a real; digital alarms: Enabled (7) a boolean.
    for (const auto& c : cases) {
        TableRecord conv(table_layout(TableId::Conversions));
        ASSERT_EQ(conv.convert(fields_of({c.field, "", "", "", "", c.field}), nullptr), S_OK);
        EXPECT_EQ(conv.int32(col::conversion::ID), c.as_int) << c.field;
        EXPECT_EQ(conv.real(col::conversion::EuLow), c.as_real) << c.field;
        TableRecord dig(table_layout(TableId::DigitalAlarmDefinitions));
        ASSERT_EQ(dig.convert(fields_of({"1", "", "", "", "", "", "", c.field}), nullptr), S_OK);
        EXPECT_EQ(dig.boolean(col::digital::Enabled), c.as_bool) << c.field;
    }
}

TEST(TableRecord, RealsFollowTheUserLocale) {
    TableRecord r(table_layout(TableId::Conversions));
    ASSERT_EQ(r.convert(fields_of({"1", "", "", "", "1", "1,5"}), nullptr, LCID_GERMAN), S_OK);
    EXPECT_EQ(r.real(col::conversion::EuLow), 1.5);
    ASSERT_EQ(r.convert(fields_of({"1", "", "", "", "1", "1,5"}), nullptr, LCID_ENGLISH_US), S_OK);
    EXPECT_EQ(r.real(col::conversion::EuLow), 15.0);  // "," is the thousands separator
}

TEST(TableRecord, FewerFieldsReadAsEmptyAndExtraFieldsAreIgnored) {
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    ASSERT_EQ(r.convert(fields_of({"5", "0", "P"}), &notes), S_OK);
    EXPECT_EQ(r.int32(col::port::ID), 5);
    EXPECT_EQ(r.int32(col::port::BaudRate), 0);
    EXPECT_TRUE(r.text(col::port::FileName).empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].column, SIZE_MAX);

    // A previous row's values do not survive: the record is zero-filled per row.
    ASSERT_EQ(r.convert(fields_of({std::nullopt}), &notes), S_OK);
    EXPECT_EQ(r.int32(col::port::ID), 0);
    EXPECT_TRUE(r.text(col::port::Name).empty());

    notes.clear();
    TableRecord t(table_layout(TableId::Template1FoldersRoot));
    ASSERT_EQ(t.convert(fields_of({"1", "0", "T", "4", "x", "extra", "more"}), &notes), S_OK);
    EXPECT_EQ(t.text(col::template_root::Name), u"T");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].text.find("the last 2 are ignored"), std::string::npos);
}

TEST(TableRecord, TextsAreCutToTheColumnLength) {
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    const std::string name(60, 'n');
    ASSERT_EQ(r.convert(fields_of({"1", "0", name, "", "", "", "COM1"}), &notes), S_OK);
    EXPECT_EQ(r.text(col::port::Name), u16(name.substr(0, 50)));
    ASSERT_EQ(notes.size(), 2u);  // the row is short, and the name is cut
    EXPECT_EQ(notes[0].column, SIZE_MAX);
    EXPECT_EQ(notes[1].column, col::port::Name);
    EXPECT_NE(notes[1].text.find("cut"), std::string::npos);
}

TEST(TableRecord, NarrowColumnsTakeTheLowBits) {
    TableRecord r(table_layout(TableId::DataItems));
    std::vector<std::optional<std::string>> f(38);
    ASSERT_EQ(r.convert(fields_of({"1",  "1", "I",     "", "", "", "",  "",      "", "",
                                   "",   "",  "",      "", "", "", "",  "",      "", "",
                                   "",   "",  "",      "", "", "", "3", "70000", "", "300",
                                   "-1", "4", "65535", "", "", "", "",  "65537"}),
                        nullptr),
              S_OK);
    EXPECT_EQ(r.uint16(col::item::RegisterAddress), 70000 & 0xFFFF);
    EXPECT_EQ(r.uint8(col::item::BitFieldStart), 300 & 0xFF);
    EXPECT_EQ(r.uint8(col::item::BitFieldWidth), 255);
    EXPECT_EQ(r.uint16(col::item::StringLength), 65535);
    EXPECT_EQ(r.int16(col::item::StringLength), -1);
    EXPECT_EQ(r.uint16(col::item::AccessMode), 1);
}

TEST(TableRecord, RefusesSomethingThatIsNotARowOfVariants) {
    TableRecord r(table_layout(TableId::Ports));
    SafeArray ints;
    ASSERT_EQ(SafeArray::create(VT_I4, 2, 0, &ints), S_OK);
    EXPECT_EQ(r.convert(ints, nullptr), E_INVALIDARG);
    EXPECT_EQ(r.convert(SafeArray(), nullptr), E_INVALIDARG);
}

}  // namespace
