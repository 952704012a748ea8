/*
 * Checks the trace writer through the file it leaves behind. The fixture points CALVEX_TRACE_DIR
 * at an empty directory of its own, the test writes messages, and lines() reads the file back for
 * comparison. Exact text is compared only under a manual clock; the threaded test checks the shape
 * of each line instead.
 */
#include "platform/trace/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sync/clock.h"

namespace fs = std::filesystem;

namespace {
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes running at the same time out of
        // each other's directories.
        dir_ = fs::temp_directory_path() /
               ("calvex-trace-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, since the tests count
        // lines.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CALVEX_TRACE_DIR");
        fs::remove_all(dir_);
    }
    std::vector<std::string> lines(const std::string& name) {
        std::ifstream in(dir_ / name);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    fs::path dir_;
};
}  // namespace

TEST_F(TraceTest, StartMessageIsOneTimestampedLine) {
    ManualClock mc(filetime_from_unix_ms(1'765'881'763'123));  // 2025-12-16T10:42:43.123Z
    ScopedClock scope(mc);
    EXPECT_EQ(set_trace_file_name_new("WCECalvex.tbl"), 1);
    char buf[80] = {};
    std::strcpy(buf, "OPC Start");
    // The second argument is the message length without the terminator: "OPC Start" has 9
    // characters.
    save_trace_msg(buf, 9);
    save_trace_msg("COM1: PLC Error: DR error code: 0005", 36);
    const auto l = lines("WCECalvex.tbl");
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "2025-12-16T10:42:43.123Z OPC Start");
    EXPECT_EQ(l[1], "2025-12-16T10:42:43.123Z COM1: PLC Error: DR error code: 0005");
    EXPECT_EQ(trace_file_path(), (dir_ / "WCECalvex.tbl").string());
}

TEST_F(TraceTest, MissingDirectoryIsSwallowed) {
    ::setenv("CALVEX_TRACE_DIR", (dir_ / "no" / "such").c_str(), 1);
    // A file that cannot be opened gives 0, not an exception, and so does a null message.
    EXPECT_EQ(save_trace_msg("lost", 4), 0);
    EXPECT_EQ(save_trace_msg(nullptr, 4), 0);
}

TEST_F(TraceTest, ConcurrentWritersNeverInterleaveLines) {
    set_trace_file_name_new("WCECalvex.tbl");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const std::string msg = "thread" + std::to_string(t) + std::string(100, 'x');
            for (int i = 0; i < 50; ++i)
                save_trace_msg(msg.c_str(), static_cast<int>(msg.size()));
        });
    }
    for (auto& t : threads)
        t.join();
    const auto l = lines("WCECalvex.tbl");
    // 4 threads times 50 messages: a lost or split line changes the count.
    ASSERT_EQ(l.size(), 200u);
    // "2026-12-16T10:42:43.123Z threadNxxx...": a whole timestamp, then one whole message.
    for (const auto& line : l) {
        // 24 characters of timestamp, 7 of " thread", 1 digit and 100 times 'x' make 132, so the
        // digit is at index 31 and the filler starts at 32.
        ASSERT_EQ(line.size(), 24u + 7 + 1 + 100) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789-T:.Z"), 24u) << line;
        EXPECT_EQ(line.substr(24, 7), " thread") << line;
        EXPECT_NE(std::string("0123").find(line[31]), std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of('x', 32), std::string::npos) << line;
    }
}
