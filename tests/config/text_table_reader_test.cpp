#include "config/text_table_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "config_test_support.h"
#include "platform/com/variant.h"

using namespace config_test;

namespace {

// A field as get_fields gives it: nullopt for VT_EMPTY, the text for VT_BSTR.
using Field = std::optional<std::string>;
using Row = std::vector<Field>;

// Copies the array into UTF-8 strings, so the row stays valid after the array is gone. A BSTR of
// length 0 becomes an empty string and not nullopt, which keeps a quoted empty field apart from
// one with nothing in it.
Row row_of(const SafeArray& a) {
    Row r;
    SafeArrayAccess<const VARIANT> access(a.get());
    for (const VARIANT& v : access.span()) {
        if (v.vt == VT_EMPTY) {
            r.push_back(std::nullopt);
        } else {
            EXPECT_EQ(v.vt, VT_BSTR);
            r.push_back(utf16_to_utf8(bstr_view(v.bstrVal)));
        }
    }
    return r;
}

// rows and lines run in parallel: lines[i] is the file line that rows[i] came from. When open
// failed, end keeps its initial S_OK and both vectors are empty, so look at open first.
struct ReadResult {
    HRESULT open = S_OK;
    HRESULT end = S_OK;  // what the last move_next gave
    std::vector<Row> rows;
    std::vector<std::size_t> lines;
};

// Reads a section from open to close. The loop leaves on the first result that is not S_OK and
// keeps it in end, so a caller can tell the normal end, S_FALSE, from a line that could not be
// read, E_FAIL. Rows read before a failure stay in the result.
ReadResult read_table(const std::string& path, std::u16string_view table,
                      CodePage cp = CodePage::Utf8) {
    ReadResult r;
    TextTableReader reader(cp);
    r.open = reader.open(table, u16(path));
    // A failed open must leave the reader closed. There is nothing to close on this path, and
    // close would give E_FAIL here.
    if (FAILED(r.open)) {
        EXPECT_FALSE(reader.is_open());
        return r;
    }
    for (;;) {
        r.end = reader.move_next();
        if (r.end != S_OK) {
            break;
        }
        SafeArray fields;
        EXPECT_EQ(reader.get_fields(&fields), S_OK);
        r.rows.push_back(row_of(fields));
        // Taken before the next move_next, while the number still belongs to the row just stored.
        r.lines.push_back(reader.line_number());
    }
    // close must succeed after a failed move_next too: the reader stays open until it is closed,
    // whatever ended the loop.
    EXPECT_EQ(reader.close(), S_OK);
    return r;
}

// Only a dot after the last separator starts an extension, and both slashes count as separators.
// So "My.Files\\Plant" gets .txt appended, "a.b.c" loses just ".c", and the lone dot of "Plant."
// is replaced and not doubled.
TEST(TextFileName, ReplacesTheExtensionOrAppendsTxt) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Plant.mdb", "Plant.txt"},
        {"/srv/calvex/Plant.mdb", "/srv/calvex/Plant.txt"},
        {"Plant.txt", "Plant.txt"},
        {"Plant", "Plant.txt"},
        {"My.Files\\Plant", "My.Files\\Plant.txt"},
        {"My.Files/Plant", "My.Files/Plant.txt"},
        {"a.b.c", "a.b.txt"},
        {"Plant.", "Plant.txt"},
        {"", ".txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_to_utf8(text_file_name(u16(c.in))), c.out) << c.in;
    }
}

// Spaces are kept, a comma at the end adds one more empty field, and a quote that is never closed
// runs to the end of the line. A quote in the middle of a field is kept but still opens quoting:
// in a"b,c"d the comma is therefore text and the second quote is dropped, which leaves the single
// field a"b,cd.
TEST(SplitFields, QuotingRules) {
    struct Case {
        std::string line;
        Row fields;  // nullopt: empty field that did not start with a quote
    } cases[] = {
        {"\"a\"\"b\"", {"a\"b"}},
        {"a,,\"x,y\"", {"a", std::nullopt, "x,y"}},
        {"", {std::nullopt}},
        {"\"\"", {""}},
        {" a , b ", {" a ", " b "}},
        {"x,", {"x", std::nullopt}},
        {",", {std::nullopt, std::nullopt}},
        {"a\"b,c\"d", {"a\"b,cd"}},
        {"\"open,to the end", {"open,to the end"}},
        {"1,\"\",3", {"1", "", "3"}},
    };
    for (const auto& c : cases) {
        // The line is passed as a temporary and the fields are read after it is gone, so their
        // values must not point into it. scratch is declared here so that it lives as long as they
        // are used.
        std::u16string scratch;
        std::vector<SplitField> out;
        TextTableReader::split_fields(u16(c.line), &scratch, &out);
        Row got;
        for (const auto& f : out) {
            // The quoted flag is what separates "" from nothing between two commas, as both have
            // an empty value. Only the unquoted one counts as a missing field.
            if (!f.quoted && f.value.empty()) {
                got.push_back(std::nullopt);
            } else {
                got.push_back(utf16_to_utf8(f.value));
            }
        }
        EXPECT_EQ(got, c.fields) << c.line;
    }
}

