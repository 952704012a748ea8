// calvex-poll --config end to end: the real executable on configuration files the test writes,
// with simulated, static-value and (against calvex-plcsim on a pseudo-terminal) device items.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/driver/plcsim_support.h"
#include "tests/tools/config_plant.h"

namespace {

using plcsim_test::run_tool;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;
using namespace config_plant;

// Base fixture for runs of the tool as a separate process. Each test has a directory holding a
// plant text and, once write_registry() is called, registry values. The tool is pointed at them by
// the --config argument and two environment variables, so a test changes its settings by rewriting
// files between runs.
class PollConfig : public ::testing::Test {
  protected:
    PollConfig() {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share the name one after another, which works because the destructor empties it
        // in between.
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-poll-config-" + std::to_string(::getpid()));
        // Must come before write_plant(): an ofstream does not create missing directories, and its
        // failure to open would pass silently here.
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        // The default plant names a serial line that does not exist, so tests on it can only rely
        // on items that need no device. PollConfigDevice replaces the text with one naming a real
        // pseudo-terminal.
        write_plant(plant_text("/dev/calvex-no-such-line"));
    }
    ~PollConfig() override {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Replaces the whole file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before a following poll() starts the tool.
    void write_plant(const std::string& text) {
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << text;
    }
    // Takes complete value lines, each with its own \r\n, and puts them under one key. A second
    // call replaces the earlier values instead of adding to them. Until the first call there is no
    // registry file at all.
    void write_registry(const std::string& values) {
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n"
            << values;
    }

    // calvex-poll --config <dir>/Plant.mdb ARGS (the server's name: read from Plant.txt).
    ToolRun poll(std::vector<std::string> args) {
        // Put in front so that callers pass only what differs. Plant.mdb itself is never created;
        // its path only leads to the Plant.txt beside it.
        args.insert(args.begin(), {"--config", (dir_ / "Plant.mdb").string()});
        return run_tool(CALVEX_POLL_EXE, args);
    }

    std::filesystem::path dir_;
};

TEST_F(PollConfig, ReadsSimulatedAndStaticItemsAndNamesAnUnknownOne) {
    // The second name differs in case from the plant's: it must still be found, and the output
    // must echo it as typed, which is why its expected line is spelled out in full below.
    const ToolRun run = poll({"--json", "Line1.Plc1.Counter", "line1.PLC1.level", "Line1.Plc1.Nope",
                              "Line1.Plc1.Label", "Line1.Plc1.Fixed"});
    EXPECT_EQ(run.status, 1) << run.err;  // for the unknown item only
    EXPECT_EQ(run.err, "");
    // Whole lines can be compared because stamped() leaves T where the time was. Results stand in
    // request order, the unknown item keeping its place among the good ones.
    EXPECT_EQ(
        stamped(run),
        (std::vector<std::string>{
            read_line("Counter", 3, "1", 192),
            "{\"item\":\"line1.PLC1.level\",\"vt\":4,\"value\":12.5,\"quality\":192,"
            "\"timestamp\":T,\"result\":\"0x00000000\"}",
            result_line("Line1.Plc1.Nope", "0xC0040007"),
            read_line("Label", 8, "\"North \\\"1\\\"\"", 192), read_line("Fixed", 2, "7", 192)}));

    // The counterpart of the status check above: with no unknown name in the list, the exit status
    // is 0.
    const ToolRun good = poll({"--json", "Line1.Plc1.Counter", "Line1.Plc1.Level"});
    EXPECT_EQ(good.status, 0) << good.out;
}

TEST_F(PollConfig, RequestedTypesAreTheReadOperations) {
    // Level is natively VT_R4 with the value 12.5. A type may be given by name in either case or
    // by number, so "5" asks for VT_R8. The array request cannot be met: the value becomes null
    // with type 0, while the quality stays 192 and the result carries the error.
    const struct {
        const char* type;
        std::string line;
        int status;
    } cases[] = {
        {"VT_BSTR", read_line("Level", 8, "\"12.5\"", 192), 0},
        {"vt_i4", read_line("Level", 3, "12", 192), 0},  // halves round to even
        {"5", read_line("Level", 5, "12.5", 192), 0},
        {"VT_BOOL", read_line("Level", 11, "true", 192), 0},
        {"VT_ARRAY|VT_R8", read_line("Level", 0, "null", 192, "0x80020005"), 1},
    };
    for (const auto& c : cases) {
        const ToolRun run = poll({"--json", "--type", c.type, "Line1.Plc1.Level"});
        EXPECT_EQ(run.status, c.status) << c.type;
        EXPECT_EQ(stamped(run), std::vector<std::string>{c.line}) << c.type;
    }
}

TEST_F(PollConfig, WritesAsTextInEnglishOneLinePerItem) {
    // One call may name an item several times. Level appears four times in the second case, and
    // each write gets its own line in order; the failures before it do not stop the last from
    // succeeding, but any failure makes the status 1.
    const struct {
        std::vector<std::string> writes;
        std::vector<std::string> lines;
        int status;
    } cases[] = {
        {{"Line1.Plc1.Level=1.5e3", "Line1.Plc1.Label=a,b"},
         {result_line("Line1.Plc1.Level", "0x00000000"),
          result_line("Line1.Plc1.Label", "0x00000000")},
         0},
        // Text that does not convert, a read-only item, an unknown one, an array for a scalar.
        {{"Line1.Plc1.Level=1.5.0", "Line1.Plc1.Level=abc", "Line1.Plc1.Fixed=1", "Line1.Plc1.X=1",
          "Line1.Plc1.Level=[1,2]", "Line1.Plc1.Level=2"},
         {result_line("Line1.Plc1.Level", "0x80020005"),
          result_line("Line1.Plc1.Level", "0x80020005"),
          result_line("Line1.Plc1.Fixed", "0x00000000"), result_line("Line1.Plc1.X", "0xC0040007"),
          result_line("Line1.Plc1.Level", "0x80020005"),
          result_line("Line1.Plc1.Level", "0x00000000")},
         1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--json", "--write"};
        args.insert(args.end(), c.writes.begin(), c.writes.end());
        const ToolRun run = poll(args);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out_lines(), c.lines);
    }
}

TEST_F(PollConfig, ATableWithResultNames) {
    const ToolRun run = poll({"Line1.Plc1.Level", "Line1.Plc1.Nope"});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = run.out_lines();
    // A header and one row per item. ASSERT stops the test here, since the rows are indexed below.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // rfind() with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind("ITEM", 0), 0u);
    // Looks for the texts alone, leaving column widths and spacing free to change.
    for (const char* text : {"Line1.Plc1.Level", "VT_R4", "12.5", "0xC0 good", "S_OK"}) {
        EXPECT_NE(lines[1].find(text), std::string::npos) << text << " in " << lines[1];
    }
    EXPECT_NE(lines[2].find("OPC_E_UNKNOWNITEMID"), std::string::npos) << lines[2];

    const ToolRun write = poll({"--write", "Line1.Plc1.Level=x"});
    EXPECT_EQ(write.status, 1);
    ASSERT_EQ(write.out_lines().size(), 2u) << write.out;
    EXPECT_NE(write.out_lines()[1].find("DISP_E_TYPEMISMATCH"), std::string::npos) << write.out;
}

TEST_F(PollConfig, AConfigurationThatDoesNotLoad) {
    // With false as its second argument the plant text fails to load at "Ports". The error is
    // expected on standard output, even with --json, and standard error stays empty.
    write_plant(plant_text("/dev/null", false));
    const ToolRun run = poll({"--json", "Line1.Plc1.Level"});
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> lines = run.out_lines();
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "error: 0x80004005 E_FAIL");
    EXPECT_EQ(lines[1], "Failed opening loader for \"Ports\" in DBExchange.");
    EXPECT_EQ(run.err, "");

