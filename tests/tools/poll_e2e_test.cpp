// calvex-poll end to end: the real executable against calvex-plcsim on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/driver/plcsim_support.h"
#include "tests/support/oracles.h"

namespace {

using plcsim_test::LoggedFrame;
using plcsim_test::run_tool;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;

// The tool's trace file and registry go to a directory of the test's own.
class Environment : public ::testing::Environment {
  public:
    // Runs before the first test. The variables are set in this process, whose environment a child
    // process inherits. The process id in the name keeps test programs that run at the same time
    // out of each other's directory.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-poll-e2e-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
    }
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // the run.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::filesystem::path dir_;
};
// The variable exists for its initializer, which registers the environment before main() starts
// the tests. GoogleTest takes ownership of the object and deletes it, so nothing here may.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Runs the executable that CALVEX_POLL_EXE names, with these arguments, and hands back its exit
// status, output and error text.
ToolRun poll(std::vector<std::string> args) {
    return run_tool(CALVEX_POLL_EXE, args);
}

// The tests compare whole lines, so the key order here must be the tool's. value, quality and
// state are put in as they are, without quotes, which lets a caller pass "null" as well as a
// number.
std::string read_line(int area, int address, const std::string& value, const std::string& quality,
                      const std::string& state) {
    return "{\"area\":" + std::to_string(area) + ",\"address\":" + std::to_string(address) +
           ",\"value\":" + value + ",\"quality\":" + quality + ",\"state\":" + state + "}";
}
// A value that was read: quality 192 (0xC0) is OPC's good quality, and state 0 means no failure.
// The value is written in decimal, so 0x1234 is expected as 4660.
std::string good(int area, int address, int value) {
    return read_line(area, address, std::to_string(value), "192", "0");
}
// The result of one written block, which may cover several addresses: count is the number of
// values from first on. state is text for the same reason as in read_line().
std::string write_line(int area, int first, int count, const std::string& state) {
    return "{\"area\":" + std::to_string(area) + ",\"first\":" + std::to_string(first) +
           ",\"count\":" + std::to_string(count) + ",\"state\":" + state + "}";
}

// The trace messages, without their time stamps.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    return test_support::trace_messages(file);
}

// Every area: where the simulator keeps it, and where the test puts a value.
struct AreaCase {
    int area;
    const char* mem;  // the simulator's memory
    int address;      // register, or bit for the bit-addressed areas
    int value;        // a word, or 1 for a bit
};
// Areas 0 and 15, 1 and 17, 8 and 16, and 9 and 18 share a simulator memory, so their addresses
// differ and no row overwrites another. The address just below each one must stay unset, because
// the read test expects 0 there. The tests take a value of 1 to mean a bit, so a word must have
// some other value.
const AreaCase kAreas[] = {
    {0, "X", 3, 1},          {1, "Y", 19, 1},        {2, "R", 35, 1},         {3, "TS", 3, 1},
    {4, "CS", 4, 1},         {5, "T", 5, 0x1555},    {6, "C", 6, 0x1666},     {7, "D", 107, 0x1777},
    {8, "XW", 208, 0x1888},  {9, "YW", 209, 0x1999}, {10, "RW", 210, 0x1AAA}, {11, "S", 179, 1},
    {12, "SW", 212, 0x1CCC}, {13, "Z", 211, 1},      {14, "W", 214, 0x1EEE},  {15, "X", 243, 1},
    {16, "XW", 216, 0x2000}, {17, "Y", 275, 1},      {18, "YW", 218, 0x2222}, {19, "L", 307, 1},
    {20, "LW", 220, 0x2444}, {21, "F", 221, 0x2555},
};

// Four upper-case digits without a prefix, the form in which the simulator takes and answers
// words: 7 gives "0007".
std::string hex4(int v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v);
    return text;
}

TEST(PollTool, ReadsEveryAreaInOneOperation) {
    Simulator sim;
    std::vector<std::string> args = {"--json", sim.path()};
    std::vector<std::string> expected;
    for (const AreaCase& c : kAreas) {
        const bool bit = c.value == 1;
        sim.ok("set 1 " + std::string(c.mem) + " " + std::to_string(c.address) + " " +
               (bit ? "1" : hex4(c.value)));
        // The register (bit) and its neighbour, which holds 0.
        args.push_back(std::to_string(c.area) + ":" + std::to_string(c.address - 1) + ":2");
        // Results follow the order of the arguments, then rising addresses. For area 7 the
        // argument is "7:106:2", and the lines are 106 with 0 and 107 with 6007 (0x1777).
        expected.push_back(good(c.area, c.address - 1, 0));
        expected.push_back(good(c.area, c.address, c.value));
    }
    // One run carries all 22 specs and must give 44 lines, two for each area.
    const ToolRun run = poll(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out_lines(), expected);
}

