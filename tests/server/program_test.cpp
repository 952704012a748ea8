// The program itself, run as an operator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "server_test_support.h"

namespace {

// The status stays -1 unless the program exits by itself, so a failed start of the pipe and a
// death by signal never look like an exit code.
struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error
};

// The shell runs the command and args go in unquoted, so one string can hold several switches;
// 2>&1 sends error text into the same pipe.
Outcome run(const std::string& args) {
    Outcome o;
    const std::string cmd = std::string(CALVEX_SERVER_EXE) + " " + args + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return o;
    }
    std::array<char, 256> buf;
    // A line longer than 255 characters arrives in pieces, which appending joins again. Reading to
    // the end before pclose keeps the program from blocking on a full pipe.
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
        o.output += buf.data();
    }
    const int raw = ::pclose(p);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

class ProgramTest : public ServerTestBase {
  protected:
    std::string registry_text() {
        std::ifstream in(std::getenv("CALVEX_REGISTRY"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string trace_text() {
        std::ifstream in(dir_ / "WCECalvex.tbl");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

}  // namespace

TEST_F(ProgramTest, RegisterAndUnregister) {
    Outcome o = run("/regserver");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_NE(registry_text().find("[HKEY_CLASSES_ROOT\\CLSID\\{43065C45-0A9B-4723-9F1C-"
                                   "B47AD81FE6E1}\\LocalServer32]\n@=\"" +
                                   std::string(CALVEX_SERVER_EXE) + "\""),
              std::string::npos)
        << registry_text();
    EXPECT_NE(trace_text().find(" OPC Start\n"), std::string::npos);

    // With both switches given, no entry is left at the end, although -RegServer comes last.
    o = run("-UnregServer -RegServer");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(registry_text().find("Morvane"), std::string::npos);
}

TEST_F(ProgramTest, FailureExitsOneWithTheCodeAndTheLine) {
    std::ofstream(std::getenv("CALVEX_REGISTRY"))
        << "Windows Registry Editor Version 5.00\n\n[HKEY_CLASSES_ROOT\\X]\nbroken\n";
    const Outcome o = run("-RegServer");
    EXPECT_EQ(o.status, 1);
    // This is the HRESULT form of Win32 error 1009 (0x3F1), a corrupt registry database.
    EXPECT_NE(o.output.find("0x800703F1"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find(":4:"), std::string::npos) << o.output;  // the malformed line
}

TEST_F(ProgramTest, Help) {
    const Outcome o = run("--help");
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.output.find("-RegServer"), std::string::npos);
}