    // Without the text file the failure has a different code from that of a file with bad
    // contents.
    std::filesystem::remove(dir_ / "Plant.txt");
    const ToolRun missing = poll({"Line1.Plc1.Level"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out_lines().at(0), "error: 0x80070006 E_HANDLE");
}

TEST_F(PollConfig, SettingsComeFromTheRegistry) {
    // A limit of one tag: the first item takes it and the second is refused with E_FAIL. The
    // refusal is per item, so the counter is still read.
    write_registry("\"MaxTags\"=dword:00000001\r\n");
    const ToolRun run = poll({"--json", "Line1.Plc1.Counter", "Line1.Plc1.Level"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(stamped(run),
              (std::vector<std::string>{read_line("Counter", 3, "1", 192),
                                        result_line("Line1.Plc1.Level", "0x80004005")}));
}

TEST_F(PollConfig, ASubscriptionPrintsEveryUpdateUntilItsDuration) {
    const ToolRun run = poll({"--json", "--subscribe", "50", "--duration", "1000",
                              "Line1.Plc1.Counter", "Line1.Plc1.Nope"});
    EXPECT_EQ(run.status, 1);  // the unknown item
    const std::vector<std::string> lines = stamped(run);
    // One line for the unknown item plus at least three updates. Only a lower bound is set, as the
    // number of scans depends on timing.
    ASSERT_GE(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], result_line("Line1.Plc1.Nope", "0xC0040007"));
    // Each scan reads the counter once and hands it on: 1, 2, 3, ... with no initial update.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], read_line("Counter", 3, std::to_string(i), 192));
    }

    const ToolRun good =
        poll({"--json", "--subscribe", "50", "--duration", "300", "Line1.Plc1.Level"});
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_GE(good.out_lines().size(), 2u);
}

TEST_F(PollConfig, TheCacheAfterOnePoll) {
    // The requested type applies to cached values too, hence type 8 and quoted numbers in the
    // expected lines.
    const ToolRun run =
        poll({"--json", "--cache", "--type", "VT_BSTR", "Line1.Plc1.Counter", "Line1.Plc1.Level"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The channel starts with its first item, so the counter may have had a second scan
    // before the level joined it.
    const std::vector<std::string> lines = stamped(run);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_TRUE(lines[0] == read_line("Counter", 8, "\"1\"", 192) ||
                lines[0] == read_line("Counter", 8, "\"2\"", 192))
        << lines[0];
    // Can be exact, unlike the counter, because Level reads 12.5 however many scans have run.
    EXPECT_EQ(lines[1], read_line("Level", 8, "\"12.5\"", 192));
}

// The counters of the tool's own process under "__Counters", with CreateCounters set: read from
// the cache (a device read of them is refused), written to clear them, subscribed to.
TEST_F(PollConfig, CountersWithCreateCounters) {
    const std::string threads = "__Counters.Internal_counters.DAComponentNumThreads";
    const std::string unknown = result_line(threads, "0xC0040007");
    // No registry file exists yet, so the counter names are unknown items.
    EXPECT_EQ(poll({"--json", threads}).out_lines(), std::vector<std::string>{unknown});

    // The thread count is set to 3 so that the read below can show the configured number coming
    // back as the counter's value.
    write_registry(
        "\"CreateCounters\"=dword:00000001\r\n\"DAComponentNumThreads\"=dword:00000003\r\n");
    const ToolRun run = poll({"--json", threads, "__Counters._ClearCounters"});
    EXPECT_EQ(run.status, 1);  // _ClearCounters is not readable
    // The unreadable item has a null timestamp, so no T appears in its line; 0xC0040006 is
    // OPC_E_BADRIGHTS.
    EXPECT_EQ(stamped(run), (std::vector<std::string>{
                                "{\"item\":\"" + threads +
                                    "\",\"vt\":3,\"value\":3,\"quality\":192,\"timestamp\":T,"
                                    "\"result\":\"0x00000000\"}",
                                "{\"item\":\"__Counters._ClearCounters\",\"vt\":0,\"value\":null,"
                                "\"quality\":0,\"timestamp\":null,\"result\":\"0xC0040006\"}"}));

    const ToolRun clear = poll({"--json", "--write", "__Counters._ClearCounters=0"});
    EXPECT_EQ(clear.status, 0) << clear.out;
    EXPECT_EQ(clear.out_lines(),
              std::vector<std::string>{result_line("__Counters._ClearCounters", "0x00000000")});

    // Both forms must print exactly one line. For the subscription this means an unchanged counter
    // is reported once, not on every period.
    for (const char* form : {"--subscribe", "--cache"}) {
        std::vector<std::string> args = {"--json", form};
        if (std::string(form) == "--subscribe") {
            // The period has to follow --subscribe directly, so these go in before the item name.
            args.insert(args.end(), {"50", "--duration", "300"});
        }
        args.push_back("__Counters.Internal_counters.ItemAdd(Total)");
        const ToolRun watched = poll(args);
        EXPECT_EQ(watched.status, 0) << form << ": " << watched.out;
        EXPECT_EQ(stamped(watched),
                  std::vector<std::string>{"{\"item\":\"__Counters.Internal_counters.ItemAdd("
                                           "Total)\",\"vt\":3,\"value\":0,\"quality\":192,"
                                           "\"timestamp\":T,\"result\":\"0x00000000\"}"})
            << form;
    }
}

// Device items through the driver against the simulated PLC.
class PollConfigDevice : public PollConfig {
  protected:
    // Members are constructed before the constructor body runs, so sim already has its path here.
    // The base constructor has written its default plant by then, and this overwrites it.
    PollConfigDevice() { write_plant(plant_text(sim.path())); }
    Simulator sim;
};

TEST_F(PollConfigDevice, ReadsAndWritesRegisters) {
    // FFFE is -2 as a signed 16-bit number, which is how D100 is read with type 2.
    sim.ok("set 1 D 100 FFFE");
    const ToolRun run = poll({"--json", "Line1.Plc1.D100", "Line1.Plc1.Level"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(stamped(run), (std::vector<std::string>{read_line("D100", 2, "-2", 192),
                                                      read_line("Level", 4, "12.5", 192)}));

    const ToolRun write = poll({"--json", "--write", "Line1.Plc1.D101=4660", "Line1.Plc1.D100=-3"});
    EXPECT_EQ(write.status, 0) << write.out;
    EXPECT_EQ(write.out_lines(),
              (std::vector<std::string>{result_line("Line1.Plc1.D101", "0x00000000"),
                                        result_line("Line1.Plc1.D100", "0x00000000")}));
    // Checked in the simulator itself, not through the tool. The words come in address order, not
    // write order: D100 holds -3 as FFFD, then D101 holds 4660 as 1234 hexadecimal.
    EXPECT_EQ(sim.command("get 1 D 100 2"), "ok FFFD 1234");
}

TEST_F(PollConfigDevice, ASilentStationReadsBadQuality) {
    sim.ok("fault 1 noreply on");
    const ToolRun run = poll({"--json", "Line1.Plc1.D100", "Line1.Plc1.Level"});
    EXPECT_EQ(run.status, 1);
    // Quality 24 is the OPC code for a communication failure. Level needs no device, so the silent
    // station must not affect its value or quality.
    EXPECT_EQ(stamped(run), (std::vector<std::string>{read_line("D100", 0, "null", 24),
                                                      read_line("Level", 4, "12.5", 192)}));
}

}  // namespace
