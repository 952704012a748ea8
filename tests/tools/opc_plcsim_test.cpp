// calvex-opc end to end: the real executable serving the Data Access classes in process, its
// driver polling calvex-plcsim on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/driver/plcsim_support.h"
#include "tests/support/oracles.h"
#include "tests/tools/config_plant.h"

namespace {

using namespace config_plant;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;

// The line as `stamped` gives it.
std::string stamped_line(const std::string& line) {
    ToolRun run;
    run.out = line;
    const std::vector<std::string> lines = stamped(run);
    return lines.empty() ? std::string() : lines[0];
}

// calvex-opc running as a child process, its standard output read a line at a time.
class RunningTool {
  public:
    explicit RunningTool(const std::vector<std::string>& args) {
        int out[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = plcsim_test::spawn(CALVEX_OPC_EXE, args, null_in, out[1], -1);
        ::close(null_in);
        ::close(out[1]);
        from_ = out[0];
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start " << CALVEX_OPC_EXE;
        }
    }
    ~RunningTool() {
        (void)stop();
        if (from_ >= 0) {
            ::close(from_);
        }
    }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // The next line, or "" when none comes within limit_s seconds.
    std::string line(int limit_s = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (true) {
            const auto nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return l;
            }
            if (from_ < 0 || std::chrono::steady_clock::now() >= end) {
                return {};
            }
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[1024];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) {
                ::close(from_);
                from_ = -1;
            } else {
                buffered_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }

    // SIGTERM (the monitor's clean end), then its exit status (-1 when it had to be killed).
    int stop() {
        if (pid_ <= 0) {
            return status_;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            if (i == 200) {  // 20 s
                ADD_FAILURE() << "calvex-opc did not end on SIGTERM";
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(100 * 1000);
        }
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int from_ = -1;
    int status_ = -1;
    std::string buffered_;
};

class OpcPlcsim : public ::testing::Test {
  protected:
    OpcPlcsim() {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-opc-plcsim-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << plant_text(sim.path());
    }
    ~OpcPlcsim() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // calvex-opc --inproc --config <dir>/Plant.mdb --json ARGS.
    std::vector<std::string> opc_args(const std::vector<std::string>& args) const {
        std::vector<std::string> all = {"--inproc", "--config", (dir_ / "Plant.mdb").string(),
                                        "--json"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    ToolRun opc(const std::vector<std::string>& args) {
        return plcsim_test::run_tool(CALVEX_OPC_EXE, opc_args(args));
    }

    Simulator sim;
    std::filesystem::path dir_;
};

// A register changed in the PLC reaches the client's OnDataChange: the initial value first, then
// the new one, and nothing in between.
TEST_F(OpcPlcsim, AMonitorSeesARegisterChange) {
    sim.ok("set 1 D 100 0005");
    RunningTool monitor(opc_args({"monitor", "--rate", "200", "Line1.Plc1.D100"}));
    EXPECT_EQ(stamped_line(monitor.line()), read_line("D100", 2, "5", 192));

    sim.ok("set 1 D 100 FFF9");
    EXPECT_EQ(stamped_line(monitor.line()), read_line("D100", 2, "-7", 192));
    EXPECT_EQ(monitor.stop(), 0);
}

// A write through the server goes out as the driver's write frame and lands in the register.
TEST_F(OpcPlcsim, AWriteReachesTheStationAsItsFrame) {
    const ToolRun run = opc({"write", "Line1.Plc1.D101=4660"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out_lines(),
              std::vector<std::string>{result_line("Line1.Plc1.D101", "0x00000000")});
    EXPECT_EQ(sim.command("get 1 D 101 1"), "ok 1234");

    std::vector<std::string> writes;
    for (const auto& f : sim.requests()) {
        if (f.bytes.find("DW") != std::string::npos) {
            writes.push_back(f.bytes);
        }
    }
    std::string expected = test_support::framed("(A01DWD0101,1,1234");
    expected.replace(expected.size() - 1, 1, "\\r");  // the log shows CR as \r
    EXPECT_EQ(writes, std::vector<std::string>{expected});
}

// A station that does not answer reads bad quality (not connected), and the tool says it failed.
TEST_F(OpcPlcsim, ASilentStationReadsBadQuality) {
    sim.ok("fault 1 noreply on");
    const ToolRun run = opc({"read", "Line1.Plc1.D100"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(stamped(run), std::vector<std::string>{read_line("D100", 0, "null", 24)});
}

}  // namespace
