// Both servers as a local server: calvex-opc without --inproc, in its own process, activates
// VantrelCalvexRun through the class registrations (VantrelCalvexRun -RegServer) of a registry
// the test writes; the server process is started on demand, serves the calls and callbacks,
// and ends seconds after its last client. Each test has its own runtime directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"
#include "tests/tools/config_plant.h"
#include "tests/tools/opc_local_support.h"

namespace {

using plcsim_test::run_tool;
using plcsim_test::ToolRun;

// Line1.Plc1 with its line absent: a simulated counter and static items, one of them under a
// limit alarm standing above its HI_HI limit.
std::string plant_text() {
    return config_plant::plant_text(
        "/dev/calvex-no-such-line", true,
        {{"Counter", 4, 0, nullptr, true},
         {"Fixed", 3, 0, "7"},
         {"Level", 10, 0, "97", false, 0, 0, 1}},
        "1,0,Level,0,0.2,0,note,0.5,True,5,Low low,800,True,True,10,Low,500,False,False,80,"
        "High,500,False,True,95,High high,800,True\r\n");
}

class OpcLocalE2e : public ::testing::Test {
  protected:
    OpcLocalE2e() {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-opc-local-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << plant_text();
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n";
        opc_local::register_server(dir_ / "registry.reg", dir_ / "Plant.txt");
    }
    ~OpcLocalE2e() override {
        // No server may outlive the test's directory.
        EXPECT_TRUE(opc_local::server_ended(dir_ / "run"));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ToolRun opc(const std::vector<std::string>& args) { return run_tool(CALVEX_OPC_EXE, args); }

    std::filesystem::path dir_;
};

// Reads, browsing and the server's status go to the server process and come back as they do
// in process.
TEST_F(OpcLocalE2e, CallsReachTheServerProcessAndAnswerAsInProcess) {
    const ToolRun read = opc({"--json", "read", "Line1.Plc1.Fixed", "Line1.Plc1.Level"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(config_plant::stamped(read),
              (std::vector<std::string>{config_plant::read_line("Fixed", 2, "7", 192),
                                        config_plant::read_line("Level", 4, "97", 192)}));
    const ToolRun local_list = opc({"--json", "list", "Line1.Plc1"});
    const ToolRun inproc_list = run_tool(
        CALVEX_OPC_EXE,
        {"--inproc", "--config", (dir_ / "Plant.txt").string(), "--json", "list", "Line1.Plc1"});
    ASSERT_EQ(local_list.status, 0) << local_list.err;
    EXPECT_EQ(local_list.out, inproc_list.out);
    const ToolRun info = opc({"--json", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"dwServerState\":1"), std::string::npos) << info.out;
}

// OnDataChange and OnEvent come from the server process into the client's sinks.
TEST_F(OpcLocalE2e, CallbacksComeAcrossFromTheServerProcess) {
    const ToolRun monitor =
        opc({"--json", "--duration", "2000", "--rate", "100", "monitor", "Line1.Plc1.Counter"});
    ASSERT_EQ(monitor.status, 0) << monitor.err;
    EXPECT_GE(monitor.out_lines().size(), 3u) << monitor.out;
    const ToolRun events = opc({"--json", "--duration", "1500", "--refresh", "ae-subscribe"});
    ASSERT_EQ(events.status, 0) << events.err;
    EXPECT_NE(events.out.find("Line1.Plc1.Level"), std::string::npos) << events.out;
    EXPECT_NE(events.out.find("LIMIT_EXCEEDED"), std::string::npos) << events.out;
}

}  // namespace