TEST(PollTool, WritesEveryAreaOneLinePerBlockInPlanOrder) {
    Simulator sim;
    std::vector<std::string> args = {"--json", "--write", sim.path()};
    for (const AreaCase& c : kAreas) {
        // The 0x is needed because the tool reads bare digits as decimal. Area 7 becomes
        // "7:107=0x1777" and area 0 becomes "0:3=1".
        args.push_back(std::to_string(c.area) + ":" + std::to_string(c.address) + "=" +
                       (c.value == 1 ? "1" : "0x" + hex4(c.value)));
    }
    const ToolRun run = poll(args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> expected;
    // The plan's order, which is not the order of the arguments: the bit areas come first and the
    // word areas after them, so 11 comes right behind 2, and 5 to 7 come late. The inner loop only
    // looks up the row for each area.
    for (const int area :
         {0, 1, 2, 11, 3, 4, 13, 19, 15, 17, 8, 9, 16, 18, 10, 12, 5, 6, 7, 14, 20, 21}) {
        for (const AreaCase& c : kAreas) {
            if (c.area == area) {
                expected.push_back(write_line(area, c.address, 1, "0"));
            }
        }
    }
    EXPECT_EQ(run.out_lines(), expected);
    // The result lines show what the tool reports; asking the simulator shows that each value
    // reached the right memory and address.
    for (const AreaCase& c : kAreas) {
        const std::string text = c.value == 1 ? "1" : hex4(c.value);
        EXPECT_EQ(sim.command("get 1 " + std::string(c.mem) + " " + std::to_string(c.address)),
                  "ok " + text)
            << c.area;
    }
}

TEST(PollTool, SpecsAreGroupedLikeTheServerGroupsThem) {
    Simulator sim;
    sim.ok("set 1 D 100 1234 0005 0006");
    sim.ok("set 1 D 110 FFFF");
    // The specs overlap, are out of address order, and name the area by letter, by number and in
    // lower case.
    const ToolRun run =
        poll({"--json", "--read-word-gap", "10", sim.path(), "D:110", "7:100:3", "d:101"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The lines follow the specs and not the frame: 110 comes first, and 101 appears twice because
    // two specs ask for it.
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{good(7, 110, 0xFFFF), good(7, 100, 0x1234), good(7, 101, 5),
                                        good(7, 102, 6), good(7, 101, 5)}));
    const std::vector<LoggedFrame> rx = sim.requests();
    // One frame serves all three specs. It reads 11 words from 100 to 110, including the seven
    // unrequested registers 103 to 109, which the gap of 10 allows. The ASSERT also guards the
    // index into rx below.
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].bytes.substr(0, 15), "(A01DRD0100,11&");
}

TEST(PollTool, WritesWordsOfSeveralRegistersAndTValuesOnePerFrame) {
    Simulator sim({"--station", "3"});
    // The station given to the tool must be the simulator's. 43981 is decimal for 0xABCD, so
    // hexadecimal and decimal values can be mixed in one list.
    const ToolRun run =
        poll({"--json", "--station", "3", "--write", sim.path(), "D:100=0x1234,43981", "T:5=7,8"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The two D words travel as one block of two, while the T values become two blocks of one
    // each. T comes first although it was given last, because the lines are in plan order.
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{write_line(5, 5, 1, "0"), write_line(5, 6, 1, "0"),
                                        write_line(7, 100, 2, "0")}));
    EXPECT_EQ(sim.command("get 3 D 100 2"), "ok 1234 ABCD");
    EXPECT_EQ(sim.command("get 3 T 5 2"), "ok 0007 0008");
    const std::vector<LoggedFrame> rx = sim.requests();
    ASSERT_EQ(rx.size(), 3u);
    // The D block is the last of the three frames. Its text holds the address, the count and both
    // words in hexadecimal; what follows the "&" is not compared.
    EXPECT_EQ(rx[2].bytes.substr(0, 24), "(A03DWD0100,2,1234,ABCD&");
}

