#include "config/table_record.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config_test_support.h"
#include "platform/com/variant.h"

using namespace config_test;

namespace {

// A row as the reader gives it: nullopt is an empty field, anything else a text.
SafeArray fields_of(std::initializer_list<std::optional<std::string>> fields) {
    SafeArray a;
    // EXPECT is used because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(SafeArray::create(VT_VARIANT, static_cast<ULONG>(fields.size()), 0, &a), S_OK);
    LONG i = 0;
    for (const auto& f : fields) {
        if (f) {
            Variant v(u16(*f));
            // An element is put only for a field that has a value; for nullopt it stays as the
            // array was created. An empty string is still put, as a text of no characters.
            EXPECT_EQ(a.put(i, v.get()), S_OK);
        }
        // Counts skipped fields too, so that later fields keep their column positions.
        ++i;
    }
    return a;
}

// Column numbers by name, from the records' descriptions (a wrong name does not compile).
consteval std::size_t port(std::string_view name) {
    return column_index<PortRecord>(name);
}
consteval std::size_t conversion(std::string_view name) {
    return column_index<ConversionRecord>(name);
}
consteval std::size_t digital(std::string_view name) {
    return column_index<DigitalAlarmRecord>(name);
}
consteval std::size_t template_root(std::string_view name) {
    return column_index<TemplateRootRecord>(name);
}
consteval std::size_t item(std::string_view name) {
    return column_index<DataItemRecord>(name);
}

// Twelve tables are listed with their counts. The other six, such as Template1Folders and
// DataItemsRoot, share a column list with a listed one and are covered by the column order test
// below.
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
        // The numeric value of a TableId must be its position in the list, because code indexes by
        // it. Adding a table in one place but not at the same position in the other breaks this.
        EXPECT_EQ(layouts[static_cast<std::size_t>(c.id)].id, c.id);
    }
    // A used column is labelled with its name, and an unused one with its zero-based number:
    // column 14 is the first "-" after ConversionID.
    EXPECT_EQ(column_label(table_layout(TableId::DataItems), item("StaticValue")), "StaticValue");
    EXPECT_EQ(column_label(table_layout(TableId::DataItems), 14), "column 14");
}

// The columns of each table as the configuration file carries them, written out here by hand
// from the file format so that the records' descriptions are checked against something other
// than themselves. "Name:type" per column in file order; "-" names a column that is not used;
// types: i32, i16, i8 (integers by width), b (boolean), r (64-bit real), tN (text of N
// characters). The carried values of the DeviceParameters sets have no column name in the file
// format; warnings name them Value2, Set22Value1 and so on.
struct ExpectedTable {
    TableId id;
    const char* columns;
};

// EuLow is the sixth column, index 5; the conversion tests below place their real value there by
// position.
constexpr const char* kConversionColumns =
    "ID:i32 -:i32 -:t50 -:i32 ConversionKind:i32 EuLow:r EuHigh:r RawLow:r RawHigh:r "
    "ClampMode:i32 ClampLow:r ClampHigh:r";
constexpr const char* kSignalColumns =
    "ID:i32 -:i32 -:t50 -:i32 SignalType:i32 Offset:r Amplitude:r Period:r Phase:r Duty:r "
    "Steps:i32";
// Enabled is at index 7, where the boolean cases below put their text.
constexpr const char* kDigitalColumns =
    "ID:i32 -:i32 Name:t50 -:i32 UpdatePeriod:r DefinitionFlag:b DefinitionNote:t255 Enabled:b "
    "AlarmState:b ActiveText:t255 ActiveSeverity:i32 AckRequired:b";
