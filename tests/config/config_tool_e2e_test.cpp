// calvex-config end to end: the built executable on fixture files. Every line of JSON output
// is parsed by python3's json module, and fields are read from the parsed objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"

using namespace config_test;

namespace {

// The record of one finished run. `status` stays -1 when there is no exit code to report, so it
// can never equal an expected 0, 1 or 2. `out_path` outlives the call because `py` reads the
// output again from that file rather than from `out`.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines;
    std::string out_path;
};

// Makes one word for the shell. Within single quotes only a single quote is special, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty string
// becomes '', which still reaches the tool as an argument instead of vanishing.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Gives each test its own temporary directory. googletest builds a new fixture object per test, so
// `runs_` and the files start afresh, and the paths kept in a ToolRun are good only until the test
// ends.
class ToolTest : public ::testing::Test {
  protected:
    // Runs the tool to completion through the shell, with both output streams sent to files that
    // are then read back. The command line is quoted word by word, so spaces, quotes and
    // backslashes in arguments arrive unchanged; only the redirections are left for the shell to
    // interpret.
    ToolRun run(const std::vector<std::string>& args) {
        ToolRun r;
        // A new number per run keeps earlier output on disk, so a test can run the tool twice and
        // still query the first result with `py`. The error file is reused, which works because
        // its text is copied into `r.err` before the return.
        r.out_path = dir_.file("out" + std::to_string(++runs_) + ".txt");
        const std::string err = dir_.file("err.txt");
        std::string cmd = shell_quote(CALVEX_CONFIG_EXE);
        for (const auto& a : args) {
            cmd += " " + shell_quote(a);
        }
        cmd += " > " + shell_quote(r.out_path) + " 2> " + shell_quote(err);
        const int rc = std::system(cmd.c_str());
        // `std::system` answers a wait status, not the exit code, so it has to be decoded: on
        // Linux an exit code of 2 arrives as 512.
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = read_bytes(r.out_path);
        r.err = read_bytes(err);
        std::istringstream in(r.out);
        // `getline` drops the newline and yields no extra empty entry after a final one, so
        // "a\nb\n" gives two lines and empty output gives none.
        for (std::string line; std::getline(in, line);) {
            r.lines.push_back(line);
        }
        return r;
    }

    // Evaluates a Python expression over `objs`, the output lines parsed as JSON (which fails
    // the test when a line is not valid JSON), and answers what it prints.
    std::string py(const ToolRun& r, const std::string& expr) {
        const std::string script = dir_.file("q.py");
        // The expression is pasted into the script as source code, so it must be a single Python
        // expression. Failure messages go to standard output on purpose: that is the stream
        // captured in q.txt and shown by the check below. The compact separators and
        // `ensure_ascii=False` settle the form of the expected strings: no spaces after commas or
        // colons, and letters such as ü left as they are. Objects keep the key order of the tool's
        // output, so comparing a whole object also checks that order.
        write_bytes(script,
                    "import json, sys\n"
                    "objs = []\n"
                    "for n, line in enumerate(open(sys.argv[1], encoding='utf-8'), 1):\n"
                    "    try:\n"
                    "        objs.append(json.loads(line))\n"
                    "    except Exception as e:\n"
                    "        print('INVALID JSON line %d: %s' % (n, e)); sys.exit(3)\n"
                    "    if not isinstance(objs[-1], dict):\n"
                    "        print('line %d is not an object' % n); sys.exit(3)\n"
                    "print(json.dumps(" +
                        expr + ", ensure_ascii=False, separators=(',', ':')))\n");
        const std::string out = dir_.file("q.txt");
        const int rc = std::system(("python3 " + shell_quote(script) + " " +
                                    shell_quote(r.out_path) + " > " + shell_quote(out))
                                       .c_str());
        std::string result = read_bytes(out);
        // An ASSERT cannot be used in a function that returns a value, so the test goes on after a
        // failure here. The caller then gets the error text, or an empty string, in place of the
        // JSON it expects.
        EXPECT_EQ(rc, 0) << result;
        // Python's `print` ends the text with a newline, which the expected strings do not have.
        while (!result.empty() && result.back() == '\n') {
            result.pop_back();
        }
        return result;
    }