// cut_from holds the length before the cut, or 0 if the field was kept whole. Lengths are in
// UTF-16 units.
TEST(SplitFields, CutsFieldsAfter248CharactersWithoutSplittingAPair) {
    std::u16string scratch;
    std::vector<SplitField> out;
    const std::u16string longer(300, u'x');
    // The rest of the long field is skipped up to its comma, so the y after it still arrives as a
    // field of its own.
    TextTableReader::split_fields(longer + u",y", &scratch, &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].value.size(), 248u);
    EXPECT_EQ(out[0].cut_from, 300u);
    EXPECT_EQ(out[1].cut_from, 0u);

    // 247 x and then a character outside the basic plane: its pair would straddle the cut.
    const std::u16string pair = std::u16string(247, u'x') + u"\U0001F600" + u"tail";
    // The pair would take units 248 and 249, so the cut moves back to 247. out still holds the two
    // fields of the call before, so a size of 1 also shows that split_fields replaces its content.
    TextTableReader::split_fields(pair, &scratch, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, std::u16string(247, u'x'));

    // Exactly at the limit: nothing is cut and nothing is reported.
    TextTableReader::split_fields(std::u16string(248, u'y'), &scratch, &out);
    EXPECT_EQ(out[0].value.size(), 248u);
    EXPECT_EQ(out[0].cut_from, 0u);
}

// GoogleTest makes a new fixture for each test, so each has its own TempDir. Within a test, write
// without a name reuses plant.txt: a later call replaces what an earlier one wrote, and an index
// built before that is stale.
class ReaderTest : public ::testing::Test {
  protected:
    std::string write(std::string_view bytes, std::string_view name = "plant.txt") {
        const std::string p = dir_.file(name);
        write_bytes(p, bytes);
        return p;
    }
    TempDir dir_;
};

// E_HANDLE says that the file itself could not be opened. A file that opens but lacks the section
// gives E_FAIL instead.
TEST_F(ReaderTest, MissingFileOrDirectoryIsEHandle) {
    EXPECT_EQ(read_table(dir_.file("absent.txt"), u"Ports").open, E_HANDLE);
    // The directory bears the .txt name that open derives from adir.mdb, so open meets a directory
    // and not a missing name.
    std::filesystem::create_directory(dir_.file("adir.txt"));
    EXPECT_EQ(read_table(dir_.file("adir.mdb"), u"Ports").open, E_HANDLE);
}

TEST_F(ReaderTest, OpensTheTxtNameOfTheConfiguredName) {
    write(crlf({"#PORTS", "header", "1,0,P"}), "Plant.txt");
    // No Plant.mdb exists, so the row can only come from the derived name.
    const ReadResult r = read_table(dir_.file("Plant.mdb"), u"Ports");
    ASSERT_EQ(r.open, S_OK);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0], (Row{"1", "0", "P"}));
}

// The table name is put in upper case behind a "#" and compared with the whole line. The case of
// the line, a space on either side or one more character is enough to make it a different line.
TEST_F(ReaderTest, SectionLineIsMatchedExactly) {
    struct Case {
        std::string section_line;
        HRESULT open;
    } cases[] = {
        {"#PORTS", S_OK},    {"#Ports", E_FAIL},  {"#PORTS ", E_FAIL}, {" #PORTS", E_FAIL},
        {"#PORTSX", E_FAIL}, {"# PORTS", E_FAIL}, {"PORTS", E_FAIL},
    };
    for (const auto& c : cases) {
        const std::string p = write(crlf({c.section_line, "header", "1,0,P"}));
        EXPECT_EQ(read_table(p, u"Ports").open, c.open) << c.section_line;
    }
    // DATAITEMS and DATAITEMSROOT are different sections.
    const std::string p = write(crlf({"#DATAITEMSROOT", "h", "1", "#DATAITEMS", "h", "2"}));
    // A comparison by prefix would stop at #DATAITEMSROOT, which comes first, and give 1.
    EXPECT_EQ(read_table(p, u"DataItems").rows, (std::vector<Row>{{"2"}}));
    EXPECT_EQ(read_table(p, u"DataItemsRoot").rows, (std::vector<Row>{{"1"}}));
}

TEST_F(ReaderTest, HeaderLineIsSkippedAndRowsEndAtTheNextSection) {
    const std::string p = write(crlf({"junk before", "#PORTS", "1,0,LooksLikeData", "2,0,A", "",
                                      "3,0,C", "#DEVICES", "h", "9"}));
    const ReadResult r = read_table(p, u"Ports");
    ASSERT_EQ(r.open, S_OK);
    EXPECT_EQ(r.end, S_FALSE);
    EXPECT_EQ(r.rows, (std::vector<Row>{{"2", "0", "A"}, {std::nullopt}, {"3", "0", "C"}}));
    EXPECT_EQ(r.lines, (std::vector<std::size_t>{4, 5, 6}));
}