// Eight leading columns are followed by the same five for four levels, from lowest to highest: 8 +
// 4 * 5 = 28.
constexpr const char* kLimitColumns =
    "ID:i32 -:i32 Name:t50 -:i32 UpdatePeriod:r DefinitionFlag:b DefinitionNote:t255 Deadband:r "
    "LO_LO.Enabled:b LO_LO.Limit:r LO_LO.Text:t255 LO_LO.Severity:i32 LO_LO.AckRequired:b "
    "LO.Enabled:b LO.Limit:r LO.Text:t255 LO.Severity:i32 LO.AckRequired:b "
    "HI.Enabled:b HI.Limit:r HI.Text:t255 HI.Severity:i32 HI.AckRequired:b "
    "HI_HI.Enabled:b HI_HI.Limit:r HI_HI.Text:t255 HI_HI.Severity:i32 HI_HI.AckRequired:b";
// Four leading columns, twelve of the first set, 21 of Set22 and two flags make 39. In the first
// set, the four named columns stand where Value1, Value3, Value9 and Value10 would be, so the
// numbering of the others has gaps.
constexpr const char* kDeviceParameterColumns =
    "ID:i32 -:i32 -:t50 -:i32 ReadMaxBits:i32 Value2:i32 ReadMaxWords:i32 Value4:i32 Value5:b "
    "Value6:b Value7:b Value8:b WriteMaxBits:i32 WriteMaxWords:i32 Value11:i32 Value12:i32 "
    "Set22Value1:b Set22Value2:b Set22Value3:b Set22Value4:b Set22Value5:b Set22Value6:b "
    "Set22Value7:b Set22Value8:b Set22Value9:b Set22Value10:b Set22Value11:b Set22Value12:b "
    "Set22Value13:b Set22Value14:b Set22Value15:b Set22Value16:b Set22Value17:b Set22Value18:b "
    "Set22Value19:b Set22Value20:b Set22Value21:b SwapWords:b ReverseBits:b";
constexpr const char* kTemplateRootColumns = "ID:i32 -:i32 Name:t50 NodeNumber:i32 -:t255";
constexpr const char* kTemplateFolderColumns =
    "ID:i32 TemplateRootID:i32 ParentFolderID:i32 Name:t50 NodeNumber:i32 Simulate:b";
// Six tables are checked against this one list: the root and folder item tables of both templates
// and of the devices. A change to the item columns therefore shows up in six places.
constexpr const char* kDataItemColumns =
    "ID:i32 ParentID:i32 Name:t50 NodeNumber:i32 -:b Simulate:b SimulationSignalID:i32 IsArray:b "
    "ArrayLowerBound:i32 ElementCount:i32 UseStaticValue:b StaticValue:t255 UseConversion:b "
    "ConversionID:i32 -:t50 -:t50 -:t50 -:t50 -:t50 -:i32 -:i32 -:b -:t50 -:t50 -:t50 -:t50 "
    "AreaCode:i32 RegisterAddress:i16 BitFieldEnabled:b BitFieldStart:i8 BitFieldWidth:i8 "
    "DataType:i32 StringLength:i16 UseAlarms:b ItemText:t50 DigitalAlarmID:i32 "
    "LimitAlarmID:i32 AccessMode:i16";
// The four i8 columns keep just the low eight bits of a number, which the conversion test below
// relies on for ByteSize and ParityScheme.
constexpr const char* kPortColumns =
    "ID:i32 -:i32 Name:t50 NodeNumber:i32 Simulate:b FramingMode:i32 FileName:t50 BaudRate:i32 "
    "ByteSize:i8 OutxCtsFlow:b ParityChecking:b ParityScheme:i8 RtsControl:i8 StopBits:i8";
constexpr const char* kDeviceColumns =
    "ID:i32 PortID:i32 Name:t50 NodeNumber:i32 Simulate:b StationNumber:i8 PlcType:i32 "
    "DeviceParametersID:i32 ReadTimeout:i32 WriteTimeout:i32 FailureLimit:i32 OfflineTime:i32 "
    "ReadBitGap:i16 ReadWordGap:i16 UseTemplate1:b Template1ID:i32 UseTemplate2:b "
    "Template2ID:i32 BaseAddress:i16";
