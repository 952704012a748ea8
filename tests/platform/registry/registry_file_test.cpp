// The file: its exact text, the round trip of every value type, UTF-16LE files, malformed files.
#include <gtest/gtest.h>

#include "common/strings.h"
#include "platform/registry/registry_file.h"
#include "tests/platform/registry/registry_test_support.h"

namespace {

// Gives the raw bytes of a registry string, low byte first: u"A" becomes 41 00 and, with nul set,
// 00 00 after it. Passing false leaves the terminator out, for data that a program stored without
// one.
std::vector<BYTE> bytes_of(std::u16string_view s, bool nul = true) {
    std::vector<BYTE> out;
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    if (nul) {
        out.insert(out.end(), {0, 0});
    }
    return out;
}

// Puts the byte order mark FF FE in front and writes each unit low byte first, so Ω (U+03A9)
// becomes A9 03. No terminator is added, as this is file content and not a value.
std::string utf16le_file(std::string_view utf8) {
    std::string out = "\xFF\xFE";
    for (char16_t c : utf8_to_utf16(utf8)) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Parses the text and writes it out again, which gives the one form the writer produces. Comparing
// two results therefore compares the trees and not the spelling of the input. A parse failure is
// reported with its line, but the function still returns whatever the tree holds.
std::string reformat(const std::string& bytes) {
    RegTree tree;
    RegParseError error;
    EXPECT_TRUE(parse_registry_text(bytes, &tree, &error)) << error.line << ": " << error.message;
    return format_registry_text(tree);
}

}  // namespace

using RegistryFile = RegistryFileTest;

TEST_F(RegistryFile, WritesTheExportFormat) {
    RegKey cr;
    ASSERT_EQ(
        cr.create(registry_, HKEY_CLASSES_ROOT, u"AppID\\{8A1DB1E0-11CD-416F-B147-D01D337A08ED}"),
        S_OK);
    ASSERT_EQ(cr.set_string(u"", u"VantrelMorvane DA and Morvane AE"), S_OK);
    ASSERT_EQ(cr.set_string(u"RunAs", u"Interactive User"), S_OK);

    RegKey s = key(u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE");
    // 600000 is 0x927C0 and is written padded to eight lower-case digits, 000927c0.
    ASSERT_EQ(s.set_dword(u"DormantTime", 600000), S_OK);
    ASSERT_EQ(s.set_string(u"DefaultAlarmMessageFormat", u"%s %s"), S_OK);
    // Set last, yet expected as the first line of its section; the other values stay in the order
    // they were set.
    ASSERT_EQ(s.set_string(u"", u"default comes first"), S_OK);
    RegKey c = key(u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration");
    ASSERT_EQ(c.set_string(u"FileName", u"C:\\Plant \"A\"\\plant.txt"), S_OK);
    ASSERT_EQ(c.set_string(u"Größe", u"Ωμέγα 東京"), S_OK);
    // Only plain strings get the quoted form. This one is written as hex(2), its type number, with
    // the UTF-16LE bytes and the terminator.
    ASSERT_EQ(c.set_string(u"Path", u"%ROOT%\\x", REG_EXPAND_SZ), S_OK);
    // Each string ends with a NUL and one more ends the list: 61,00,00,00 for "a", then
    // b2,03,b3,03,00,00 for "βγ", then 00,00.
    ASSERT_EQ(c.set_multi_string(u"List", {u"a", u"βγ"}), S_OK);
    ASSERT_EQ(c.set_binary(u"Bytes", std::vector<BYTE>{0x00, 0xFF, 0x10}), S_OK);
    // A line feed inside quotes would split the line, so this string falls back to hex(1).
    ASSERT_EQ(c.set_string(u"Note", u"a\nb"), S_OK);
    // Thirty bytes are enough to need wrapping: 22 on the first line, then a backslash, then 8 on
    // a line indented by two spaces.
    ASSERT_EQ(c.set_binary(u"Long", std::vector<BYTE>(30, 0xAB)), S_OK);
    EXPECT_EQ(key(u"Drivers\\SerialPorts").set_string(u"COM1:", u"/dev/ttyUSB0"), S_OK);
    // The returned key is dropped at once; creating it is enough to get a section without values.
    key(u"empty");

    // Sibling keys are sorted by name without regard to case, whatever the order of creation:
    // Drivers, empty, SOFTWARE. By character code SOFTWARE would come before empty. Parents such
    // as AppID get a section of their own even when they hold no value.
    EXPECT_EQ(read_file(),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_CLASSES_ROOT\\AppID]\n"
              "\n"
              "[HKEY_CLASSES_ROOT\\AppID\\{8A1DB1E0-11CD-416F-B147-D01D337A08ED}]\n"
              "@=\"VantrelMorvane DA and Morvane AE\"\n"
              "\"RunAs\"=\"Interactive User\"\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\SerialPorts]\n"
              "\"COM1:\"=\"/dev/ttyUSB0\"\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\empty]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\n"
              "@=\"default comes first\"\n"
              "\"DormantTime\"=dword:000927c0\n"
              "\"DefaultAlarmMessageFormat\"=\"%s %s\"\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]\n"
              "\"FileName\"=\"C:\\\\Plant \\\"A\\\"\\\\plant.txt\"\n"
              "\"Größe\"=\"Ωμέγα 東京\"\n"
              "\"Path\"=hex(2):25,00,52,00,4f,00,4f,00,54,00,25,00,5c,00,78,00,00,00\n"
              "\"List\"=hex(7):61,00,00,00,b2,03,b3,03,00,00,00,00\n"
              "\"Bytes\"=hex:00,ff,10\n"
              "\"Note\"=hex(1):61,00,0a,00,62,00,00,00\n"
              "\"Long\"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n"
              "  ab,ab,ab,ab,ab,ab,ab,ab\n"
              "\n");
    // What we write we read back the same.
    EXPECT_EQ(reformat(read_file()), read_file());
}

TEST_F(RegistryFile, EveryValueTypeSurvivesTheRoundTrip) {
    struct Case {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // Long enough for many continuation lines. Since 7 is odd, i * 7 runs through all 256 byte
    // values before it repeats, so each one is written and read back at least once.
    std::vector<BYTE> long_binary(300);
    for (std::size_t i = 0; i < long_binary.size(); ++i) {
        long_binary[i] = static_cast<BYTE>(i * 7);
    }
    // Several rows hold data that does not fit its type: a string without terminator, with an odd
    // length, an inner NUL or a lone surrogate, and a DWORD of three bytes. They must come back
    // byte for byte, not repaired. The length 13 in "multi" counts the inner NULs; bytes_of adds
    // the one that ends the list.
    const std::vector<Case> cases = {
        {u"", REG_SZ, bytes_of(u"the default value")},
        {u"plain", REG_SZ, bytes_of(u"text")},
        {u"escapes \"q\" \\b\\", REG_SZ, bytes_of(u"C:\\dir\\\"quoted\"\\")},
        {u"empty", REG_SZ, bytes_of(u"")},
        {u"Ünïcödé ключ", REG_SZ, bytes_of(u"Grüße, Ωμέγα, 東京, \U0001F600, tab\there")},
        {u"control", REG_SZ, bytes_of(u"a\u0001b\u0001")},
        {u"crlf", REG_SZ, bytes_of(u"line 1\r\nline 2")},
        {u"no terminator", REG_SZ, bytes_of(u"abc", false)},
        {u"odd length", REG_SZ, {0x41, 0x00, 0x42}},
        {u"inner nul", REG_SZ, bytes_of(std::u16string(u"a\0b", 3))},
        {u"lone surrogate", REG_SZ, bytes_of(std::u16string(1, char16_t(0xD800)))},
        {u"expand", REG_EXPAND_SZ, bytes_of(u"%SystemRoot%\\Ünï")},
        {u"multi", REG_MULTI_SZ, bytes_of(std::u16string(u"one\0two\0δρία\0", 13))},
        {u"binary", REG_BINARY, {0x00, 0x01, 0x7F, 0x80, 0xFF}},
        {u"binary empty", REG_BINARY, {}},
        {u"binary long", REG_BINARY, long_binary},
        {u"dword 0", REG_DWORD, {0, 0, 0, 0}},
        {u"dword max", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {u"dword short", REG_DWORD, {1, 2, 3}},
        {u"none", REG_NONE, {1, 2}},
        {u"qword", 0xB, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"odd type", 0x12345678, {9}},
    };
    RegKey k = key(u"Types");
    for (const Case& c : cases) {
        ASSERT_EQ(k.set_value(c.name, c.type, c.data), S_OK) << utf16_to_utf8(c.name);
    }
    // A separate reader of the file, as another process would be.
    RegKey fresh;
    ASSERT_EQ(fresh.open(std::make_shared<Registry>(path_), HKEY_LOCAL_MACHINE, u"Types"), S_OK);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::u16string name;
        DWORD type = 0;
        std::vector<BYTE> data;
        // Index i matches cases[i] because values keep the order in which they were set and the
        // default value, which is listed first, heads the table. A new row with an empty name
        // would have to stay at the top.
        ASSERT_EQ(fresh.enum_value(static_cast<DWORD>(i), &name, &type, &data), S_OK);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(type, c.type) << utf16_to_utf8(c.name);
        EXPECT_EQ(data, c.data) << utf16_to_utf8(c.name);
    }
    std::u16string name;
    // One past the last index must report the end, which also proves that no extra value was
    // stored.
    EXPECT_EQ(fresh.enum_value(static_cast<DWORD>(cases.size()), &name), HRESULT_NO_MORE_ITEMS);
    EXPECT_EQ(reformat(read_file()), read_file());
}

TEST_F(RegistryFile, Utf16FileReadsLikeUtf8) {
    // What an operator may hand us: CR LF, comments, a continued hex line, keys named twice.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; settings\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n"
        "\"ScanRate\"=dword:00000064\r\n"
        "\"Grüße\"=\"Ωμέγα \\\"東京\\\" C:\\\\x\"\r\n"
        "  \"Path\" = hex(2):25,00,41,00,25,00,\\\r\n"
        "      00,00\r\n"
        "\"List\"=hex(7):61,00,00,00,00,00\r\n"
        "@=\"def\"\r\n"
        "\r\n"
        "[hkey_classes_root\\CLSID\\{43065C45-0A9B-4723-9F1C-B47AD81FE6E1}\\Programmable]\r\n"
        "[HKEY_LOCAL_MACHINE\\software\\vantrel\\Calvex DA and Calvex AE]\r\n"
        "\"Bin\"=hex:DE,AD,be,ef\r\n"
        "[HKEY_CLASSES_ROOT]\r\n"
        "@=\"values on a root key\"\r\n";
    write_file(text);
    const std::string utf16_path = dir_ + "/utf16.reg";
    write_file(utf16_path, utf16le_file(text));

    // The UTF-8 file gives the reference; the UTF-16 copy has to produce the same tree.
    const std::string expected = reformat(text);
    EXPECT_EQ(reformat(read_file(utf16_path)), expected);
    // These bytes came from a second section that spells the key in other case. Finding them in
    // lower case shows that the section was read and the digits normalised.
    EXPECT_NE(expected.find("\"Bin\"=hex:de,ad,be,ef"), std::string::npos) << expected;
    // rfind with position 0 tests for a prefix. The root key stands last in the input but has to
    // come first in the output.
    EXPECT_EQ(expected.rfind("Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_CLASSES_ROOT]\n@=\"values on a root key\"\n\n",
                             0),
              0u)
        << expected;

    RegKey k;
    ASSERT_EQ(k.open(Registry::at(utf16_path), HKEY_LOCAL_MACHINE,
                     u"SOFTWARE\\Vantrel\\Calvex DA and Calvex AE", KEY_READ_WRITE),
              S_OK)
        << registry_last_error();
    std::u16string s;
    ASSERT_EQ(k.query_string(u"Grüße", &s), S_OK);
    EXPECT_EQ(s, u"Ωμέγα \"東京\" C:\\x");
    DWORD type = 0;
    ASSERT_EQ(k.query_string(u"Path", &s, &type), S_OK);
    // The bytes were split over two lines; joined they are 25,00,41,00,25,00,00,00, and the query
    // drops the terminator.
    EXPECT_EQ(s, u"%A%");
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // A change rewrites the file as UTF-8 and keeps everything else.
    ASSERT_EQ(k.set_dword(u"ScanRate", 200), S_OK);
    std::string changed = expected;
    const std::string before = "\"ScanRate\"=dword:00000064";
    // 200 is 0xC8. If the old line were not in the text, find would return npos and replace would
    // throw, so the test cannot pass by changing nothing.
    changed.replace(changed.find(before), before.size(), "\"ScanRate\"=dword:000000c8");
    EXPECT_EQ(read_file(utf16_path), changed);
}

TEST_F(RegistryFile, MalformedFileNamesTheLineAndIsNeverOverwritten) {
    struct Case {
        std::string body;  // after the header line and a blank line, so it starts at line 3
        int line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"\"x\"=\"v\"\n", 3, "value outside a key"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", 4, "missing closing quote"},
        {"[HKEY_LOCAL_MACHINE\\A]\nx=1\n", 4, "expected [key] or \"name\"=value"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\" \"y\"\n", 4, "expected \"name\"=value"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"C:\\path\"\n", 4, "backslash"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n", 4, "1 to 8 hex digits"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0a,zz\n", 4, "expected hex bytes"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\n\"x\"=hex:0a,\\\n", 5, "end of the file"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex(q):00\n", 4, "hex(n)"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=-\n", 4, "removing a value"},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"\xC3\x28\"\n", 4, "invalid UTF-8"},
        {"[-HKEY_LOCAL_MACHINE\\A]\n", 3, "removing a key"},
        {"[HKEY_CURRENT_USER\\A]\n", 3, "unknown root key \"HKEY_CURRENT_USER\""},
        {"[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "empty key name"},
        {"[HKEY_LOCAL_MACHINE\\A\n", 3, "expected ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each round needs a fresh directory, because key() could not create anything in the
        // malformed file left by the round before.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        RegKey a = key(u"A");  // opened while the file is still sound
        const std::string bad = "Windows Registry Editor Version 5.00\n\n" + c.body;
        write_file(bad);

        EXPECT_EQ(registry_->check(), HRESULT_BADDB);
        const std::string where = path_ + ":" + std::to_string(c.line) + ": ";
        // The message has to begin with path, line and colon, such as ":4: " after the path; the
        // text that follows is matched by substring only.
        EXPECT_EQ(registry_last_error().rfind(where, 0), 0u) << registry_last_error();
        EXPECT_NE(registry_last_error().find(c.message), std::string::npos)
            << registry_last_error();

        RegKey k;
        EXPECT_EQ(k.open(registry_, HKEY_LOCAL_MACHINE, u""), HRESULT_BADDB);
        DWORD d = 0;
        // The key was opened while the file was good, but it still has to fail: a handle must not
        // go on serving or writing old data.
        EXPECT_EQ(a.query_dword(u"x", &d), HRESULT_BADDB);
        EXPECT_EQ(a.set_dword(u"y", 1), HRESULT_BADDB);
        EXPECT_EQ(a.delete_key(u"B"), HRESULT_BADDB);
        EXPECT_EQ(k.create(registry_, HKEY_LOCAL_MACHINE, u"New"), HRESULT_BADDB);
        // The refused calls must leave the file byte for byte as it was. Treating an unreadable
        // file as an empty registry and saving that would wipe out what the operator could still
        // repair.
        EXPECT_EQ(read_file(), bad);
    }
}

TEST_F(RegistryFile, FaultsOfTheFileAsAWhole) {
    struct Case {
        // The complete file with its encoding, unlike the bodies above, which get a header put in
        // front.
        std::string bytes;
        int line;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "Windows Registry Editor Version 5.00"},
        {utf16le_file("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n") +
             std::string("\x00\xD8", 2),
         4, "unpaired UTF-16 surrogate"},
        {utf16le_file("Windows Registry Editor Version 5.00\n") + "x", 2, "odd number of bytes"},
        {"\xFE\xFFWindows", 1, "big-endian"},
    };
    for (const Case& c : cases) {
        write_file(c.bytes);
        EXPECT_EQ(registry_->check(), HRESULT_BADDB);
        const std::string where = path_ + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(registry_last_error().rfind(where, 0), 0u) << registry_last_error();
        EXPECT_NE(registry_last_error().find(c.message), std::string::npos)
            << registry_last_error();
    }
    // Empty files, with or without a byte order mark, are an empty registry.
    for (const std::string empty : {"", "\xEF\xBB\xBF", "\xFF\xFE", "\n\n"}) {
        write_file(empty);
        // None of these has the header line, so its absence is an error only when the file has
        // other content, as in the REGEDIT4 case.
        EXPECT_EQ(registry_->check(), S_OK);
    }
}
