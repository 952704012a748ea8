// Records of the configuration tables, data types and the parameter objects.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "config/data_types.h"
#include "config/parameters.h"
#include "config/records.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Record layouts and filling.

TEST(RecordColumns, EachTableHasItsColumnCount) {
    // These counts bound the column numbers that set_record_column takes. PortRecord has 14, so
    // its columns run from 0 to 13 and a later test sees number 14 refused. A column added or
    // dropped in a layout has to be matched here.
    EXPECT_EQ(record_column_count<PortRecord>(), 14u);
    EXPECT_EQ(record_column_count<DeviceRecord>(), 19u);
    EXPECT_EQ(record_column_count<FolderRecord>(), 11u);
    EXPECT_EQ(record_column_count<TemplateRootRecord>(), 5u);
    EXPECT_EQ(record_column_count<TemplateFolderRecord>(), 6u);
    EXPECT_EQ(record_column_count<DataItemRecord>(), 38u);
    EXPECT_EQ(record_column_count<ConversionRecord>(), 12u);
    EXPECT_EQ(record_column_count<SimulationSignalRecord>(), 11u);
    EXPECT_EQ(record_column_count<DigitalAlarmRecord>(), 12u);
    EXPECT_EQ(record_column_count<LimitAlarmRecord>(), 28u);
    EXPECT_EQ(record_column_count<DeviceParametersRecord>(), 39u);
}

// The name of a layout column; empty for a column that is not used.
std::string_view name_of(const ColumnLayout& c) {
    // The name is read only when used() says so, which lets the tables below write "" for an
    // unused column.
    return c.used() ? std::string_view(c.name) : std::string_view();
}

TEST(RecordColumns, DataItemColumnsStandInFileOrder) {
    const auto cols = record_columns<DataItemRecord>();
    // An assertion rather than an expectation, because the loop below indexes up to 37 and would
    // read past the end of a shorter layout.
    ASSERT_EQ(cols.size(), 38u);
    struct Expect {
        std::size_t index;
        std::string_view name;
        ColumnType type;
        std::uint16_t length;
    };
    // Rows with an empty name still carry a type and a length. An unused column keeps its place in
    // the layout, so the numbers of the columns after it do not shift. Length is above 0 only for
    // text columns, where it is the longest text in characters.
    const Expect expected[] = {
        {0, "ID", ColumnType::Int32, 0},
        {2, "Name", ColumnType::Text, 50},
        {4, "", ColumnType::Bool, 0},
        {11, "StaticValue", ColumnType::Text, 255},
        {14, "", ColumnType::Text, 50},
        {19, "", ColumnType::Int32, 0},
        {21, "", ColumnType::Bool, 0},
        {25, "", ColumnType::Text, 50},
        {26, "AreaCode", ColumnType::Int32, 0},
        {27, "RegisterAddress", ColumnType::Int16, 0},
        {29, "BitFieldStart", ColumnType::Int8, 0},
        {31, "DataType", ColumnType::Int32, 0},
        {34, "ItemText", ColumnType::Text, 50},
        {37, "AccessMode", ColumnType::Int16, 0},
    };
    for (const Expect& e : expected) {
        // Adds the column number to a failure message, since the expectations below are the same
        // lines for every row.
        SCOPED_TRACE(e.index);
        EXPECT_EQ(name_of(cols[e.index]), e.name);
        EXPECT_EQ(cols[e.index].type, e.type);
        EXPECT_EQ(cols[e.index].length, e.length);
    }
    // Looks the column up by name at compile time, so moving AccessMode away from 37 stops the
    // build instead of failing a test run.
    static_assert(column_index<DataItemRecord>("AccessMode") == 37);
}

TEST(RecordColumns, LimitAndDeviceParameterColumns) {
    // Column 7 is the last one before the four alarm levels, which take five columns each:
    // enabled, limit, text, severity, acknowledge. LO_LO starts at 8, so its limit is column 9 and
    // its text column 10. HI_HI starts at 8 + 3 * 5 = 23 and ends at 27, which gives the 28
    // columns of the table.
    const auto limit = record_columns<LimitAlarmRecord>();
    EXPECT_EQ(name_of(limit[7]), "Deadband");
    EXPECT_EQ(name_of(limit[8]), "LO_LO.Enabled");
    EXPECT_EQ(limit[9].type, ColumnType::Real64);
    EXPECT_EQ(limit[10].length, 255);
    EXPECT_EQ(name_of(limit[27]), "HI_HI.AckRequired");
    // Columns from 4 on map to SetValues by column - 4, and columns from 16 on to ExtraValues by
    // column - 16. ReadMaxBits in column 4 is therefore SetValues[0], and WriteMaxWords in column
    // 13 is SetValues[9]. Columns 37 and 38 are separate flags after both arrays.
    const auto dp = record_columns<DeviceParametersRecord>();
    EXPECT_EQ(name_of(dp[4]), "ReadMaxBits");
    EXPECT_EQ(name_of(dp[6]), "ReadMaxWords");
    EXPECT_EQ(dp[8].type, ColumnType::Bool);
    EXPECT_EQ(name_of(dp[12]), "WriteMaxBits");
    EXPECT_EQ(name_of(dp[13]), "WriteMaxWords");
    EXPECT_EQ(dp[16].type, ColumnType::Bool);
    EXPECT_EQ(name_of(dp[37]), "SwapWords");
    EXPECT_EQ(name_of(dp[38]), "ReverseBits");
}

