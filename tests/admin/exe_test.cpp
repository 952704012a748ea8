// CalvexWinCEAdmin's command line: --set and --show on a registry file of the test's own, usage
// errors, and no dialog without a terminal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/admin/admin_test_support.h"

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"

namespace {

using calvex_admin::kFileNameValue;
using calvex_admin::kRecentFileNamesValue;
using plcsim_test::run_tool;

// Runs the built program once per command line and checks its exit status, both output streams and
// the registry file. SetUp must come before any run, since CALVEX_REGISTRY points the program at
// the workspace's file. The runs of a test share that file, so each sees what earlier ones stored.
// The statuses expected are 0 for success, 1 for a malformed registry and 2 for a usage error.
class AdminExe : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("CALVEX_REGISTRY", ws.registry.c_str(), 1); }
    void TearDown() override { ::unsetenv("CALVEX_REGISTRY"); }

    plcsim_test::ToolRun run(const std::vector<std::string>& args) {
        return run_tool(CALVEX_ADMIN_EXE, args);
    }
    static void expect_one_line(const std::string& err) {
        // Must come first: for an empty string find() gives npos and size() - 1 wraps to the same
        // value, so the next check would pass.
        ASSERT_FALSE(err.empty());
        // The first newline has to be the last character, which means exactly one line, properly
        // ended.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        // rfind() from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(err.rfind("CalvexWinCEAdmin: ", 0), 0u) << err;
    }

    admin_test::Workspace ws;
};

TEST_F(AdminExe, SetWritesAsOkDoesAndShowPrintsIt) {
    auto r = run({"--show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n");  // nothing chosen yet: an empty first line

    // "/srv/a.txt" comes twice: the four runs leave three recent names, with it still in first
    // place.
    for (const char* name : {"/srv/a.txt", "/srv/b.txt", "/srv/a.txt", "/srv/Ü ber.txt"}) {
        r = run({"--set", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_EQ(ws.value(kFileNameValue), u"/srv/Ü ber.txt");
    // U+0001 follows each name, the last one included.
    EXPECT_EQ(ws.value(kRecentFileNamesValue),
              u"/srv/a.txt\u0001/srv/b.txt\u0001/srv/Ü ber.txt\u0001");

    r = run({"--show"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The chosen name comes first, then the recent names, oldest first, so the last one set
    // appears twice.
    EXPECT_EQ(r.out, "/srv/Ü ber.txt\n/srv/a.txt\n/srv/b.txt\n/srv/Ü ber.txt\n");
    r = run({"--show", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"fileName\":\"/srv/Ü ber.txt\",\"recent\":[\"/srv/a.txt\",\"/srv/b.txt\","
              "\"/srv/Ü ber.txt\"]}\n");
    // A name starting with "-" goes with "=".
    r = run({"--set=-odd.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.value(kFileNameValue), u"-odd.txt");
}

TEST_F(AdminExe, AMalformedRegistryFailsOnOneLineAndStaysAsItWas) {
    ws.make_malformed();
    const std::string before = admin_test::read_file(ws.registry);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--set", "/srv/a.txt"}, {"--show"}, {"--show", "--json"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        expect_one_line(r.err);
        EXPECT_NE(r.err.find("registry.reg:3"), std::string::npos) << r.err;
    }
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminExe, UsageErrorsAreOneLineAndStatus2) {
    // Gives the file known contents, so that a write by any of the rejected commands would show in
    // the comparison at the end.
    ws.preset(kFileNameValue, u"/srv/a.txt");
    const std::string before = admin_test::read_file(ws.registry);
    // The literal with \x01 is kept apart from "b.txt" because a hex escape takes in all hex
    // digits that follow, and "b" is one.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--set"},
        {"--json"},
        {"--set", "/a.txt", "--show"},
        {"--set", "/a.txt", "extra"},
        {"--set", std::string("/a\x01") + "b.txt"},  // would split the recent list
        {"--set", "/a\xff.txt"},                     // not UTF-8: would not be stored as given
        {},  // the dialog, but standard input is not a terminal
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        // back() is undefined on an empty vector, hence the label for the run without arguments.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args.back());
        EXPECT_EQ(r.out, "");
        expect_one_line(r.err);
    }
    EXPECT_NE(run({}).err.find("standard input is not a terminal"), std::string::npos);
    EXPECT_EQ(admin_test::read_file(ws.registry), before);
}

TEST_F(AdminExe, HelpTellsBothWays) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"Usage: CalvexWinCEAdmin", "--set FILE", "--show", "--json",
                             "Browse...", "Exit status", "CALVEX_REGISTRY"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

}  // namespace