// The last five columns, the two template links and BaseAddress, are the same as those that end a
// device row.
constexpr const char* kFolderColumns =
    "ID:i32 DeviceID:i32 ParentFolderID:i32 Name:t50 NodeNumber:i32 Simulate:b UseTemplate1:b "
    "Template1ID:i32 UseTemplate2:b Template2ID:i32 BaseAddress:i16";

// "Name:type" as the layout would hold it; the layout column written the same way.
std::string column_text(const ColumnLayout& c) {
    std::string type;
    // There is no default case: a column type added without a case here leaves the type text
    // empty, giving "Name:", which matches no expected word.
    switch (c.type) {
        case ColumnType::Int32:
            type = "i32";
            break;
        case ColumnType::Int16:
            type = "i16";
            break;
        case ColumnType::Int8:
            type = "i8";
            break;
        case ColumnType::Bool:
            type = "b";
            break;
        case ColumnType::Real64:
            type = "r";
            break;
        case ColumnType::Text:
            // Text is the one type whose length is compared; the integer widths are already part
            // of their type names.
            type = "t" + std::to_string(c.length);
            break;
    }
    // An unused column is compared by position and type alone, so whatever name its layout holds
    // does not matter.
    return std::string(c.used() ? c.name : "-") + ":" + type;
}

TEST(TableLayouts, FollowTheFileColumnOrder) {
    const ExpectedTable tables[] = {
        {TableId::Conversions, kConversionColumns},
        {TableId::SimulationSignals, kSignalColumns},
        {TableId::DigitalAlarmDefinitions, kDigitalColumns},
        {TableId::LimitAlarmDefinitions, kLimitColumns},
        {TableId::DeviceParameters, kDeviceParameterColumns},
        {TableId::Template1FoldersRoot, kTemplateRootColumns},
        {TableId::Template1Folders, kTemplateFolderColumns},
        {TableId::Template1DataItemsRoot, kDataItemColumns},
        {TableId::Template1DataItems, kDataItemColumns},
        {TableId::Template2FoldersRoot, kTemplateRootColumns},
        {TableId::Template2Folders, kTemplateFolderColumns},
        {TableId::Template2DataItemsRoot, kDataItemColumns},
        {TableId::Template2DataItems, kDataItemColumns},
        {TableId::Ports, kPortColumns},
        {TableId::Devices, kDeviceColumns},
        {TableId::Folders, kFolderColumns},
        {TableId::DataItemsRoot, kDataItemColumns},
        {TableId::DataItems, kDataItemColumns},
    };
    // A new table without a hand-written list fails here instead of going unchecked.
    ASSERT_EQ(std::size(tables), kTableCount);
    for (const ExpectedTable& t : tables) {
        SCOPED_TRACE(table_name_utf8(t.id));
        std::vector<std::string> expected;
        std::istringstream words(t.columns);
        // Splits at white space, which is why the pieces of the literals above end in a space:
        // without it, the last word of one piece and the first of the next would join into one.
        for (std::string w; words >> w;) {
            expected.push_back(w);
        }
        std::vector<std::string> actual;
        for (const ColumnLayout& c : table_layout(t.id).columns) {
            actual.push_back(column_text(c));
        }
        // Comparing whole lists catches a missing, extra, renamed, retyped or moved column at
        // once. A mismatch does not stop the loop, so the remaining tables are still compared.
        EXPECT_EQ(actual, expected);
    }
}