TEST_F(ReaderTest, HeaderLineIsSkippedWhateverItHolds) {
    // Even a section line right after the section line is only a header.
    const std::string p = write(crlf({"#PORTS", "#DEVICES", "1"}));
    // Were the second line taken as a section, the rows of Ports would end there and the result
    // would be empty.
    EXPECT_EQ(read_table(p, u"Ports").rows, (std::vector<Row>{{"1"}}));
}

// A section that stops after its own line or its header is not an error: open succeeds and the
// first move_next gives S_FALSE.
TEST_F(ReaderTest, SectionWithoutRowsOrWithoutHeader) {
    EXPECT_TRUE(read_table(write(crlf({"#PORTS", "header"})), u"Ports").rows.empty());
    const ReadResult r = read_table(write(crlf({"#PORTS"})), u"Ports");
    EXPECT_EQ(r.open, S_OK);
    EXPECT_EQ(r.end, S_FALSE);
    EXPECT_TRUE(r.rows.empty());
}

TEST_F(ReaderTest, FirstOfTwoSectionsIsUsed) {
    // The second #PORTS ends the first section like any other line that starts with "#", so row 2
    // is not joined to it.
    const std::string p = write(crlf({"#PORTS", "h", "1", "#PORTS", "h", "2"}));
    EXPECT_EQ(read_table(p, u"Ports").rows, (std::vector<Row>{{"1"}}));
}

TEST_F(ReaderTest, LastLineWithoutCrLfIsIgnored) {
    // The text after the last line end, 2,0,B, is dropped without an error: reading ends as it
    // would at the end of a complete file.
    const std::string p = write("#PORTS\r\nh\r\n1,0,A\r\n2,0,B");
    EXPECT_EQ(read_table(p, u"Ports").rows, (std::vector<Row>{{"1", "0", "A"}}));
    // A section line without CR LF is not a line either.
    EXPECT_EQ(read_table(write("#PORTS"), u"Ports").open, E_FAIL);
}

TEST_F(ReaderTest, LineEndQuirks) {
    // LF only: one long line, so the section line is never seen.
    EXPECT_EQ(read_table(write("#PORTS\nh\n1\n"), u"Ports").open, E_FAIL);
    // CR only: the first character of every following line is swallowed.
    const ReadResult r = read_table(write("#PORTS\rxh\rx12,A\r"), u"Ports");
    ASSERT_EQ(r.open, S_OK);
    EXPECT_EQ(r.rows, (std::vector<Row>{{"12", "A"}}));
    // The character after CR is consumed whatever it is.
    const ReadResult r2 = read_table(write("#PORTS\r\nh\r\n1\r#2\r\n"), u"Ports");
    EXPECT_EQ(r2.rows, (std::vector<Row>{{"1"}, {"2"}}));
}

// The longest 8-bit line has 4095 bytes without its line end; one byte more fails. Which call
// fails depends on where the line stands: open reads up to and including the header, move_next
// reads the rows.
TEST_F(ReaderTest, LineLengthLimits8Bit) {
    const std::string ok(4095, 'a');
    const std::string too_long(4096, 'a');
    ReadResult r = read_table(write(crlf({"#PORTS", "h", ok})), u"Ports");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0]->size(), 248u);  // the field itself is cut

    // In a row: E_FAIL from move_next.
    TextTableReader reader;
    ASSERT_EQ(reader.open(u"Ports", u16(write(crlf({"#PORTS", "h", "1", too_long})))), S_OK);
    EXPECT_EQ(reader.move_next(), S_OK);
    EXPECT_EQ(reader.move_next(), E_FAIL);
    EXPECT_EQ(reader.line_number(), 4u);
    EXPECT_NE(reader.detail().find("line 4"), std::string::npos) << reader.detail();

    // Before the section, in the header line, and in an unterminated tail: E_FAIL from open.
    EXPECT_EQ(read_table(write(crlf({too_long, "#PORTS", "h"})), u"Ports").open, E_FAIL);
    EXPECT_EQ(read_table(write(crlf({"#PORTS", too_long})), u"Ports").open, E_FAIL);
    EXPECT_EQ(read_table(write(crlf({"#DEVICES"}) + too_long), u"Ports").open, E_FAIL);
    // After the section, a long line is never met.
    EXPECT_EQ(read_table(write(crlf({"#PORTS", "h", "1", "#X", too_long})), u"Ports").rows.size(),
              1u);

    // Multi-byte characters count by their bytes: 2048 two-byte characters are too long.
    std::string wide;
    for (int i = 0; i < 2048; ++i) {
        wide += "\xC3\xA9";
    }
    EXPECT_EQ(read_table(write(crlf({wide, "#PORTS", "h"})), u"Ports").open, E_FAIL);
}

