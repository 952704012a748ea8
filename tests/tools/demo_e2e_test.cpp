// The demo plant of scripts/run.sh (demo/Plant.txt, its simulator images and motion script) end
// to end: the script's command line; calvex-config loads the plant without a warning; and
// calvex-opc --inproc reads its PLC values through the pump template and the conversions and its
// simulated folder, and sees the basin's limit alarm come and go as the simulated PLC's level
// crosses the "high" limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/driver/plcsim_support.h"
#include "tests/support/line_reader.h"

namespace {

using nlohmann::json;
using plcsim_test::run_tool;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;

const std::string kDemo = CALVEX_DEMO_DIR;
const std::string kPlant = kDemo + "/Plant.txt";

// A program running as a child process, its standard output read a line at a time.
class Child {
  public:
    Child(const std::string& exe, const std::vector<std::string>& args) {
        int out[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = plcsim_test::spawn(exe, args, null_in, out[1], -1);
        ::close(null_in);
        ::close(out[1]);
        from_.reset(out[0]);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start " << exe;
        }
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (i == 199) {
                    ADD_FAILURE() << "the child did not end on SIGTERM";
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                }
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or "" when none comes within limit_s seconds.
    std::string line(int limit_s) { return from_.line(std::chrono::seconds(limit_s)); }
    // The first JSON line that matches within limit_s seconds (null when none does); every line
    // read is kept in `seen` for the failure message.
    json first(int limit_s, const std::function<bool(const json&)>& match, std::string& seen) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (std::chrono::steady_clock::now() < end) {
            const std::string l = line(1);
            if (l.empty()) {
                continue;
            }
            seen += l + "\n";
            const json j = json::parse(l, nullptr, false);
            if (!j.is_discarded() && match(j)) {
                return j;
            }
        }
        return nullptr;
    }

  private:
    pid_t pid_ = -1;
    test_support::LineReader from_;
};

TEST(DemoE2e, ConfigCheckLoadsThePlantWithoutWarnings) {
    const ToolRun check = run_tool(CALVEX_CONFIG_EXE, {"check", kPlant});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const std::vector<std::string> lines = check.out_lines();
    EXPECT_EQ(lines.size(), 18u) << check.out;  // one count per table, nothing else
    for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("warning", 0), std::string::npos) << l;
    }
    for (const char* count : {"Ports 2", "Devices 4", "Template1DataItemsRoot 3", "DataItems 4",
                              "LimitAlarmDefinitions 2", "DigitalAlarmDefinitions 2"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), count), lines.end()) << count;
    }
    EXPECT_EQ(check.err, "");
}