TEST(TableRecord, ConvertsByColumnType) {
    // Ports: ID, -, Name, NodeNumber, Simulate, FramingMode, FileName, BaudRate, ByteSize(8),
    // OutxCtsFlow, ParityChecking, ParityScheme(8), RtsControl(8), StopBits(8).
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    // One field per column, in file order. Fields that do not convert or do not fit do not fail
    // the row: the result is still S_OK, and the trouble is reported through the notes.
    ASSERT_EQ(r.convert(fields_of({"12.6", "x", "Line 1", "-3", "abc", "1", "COM1", "9600", "264",
                                   "True", "false", "-1", "2", "1"}),
                        &notes),
              S_OK);
    EXPECT_EQ(r.int32(port("ID")), 13);  // rounded
    EXPECT_EQ(r.text(port("Name")), u"Line 1");
    EXPECT_EQ(r.int32(port("NodeNumber")), -3);
    EXPECT_FALSE(r.boolean(port("Simulate")));  // "abc" does not convert
    EXPECT_EQ(r.int32(port("BaudRate")), 9600);
    // 264 is 256 + 8, so eight bits leave 8. The loss is noted, unlike the rounding of 12.6 above.
    EXPECT_EQ(r.uint8(port("ByteSize")), 8);  // low bits of 264
    EXPECT_TRUE(r.boolean(port("OutxCtsFlow")));
    EXPECT_FALSE(r.boolean(port("ParityChecking")));
    EXPECT_EQ(r.uint8(port("ParityScheme")), 255);  // low bits of -1, which fits
    // Notes: "abc" in Simulate and 264 in ByteSize; the unused column 1 says nothing.
    ASSERT_EQ(notes.size(), 2u);
    // Notes come in column order: Simulate is column 4 and ByteSize is column 8.
    EXPECT_EQ(notes[0].column, port("Simulate"));
    EXPECT_EQ(notes[1].column, port("ByteSize"));
}

// The same text can convert for one type and not for another. "True" is a boolean but gives 0 as a
// number, and 99999999999 is too large for 32 bits but is kept as a real and counts as true. A
// half rounds to the even neighbour, so 2.5 becomes 2. Spaces around a number are accepted, as are
// exponents and the &H form of hexadecimal.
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
        // The text goes into column 0 and column 5, so one row tests the integer and the real
        // conversion. The row stops there, and null is passed because the notes about it are of no
        // interest.
        ASSERT_EQ(conv.convert(fields_of({c.field, "", "", "", "", c.field}), nullptr), S_OK);
        EXPECT_EQ(conv.int32(conversion("ID")), c.as_int) << c.field;
        EXPECT_EQ(conv.real(conversion("EuLow")), c.as_real) << c.field;
        TableRecord dig(table_layout(TableId::DigitalAlarmDefinitions));
        ASSERT_EQ(dig.convert(fields_of({"1", "", "", "", "", "", "", c.field}), nullptr), S_OK);
        EXPECT_EQ(dig.boolean(digital("Enabled")), c.as_bool) << c.field;
    }
}

TEST(TableRecord, RealsFollowTheUserLocale) {
    TableRecord r(table_layout(TableId::Conversions));
    // In German the comma is the decimal sign, so "1,5" is one and a half.
    ASSERT_EQ(r.convert(fields_of({"1", "", "", "", "1", "1,5"}), nullptr, LCID_GERMAN), S_OK);
    EXPECT_EQ(r.real(conversion("EuLow")), 1.5);
    ASSERT_EQ(r.convert(fields_of({"1", "", "", "", "1", "1,5"}), nullptr, LCID_ENGLISH_US), S_OK);
    EXPECT_EQ(r.real(conversion("EuLow")), 15.0);  // "," is the thousands separator
}