// In a UTF-16 file the limit is 2047 units, which is 4094 bytes; 2048 units fail. The long line is
// a row here, so open still succeeds and the error comes from move_next.
TEST_F(ReaderTest, LineLengthLimitsUtf16) {
    const std::string ok(2047, 'a');
    const std::string too_long(2048, 'a');
    ReadResult r = read_table(write(utf16le_with_bom(crlf({"#PORTS", "h", ok}))), u"Ports");
    ASSERT_EQ(r.open, S_OK);
    EXPECT_EQ(r.rows.size(), 1u);
    r = read_table(write(utf16le_with_bom(crlf({"#PORTS", "h", too_long}))), u"Ports");
    EXPECT_EQ(r.open, S_OK);
    EXPECT_EQ(r.end, E_FAIL);
}

TEST_F(ReaderTest, Utf16And8BitFilesGiveTheSameRows) {
    // Conversions comes first, so reading Ports also has to pass over quoted and non-ASCII text.
    // The empty line between the two rows must be counted alike in both encodings for the line
    // numbers to agree.
    const std::string text = crlf({"#CONVERSIONS", "ID,x", "1,\"Grüße, \"\"ok\"\"\",,3.5", "#PORTS",
                                   "ID,Name", "7,0,Läufer Ω,€", "", "8,0,\"a,b\""});
    const ReadResult a = read_table(write(text, "a.txt"), u"Ports");
    const ReadResult b = read_table(write(utf16le_with_bom(text), "b.txt"), u"Ports");
    ASSERT_EQ(a.open, S_OK);
    ASSERT_EQ(b.open, S_OK);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.lines, b.lines);
    EXPECT_EQ(a.rows[0], (Row{"7", "0", "Läufer Ω", "€"}));
    // The code page argument is still UTF-8 here; the byte order mark of the file decides that it
    // is read as UTF-16.
    const ReadResult c = read_table(write(utf16le_with_bom(text), "b.txt"), u"Conversions");
    EXPECT_EQ(c.rows, (std::vector<Row>{{"1", "Grüße, \"ok\"", std::nullopt, "3.5"}}));
}

// The splitting rules a character at a time, as they are written: the reference the reader's
// block-wise search for commas and quotes must agree with.
Row reference_split(std::u16string_view line) {
    Row row;
    std::size_t i = 0;
    for (;;) {
        std::u16string v;
        bool in_quote = i < line.size() && line[i] == u'"';
        const bool quoted = in_quote;
        i += quoted ? 1 : 0;
        for (; i < line.size(); ++i) {
            const char16_t c = line[i];
            if (in_quote) {
                if (c == u'"') {
                    in_quote = false;
                } else {
                    v += c;
                }
            } else if (c == u',') {
                break;
            } else {
                v += c;
                in_quote = c == u'"';
            }
        }
        if (v.size() > TextTableReader::kMaxFieldLength) {
            const bool high = v[TextTableReader::kMaxFieldLength - 1] >= 0xD800 &&
                              v[TextTableReader::kMaxFieldLength - 1] <= 0xDBFF;
            v.resize(TextTableReader::kMaxFieldLength - (high ? 1 : 0));
        }
        row.push_back(!quoted && v.empty() ? Field{} : Field{utf16_to_utf8(v)});
        if (i >= line.size()) {
            return row;
        }
        ++i;
    }
}

// Commas and quotes are searched 64 characters at a time: every quoting case is shifted across
// those boundaries, in both encodings, with other text around it, and split by the reader
// (values viewed in its line) and by split_fields (values copied) alike.
TEST_F(ReaderTest, RowsSplitByTheRulesAtEveryPositionInTheLine) {
    const std::string cases[] = {
        "\"a\"\"b\"", "a,,\"x,y\"",        "\"\"",         " a , b ",   "x,",
        ",",          "a\"b,c\"d",         "1,\"\",3",     "\"q\"x",    "\"q\"",
        "Grüße,€",    "\"open,to the end", "\"ü\"\"\",,ä", "\"a\"\"\"", "a\"",
    };
    for (const std::string& c : cases) {
        std::vector<std::string> lines;
        for (std::size_t shift = 0; shift < 140; shift += 3) {
            lines.push_back(std::string(shift, 'p') + "," + c);
            lines.push_back(std::string(shift, 'p') + "," + c + "," + std::string(70, 'z') + c);
        }
        // A field longer than the cut, with a quote and commas past it.
        lines.push_back("\"" + std::string(300, 'l') + "\"\"" + c + "\"," + c);
        std::string text = "#PORTS\r\nID\r\n";
        for (const std::string& l : lines) {
            text += l + "\r\n";
        }
        for (const bool utf16 : {false, true}) {
            const ReadResult r =
                read_table(write(utf16 ? utf16le_with_bom(text) : text, "rows.txt"), u"Ports");
            ASSERT_EQ(r.open, S_OK) << c;
            ASSERT_EQ(r.rows.size(), lines.size()) << c;
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const std::u16string line = u16(lines[k]);
                EXPECT_EQ(r.rows[k], reference_split(line)) << lines[k];
                std::u16string scratch;
                std::vector<SplitField> out;
                TextTableReader::split_fields(line, &scratch, &out);
                Row copied;
                for (const SplitField& f : out) {
                    copied.push_back(!f.quoted && f.value.empty() ? Field{}
                                                                  : Field{utf16_to_utf8(f.value)});
                }
                EXPECT_EQ(copied, reference_split(line)) << lines[k];
            }
        }
    }
}

