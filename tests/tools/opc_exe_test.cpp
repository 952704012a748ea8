// calvex-opc's executable: a usage error is one line and status 2; it fails cleanly (one line,
// status 1) when the server cannot be had, in the process or through the local server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"

namespace {

using plcsim_test::run_tool;

TEST(OpcExe, UsageErrorsAreOneLineAndStatus2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--inproc", "info"},
        {"--inproc", "--config", "P.mdb", "read"},
        {"--rate", "5", "--inproc", "--config", "P.mdb", "read", "A"},
        {"--config", "P.mdb", "info"},
    };
    for (const auto& args : cases) {
        const auto r = run_tool(CALVEX_OPC_EXE, args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.rfind("calvex-opc: ", 0), 0u) << r.err;
    }
}

// Without --inproc the tool is a client of the local server: a class nobody registered is one
// line and status 1.
TEST(OpcExe, AServerThatIsNotRegisteredFailsOnOneLine) {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("calvex-opc-exe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    ::setenv("CALVEX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    const auto r = run_tool(CALVEX_OPC_EXE, {"--json", "info"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "calvex-opc: CoCreateInstance(CLSID_DataAccessServer): 0x80040154 "
              "REGDB_E_CLASSNOTREG\n");
    std::filesystem::remove_all(dir);
}

TEST(OpcExe, HelpHasTheShellGrammar) {
    const auto r = run_tool(CALVEX_OPC_EXE, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"Usage: calvex-opc", "Shell grammar", "REF     :=", "Exit status"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

TEST(OpcExe, AConfigurationThatDoesNotLoadFailsOnOneLine) {
    // A configuration that is not there: the server object cannot be made, and the failure is
    // one line and status 1.
    const auto r = run_tool(CALVEX_OPC_EXE,
                            {"--inproc", "--config", "/nonexistent/Plant.mdb", "--json", "info"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("calvex-opc: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

}  // namespace