TEST(TableRecord, FewerFieldsReadAsEmptyAndExtraFieldsAreIgnored) {
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    // Three fields for a table of fourteen columns: the remaining eleven read as zero or as empty
    // text.
    ASSERT_EQ(r.convert(fields_of({"5", "0", "P"}), &notes), S_OK);
    EXPECT_EQ(r.int32(port("ID")), 5);
    EXPECT_EQ(r.int32(port("BaudRate")), 0);
    EXPECT_TRUE(r.text(port("FileName")).empty());
    // A short row gives one note for the whole row, not one per missing column. SIZE_MAX in place
    // of a column number marks a note that belongs to no single column.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].column, SIZE_MAX);

    // A previous row's values do not survive: the record is zero-filled per row.
    ASSERT_EQ(r.convert(fields_of({std::nullopt}), &notes), S_OK);
    // The ID was 5 and the name "P" after the row before, so a value left over would show here.
    EXPECT_EQ(r.int32(port("ID")), 0);
    EXPECT_TRUE(r.text(port("Name")).empty());

    // Emptied so that the count below covers the next conversion alone.
    notes.clear();
    TableRecord t(table_layout(TableId::Template1FoldersRoot));
    // Seven fields for five columns. The "x" lands in the unused fifth column and causes no note,
    // so the one note is about the two surplus fields.
    ASSERT_EQ(t.convert(fields_of({"1", "0", "T", "4", "x", "extra", "more"}), &notes), S_OK);
    EXPECT_EQ(t.text(template_root("Name")), u"T");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].text.find("the last 2 are ignored"), std::string::npos);
}

TEST(TableRecord, TextsAreCutToTheColumnLength) {
    TableRecord r(table_layout(TableId::Ports));
    std::vector<RecordNote> notes;
    const std::string name(60, 'n');
    // Seven fields are the fewest that reach FileName; the row is still shorter than the table's
    // fourteen columns.
    ASSERT_EQ(r.convert(fields_of({"1", "0", name, "", "", "", "COM1"}), &notes), S_OK);
    // The name column holds 50 characters, so the first 50 of the 60 are kept and the rest
    // dropped.
    EXPECT_EQ(r.text(port("Name")), u16(name.substr(0, 50)));
    ASSERT_EQ(notes.size(), 2u);  // the row is short, and the name is cut
    // The note about the row as a whole comes before those about its columns.
    EXPECT_EQ(notes[0].column, SIZE_MAX);
    EXPECT_EQ(notes[1].column, port("Name"));
    EXPECT_NE(notes[1].text.find("cut"), std::string::npos);
}

TEST(TableRecord, NarrowColumnsTakeTheLowBits) {
    TableRecord r(table_layout(TableId::DataItems));
    std::vector<std::optional<std::string>> f(38);
    // The values that matter sit at columns 27, 29, 30, 32 and 37; the empty strings hold the
    // positions between them.
    ASSERT_EQ(r.convert(fields_of({"1",  "1", "I",     "", "", "", "",  "",      "", "",
                                   "",   "",  "",      "", "", "", "",  "",      "", "",
                                   "",   "",  "",      "", "", "", "3", "70000", "", "300",
                                   "-1", "4", "65535", "", "", "", "",  "65537"}),
                        nullptr),
              S_OK);
    EXPECT_EQ(r.uint16(item("RegisterAddress")), 70000 & 0xFFFF);
    EXPECT_EQ(r.uint8(item("BitFieldStart")), 300 & 0xFF);
    EXPECT_EQ(r.uint8(item("BitFieldWidth")), 255);
    EXPECT_EQ(r.uint16(item("StringLength")), 65535);
    // The same 16 bits read two ways: the accessor decides on the sign, so a caller has to pick
    // the one that suits the column.
    EXPECT_EQ(r.int16(item("StringLength")), -1);
    // 65537 is 65536 + 1, so 1 remains.
    EXPECT_EQ(r.uint16(item("AccessMode")), 1);
}