TEST(PollTool, ATableWithoutJson) {
    Simulator sim;
    sim.ok("set 1 D 100 1234");
    const ToolRun run = poll({sim.path(), "D:100", "X:3"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = run.out_lines();
    // A heading and one line for each value. The ASSERT stops the test before the lines are
    // indexed if one is missing.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(0, 16), "AREA     ADDRESS");
    EXPECT_NE(lines[1].find("D(7)"), std::string::npos);
    // The table shows a word both ways, 4660 in decimal and 0x1234 in hexadecimal.
    EXPECT_NE(lines[1].find("4660"), std::string::npos);
    EXPECT_NE(lines[1].find("0x1234"), std::string::npos);
    EXPECT_NE(lines[1].find("0 ok"), std::string::npos);
    EXPECT_NE(lines[2].find("X(0)"), std::string::npos);
}

// A silent station, a sum check error and a PLC error reply: exit 1, the values null, state 3,
// and the driver's messages in the trace file.
TEST(PollTool, LineFailuresExitOne) {
    struct Case {
        const char* fault;
        std::vector<std::string> trace;
    };
    // A reply that arrives but cannot be used leaves two messages, its own reason and then the
    // general receive error. A silent station leaves only the second.
    const Case cases[] = {
        {"noreply on", {" recv error"}},
        {"badsum on", {" sum check error", " recv error"}},
        {"error on", {" PLC Error: CE error code: 0006", " recv error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Simulator sim;
        sim.ok(std::string("fault 1 ") + c.fault);
        const auto trace = std::filesystem::temp_directory_path() /
                           ("calvex-poll-trace-" + std::to_string(::getpid()) + ".tbl");
        // The trace is compared as a whole, so a file left by the case before, which has the same
        // name, would add lines to it.
        std::filesystem::remove(trace);
        const ToolRun run = poll(
            {"--json", "--read-timeout", "200", "--trace", trace.string(), sim.path(), "D:100:2"});
        EXPECT_EQ(run.status, 1);
        // The request fails as a whole, yet each requested register still gets its own line.
        // Quality 24 (0x18) is OPC's bad quality for a communication failure.
        EXPECT_EQ(run.out_lines(),
                  (std::vector<std::string>{read_line(7, 100, "null", "24", "3"),
                                            read_line(7, 101, "null", "24", "3")}));
        std::vector<std::string> expected;
        for (const std::string& t : c.trace) {
            // Each trace message starts with the path of the port, here the simulator's terminal.
            expected.push_back(sim.path() + t);
        }
        EXPECT_EQ(lines_of(trace), expected);
        std::filesystem::remove(trace);
    }
}

TEST(PollTool, AWriteToASilentStationExitsOne) {
    Simulator sim;
    sim.ok("fault 1 noreply on");
    const ToolRun run =
        poll({"--json", "--read-timeout", "100", "--write", sim.path(), "D:0=1", "Y:18=1,0"});
    EXPECT_EQ(run.status, 1);
    // "Y:18=1,0" is one block of two bits. It comes before the D block in plan order, and both are
    // reported, so the first failure does not hide the second.
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{write_line(1, 18, 2, "3"), write_line(7, 0, 1, "3")}));
}

TEST(PollTool, AreasNotAdmittedForThePlcTypeAreNotRead) {
    Simulator sim({"--station", "1:0"});
    sim.ok("set 1 D 0 0042");
    const ToolRun run = poll({"--json", "--plc-type", "0", sim.path(), "S:0", "D:0", "F:5:2"});
    EXPECT_EQ(run.status, 1);
    // A refused area has null for quality and state too, which tells it from a failed read with
    // its quality 24 and state 3. The D register between the two refused specs is still read (0x42
    // is 66), but one refused spec is enough for exit status 1.
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{read_line(11, 0, "null", "null", "null"), good(7, 0, 0x42),
                                        read_line(21, 5, "null", "null", "null"),
                                        read_line(21, 6, "null", "null", "null")}));
    // Only the D register causes a frame; the refused areas never reach the line.
    EXPECT_EQ(sim.requests().size(), 1u);

    const ToolRun write =
        poll({"--json", "--plc-type", "0", "--write", sim.path(), "F:5=1", "D:1=2"});
    EXPECT_EQ(write.status, 1);
    // A refused block has a null state, and the D block is written all the same. Plan order puts
    // area 7 before area 21, although F was given first.
    EXPECT_EQ(write.out_lines(),
              (std::vector<std::string>{write_line(7, 1, 1, "0"), write_line(21, 5, 1, "null")}));
}

TEST(PollTool, RepeatedRunsTakeASilentStationOffline) {
    Simulator sim;
    sim.ok("fault 1 noreply on");
    // The offline time is far longer than the four runs take, so the station cannot be tried again
    // before the test ends.
    const ToolRun run = poll({"--json", "--read-timeout", "100", "--failure-limit", "2",
                              "--offline-time", "60000", "--repeat", "4", sim.path(), "D:0"});
    EXPECT_EQ(run.status, 1);
    // The first two runs wait for a reply and report state 3. That reaches the failure limit of 2,
    // and the next two report state 1 instead.
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{
                  read_line(7, 0, "null", "24", "3"), read_line(7, 0, "null", "24", "3"),
                  read_line(7, 0, "null", "24", "1"), read_line(7, 0, "null", "24", "1")}));
    // Two requests for four runs: once the station is offline, a run sends nothing and does not
    // wait for the timeout.
    EXPECT_EQ(sim.requests().size(), 2u);
}