TEST_F(ReaderTest, Utf16OddLastByteAndBomOnly) {
    std::string bytes = utf16le_with_bom(crlf({"#PORTS", "h", "1"}));
    // Half a UTF-16 unit after the last line end. It must neither become a row nor spoil the one
    // before it.
    bytes.push_back('2');
    EXPECT_EQ(read_table(write(bytes), u"Ports").rows, (std::vector<Row>{{"1"}}));
    // A file with no lines can be opened but has no section, hence E_FAIL and not E_HANDLE.
    EXPECT_EQ(read_table(write("\xFF\xFE"), u"Ports").open, E_FAIL);
    EXPECT_EQ(read_table(write(""), u"Ports").open, E_FAIL);
}

TEST_F(ReaderTest, Utf8ByteOrderMarkIsSkipped) {
    // If the mark were left in the text, it would be part of the first line, which would then no
    // longer equal #PORTS.
    const ReadResult r =
        read_table(write("\xEF\xBB\xBF" + crlf({"#PORTS", "h", "1,Ä"})), u"Ports", CodePage::Utf8);
    ASSERT_EQ(r.open, S_OK);
    EXPECT_EQ(r.rows, (std::vector<Row>{{"1", "Ä"}}));
    // A byte order mark says UTF-8 whatever the code page setting.
    EXPECT_EQ(read_table(write("\xEF\xBB\xBF" + crlf({"#PORTS", "h", "1,Ä"})), u"Ports",
                         CodePage::Windows1252)
                  .rows,
              (std::vector<Row>{{"1", "Ä"}}));
}