    // Without a name, each call in a test passes the same plant.txt, so configurations written in
    // a loop are meant to be used before the next one is written.
    std::string write(const ConfigText& c, const std::string& name = "plant.txt") {
        return c.write(dir_, name);
    }

    TempDir dir_;
    int runs_ = 0;
};

// Checks the layout of a successful report: one count per table in a fixed order, then the
// warnings. Problems that only deserve a warning leave the exit status at 0.
TEST_F(ToolTest, CheckPrintsRowsPerTableAndWarnings) {
    ConfigText c = ConfigText::fixture();
    // Column 34 gets 60 characters, ten more than the 50 named in the expected warning. This row
    // is also counted in the "DataItems 4" below.
    c.add_row("#DATAITEMS",
              item_row({{0, "9"}, {1, "1"}, {2, "Long"}, {34, std::string(60, 'x')}}));
    const std::string path = write(c);
    // The registry's name with another extension reads the .txt file.
    const ToolRun r = run({"check", path.substr(0, path.size() - 4) + ".mdb"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Eighteen table counts and at least one warning. This has to be an ASSERT, because the next
    // comparison takes an iterator 18 entries past the beginning.
    ASSERT_GE(r.lines.size(), 19u);
    const std::vector<std::string> expected = {"Conversions 2",
                                               "SimulationSignals 2",
                                               "DigitalAlarmDefinitions 1",
                                               "LimitAlarmDefinitions 1",
                                               "DeviceParameters 1",
                                               "Template1FoldersRoot 1",
                                               "Template1Folders 1",
                                               "Template1DataItemsRoot 1",
                                               "Template1DataItems 1",
                                               "Template2FoldersRoot 1",
                                               "Template2Folders 0",
                                               "Template2DataItemsRoot 1",
                                               "Template2DataItems 0",
                                               "Ports 1",
                                               "Devices 2",
                                               "Folders 2",
                                               "DataItemsRoot 2",
                                               "DataItems 4"};
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 18), expected);
    // The line in the message is the row's position in the configuration file, so adding or
    // removing fixture lines above it changes the expected number. The same holds for the other
    // warnings that tests look for.
    EXPECT_NE(r.out.find("warning: DataItems line 60, column ItemText: text of 60 characters cut "
                         "to the column's 50"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("warning: Devices line 46, column DeviceParametersID"), std::string::npos);
}

TEST_F(ToolTest, CheckPrintsTheFirstThousandWarningsThenACount) {
    ConfigText c = ConfigText::fixture();
    for (int i = 0; i < 1500; ++i) {
        c.add_row("#CONVERSIONS", "");
    }
    const ToolRun r = run({"check", write(c)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t warnings = 0;
    // `rfind` with position 0 can match only at the start, which makes it a test for the prefix.
    for (const auto& l : r.lines) {
        warnings += l.rfind("warning: ", 0) == 0 ? 1 : 0;
    }
    // One thousand warnings plus the closing count, which carries the same "warning: " prefix and
    // so is counted too.
    EXPECT_EQ(warnings, 1001u);
    ASSERT_FALSE(r.lines.empty());
    // Blank rows give 2,999 warnings; the fixture's own come after them.
    const std::string& last = r.lines.back();
    ASSERT_EQ(last.rfind("warning: ", 0), 0u) << last;
    // The suffix " more warnings" is 14 characters long, and the prefix skipped below is 9.
    // `stoul` then reads the digits and stops at the space.
    ASSERT_EQ(last.substr(last.size() - 14), " more warnings") << last;
    // 2,999 warnings less the 1,000 printed leave 1,999. It is a lower bound because warnings from
    // the fixture itself are added to it.
    EXPECT_GE(std::stoul(last.substr(9)), 1999u) << last;
}

// One invalid byte sequence changes how the whole file is decoded. The test follows the text from
// the warning through to the dumped value, where B0 must appear as ° and 80 as €.
TEST_F(ToolTest, CheckReadsAFileThatIsNotUtf8AsWindows1252) {
    ConfigText c = ConfigText::fixture();
    // The text is split after \xB0 because C is a hexadecimal digit: written in one piece, the
    // escape would swallow it and read \xB0C. A B0 or 80 with no lead byte before it is not valid
    // UTF-8.
    c.add_row("#DATAITEMSROOT", item_row({{0, "3"},
                                          {1, "1"},
                                          {2, "Temp"},
                                          {27, "9"},
                                          {31, "1"},
                                          {34,
                                           "Temp \xB0"
                                           "C \x80"}}));
    const std::string path = write(c);
    const ToolRun r = run({"check", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("warning: line 55: not UTF-8; the whole file is read as Windows-1252"),
              std::string::npos)
        << r.out;
    // With one item ID given, its object comes after the parameter rows, so `objs[-1]` is the
    // item.
    const ToolRun d = run({"dump", "--code-page=auto", path, "Line1.Station3.Temp"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(py(d, "objs[-1]['itemText']"), "\"Temp °C €\"");
    // Forced UTF-8: no such warning.
    const ToolRun u = run({"check", "--code-page=utf-8", path});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out.find("UTF-8"), std::string::npos) << u.out;
}

TEST_F(ToolTest, CheckWarnsOfNegativePortTimeOuts) {
    ConfigText c = ConfigText::fixture();
    c.set_rows("#DEVICES", {"1,1,Station3,0,0,3,1,0,-50,-1,3,5000,0,0,0,0,1,1,100",
                            "2,1,Station4,0,0,4,1,7,1000,1000,3,5000,0,0,1,1,1,1,200"});
    const ToolRun r = run({"check", write(c)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("warning: Devices line 45, column ReadTimeout: -50 ms is negative; "
                         "the port waits its minimum time-out instead"),
              std::string::npos)
        << r.out;
    // Only the start of this message is compared; its full wording is covered by the ReadTimeout
    // check above.
    EXPECT_NE(r.out.find("warning: Devices line 45, column WriteTimeout: -1 ms is negative"),
              std::string::npos)
        << r.out;
}

// An item that cannot be served is still accepted by the loader: the exit status is 0 and the
// warning tells what a client will see.
TEST_F(ToolTest, CheckWarnsOfItemsTheValueTablesCannotServe) {
    ConfigText c = ConfigText::fixture();
    c.add_row("#DATAITEMSROOT",
              item_row({{0, "3"}, {1, "1"}, {2, "Bits"}, {7, "True"}, {9, "8"}, {31, "1"}}));
    const ToolRun r = run({"check", write(c)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("warning: DataItemsRoot line 55: \"Bits\": an array in a bit area; it "
                         "reads with quality 0x04 (configuration error) and cannot be written"),
              std::string::npos)
        << r.out;
}

// Faulty parameters do not stop the load either; the fault appears later as bad quality on the
// values that use them.
TEST_F(ToolTest, CheckWarnsOfParameterObjectsThatCannotGiveAValue) {
    ConfigText c = ConfigText::fixture();
    c.add_row("#CONVERSIONS", "9,0,,0,1,0,100,0,0,0,0,0");
    c.add_row("#SIMULATIONSIGNALS", "9,0,,0,4,0,1,0,0,0,0");
    const ToolRun r = run({"check", write(c)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("warning: Conversions line 5: ID 9: RawLow equals RawHigh (0); values "
                         "read through it have quality 0x04 (configuration error)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("warning: SimulationSignals line 10: ID 9: Period 0 is not above 0; the "
                         "signal reads with quality 0x04 (configuration error)"),
              std::string::npos)
        << r.out;
}

// For a failed load, standard output holds the result code and, for some failures, one diagnostic
// line. The lines are compared as a whole, so extra output fails the test, and both commands must
// report the same failure alike.
TEST_F(ToolTest, FailedLoadsPrintTheResultAndTheDiagnosticText) {
    struct Case {
        ConfigText config;
        std::vector<std::string> lines;
    };
    ConfigText missing_parent = ConfigText::fixture();
    // The row's parent is 8, an ID the configuration does not have; compare the "Long" row of the
    // first test, which loads under parent 1.
    missing_parent.add_row("#DATAITEMS", item_row({{0, "9"}, {1, "8"}, {2, "Orphan"}}));
    ConfigText bad_signal = ConfigText::fixture();
    bad_signal.add_row("#SIMULATIONSIGNALS", "3,0,,0,8,0,1,5,0,0,0");
    ConfigText missing_folder = ConfigText::fixture();
    missing_folder.add_row("#FOLDERS", "3,1,7,Sub,0,0,0,0,0,0,0");
    Case cases[] = {
        {ConfigText::fixture().rename("#PORTS", "#Ports"),
         {"error: 0x80004005 E_FAIL", "Failed opening loader for \"Ports\" in DBExchange."}},
        {ConfigText::fixture().remove("#DEVICEPARAMETERS"), {"error: 0x80004005 E_FAIL"}},
        {missing_parent, {"error: 0x80070057 E_INVALIDARG"}},
        {bad_signal, {"error: 0x80070057 E_INVALIDARG"}},
        {missing_folder,
         {"error: 0x80070057 E_INVALIDARG", "Failed to find recursive parent in DBExchange."}},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.config);
        for (const char* command : {"check", "dump"}) {
            const ToolRun r = run({command, path});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.lines, c.lines) << command << "\n" << r.out;
            EXPECT_NE(r.err.find("calvex-config: "), std::string::npos) << r.err;
        }
    }
    // A FILE named like a command is a FILE (check.txt, absent here).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", dir_.file("absent.txt")},
          {"dump", "check"},
          {"check", "dump"}}) {
        const ToolRun r = run(args);
        // An absent file gives exit status 1, like a failed load. Status 2 is kept for a wrong
        // command line, which shows that "check" and "dump" were taken as file names here.
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.lines, (std::vector<std::string>{"error: 0x80070006 E_HANDLE"})) << args[1];
    }
}

TEST_F(ToolTest, UsageErrorsExitTwo) {
    // This file loads without error in other tests, so status 2 can come only from the command
    // line.
    const std::string path = fixture_path("plant.txt");
    // The pairs mark the limits of the syntax: an option after the command still needs a FILE
    // behind it, the case option takes no value, and `check` accepts nothing after FILE, whereas
    // `dump` takes item IDs there.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"verify", path},
        {"check"},
        {"dump"},
        {"--bogus", "check", path},
        {"--code-page=437", "check", path},
        {"--code-page=", "check", path},  // not the next argument as the value
        {"--names-case-sensitive=1", "check", path},
        {"check", path, "--names-case-sensitive"},  // options come before FILE
        {"check", "--names-case-sensitive"},
        {"check", path, "extra"},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        // The first case has no arguments at all, hence the guard before `args[0]` is read for the
        // message.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find("calvex-config: "), std::string::npos);
    }
    // Help that was asked for is a success and goes to standard output, unlike the usage errors
    // above.
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* topic : {"--names-case-sensitive", "--code-page", "248 characters",
                              "fewer fields", "first parent", ".txt", "EF BB BF", "low bits"}) {
        EXPECT_NE(help.out.find(topic), std::string::npos) << topic;
    }
}

TEST_F(ToolTest, DumpPrintsParametersThenTheTreeDepthFirst) {
    const ToolRun r = run({"dump", fixture_path("plant.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Objects with a `kind` are nodes of the tree. The remaining objects with a `table` are
    // parameter rows, so both conditions are needed to separate them.
    EXPECT_EQ(py(r, "[o.get('table') for o in objs if 'table' in o and 'kind' not in o]"),
              "[\"Conversions\",\"Conversions\",\"SimulationSignals\",\"SimulationSignals\","
              "\"DigitalAlarmDefinitions\",\"LimitAlarmDefinitions\",\"DeviceParameters\"]");
    // Each node comes before its children, and folders come before the items beside them: Tanks
    // and everything below it precede Level, and within Tanks the folder North precedes Mode. The
    // port's own settings follow its devices.
    EXPECT_EQ(py(r, "[o['id'] for o in objs if 'kind' in o]"),
              "[\"Line1\",\"Line1.Station3\",\"Line1.Station3.Tanks\","
              "\"Line1.Station3.Tanks.North\",\"Line1.Station3.Tanks.North.Label\","
              "\"Line1.Station3.Tanks.North.Setpoints\",\"Line1.Station3.Tanks.Mode\","
              "\"Line1.Station3.Level\",\"Line1.Station3.Pump\",\"Line1.Station3.Volume\","
              "\"Line1.Station4\",\"Line1.Station4.Motor\",\"Line1.Station4.Motor.Speed\","
              "\"Line1.Station4.Running\",\"Line1.BaudRate\",\"Line1.ByteSize\","
              "\"Line1.FileName\",\"Line1.OutxCtsFlow\",\"Line1.ParityChecking\","
              "\"Line1.ParityScheme\",\"Line1.RtsControl\",\"Line1.StopBits\"]");
    // Indexes the nodes by full ID. Parameter rows are left out, as their numeric IDs would only
    // repeat from table to table.
    const std::string by_id = "{o['id']: o for o in objs if 'kind' in o}";
    // Answers JSON text, so an expected string carries its quotes while numbers, true and null
    // stand bare. A missing key raises an error in Python and fails the test, so "null" below
    // means the key is present without a value.
    const auto field = [&](const std::string& id, const std::string& key) {
        return py(r, by_id + "['" + id + "']['" + key + "']");
    };
    EXPECT_EQ(field("Line1", "kind"), "\"port\"");
    EXPECT_EQ(field("Line1", "fileName"), "\"COM1:\"");
    EXPECT_EQ(field("Line1", "framingMode"), "0");
    EXPECT_EQ(field("Line1.Station3", "template"),
              "{\"table\":\"Template2FoldersRoot\",\"id\":1,\"name\":\"Tank\"}");
    EXPECT_EQ(field("Line1.Station3", "baseAddress"), "100");
    EXPECT_EQ(field("Line1.Station3", "readMaxWords"), "64");
    EXPECT_EQ(field("Line1.Station3", "swapWords"), "true");
    EXPECT_EQ(field("Line1.Station4", "baseAddress"), "null");  // Template1 wins
    EXPECT_EQ(field("Line1.Station4", "template"),
              "{\"table\":\"Template1FoldersRoot\",\"id\":1,\"name\":\"Pump\"}");
    EXPECT_EQ(field("Line1.Station3.Tanks.North.Setpoints", "static"),
              "{\"lowerBound\":1,\"elements\":[5,6,7]}");
    EXPECT_EQ(field("Line1.Station3.Tanks.North.Setpoints", "type"), "\"VT_ARRAY|VT_I4\"");
    EXPECT_EQ(field("Line1.Station3.Tanks.North.Label", "static"), "\"North tank\"");
    EXPECT_EQ(field("Line1.Station3.Tanks.North.Label", "simulated"), "true");
    // The type offered to clients and the type on the device are separate fields and may differ,
    // as here for an item with a conversion.
    EXPECT_EQ(field("Line1.Station3.Level", "type"), "\"VT_R8\"");
    EXPECT_EQ(field("Line1.Station3.Level", "deviceType"), "\"VT_I2\"");
    EXPECT_EQ(field("Line1.Station3.Level", "conversion"), "1");
    EXPECT_EQ(field("Line1.Station3.Level", "limitAlarm"), "1");
    EXPECT_EQ(field("Line1.Station3.Level", "simulated"), "false");
    EXPECT_EQ(field("Line1.Station3.Pump", "rights"), "1");
    EXPECT_EQ(field("Line1.Station3.Pump", "itemText"), "\"Pump, main\"");
    EXPECT_EQ(field("Line1.Station3.Volume", "address"), "105");
    EXPECT_EQ(field("Line1.Station3.Volume", "rights"), "3");  // area 15, Template2
    EXPECT_EQ(field("Line1.Station3.Tanks.Mode", "signal"), "1");
    EXPECT_EQ(field("Line1.BaudRate", "kind"), "\"setting\"");
    // The whole object is compared, so a further key for this signal would fail the test.
    EXPECT_EQ(py(r, "[o for o in objs if o.get('table') == 'SimulationSignals'][1]"),
              "{\"table\":\"SimulationSignals\",\"id\":2,\"SignalType\":2,\"Offset\":0,"
              "\"Amplitude\":1}");
    EXPECT_EQ(py(r, "[o for o in objs if o.get('table') == 'LimitAlarmDefinitions'][0]['HI']"),
              "{\"Enabled\":false,\"Limit\":80,\"Text\":\"High\",\"Severity\":500,"
              "\"AckRequired\":false}");
    // Once the C++ escapes are removed this is the JSON text "Pump \"A\" fault, stopped": both the
    // inner quotes and the comma must survive the field parsing.
    EXPECT_EQ(py(r,
                 "[o for o in objs if o.get('table') == 'DigitalAlarmDefinitions'][0]"
                 "['ActiveText']"),
              "\"Pump \\\"A\\\" fault, stopped\"");
}

TEST_F(ToolTest, DumpOfUtf16AndReversedFilesIsTheSame) {
    const ToolRun a = run({"dump", fixture_path("plant.txt")});
    const ToolRun b = run({"dump", fixture_path("plant_utf16.txt")});
    const ToolRun c = run({"dump", fixture_path("plant_reversed.txt")});
    ASSERT_EQ(a.status, 0);
    // The raw output is compared, so node order, key order and number format must agree as well,
    // not just the values.
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.out, c.out);
}

// Results follow the order of the arguments. A match is reported in the configuration's own
// spelling, so LEVEL comes back as Level, while an ID that fails is echoed as given with an error
// and leaves the exit status at 0. A selected folder is printed without its children.
TEST_F(ToolTest, DumpSelectedItemIds) {
    const std::string path = fixture_path("plant.txt");
    ToolRun r = run(
        {"dump", path, "line1.station3.LEVEL", "Line1.Station3.Tanks", "Line1.Nope", "Bad/Name"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(py(r, "[o.get('id') for o in objs if 'kind' in o or 'error' in o]"),
              "[\"Line1.Station3.Level\",\"Line1.Station3.Tanks\",\"Line1.Nope\",\"Bad/Name\"]");
    EXPECT_EQ(py(r, "[o['error'] for o in objs if 'error' in o]"),
              "[\"OPC_E_UNKNOWNITEMID\",\"OPC_E_INVALIDITEMID\"]");
    // The parameter rows are printed in full even when items are selected: 2 + 2 + 1 + 1 + 1 = 7.
    EXPECT_EQ(py(r, "len([o for o in objs if 'table' in o and 'kind' not in o])"), "7");

    // With the setting, only the exact spelling resolves.
    r = run(
        {"dump", "--names-case-sensitive", path, "line1.station3.LEVEL", "Line1.Station3.Level"});
    ASSERT_EQ(r.status, 0);
    // Nodes and errors have a string ID and parameter rows an integer one, so the type check keeps
    // the two requested entries. Each then shows its error or, if it resolved, its kind.
    EXPECT_EQ(py(r,
                 "[o.get('error', o.get('kind')) for o in objs if 'id' in o and "
                 "not isinstance(o['id'], int)]"),
              "[\"OPC_E_UNKNOWNITEMID\",\"item\"]");
    // The option is also accepted before the command, with the same result.
    r = run(
        {"--names-case-sensitive", "dump", path, "line1.station3.LEVEL", "Line1.Station3.Level"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(py(r,
                 "[o.get('error', o.get('kind')) for o in objs if 'id' in o and "
                 "not isinstance(o['id'], int)]"),
              "[\"OPC_E_UNKNOWNITEMID\",\"item\"]");
}

TEST_F(ToolTest, JsonIsValidForAnyText) {
    ConfigText c = ConfigText::fixture();
    // Quotes, a backslash, a tab, a control character, non-ASCII letters and an emoji.
    c.add_row("#DATAITEMS", item_row({{0, "9"},
                                      {1, "1"},
                                      {2, "Odd"},
                                      {34, "\"Grüße \"\"x\"\" \\ \t\x01 Ω \xF0\x9F\x98\x80\""}}));
    // The backslash is ordinary text in the configuration file, not an escape. The \x7F stands in
    // an unquoted field, so control characters outside quotes are covered too.
    c.add_row("#DIGITALALARMDEFINITIONS", "2,0,\"a\\b\",0,1,0,\"</script>\",True,True,\x7F,1,0");
    const ToolRun r = run({"dump", write(c)});
    ASSERT_EQ(r.status, 0) << r.err;
    // `py` decodes the tool's line and encodes it again, so the escapes expected here are
    // Python's. The tool may escape differently as long as the decoded text is the same. The
    // doubled quotes in the row stand for one quote each.
    EXPECT_EQ(py(r,
                 "{o['id']: o for o in objs if 'kind' in o}['Line1.Station3.Tanks.Odd']"
                 "['itemText']"),
              "\"Grüße \\\"x\\\" \\\\ \\t\\u0001 Ω 😀\"");
    EXPECT_EQ(py(r, "[o['Name'] for o in objs if o.get('table') == 'DigitalAlarmDefinitions']"),
              "[\"Pump fault\",\"a\\\\b\"]");
    // Every line parsed (py fails the test otherwise), and there is one per node.
    EXPECT_EQ(py(r, "len(objs)"), std::to_string(r.lines.size()));
}

}  // namespace