// The loader converts split fields without VARIANTs, with shortcuts for plain integers: every
// column kind must come out as the VARIANT path gives it, value and notes, for each text.
TEST(TableRecord, SplitFieldsConvertAsVariantsDo) {
    const std::optional<std::string> texts[] = {
        std::nullopt, "",    "0",    "1",     "7",         "9",          "-",    "-0",  "-7",  "10",
        "255",        "256", "-1",   "65535", "65536",     "-32769",     "12.6", "2.5", " 5",  "5 ",
        "x",          "a",   "True", "false", "123456789", "1234567890", "+3",   "٣",   "0x1F"};
    for (const TableLayout& layout : all_table_layouts()) {
        for (const auto& text : texts) {
            // The text in every column of the row, with a quoted empty field for "".
            std::vector<SplitField> split(layout.columns.size());
            const std::u16string value = text ? u16(*text) : u"";
            std::vector<std::optional<std::string>> row(layout.columns.size(), text);
            SafeArray variants;
            ASSERT_EQ(SafeArray::create(VT_VARIANT, static_cast<ULONG>(row.size()), 0, &variants),
                      S_OK);
            for (std::size_t c = 0; c < row.size(); ++c) {
                split[c].value = value;
                split[c].quoted = text.has_value() && text->empty();
                if (text) {
                    Variant v(value);
                    ASSERT_EQ(variants.put(static_cast<LONG>(c), v.get()), S_OK);
                }
            }
            TableRecord a(layout);
            TableRecord b(layout);
            std::vector<RecordNote> notes_a;
            std::vector<RecordNote> notes_b;
            ASSERT_EQ(a.convert(variants, &notes_a), S_OK);
            ASSERT_EQ(b.convert(split, &notes_b), S_OK);
            const std::string where =
                utf16_to_utf8(layout.name) + " \"" + text.value_or("(empty)") + "\"";
            for (std::size_t c = 0; c < layout.columns.size(); ++c) {
                EXPECT_EQ(a.int32(c), b.int32(c)) << where << " column " << c;
                EXPECT_EQ(a.real(c), b.real(c)) << where << " column " << c;
                EXPECT_EQ(a.text(c), b.text(c)) << where << " column " << c;
            }
            ASSERT_EQ(notes_a.size(), notes_b.size()) << where;
            for (std::size_t k = 0; k < notes_a.size(); ++k) {
                EXPECT_EQ(notes_a[k].column, notes_b[k].column) << where;
                EXPECT_EQ(notes_a[k].text, notes_b[k].text) << where;
            }
        }
    }
}

// A record that held values, also texts put into columns of other types, reads as new after a
// row is converted into it.
TEST(TableRecord, ConvertingARowClearsWhatTheRecordHeld) {
    TableRecord r(table_layout(TableId::Ports));
    r.set_int32(port("BaudRate"), 9600);
    r.set_text(port("Name"), u"Line 1");
    r.set_text(port("ID"), u"stray");
    r.set_real(port("NodeNumber"), 2.5);
    ASSERT_EQ(r.convert(fields_of({"3"}), nullptr), S_OK);
    EXPECT_EQ(r.int32(port("ID")), 3);
    EXPECT_EQ(r.int32(port("BaudRate")), 0);
    EXPECT_EQ(r.text(port("Name")), u"");
    EXPECT_EQ(r.text(port("ID")), u"");
    EXPECT_EQ(r.real(port("NodeNumber")), 0.0);
    r.set_text(port("Name"), u"Line 2");
    const SplitField one[] = {{u"4", false, 0}};
    ASSERT_EQ(r.convert(std::span<const SplitField>(one), nullptr), S_OK);
    EXPECT_EQ(r.int32(port("ID")), 4);
    EXPECT_EQ(r.text(port("Name")), u"");
}

TEST(TableRecord, RefusesSomethingThatIsNotARowOfVariants) {
    TableRecord r(table_layout(TableId::Ports));
    SafeArray ints;
    // A proper array, but of integers instead of variants, so the element type alone is the reason
    // for the refusal.
    ASSERT_EQ(SafeArray::create(VT_I4, 2, 0, &ints), S_OK);
    EXPECT_EQ(r.convert(ints, nullptr), E_INVALIDARG);
    // A default-constructed array object, for which nothing was created, is refused with the same
    // code.
    EXPECT_EQ(r.convert(SafeArray(), nullptr), E_INVALIDARG);
}

}  // namespace