// run.sh's own command line, which it checks before it installs or builds anything.
TEST(DemoE2e, RunScriptHelpAndUsageErrors) {
    const ToolRun help = run_tool(CALVEX_RUN_SH, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("until Ctrl-C"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    for (const Case& c : {Case{{"--bogus"}, "'--bogus'"}, Case{{"demo"}, "'demo'"},
                          Case{{"--help", "extra"}, "'extra'"}}) {
        const ToolRun bad = run_tool(CALVEX_RUN_SH, c.args);
        EXPECT_EQ(bad.status, 2) << c.named;
        EXPECT_EQ(bad.out, "") << c.named;
        EXPECT_EQ(bad.err,
                  std::string("run.sh: unexpected argument ") + c.named + " (try --help)\n");
    }
}

class DemoPlantE2e : public ::testing::Test {
  protected:
    DemoPlantE2e()
        : intake_({"--station", "1", "--station", "2", "--image", kDemo + "/intake.img"}),
          treatment_({"--station", "3", "--station", "4", "--image", kDemo + "/treatment.img"}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-demo-e2e-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        // The plant's COM1: and COM2: are the simulators' pseudo-terminals, as run.sh maps them.
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\Drivers\\SerialPorts]\r\n\"COM1:\"=\""
            << intake_.path() << "\"\r\n\"COM2:\"=\"" << treatment_.path() << "\"\r\n";
    }
    ~DemoPlantE2e() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> opc_args(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--inproc", "--config", kPlant, "--json"});
        return args;
    }

    Simulator intake_;
    Simulator treatment_;
    std::filesystem::path dir_;
};

// The values of the images through the template and the conversions, and a simulated value.
TEST_F(DemoPlantE2e, ReadsPlcValuesOfBothLinesAndASimulatedValue) {
    const ToolRun read =
        run_tool(CALVEX_OPC_EXE, opc_args({"read", "Treatment.Basin.Level", "Intake.Pump1.Speed",
                                           "Treatment.Pump3.Motor.Current", "Intake.Pump2.Running",
                                           "Treatment.Basin.Lab.Temperature"}));
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    const std::vector<std::string> lines = read.out_lines();
    ASSERT_EQ(lines.size(), 5u) << read.out;
    std::vector<json> items;
    for (const std::string& l : lines) {
        items.push_back(json::parse(l));
        EXPECT_EQ(items.back()["quality"], 192) << l;
    }
    EXPECT_NEAR(items[0]["value"].get<double>(), 60.0, 1e-9);    // 0x999 of 0-4095 as 0-100 %
    EXPECT_NEAR(items[1]["value"].get<double>(), 1200.0, 1e-9);  // 0xCCC as 0-1500 rpm
    EXPECT_NEAR(items[2]["value"].get<double>(), 1843.0 * 50 / 4095, 1e-9);  // 0x733, 0-50 A
    EXPECT_EQ(items[3]["value"], true);                                      // R0 of station 2
    const double temperature = items[4]["value"].get<double>();              // sine 15 +- 3
    EXPECT_GE(temperature, 12.0 - 1e-6);
    EXPECT_LE(temperature, 18.0 + 1e-6);
}

// demo/motion.sh speaks the simulators' control language: its first round is accepted by both.
TEST_F(DemoPlantE2e, MotionScriptCommandsAreAcceptedBySimulators) {
    for (auto [line, commands] : {std::pair{"intake", 3}, std::pair{"treatment", 2}}) {
        Child motion(kDemo + "/motion.sh", {line});
        Simulator& sim = std::string(line) == "intake" ? intake_ : treatment_;
        for (int i = 0; i < commands; ++i) {
            const std::string command = motion.line(20);
            ASSERT_EQ(command.rfind("set ", 0), 0u) << line << ": " << command;
            sim.ok(command);
        }
    }
    // The first round puts the basin at 60 %, as the image does.
    EXPECT_EQ(treatment_.ok("get 3 D 100"), "ok 0999");
}

// The basin level's "high" limit (80 %) comes as the level goes to 90 % and goes at 60 %.
TEST_F(DemoPlantE2e, BasinLimitAlarmComesAndGoesWithThePlcLevel) {
    Child events(CALVEX_OPC_EXE, opc_args({"ae-subscribe", "--buffer", "100"}));
    const auto level = [](bool active) {
        return [active](const json& e) {
            return e["szSource"] == "Treatment.Basin.Level" &&
                   e["szConditionName"] == "LIMIT_EXCEEDED" &&
                   ((e["wNewState"].get<int>() & 2) != 0) == active;  // OPC_CONDITION_ACTIVE
        };
    };
    std::string seen;
    // The first evaluation, at the image's 60 %: inactive.
    ASSERT_FALSE(events.first(60, level(false), seen).is_null()) << seen;
    treatment_.ok("set 3 D 100 0E66");  // 90 %
    const json high = events.first(60, level(true), seen);
    ASSERT_FALSE(high.is_null()) << seen;
    EXPECT_EQ(high["szSubconditionName"], "HI");
    EXPECT_EQ(high["szMessage"], "Basin level high");
    EXPECT_EQ(high["dwSeverity"], 500);
    treatment_.ok("set 3 D 100 0999");  // 60 %
    const json normal = events.first(60, level(false), seen);
    ASSERT_FALSE(normal.is_null()) << seen;
    EXPECT_EQ(normal["szMessage"], "Basin level normal");
}

}  // namespace
