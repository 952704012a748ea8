// calvex-poll's run in process: what a run does when its execute step fails as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/driver/plcsim_support.h"
#include "tools/poll/options.h"
#include "tools/poll/poll.h"

namespace {

// unique_ptr calls its deleter only for a pointer that is not null, so fclose() never gets a null
// one.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The stream stands at the end of what was written, so it is rewound first. c is an int because
// EOF must differ from every byte value, 0xFF included.
std::string contents(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Out of memory in the execute step: no result lines that blame the blocks, one error line,
// exit 1, and a loop ends at once.
TEST(PollRun, AFailedExecuteStepEndsTheRunWithOneErrorLine) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("calvex-poll-run-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("CALVEX_TRACE_DIR", dir.c_str(), 1);
    ::setenv("CALVEX_REGISTRY", (dir / "registry.reg").c_str(), 1);

    plcsim_test::Simulator sim;
    // The empty mode is a read, the other a write; both must end the same way.
    for (const char* mode : {"", "--write"}) {
        SCOPED_TRACE(mode);
        poll_tool::Options o;
        std::vector<std::string> args = {"--json", "--repeat", "3", sim.path(),
                                         *mode ? "D:0=1" : "D:0"};
        if (*mode) {
            args.insert(args.begin(), mode);
        }
        ASSERT_EQ(poll_tool::parse_options(args, o), "");
        const File out(std::tmpfile());
        const File err(std::tmpfile());
        int calls = 0;
        // The lambda takes the place of the real execute step. It counts its calls and fails
        // without touching the results, so any result line in the output would be made up.
        const int status = poll_tool::run(o, out.get(), err.get(), nullptr,
                                          [&](BlockPlan&, DriverTables&, BlockResults*) {
                                              ++calls;
                                              return E_OUTOFMEMORY;
                                          });
        EXPECT_EQ(status, 1);
        // --repeat asks for three runs, but the failure ends the loop after the first.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(contents(out.get()), "");
        const std::string e = contents(err.get());
        EXPECT_EQ(e.rfind("calvex-poll: the operation cannot run (", 0), 0U) << e;
        EXPECT_NE(e.find("E_OUTOFMEMORY"), std::string::npos) << e;
        EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