TEST_F(ReaderTest, Windows1252AndMalformedUtf8) {
    // In UTF-8, C4 needs a continuation byte that E9 is not, and E9 80 starts a three-byte
    // character that the CR breaks off. Those last two bytes still get one replacement character
    // each, so the result has three.
    const std::string bytes = crlf({"#PORTS", "h", "\xC4\xE9\x80"});
    EXPECT_EQ(read_table(write(bytes), u"Ports", CodePage::Windows1252).rows,
              (std::vector<Row>{{"Äé€"}}));
    // As UTF-8 the same bytes are malformed: one replacement character per bad byte.
    EXPECT_EQ(read_table(write(bytes), u"Ports", CodePage::Utf8).rows,
              (std::vector<Row>{{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST_F(ReaderTest, LinesAcrossBlockBoundaries) {
    // Lines of every length around 128 bytes, with multi-byte characters in them, over several
    // blocks, so that lines, CR LF pairs and characters fall across block boundaries; then a
    // second section, which the index finds beyond the first blocks.
    std::vector<std::string> lines = {"#PORTS", "h"};
    // Bytes of the UTF-8 form, with 2 for each CR LF. The UTF-16 form is no smaller, so both files
    // span more than three blocks.
    std::size_t size = 0;
    for (int rep = 0; size < 3 * TextTableReader::kBlockSize; ++rep) {
        // The start moves by one from pass to pass, so the passes do not repeat the same series of
        // lengths at once. Below 300 bytes the second field has at most 148 characters, so the cut
        // at 248 does not touch the comparison.
        for (int n = 100 + rep % 7; n < 300; n += 7) {
            std::string l = std::to_string(n) + ",";
            // Each ö adds two bytes, so a line may end one byte above n: for 101 the four bytes of
            // the number and comma grow to 102.
            while (l.size() < static_cast<std::size_t>(n)) {
                l += "ö";
            }
            size += l.size() + 2;
            lines.push_back(l);
        }
    }
    std::string text;
    for (const auto& l : lines) {
        text += l + "\r\n";
    }
    text += crlf({"#DEVICES", "h", "7,Last"});
    for (const std::string& bytes : {text, utf16le_with_bom(text)}) {
        const ReadResult r = read_table(write(bytes), u"Ports");
        // lines also holds the section line and the header, which are not rows. Row i is therefore
        // lines[i + 2].
        ASSERT_EQ(r.rows.size(), lines.size() - 2);
        for (std::size_t i = 0; i < r.rows.size(); ++i) {
            const std::string& l = lines[i + 2];
            EXPECT_EQ(*r.rows[i][0] + "," + r.rows[i][1].value_or(""), l) << i;
        }
        TextFileIndex index;
        ASSERT_EQ(index.build(u16(dir_.file("plant.txt")), CodePage::Auto, {u"Ports", u"Devices"}),
                  S_OK);
        // find ignores the case of the table name.
        ASSERT_NE(index.find(u"devices"), nullptr);
        // Line numbers start at 1 and lines.size() lines come before, so #DEVICES is the next one.
        // Its header follows, and its row is at lines.size() + 3.
        EXPECT_EQ(index.find(u"Devices")->line, lines.size() + 1);
        TextTableReader reader(CodePage::Utf8);
        // With the index, line_number must still count from the top of the file, although the
        // reader may start at the section.
        ASSERT_EQ(reader.open(u"Devices", u16(dir_.file("plant.txt")), &index), S_OK);
        ASSERT_EQ(reader.move_next(), S_OK);
        EXPECT_EQ(reader.line(), u"7,Last");
        EXPECT_EQ(reader.line_number(), lines.size() + 3);
    }
}

// The index counts the lines of each section up to the next line that starts with "#" (any
// name) or the end: the header line included, text after the last CR not, a second section
// line of the same table not counted again.
TEST_F(ReaderTest, IndexCountsTheLinesOfEachSection) {
    const std::string text = crlf({"#PORTS", "h", "1", "", "2", "#OTHER", "x", "#DEVICES", "h", "3",
                                   "#PORTS", "h", "9"}) +
                             "4";
    for (const std::string& bytes : {text, utf16le_with_bom(text)}) {
        write(bytes);
        TextFileIndex index;
        ASSERT_EQ(index.build(u16(dir_.file("plant.txt")), CodePage::Auto,
                              {u"Ports", u"Devices", u"Folders"}),
                  S_OK);
        const struct {
            std::u16string_view table;
            std::size_t line;
            std::size_t lines;
        } cases[] = {{u"Ports", 1, 4}, {u"Devices", 8, 2}, {u"Folders", 0, 0}};
        for (const auto& c : cases) {
            const TextFileIndex::Section* s = index.find(c.table);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->line, c.line) << utf16_to_utf8(c.table);
            EXPECT_EQ(s->lines, c.lines) << utf16_to_utf8(c.table);
        }
    }
}

// An index made before the file changed: the reader finds its section from the top after all.
TEST_F(ReaderTest, StaleIndexFallsBackToASearch) {
    const std::string path = write(crlf({"#PORTS", "h", "1", "#DEVICES", "h", "2"}));
    TextFileIndex index;
    ASSERT_EQ(index.build(u16(path), CodePage::Auto, {u"Ports", u"Devices"}), S_OK);
    write(crlf({"#DEVICES", "h", "3", "#PORTS", "h", "4"}));
    TextTableReader reader;
    ASSERT_EQ(reader.open(u"Devices", u16(path), &index), S_OK);
    ASSERT_EQ(reader.move_next(), S_OK);
    EXPECT_EQ(reader.line(), u"3");
    EXPECT_EQ(reader.line_number(), 3u);

    // A section that the index did not see, or a too long line it saw, is what the file holds
    // now that counts.
    const std::string other = write(crlf({"#PORTS", "h", std::string(5000, 'x')}), "other.txt");
    ASSERT_EQ(index.build(u16(other), CodePage::Auto, {u"Ports", u"Devices"}), S_OK);
    EXPECT_EQ(index.first_too_long_line(), 3u);
    write(crlf({"#PORTS", "h", "5", "#DEVICES", "h", "6"}), "other.txt");
    // Ports had the too long line and Devices was missing when the index was built. Neither
    // finding may be carried over to the new content.
    for (std::u16string_view table : {u"Ports", u"Devices"}) {
        // The readers are not closed in the loop, and open on an open reader gives E_FAIL, so each
        // table needs its own.
        TextTableReader again;
        ASSERT_EQ(again.open(table, u16(other), &index), S_OK);
        EXPECT_EQ(again.move_next(), S_OK);
    }
}

// The default code page, auto: an 8-bit file that is valid UTF-8 is UTF-8, any other is
// Windows-1252 as a whole; the settings utf-8 and windows-1252 force either.
TEST_F(ReaderTest, AutoCodePageDecidesOnceForTheWholeFile) {
    // The literal is split because a hex escape takes all hex digits that follow: "\xB0C" would be
    // read as one escape.
    const std::string cp1252 =
        "Temp \xB0"
        "C \x80";  // Temp °C € in Windows-1252
    const std::string utf8 =
        "Temp \xC2\xB0"
        "C \xE2\x82\xAC";  // the same in UTF-8
    const std::string text = "Temp °C €";
    struct Case {
        std::string name, bytes;
        CodePage setting;
        // The one field expected in the first row, as UTF-8. In the mixed case C3 and 84 are read
        // as Ã and „, which are C3 83 and E2 80 9E in UTF-8.
        std::string row;
        CodePage used;
        std::size_t first_bad_line;
    } cases[] = {
        {"1252 file", crlf({"#PORTS", "h", cp1252}), CodePage::Auto, text, CodePage::Windows1252,
         3},
        {"UTF-8 file", crlf({"#PORTS", "h", utf8}), CodePage::Auto, text, CodePage::Utf8, 0},
        // One byte that is not UTF-8, in another section, makes the whole file Windows-1252:
        // the UTF-8 bytes of the row then read as two characters each.
        {"mixed", crlf({"#PORTS", "h", "\xC3\x84", "#DEVICES", "h", "x\xE9"}), CodePage::Auto,
         "\xC3\x83\xE2\x80\x9E", CodePage::Windows1252, 6},
        // Overlong forms, surrogates and a character cut by the end of the file are not UTF-8.
        {"overlong", crlf({"#PORTS", "h", "A", "\xC0\x80"}), CodePage::Auto, "A",
         CodePage::Windows1252, 4},
        {"surrogate", crlf({"#PORTS", "h", "A", "\xED\xA0\x80"}), CodePage::Auto, "A",
         CodePage::Windows1252, 4},
        {"cut at the end", crlf({"#PORTS", "h", "A"}) + "\xE2\x82", CodePage::Auto, "A",
         CodePage::Windows1252, 4},
        // Forced.
        {"forced UTF-8", crlf({"#PORTS", "h", cp1252}), CodePage::Utf8,
         "Temp \xEF\xBF\xBD"
         "C \xEF\xBF\xBD",
         CodePage::Utf8, 0},
        {"forced 1252", crlf({"#PORTS", "h", "\xC3\x84"}), CodePage::Windows1252,
         "\xC3\x83\xE2\x80\x9E", CodePage::Windows1252, 0},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.bytes);
        const ReadResult r = read_table(path, u"Ports", c.setting);
        ASSERT_EQ(r.open, S_OK) << c.name;
        ASSERT_FALSE(r.rows.empty()) << c.name;
        EXPECT_EQ(r.rows[0], (Row{c.row})) << c.name;
        // The index and a reader opened without one must each come to the same code page as the
        // rows above.
        TextFileIndex index;
        ASSERT_EQ(index.build(u16(path), c.setting, {u"Ports"}), S_OK) << c.name;
        EXPECT_EQ(index.code_page(), c.used) << c.name;
        EXPECT_EQ(index.first_non_utf8_line(), c.first_bad_line) << c.name;
        TextTableReader reader(c.setting);
        ASSERT_EQ(reader.open(u"Ports", u16(path)), S_OK) << c.name;
        EXPECT_EQ(reader.code_page(), c.used) << c.name;
    }
}

// Blocks of ASCII are passed over whole: what is not ASCII must still be checked where a block
// starts inside a character, or ends in one, or holds the only bad byte of the file.
TEST_F(ReaderTest, AutoCodePageAtBlockBoundaries) {
    constexpr std::size_t kBlock = TextTableReader::kBlockSize;
    // ASCII lines of 99 bytes and CR LF up to `at`, then `bytes` there, then ASCII again.
    const auto file_with = [](std::size_t at, const std::string& bytes) {
        std::string f = "#PORTS\r\nh\r\n";
        while (f.size() + 101 <= at) {
            f += std::string(99, 'a') + "\r\n";
        }
        f += std::string(at - f.size(), 'b') + bytes + "\r\n";
        for (int k = 0; k < 300; ++k) {
            f += std::string(99, 'c') + "\r\n";
        }
        return f;
    };
    struct Case {
        std::string name;
        std::size_t at;
        std::string bytes;
        CodePage used;
    } cases[] = {
        {"a character across the first boundary", kBlock - 1, "\xE2\x82\xAC", CodePage::Utf8},
        {"a character across the second boundary", 2 * kBlock - 2, "\xE2\x82\xAC", CodePage::Utf8},
        {"a character that starts a block", kBlock, "\xC2\xB0", CodePage::Utf8},
        {"a lead byte that ends a block", kBlock - 1, "\xC2", CodePage::Windows1252},
        {"a lone continuation that starts a block", kBlock, "\xB0", CodePage::Windows1252},
        {"a bad byte deep in the file", 3 * kBlock + 500, "\xE9", CodePage::Windows1252},
    };
    for (const auto& c : cases) {
        const std::string bytes = file_with(c.at, c.bytes);
        ASSERT_EQ(bytes.substr(c.at, c.bytes.size()), c.bytes) << c.name;
        const std::string path = write(bytes);
        TextFileIndex index;
        ASSERT_EQ(index.build(u16(path), CodePage::Auto, {u"Ports"}), S_OK) << c.name;
        EXPECT_EQ(index.code_page(), c.used) << c.name;
        // The line of the bytes: the lines before them each end with a CR.
        const std::size_t line =
            static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + c.at, '\r')) + 1;
        EXPECT_EQ(index.first_non_utf8_line(), c.used == CodePage::Utf8 ? 0 : line) << c.name;
    }
}

// Calls out of order give E_FAIL and leave the reader usable. Reaching the end is no error and
// repeats: move_next goes on giving S_FALSE until close.
TEST_F(ReaderTest, CallSequenceErrors) {
    TextTableReader reader;
    SafeArray fields;
    EXPECT_EQ(reader.close(), E_FAIL);
    EXPECT_EQ(reader.move_next(), E_FAIL);
    EXPECT_EQ(reader.get_fields(&fields), E_FAIL);
    ASSERT_EQ(reader.open(u"Ports", u16(write(crlf({"#PORTS", "h", "1"})))), S_OK);
    // Refused because the reader is open. The first open stays in force, as the calls below still
    // read its row.
    EXPECT_EQ(reader.open(u"Ports", u16(dir_.file("plant.txt"))), E_FAIL);
    EXPECT_EQ(reader.get_fields(&fields), E_FAIL);  // positioned before the first row
    EXPECT_EQ(reader.move_next(), S_OK);
    EXPECT_EQ(reader.get_fields(&fields), S_OK);
    EXPECT_EQ(reader.move_next(), S_FALSE);
    EXPECT_EQ(reader.move_next(), S_FALSE);
    EXPECT_EQ(reader.close(), S_OK);
    EXPECT_EQ(reader.close(), E_FAIL);
}

TEST_F(ReaderTest, GetFieldsGivesEmptyOrTextVariantsAndNotesCuts) {
    TextTableReader reader;
    // Four fields: nothing, a quoted empty text, x, and 260 z, which is 12 over the limit.
    ASSERT_EQ(reader.open(u"Ports",
                          u16(write(crlf({"#PORTS", "h", ",\"\",x," + std::string(260, 'z')})))),
              S_OK);
    ASSERT_EQ(reader.move_next(), S_OK);
    SafeArray fields;
    ASSERT_EQ(reader.get_fields(&fields), S_OK);
    EXPECT_EQ(fields.lbound(), 0);
    ASSERT_EQ(fields.size(), 4u);
    SafeArrayAccess<const VARIANT> a(fields.get());
    EXPECT_EQ(a.span()[0].vt, VT_EMPTY);
    EXPECT_EQ(a.span()[1].vt, VT_BSTR);
    // A quoted empty field is a BSTR of length 0 and not VT_EMPTY.
    EXPECT_EQ(SysStringLen(a.span()[1].bstrVal), 0u);
    EXPECT_EQ(a.span()[3].vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(a.span()[3].bstrVal), 248u);
    ASSERT_EQ(reader.cut_fields().size(), 1u);
    // The pair is the index of the field, from 0, and its length before the cut. Fields that were
    // kept whole are not listed.
    EXPECT_EQ(reader.cut_fields()[0], (std::pair<std::size_t, std::size_t>{3, 260}));
}

// Names match in any case, and 1252 is accepted for Windows-1252. An unknown name gives false and
// leaves the output as it was, which is why cp is still Windows1252 after 437.
TEST(CodePageSetting, ParsesKnownNames) {
    CodePage cp = CodePage::Utf8;
    EXPECT_TRUE(parse_code_page("1252", &cp));
    EXPECT_EQ(cp, CodePage::Windows1252);
    EXPECT_TRUE(parse_code_page("UTF-8", &cp));
    EXPECT_EQ(cp, CodePage::Utf8);
    EXPECT_TRUE(parse_code_page("Windows-1252", &cp));
    EXPECT_EQ(cp, CodePage::Windows1252);
    EXPECT_FALSE(parse_code_page("437", &cp));
    EXPECT_EQ(cp, CodePage::Windows1252);
    EXPECT_TRUE(parse_code_page("Auto", &cp));
    EXPECT_EQ(cp, CodePage::Auto);
    EXPECT_STREQ(code_page_name(CodePage::Auto), "auto");
    EXPECT_STREQ(code_page_name(CodePage::Windows1252), "windows-1252");
}

// The variable changes between calls within one process, so default_code_page must read it anew
// and not keep its first answer.
TEST(CodePageSetting, DefaultIsAutoUnlessTheEnvironmentNamesAnother) {
    const char* saved = std::getenv("CALVEX_CONFIG_CODE_PAGE");
    // Copied at once, since changing the environment may invalidate the pointer from getenv.
    const std::string old = saved != nullptr ? saved : "";
    ::unsetenv("CALVEX_CONFIG_CODE_PAGE");
    EXPECT_EQ(default_code_page(), CodePage::Auto);
    ::setenv("CALVEX_CONFIG_CODE_PAGE", "windows-1252", 1);
    EXPECT_EQ(default_code_page(), CodePage::Windows1252);
    ::setenv("CALVEX_CONFIG_CODE_PAGE", "utf-8", 1);
    EXPECT_EQ(default_code_page(), CodePage::Utf8);
    // old is empty both for an unset and for an empty variable, so the pointer, compared with null
    // and not read, decides whether to restore or unset.
    if (saved != nullptr) {
        ::setenv("CALVEX_CONFIG_CODE_PAGE", old.c_str(), 1);
    } else {
        ::unsetenv("CALVEX_CONFIG_CODE_PAGE");
    }
}

}  // namespace