TEST(PollTool, TheIntervalSpacesTheRuns) {
    Simulator sim;
    const ToolRun run = poll({"--repeat", "3", "--interval", "300", sim.path(), "D:0"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The first "# run 3" must also be the last "# run" heading, so no fourth run follows.
    EXPECT_EQ(run.out.find("# run 3"), run.out.rfind("# run"));
    const std::vector<LoggedFrame> rx = sim.requests();
    ASSERT_EQ(rx.size(), 3u);
    // Lower bounds only, with room for a loaded machine delaying one frame more than the next:
    // each run starts 300 ms after the previous one started, while runs without the interval
    // would follow each other within one exchange (a few tens of milliseconds).
    EXPECT_GE(rx[1].seconds - rx[0].seconds, 0.2);
    EXPECT_GE(rx[2].seconds - rx[1].seconds, 0.2);
}

TEST(PollTool, APortThatDoesNotOpenExitsOneWithOneLine) {
    const ToolRun run = poll({"--json", "/dev/calvex-no-such-line", "D:0"});
    EXPECT_EQ(run.status, 1);
    // Without an open port there is no result to report, so standard output stays empty and the
    // reason goes to standard error alone.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("calvex-poll: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST(PollTool, UsageErrorsExitTwoWithOneLine) {
    // Several rows go one step past a limit: 65536 does not fit a word, "D:65535:2" would end at
    // address 65536, and 22 follows the last area, 21. Others contradict themselves: "D:0:3=1,2"
    // announces three values and gives two, and a second "D:0" writes the same register again.
    const std::vector<std::vector<std::string>> cases = {
        {"--write", "/dev/null", "D:0=0x10000"},
        {"--write", "/dev/null", "D:0=65536"},
        {"--write", "/dev/null", "D:0=-1"},
        {"--write", "/dev/null", "X:0=2"},
        {"--write", "/dev/null", "D:0=1", "D:0=2"},
        {"--write", "/dev/null", "D:0:3=1,2"},
        {"--write", "/dev/null", "D:0"},
        {"/dev/null", "D:0=1"},
        {"/dev/null"},
        {},
        {"/dev/null", "Q:1"},
        {"/dev/null", "22:1"},
        {"/dev/null", "D:x"},
        {"/dev/null", "D:65536"},
        {"/dev/null", "D:65535:2"},
        {"/dev/null", "D:0:0"},
        {"--bogus", "/dev/null", "D:0"},
        {"--station", "100", "/dev/null", "D:0"},
        {"--parity", "5", "/dev/null", "D:0"},
        {"--baud"},
        {"--trace=", "/dev/null", "D:0"},  // not the next argument as the value
        {"--json=1", "/dev/null", "D:0"},
        {"--station", "010x", "/dev/null", "D:0"},
        {"--config", "Plant.mdb", "--baud", "9600", "Line1.Plc1.Level"},
        {"--subscribe", "100", "/dev/null", "D:0"},
        {"--config", "Plant.mdb", "--write", "Line1.Plc1.Level"},
    };
    for (const auto& args : cases) {
        const ToolRun run = poll(args);
        std::string joined;
        for (const std::string& a : args) {
            joined += a + " ";
        }
        // Status 2 keeps a usage error apart from a line failure, which gives 1. Many rows name
        // /dev/null as the port, and it is the arguments that must be refused, not the port.
        EXPECT_EQ(run.status, 2) << joined;
        EXPECT_EQ(run.out, "") << joined;
        EXPECT_EQ(run.err.rfind("calvex-poll: ", 0), 0u) << joined << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << joined << run.err;
    }
}

TEST(PollTool, HelpDocumentsTheTool) {
    const ToolRun run = poll({"--help"});
    EXPECT_EQ(run.status, 0);
    // Checks only that each name occurs somewhere in the text on standard output. An option added
    // to the tool needs a row here to be covered.
    for (const char* text : {"Usage: calvex-poll",
                             "--write",
                             "--baud",
                             "--byte-size",
                             "--parity",
                             "--stop-bits",
                             "--framing-mode",
                             "--station",
                             "--plc-type",
                             "--read-timeout",
                             "--write-timeout",
                             "--read-word-gap",
                             "--read-bit-gap",
                             "--failure-limit",
                             "--offline-time",
                             "--repeat",
                             "--interval",
                             "--json",
                             "--trace",
                             "Exit status",
                             "--config",
                             "--subscribe",
                             "--duration",
                             "--cache",
                             "--type"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

}  // namespace