VARIANT i4(LONG v) {
    VARIANT x;
    // The tag has to name the union member that is written, because a reader picks the member by
    // vt. Nothing is allocated in these three helpers, so their results need no VariantClear.
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
VARIANT boolean(bool v) {
    VARIANT x;
    x.vt = VT_BOOL;
    // VARIANT_TRUE is -1, all bits set, so the bool is mapped explicitly; assigning it directly
    // would store 1.
    x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}
VARIANT r8(double v) {
    VARIANT x;
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}

TEST(SetRecordColumn, StoresEachTypeAndKeepsLowBitsOfNarrowColumns) {
    DataItemRecord r;
    // The second argument is a column number of the record's layout, not a position among the used
    // columns. The record keeps its values between calls, so each call fills one more field.
    EXPECT_EQ(set_record_column(r, 0, i4(42)), S_OK);
    EXPECT_EQ(set_record_column(r, 27, i4(70000)), S_OK);  // 16-bit: 70000 & 0xFFFF
    EXPECT_EQ(set_record_column(r, 29, i4(0x1FF)), S_OK);  // 8-bit
    EXPECT_EQ(set_record_column(r, 7, boolean(true)), S_OK);
    EXPECT_EQ(r.ID, 42);
    // 70000 - 65536 = 4464. A value too wide for its column is narrowed and still reported as
    // S_OK, so a caller gets no sign that high bits were lost.
    EXPECT_EQ(r.RegisterAddress, 4464);
    // 0x1FF loses its ninth bit. The field has to be unsigned for this to hold: a signed 8-bit
    // field would read back as -1.
    EXPECT_EQ(r.BitFieldStart, 0xFF);
    EXPECT_TRUE(r.IsArray);

    ConversionRecord c;
    EXPECT_EQ(set_record_column(c, 5, r8(-2.5)), S_OK);
    // -2.5 has an exact binary form, so comparing with plain equality is sound here.
    EXPECT_EQ(c.EuLow, -2.5);

    // Empty leaves the zero of a fresh record; unused columns take values and drop them.
    EXPECT_EQ(set_record_column(r, 8, VARIANT{}), S_OK);
    // VARIANT{} is zeroed, and a zero vt is VT_EMPTY. Such a value is accepted for an integer
    // column instead of counting as a type mismatch.
    EXPECT_EQ(r.ArrayLowerBound, 0);
    EXPECT_EQ(set_record_column(r, 19, i4(9)), S_OK);
    // Column 19 is unused but declared Int32. The type is checked before the value is dropped, so
    // a real is refused even though an integer would not have been kept either.
    EXPECT_EQ(set_record_column(r, 19, r8(9.0)), DISP_E_TYPEMISMATCH);
}

TEST(SetRecordColumn, CutsTextAndRefusesWrongTypesAndIndexes) {
    PortRecord r;
    Bstr long_name(std::u16string(60, u'x'));
    VARIANT text;
    text.vt = VT_BSTR;
    // The VARIANT only borrows the string. long_name stays the owner and has to outlive text, and
    // text must not be cleared, or the string would be freed twice.
    text.bstrVal = long_name.get();
    // S_FALSE reports that the text was stored but cut to the 50 characters of the column. It is a
    // success code, so a caller testing with SUCCEEDED carries on and has to compare with S_OK to
    // notice the cut.
    EXPECT_EQ(set_record_column(r, 2, text), S_FALSE);
    EXPECT_EQ(r.Name, std::u16string(50, u'x'));

    EXPECT_EQ(set_record_column(r, 0, text), DISP_E_TYPEMISMATCH);
    // A refused value leaves the field as it was, here the 0 of a fresh record.
    EXPECT_EQ(r.ID, 0);
    EXPECT_EQ(set_record_column(r, 4, i4(1)), DISP_E_TYPEMISMATCH);
    // 14 is one past the last column of PortRecord. The value itself would be acceptable for an
    // integer column, so the index alone causes this code.
    EXPECT_EQ(set_record_column(r, 14, i4(1)), E_INVALIDARG);
}

TEST(SetRecordColumn, BooleanColumnsOfTheParameterSetsHoldMinusOne) {
    DeviceParametersRecord r;
    EXPECT_EQ(set_record_column(r, 8, boolean(true)), S_OK);
    EXPECT_EQ(set_record_column(r, 36, boolean(true)), S_OK);
    // These Bool columns are kept in arrays of LONG, where true becomes -1 like VARIANT_TRUE, not
    // 1. Column 8 lands in SetValues[8 - 4] and column 36 in ExtraValues[36 - 16]. Code that reads
    // the slots has to compare with 0 or -1, not with 1.
    EXPECT_EQ(r.SetValues[4], -1);
    EXPECT_EQ(r.ExtraValues[20], -1);
}

// A row source as the loader's table record offers one.
struct FakeRow {
    // The three vectors are indexed by the same column number, and the accessor that fill_record
    // calls for a column decides which one is read.
    std::vector<LONG> ints;
    std::vector<double> reals;
    std::vector<std::u16string> texts;
    // at() throws when the index is out of range, so a column number beyond the row fails the test
    // instead of reading stray memory.
    LONG int32(std::size_t i) const { return ints.at(i); }
    bool boolean(std::size_t i) const { return ints.at(i) != 0; }
    double real(std::size_t i) const { return reals.at(i); }
    const std::u16string& text(std::size_t i) const { return texts.at(i); }
};

TEST(FillRecord, TakesTypedValuesByColumnNumber) {
    // 19 is the column count of DeviceRecord. Each vector has the full width, so any column can be
    // asked for in any type, and columns not set below read as zero or empty text.
    FakeRow row{std::vector<LONG>(19, 0), std::vector<double>(19, 0.0),
                std::vector<std::u16string>(19)};
    row.ints[0] = 7;
    row.ints[1] = 3;
    row.texts[2] = std::u16string(70, u'D');
    row.ints[5] = 0x1234;  // StationNumber keeps 0x34
    row.ints[16] = 1;
    row.ints[18] = 0x10005;  // BaseAddress keeps 5
    DeviceRecord r;
    fill_record(r, row);
    EXPECT_EQ(r.ID, 7);
    EXPECT_EQ(r.PortID, 3);
    // 70 characters go in and 50 are kept. The cut does not stop the filling, since later columns
    // such as BaseAddress are still taken.
    EXPECT_EQ(r.Name.size(), 50u);
    // Narrowing works as in set_record_column: 0x1234 & 0xFF = 0x34 for the 8-bit station, and
    // 0x10005 & 0xFFFF = 5 for the 16-bit address.
    EXPECT_EQ(r.StationNumber, 0x34);
    EXPECT_TRUE(r.UseTemplate2);
    EXPECT_EQ(r.BaseAddress, 5);
}

// ---------------------------------------------------------------------------------------------
// FileName normalisation.

TEST(PortFileName, NormalisesToTheDeviceName) {
    struct Case {
        std::u16string_view in;
        std::u16string_view out;
    };
    // Text before the first capital C is dropped, and a colon is added unless one already ends the
    // text. The test for a device path has to come before that search: "/dev/ttyACM0" contains a
    // capital C and would otherwise turn into "CM0:".
    const Case cases[] = {
        {u"COM1", u"COM1:"},
        {u"COM1:", u"COM1:"},
        {u"COM2", u"COM2:"},
        {u"\\\\.\\COM3", u"COM3:"},
        {u"xxCOM4", u"COM4:"},
        {u"ttyS0", u"ttyS0:"},  // no capital C: the whole text
        {u"", u":"},
        {u"/dev/ttyACM0", u"/dev/ttyACM0"},  // a device path stays as it is
        {u"/dev/ttyUSB1:", u"/dev/ttyUSB1:"},
        {u"COM1 com", u"COM1 com:"},  // only the capital letter counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_port_file_name(c.in), c.out) << utf16_to_utf8(c.in);
    }
    // Only the first 51 characters are looked at.
    const std::u16string late = std::u16string(51, u'a') + u"COM9";
    // The C stands at index 51, just outside the 51 characters that are examined, so it is not
    // found. The result is those 51 characters with a colon; the rest of the input is lost, not
    // carried over.
    EXPECT_EQ(normalize_port_file_name(late), std::u16string(51, u'a') + u":");
}

// ---------------------------------------------------------------------------------------------
// Data types, register counts, rights.

TEST(DataTypes, DeviceAndCanonicalTypes) {
    struct Case {
        DWORD data_type;
        VARTYPE device;
    };
    // VT_EMPTY marks a number that is no data type. The accepted numbers have gaps, such as 2 and
    // 5, so a plain range check could not replace the lookup.
    const Case cases[] = {{1, VT_BOOL},  {3, VT_I2},    {4, VT_I4},    {7, VT_UI2},
                          {8, VT_UI4},   {10, VT_R4},   {16, VT_BSTR}, {2, VT_EMPTY},
                          {0, VT_EMPTY}, {5, VT_EMPTY}, {11, VT_EMPTY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_type);
        EXPECT_EQ(device_data_type(c.data_type), c.device);
        // Keeps the two functions in step: a number is a data type exactly when device_data_type
        // gives something other than VT_EMPTY.
        EXPECT_EQ(is_data_type(c.data_type), c.device != VT_EMPTY);
    }
    // The third argument replaces the device type unless it is VT_EMPTY, and the array flag is
    // added afterwards, so VT_UI4 as an array with VT_R8 gives VT_ARRAY | VT_R8. An unknown device
    // type wins over both and stays VT_EMPTY, without even the array flag.
    EXPECT_EQ(canonical_data_type(VT_I2, false, VT_EMPTY), VT_I2);
    EXPECT_EQ(canonical_data_type(VT_I2, true, VT_EMPTY), VT_ARRAY | VT_I2);
    EXPECT_EQ(canonical_data_type(VT_I2, false, VT_R8), VT_R8);
    EXPECT_EQ(canonical_data_type(VT_UI4, true, VT_R8), VT_ARRAY | VT_R8);
    EXPECT_EQ(canonical_data_type(VT_EMPTY, true, VT_R8), VT_EMPTY);
}

TEST(DataTypes, RegisterCount) {
    struct Case {
        DWORD area;
        DWORD type;
        WORD string_length;
        bool is_array;
        LONG elements;
        HRESULT hr;
        WORD per;
        WORD count;
    };
    // The total is registers per element times elements, and must fit a WORD: 2 * 40000 = 80000 is
    // refused while 1 * 65535 just fits. Strings pack two characters into a register, rounded up,
    // so 5 characters take (5 + 1) / 2 = 3, and an empty string still takes one. Bit areas accept
    // only Boolean among the types tried here. The element count matters only for arrays; a single
    // value passes with 0.
    const Case cases[] = {
        {7, 4, 0, false, 0, S_OK, 2, 2},       // Signed32 in D: two registers
        {7, 4, 0, true, 10, S_OK, 2, 20},      // ten of them
        {7, 16, 5, false, 0, S_OK, 3, 3},      // a 5-character string
        {7, 16, 6, false, 0, S_OK, 3, 3},      // 6 characters
        {7, 16, 1, false, 0, S_OK, 1, 1},      // 1 character
        {7, 16, 0, false, 0, S_OK, 1, 1},      // empty string
        {7, 3, 0, false, 0, S_OK, 1, 1},       // Signed16
        {8, 1, 0, false, 0, S_OK, 1, 1},       // Boolean in a word area
        {7, 10, 0, true, 4, S_OK, 2, 8},       // Float32 array
        {0, 1, 0, true, 16, S_OK, 1, 16},      // bits
        {3, 1, 0, false, 0, S_OK, 1, 1},       // T status bit
        {0, 3, 0, false, 0, E_FAIL, 0, 0},     // Signed16 in a bit area
        {4, 7, 0, false, 0, E_FAIL, 0, 0},     // Unsigned16 in the C status area
        {7, 2, 0, false, 0, E_FAIL, 0, 0},     // unknown type
        {22, 3, 0, false, 0, E_FAIL, 0, 0},    // area above 21
        {7, 3, 0, true, 0, E_FAIL, 0, 0},      // an array without elements
        {7, 4, 0, true, 40000, E_FAIL, 0, 0},  // 80000 registers do not fit 16 bits
        {7, 3, 0, true, 65535, S_OK, 1, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "area " << c.area << " type " << c.type << " n " << c.elements);
        // The refused rows expect to find 0 in both outputs, so these start at 0.
        WORD per = 0;
        WORD count = 0;
        EXPECT_EQ(
            register_count(c.area, c.type, c.string_length, c.is_array, c.elements, &per, &count),
            c.hr);
        EXPECT_EQ(per, c.per);
        EXPECT_EQ(count, c.count);
    }
}

TEST(DataTypes, AccessRights) {
    struct Case {
        bool template2;
        LONG area;
        bool bit_field;
        WORD access_mode;
        bool use_static;
        DWORD rights;
    };
    // The result is built in three steps, each able to overrule the one before. The area, together
    // with the bit field, gives a first value; AccessMode 1 then sets 1; a static value finally
    // sets 3. With area 0, AccessMode 1 and a static value this runs 3, 1, 3. AccessMode 1 assigns
    // rather than masks: area 22 starts at 0 and still ends at 1. Areas 7 and 21 drop to 1 with a
    // bit field, but area 2 stays at 3.
    const Case cases[] = {
        // Ordinary and Template1 items.
        {false, 0, false, 0, false, 3},
        {false, 2, true, 0, false, 3},
        {false, 11, false, 0, false, 3},
        {false, 19, false, 0, false, 3},
        {false, 3, false, 0, false, 1},
        {false, 4, false, 0, false, 1},
        {false, 15, false, 0, false, 1},
        {false, 7, false, 0, false, 3},
        {false, 7, true, 0, false, 1},
        {false, 21, true, 0, false, 1},
        {false, 5, false, 0, false, 3},
        {false, 22, false, 0, false, 0},
        {false, -1, false, 0, false, 0},
        // Template2 items.
        {true, 15, false, 0, false, 3},
        {true, 17, false, 0, false, 3},
        {true, 3, false, 0, false, 1},
        {true, 7, false, 0, false, 1},
        {true, 21, false, 0, false, 1},
        {true, 22, false, 0, false, 0},
        // Then AccessMode 1, then the static value.
        {false, 0, false, 1, false, 1},
        {false, 0, false, 2, false, 3},
        {false, 7, true, 0, true, 3},
        {false, 0, false, 1, true, 3},
        {true, 22, false, 1, false, 1},
        {true, 22, false, 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "t2 " << c.template2 << " area " << c.area << " bf " << c.bit_field
                     << " am " << c.access_mode << " sv " << c.use_static);
        EXPECT_EQ(item_access_rights(c.template2, c.area, c.bit_field, c.access_mode, c.use_static),
                  c.rights);
    }
}

// ---------------------------------------------------------------------------------------------
// Static values.

TEST(StaticValue, ElementsOfTheArraySyntax) {
    struct Case {
        std::u16string_view text;
        LONG count;
        bool is_array_text;
        std::vector<std::u16string> elements;
    };
    // The count is an upper limit only: "[5;6;7;8]" with 3 loses the 8, while "[5;6]" gives two
    // elements and is not padded. Separators make the elements, so "[]" is one empty element and
    // "[;;]" three. Text without both brackets comes back whole as one element, semicolons
    // included, and a lone "[" does not count as its own closing bracket.
    const Case cases[] = {
        {u"[5;6;7;8]", 3, true, {u"5", u"6", u"7"}},
        {u"[5;6]", 3, true, {u"5", u"6"}},
        {u"[5]", 3, true, {u"5"}},
        {u"[]", 3, true, {u""}},
        {u"[;;]", 5, true, {u"", u"", u""}},
        {u"[a b;c]", 2, true, {u"a b", u"c"}},
        {u"[1;2]", 0, true, {}},
        {u"5;6", 3, false, {u"5;6"}},
        {u"[5;6", 3, false, {u"[5;6"}},
        {u"[", 3, false, {u"["}},
        {u"", 3, false, {u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.text));
        // Starts as the opposite of the expected answer, so the check passes only if the function
        // writes the flag.
        bool is_array_text = !c.is_array_text;
        EXPECT_EQ(static_value_elements(c.text, c.count, &is_array_text), c.elements);
        EXPECT_EQ(is_array_text, c.is_array_text);
    }
}

TEST(StaticValue, ArrayHoldsAtMostElementCountFromTheLowerBound) {
    Variant v;
    // The arguments after the array flag are the lower bound, 1, and the element count, 3. The
    // fourth value in the text is dropped without an error.
    ASSERT_EQ(make_static_value(u"[5;6;7;8]", true, 1, 3, VT_ARRAY | VT_I2, &v), S_OK);
    ASSERT_EQ(v.vt(), VT_ARRAY | VT_I2);
    // Borrowed from v, which goes on owning the array. It must not be destroyed here, and is valid
    // only while v keeps this value.
    SAFEARRAY* a = v.get().parray;
    LONG lb = 0;
    LONG ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    // The upper bound is inclusive: lower bound 1 plus 3 elements minus 1.
    EXPECT_EQ(ub, 3);
    for (LONG i = 1; i <= 3; ++i) {
        std::int16_t x = 0;
        // The index passed is the array's own, starting at its lower bound, not at 0. The element
        // is copied out as raw data, so x has to be as wide as a VT_I2 element.
        ASSERT_EQ(SafeArrayGetElement(a, &i, &x), S_OK);
        // Index 1 holds 5 and index 3 holds 7, so the value is the index plus 4.
        EXPECT_EQ(x, 4 + i);
    }
}

TEST(StaticValue, ScalarsConvertToTheCanonicalType) {
    Variant v;
    // v is used again for each conversion below; a successful call replaces what it held, whatever
    // type that was.
    ASSERT_EQ(make_static_value(u"12", false, 0, 0, VT_I4, &v), S_OK);
    EXPECT_EQ(v, Variant(std::int32_t{12}));
    ASSERT_EQ(make_static_value(u"True", false, 0, 0, VT_BOOL, &v), S_OK);
    EXPECT_EQ(v, Variant(true));
    // Not an array item: brackets are part of the text.
    ASSERT_EQ(make_static_value(u"[5]", false, 0, 0, VT_BSTR, &v), S_OK);
    EXPECT_EQ(v, Variant(u"[5]"));
    // No data type: the text is kept.
    ASSERT_EQ(make_static_value(u"abc", false, 0, 0, VT_EMPTY, &v), S_OK);
    EXPECT_EQ(v, Variant(u"abc"));
}

TEST(StaticValue, BadSyntaxIsTheConversionsError) {
    struct Case {
        std::u16string_view text;
        bool is_array;
        VARTYPE type;
        HRESULT hr;
    };
    // The code comes from converting a single element, and one bad element discards the whole
    // array: "[5;x]" fails although 5 converts. "[]" fails because its one empty element is no
    // number. 70000 is an overflow here, unlike in set_record_column, which keeps the low 16 bits.
    const Case cases[] = {
        {u"abc", false, VT_I2, DISP_E_TYPEMISMATCH},
        {u"70000", false, VT_I2, DISP_E_OVERFLOW},
        {u"[5]", false, VT_I2, DISP_E_TYPEMISMATCH},
        {u"5;6", true, VT_ARRAY | VT_I2, DISP_E_TYPEMISMATCH},  // not written as an array
        {u"[5;x]", true, VT_ARRAY | VT_I2, DISP_E_TYPEMISMATCH},
        {u"[]", true, VT_ARRAY | VT_R4, DISP_E_TYPEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf16_to_utf8(c.text));
        // Starts with a value, so the check for empty shows that a failed call clears the output
        // and does not leave the old content in place.
        Variant v(std::int32_t{99});
        EXPECT_EQ(make_static_value(c.text, c.is_array, 0, 5, c.type, &v), c.hr);
        EXPECT_TRUE(v.is_empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Conversions.

TEST(ConversionFill, ChecksRangesOnlyWhereTheyApply) {
    struct Case {
        const char* what;
        LONG kind;
        double eu_low, eu_high, raw_low, raw_high;
        LONG clamp_mode;
        double clamp_low, clamp_high;
        HRESULT hr;
        bool ranges_taken;  // the steps run in order and stop at the first refusal
        bool clamp_taken;
        bool valid;     // values read through it
        bool writable;  // values are written through it
    };
    // Kinds 1 and 2 take the EU and raw ranges first; then kinds 0 to 2 with ClampMode 2 check the
    // clamp range, whose low end must lie below its high end. In "clamp reversed" the first step
    // has already stored its ranges when the second refuses, so the object is left partly filled.
    // Kind 5 takes neither range, and even its equal clamp ends pass.
    const Case cases[] = {
        {"linear", 1, 0, 100, 0, 4095, 0, 0, 0, S_OK, true, false, true, true},
        {"square root", 2, 0, 10, 0, 100, 0, 0, 0, S_OK, true, false, true, true},
        {"reversed raw range", 1, 0, 100, 4095, 0, 0, 0, 0, S_OK, true, false, true, true},
        // Equal ends load, marked: reads or writes through them then fail instead of dividing
        // by zero.
        {"equal raw ends", 1, 0, 100, 0, 0, 0, 0, 0, S_OK, true, false, false, true},
        {"equal EU ends", 2, 5, 5, 0, 10, 0, 0, 0, S_OK, true, false, true, false},
        {"both equal", 1, 5, 5, 3, 3, 0, 0, 0, S_OK, true, false, false, false},
        {"equal raw ends, no scaling", 0, 0, 0, 0, 0, 0, 0, 0, S_OK, false, false, true, true},
        {"kind 0 clamp 2", 0, 0, 0, 0, 0, 2, -5, 5, S_OK, false, true, true, true},
        {"kind 5 clamp 2", 5, 0, 0, 0, 0, 2, -5, 5, S_OK, false, false, true, true},
        {"kind 5 clamp 2 bad range", 5, 0, 0, 0, 0, 2, 10, 10, S_OK, false, false, true, true},
        {"clamp ends equal", 0, 0, 0, 0, 0, 2, 10, 10, E_INVALIDARG, false, false, true, true},
        {"clamp reversed", 1, 0, 1, 0, 1, 2, 10, 5, E_INVALIDARG, true, false, true, true},
        {"clamp mode 1 ignores clamp range", 1, 0, 1, 0, 1, 1, 10, 10, S_OK, true, false, true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConversionRecord r;
        r.ID = 4;
        r.ConversionKind = c.kind;
        r.EuLow = c.eu_low;
        r.EuHigh = c.eu_high;
        r.RawLow = c.raw_low;
        r.RawHigh = c.raw_high;
        r.ClampMode = c.clamp_mode;
        r.ClampLow = c.clamp_low;
        r.ClampHigh = c.clamp_high;
        // A new object for each row, so a range that fill does not take reads as 0.0 and not as a
        // leftover of the row before.
        ComPtr<Conversion> conv = make_com<Conversion>(r.ID);
        EXPECT_EQ(conv->fill(r), c.hr);
        // Kind and clamp mode are stored before any range is checked, so they hold the row's
        // values even when fill returns E_INVALIDARG.
        EXPECT_EQ(conv->kind(), c.kind);
        EXPECT_EQ(conv->clamp_mode(), c.clamp_mode);
        EXPECT_EQ(conv->eu_low(), c.ranges_taken ? c.eu_low : 0.0);
        EXPECT_EQ(conv->eu_high(), c.ranges_taken ? c.eu_high : 0.0);
        EXPECT_EQ(conv->raw_low(), c.ranges_taken ? c.raw_low : 0.0);
        EXPECT_EQ(conv->raw_high(), c.ranges_taken ? c.raw_high : 0.0);
        EXPECT_EQ(conv->clamp_low(), c.clamp_taken ? c.clamp_low : 0.0);
        EXPECT_EQ(conv->clamp_high(), c.clamp_taken ? c.clamp_high : 0.0);
        EXPECT_EQ(conv->canonical_type(), VT_R8);
        EXPECT_TRUE(conv->name().empty());
        // Reading divides by the raw span and writing by the EU span, so the two flags fail
        // separately. Equal raw ends clear valid(), equal EU ends clear writable(). A refused
        // clamp range clears neither; only the return code tells of it.
        EXPECT_EQ(conv->valid(), c.valid);
        EXPECT_EQ(conv->writable(), c.writable);
        // The problem text is present when at least one flag is off, and is added to the output to
        // show which message came unexpectedly.
        EXPECT_EQ(conv->problem().empty(), c.valid && c.writable) << conv->problem();
    }
}

// ---------------------------------------------------------------------------------------------
// Simulation signals.

SimulationSignalRecord signal_row(LONG id, LONG type) {
    SimulationSignalRecord r;
    r.ID = id;
    r.SignalType = type;
    // Every parameter is non-zero, so one that fill leaves out shows up as 0. The values also pass
    // the checks for any type: the period is above 0, the duty between 0 and 1, and the steps at
    // least 2.
    r.Offset = 1;
    r.Amplitude = 2;
    r.Period = 5;
    r.Phase = 0.5;
    r.Duty = 0.25;
    r.Steps = 4;
    return r;
}

TEST(SimulationSignalFill, SetsOnlyTheParametersOfItsType) {
    struct Case {
        LONG type;
        bool offset_amplitude, period_phase, duty, steps;
    };
    // Types 0 and 1 take nothing from the row, type 2 adds offset and amplitude, and types from 3
    // on add period and phase. Duty goes only to 5 and 6, steps only to 7.
    const Case cases[] = {
        {0, false, false, false, false}, {1, false, false, false, false},
        {2, true, false, false, false},  {3, true, true, false, false},
        {4, true, true, false, false},   {5, true, true, true, false},
        {6, true, true, true, false},    {7, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ComPtr<SimulationSignal> s = make_com<SimulationSignal>(1);
        ASSERT_EQ(s->fill(signal_row(1, c.type)), S_OK);
        const SimulationSignal::Parameters p = s->parameters();
        EXPECT_EQ(p.signal_type, c.type);
        EXPECT_EQ(p.offset, c.offset_amplitude ? 1.0 : 0.0);
        EXPECT_EQ(p.amplitude, c.offset_amplitude ? 2.0 : 0.0);
        EXPECT_EQ(p.period, c.period_phase ? 5.0 : 0.0);
        EXPECT_EQ(p.phase, c.period_phase ? 0.5 : 0.0);
        EXPECT_EQ(p.duty, c.duty ? 0.25 : 0.0);
        EXPECT_EQ(p.steps, c.steps ? 4 : 0);
    }
}

TEST(SimulationSignalFill, RefusesTypesOutsideZeroToSeven) {
    for (LONG type : {8, -1, 100}) {
        SCOPED_TRACE(type);
        SimulationSignalTable table;
        EXPECT_EQ(table.apply(signal_row(3, type)), E_INVALIDARG);
        // A refused row with a new ID leaves no entry behind, so a later lookup gets null instead
        // of a half-filled signal.
        EXPECT_EQ(table.find(3), nullptr);
    }
    // An existing signal stays as it was.
    ComPtr<SimulationSignal> s = make_com<SimulationSignal>(1);
    ASSERT_EQ(s->fill(signal_row(1, 4)), S_OK);
    EXPECT_EQ(s->fill(signal_row(1, 8)), E_INVALIDARG);
    // The type is checked before anything is changed, so a refused refill keeps the running signal
    // as type 4.
    EXPECT_EQ(s->signal_type(), 4);
}

TEST(SimulationSignalFill, MarksSignalsThatCannotGenerate) {
    struct Case {
        const char* what;
        LONG type;
        double period, duty;
        LONG steps;
        const char* problem;  // empty: valid
    } cases[] = {
        {"counter without period", 0, 0, 0, 0, ""},
        {"random without period", 2, 0, 0, 0, ""},
        {"ramp", 3, 5, 0, 0, ""},
        {"ramp period 0", 3, 0, 0, 0, "Period 0 is not above 0"},
        {"sine period -2.5", 4, -2.5, 0, 0, "Period -2.5 is not above 0"},
        {"square duty 0 is a constant", 5, 5, 0, 0, ""},
        {"square period 0", 5, 0, 0.5, 0, "Period 0 is not above 0"},
        {"triangle", 6, 5, 0.5, 0, ""},
        {"triangle duty 0", 6, 5, 0, 0, "Duty 0 is not between 0 and 1"},
        {"triangle duty 1", 6, 5, 1, 0, "Duty 1 is not between 0 and 1"},
        {"staircase", 7, 5, 0, 2, ""},
        {"staircase 1 step", 7, 5, 0, 1, "Steps 1 is below 2"},
        {"staircase period 0", 7, 0, 0, 5, "Period 0 is not above 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // signal_row gives working values, and only the three that the checks look at are
        // replaced.
        SimulationSignalRecord r = signal_row(1, c.type);
        r.Period = c.period;
        r.Duty = c.duty;
        r.Steps = c.steps;
        SimulationSignalTable table;
        // Unlike a type outside 0 to 7, a bad parameter does not refuse the row. The signal can be
        // found in the table, and its users have to ask valid() before generating values.
        ASSERT_EQ(table.apply(r), S_OK);  // loaded either way
        const ComPtr<SimulationSignal> s = table.find(1);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->valid(), std::string(c.problem).empty());
        // Only the parameters that a type uses are checked, which is why a counter passes with
        // period 0. A triangle needs a duty strictly between 0 and 1, while a square wave accepts
        // 0. The text quotes the offending value.
        EXPECT_EQ(s->problem(), c.problem);
    }
}

TEST(SimulationSignalFill, AnotherTypeStartsANewGenerator) {
    ComPtr<SimulationSignal> s = make_com<SimulationSignal>(1);
    ASSERT_EQ(s->fill(signal_row(1, 0)), S_OK);
    s->set_counter(41);
    // Returns the value after the increment, 42, not the 41 that was set.
    EXPECT_EQ(s->increment_counter(), 42);
    // The same type again keeps the generator and its counter.
    ASSERT_EQ(s->fill(signal_row(1, 0)), S_OK);
    // The counter is not part of the record, so it can only survive if the refill keeps the
    // generator it lives in.
    EXPECT_EQ(s->counter(), 42);
    // A ramp: new generator with the ramp's parameters only.
    ASSERT_EQ(s->fill(signal_row(1, 3)), S_OK);
    EXPECT_EQ(s->counter(), 0);
    EXPECT_EQ(s->parameters().period, 5.0);
    // Back to random: period and phase are those of a fresh generator.
    ASSERT_EQ(s->fill(signal_row(1, 2)), S_OK);
    // The ramp had set the period to 5. Type 2 does not take a period, so a generator carried over
    // from the ramp would still show 5 here.
    EXPECT_EQ(s->parameters().period, 0.0);
    EXPECT_EQ(s->parameters().amplitude, 2.0);
}

// ---------------------------------------------------------------------------------------------
// Alarm definitions and device parameters.

TEST(AlarmDefinitionFill, TakesEveryColumn) {
    DigitalAlarmRecord d;
    d.ID = 9;
    d.Name = u"Door";
    d.UpdatePeriod = 0.5;
    d.DefinitionFlag = true;
    d.DefinitionNote = u"note";
    d.Enabled = true;
    d.AlarmState = true;
    d.ActiveText = u"open";
    d.ActiveSeverity = 700;
    d.AckRequired = true;
    ComPtr<DigitalAlarmDefinition> dig = make_com<DigitalAlarmDefinition>();
    ASSERT_EQ(dig->fill(d), S_OK);
    EXPECT_EQ(dig->alarm_id(), 9);
    EXPECT_EQ(dig->name(), u"Door");
    EXPECT_EQ(dig->update_period(), 0.5);
    EXPECT_TRUE(dig->definition_flag());
    EXPECT_EQ(dig->definition_note(), u"note");
    EXPECT_TRUE(dig->enabled());
    EXPECT_TRUE(dig->alarm_state());
    EXPECT_EQ(dig->active_text(), u"open");
    EXPECT_EQ(dig->active_severity(), 700);
    EXPECT_TRUE(dig->ack_required());
    // The row sets no deadband, and the digital definition answers 0.
    EXPECT_EQ(dig->deadband(), 0.0);

    LimitAlarmRecord l;
    l.ID = 3;
    l.Deadband = 1.5;
    // The values stand in the order enabled, limit, text, severity, acknowledge. Levels not
    // assigned here keep their defaults.
    l.Levels[LimitAlarmDefinition::kHi] = {false, 80.0, u"high", 500, true};
    l.Levels[LimitAlarmDefinition::kHiHi] = {true, 95.0, u"very high", 900, false};
    ComPtr<LimitAlarmDefinition> lim = make_com<LimitAlarmDefinition>();
    ASSERT_EQ(lim->fill(l), S_OK);
    EXPECT_EQ(lim->alarm_id(), 3);
    EXPECT_EQ(lim->deadband(), 1.5);
    // A disabled level loads as it is.
    EXPECT_FALSE(lim->level(LimitAlarmDefinition::kHi).enabled);
    EXPECT_EQ(lim->level(LimitAlarmDefinition::kHi).limit, 80.0);
    EXPECT_EQ(lim->level(LimitAlarmDefinition::kHi).text, u"high");
    EXPECT_TRUE(lim->level(LimitAlarmDefinition::kHi).ack_required);
    EXPECT_EQ(lim->level(LimitAlarmDefinition::kHiHi).severity, 900);
    // Level indexes run from the lowest limit to the highest, in the same order as the level
    // blocks of the table's columns.
    EXPECT_EQ(limit_level_name(0), u"LO_LO");
    EXPECT_EQ(limit_level_name(3), u"HI_HI");
}

TEST(DeviceParametersFill, BuildsBothSets) {
    DeviceParametersRecord r;
    r.ID = 5;
    for (std::size_t i = 0; i < r.SetValues.size(); ++i) {
        // Gives each slot a value that tells its index, so a shifted copy is noticed: slot 11
        // holds 111.
        r.SetValues[i] = static_cast<LONG>(100 + i);
    }
    r.SetValues[2] = 200;  // ReadMaxWords loads unchanged, beyond any cap
    r.ExtraValues[0] = -1;
    r.ExtraValues[20] = -1;
    r.SwapWords = true;
    ComPtr<DeviceParameters> p = make_com<DeviceParameters>(r.ID);
    ASSERT_EQ(p->fill(r), S_OK);
    // Refers into the object, so p has to stay alive while s is used.
    const DeviceParameterSet& s = p->set();
    // A set filled from a record has key 0, not the record's ID of 5. That keeps it apart from the
    // built-in sets, whose keys are above 0.
    EXPECT_EQ(s.key(), 0);
    // Slot 0 of values is the key, so SetValues[i] moves to values[i + 1]. The last one, 111, sits
    // at 12, and 13 stays 0. WriteMaxBits comes from SetValues[8], hence 108. The extras shift in
    // the same way: ExtraValues[20] is extra[21], and extra[0] stays 0.
    EXPECT_EQ(s.values[1], 100);
    EXPECT_EQ(s.values[12], 111);
    EXPECT_EQ(s.values[13], 0);
    EXPECT_EQ(s.read_max_bits(), 100);
    EXPECT_EQ(s.read_max_words(), 200);
    EXPECT_EQ(s.write_max_bits(), 108);
    EXPECT_EQ(s.write_max_words(), 109);
    EXPECT_EQ(s.extra[0], 0);
    EXPECT_EQ(s.extra[1], -1);
    EXPECT_EQ(s.extra[21], -1);
    EXPECT_TRUE(s.swap_words);
    EXPECT_FALSE(s.reverse_bits);
}

TEST(DeviceParametersFill, BuiltInSetsByPlcType) {
    struct Case {
        LONG plc_type;
        LONG key, read_bits, read_words, write_bits, write_words;
    };
    // A PLC type outside the known range falls back to set 8, so 0, 12 and -1 all answer key 8
    // with limits 64 and 32. The key therefore tells which set was used, not which type was asked
    // for. Bit and word limits are separate figures: type 3 reads up to 512 bits but 254 words.
    const Case cases[] = {
        {1, 1, 800, 100, 800, 100},  {2, 2, 800, 100, 800, 100},    {3, 3, 512, 254, 800, 60},
        {4, 4, 2000, 125, 800, 100}, {7, 7, 64, 32, 64, 32},        {11, 11, 99, 32, 99, 32},
        {8, 8, 64, 32, 64, 32},      {0, 8, 64, 32, 64, 32},        {12, 8, 64, 32, 64, 32},
        {-1, 8, 64, 32, 64, 32},     {10, 10, 2000, 125, 800, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plc_type);
        const DeviceParameterSet s = builtin_parameter_set(c.plc_type);
        EXPECT_EQ(s.key(), c.key);
        EXPECT_EQ(s.read_max_bits(), c.read_bits);
        EXPECT_EQ(s.read_max_words(), c.read_words);
        EXPECT_EQ(s.write_max_bits(), c.write_bits);
        EXPECT_EQ(s.write_max_words(), c.write_words);
        EXPECT_FALSE(s.swap_words);
        EXPECT_FALSE(s.reverse_bits);
    }
}

// ---------------------------------------------------------------------------------------------
// Parameter tables.

TEST(ParameterTable, RepeatedIdRefillsTheSameObject) {
    ConversionTable table;
    ConversionRecord r;
    r.ID = 7;
    r.ConversionKind = 1;
    // The low ends keep the 0 of a fresh record, so the ranges are 0 to 100 and 0 to 4095.
    r.EuHigh = 100;
    r.RawHigh = 4095;
    ASSERT_EQ(table.apply(r), S_OK);
    const ComPtr<Conversion> first = table.find(7);
    ASSERT_TRUE(first);
    // A data item holds it; the refill reaches the holder too.
    r.EuHigh = 50;
    ASSERT_EQ(table.apply(r), S_OK);
    EXPECT_EQ(table.size(), 1u);
    // Compares addresses. The table has to refill the object it already has, because a replacement
    // would leave earlier holders with the old settings.
    EXPECT_EQ(table.find(7).get(), first.get());
    EXPECT_EQ(first->eu_high(), 50.0);
    // Equal raw ends refill it too, marked invalid for whoever holds it.
    r.RawHigh = 0;
    EXPECT_EQ(table.apply(r), S_OK);
    EXPECT_EQ(table.find(7).get(), first.get());
    EXPECT_FALSE(first->valid());
    // A refill that fails ends with the check's code.
    r.ClampMode = 2;
    // Equal clamp ends are refused only because ClampMode is now 2. The assignment sets both ends
    // to 1.
    r.ClampLow = r.ClampHigh = 1;
    EXPECT_EQ(table.apply(r), E_INVALIDARG);
    // A failed refill does not take the object out of the table, so holders and later lookups
    // still share the same one.
    EXPECT_EQ(table.find(7).get(), first.get());
}

TEST(ParameterTable, AlarmIdentifierComesFromTheFirstRow) {
    DigitalAlarmTable table;
    DigitalAlarmRecord r;
    r.ID = 2;
    r.Name = u"first";
    ASSERT_EQ(table.apply(r), S_OK);
    r.Name = u"second";
    ASSERT_EQ(table.apply(r), S_OK);
    EXPECT_EQ(table.find(2)->alarm_id(), 2);
    // The second row with ID 2 refills the definition, so the later name wins while the identifier
    // stays.
    EXPECT_EQ(table.find(2)->name(), u"second");
}

TEST(ParameterTable, IdsAndClear) {
    ParameterTables tables;
    for (LONG id : {5, 1, 3}) {
        DeviceParametersRecord r;
        r.ID = id;
        ASSERT_EQ(tables.device_parameters.apply(r), S_OK);
    }
    // The rows were applied as 5, 1, 3, so this also shows that ids() sorts and does not return
    // the order of loading.
    EXPECT_EQ(tables.device_parameters.ids(), (std::vector<LONG>{1, 3, 5}));
    EXPECT_EQ(tables.device_parameters.find(4), nullptr);
    // Takes a second reference beside the table's own, which is what keeps the object alive
    // through clear().
    const ComPtr<DeviceParameters> held = tables.device_parameters.find(3);
    tables.clear();
    EXPECT_EQ(tables.device_parameters.size(), 0u);
    // Whoever still holds an object keeps it.
    EXPECT_EQ(held->id(), 3);
    // One reference is left, the one in held. A count of 2 would mean that clear() had not
    // released the table's share.
    EXPECT_EQ(held->ref_count(), 1u);
}

TEST(ConfigTables, NamesAndLoadOrder) {
    const auto& order = config_tables_in_load_order();
    // Conversions load first and data items last, so a conversion already exists when a data item
    // comes to hold it. Positions 5 and 13 are pinned as well: a table inserted ahead of them
    // shifts both.
    EXPECT_EQ(config_table_name(order.front()), u"Conversions");
    EXPECT_EQ(config_table_name(order[5]), u"Template1FoldersRoot");
    EXPECT_EQ(config_table_name(order[13]), u"Ports");
    EXPECT_EQ(config_table_name(order.back()), u"DataItems");
    EXPECT_TRUE(is_parameter_table(ConfigTable::DeviceParameters));
    EXPECT_FALSE(is_parameter_table(ConfigTable::Template1FoldersRoot));
    // The Root tables count as item tables of their template just like those without Root, so both
    // must be covered when a table kind is added.
    EXPECT_TRUE(is_template2_item_table(ConfigTable::Template2DataItemsRoot));
    EXPECT_FALSE(is_template2_item_table(ConfigTable::Template1DataItems));
    EXPECT_TRUE(is_template_item_table(ConfigTable::Template1DataItems));
    EXPECT_TRUE(is_data_item_table(ConfigTable::DataItemsRoot));
    EXPECT_FALSE(is_data_item_table(ConfigTable::Folders));
    // The narrow integer column is asked for as VT_I4, matching the tests above that pass i4
    // values for 8-bit columns; the narrowing happens when the value is stored.
    EXPECT_EQ(column_vartype(ColumnType::Int8), VT_I4);
    EXPECT_EQ(column_vartype(ColumnType::Text), VT_BSTR);
}

}  // namespace
