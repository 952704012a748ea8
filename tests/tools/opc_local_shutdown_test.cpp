// The local server ending under load: calvex-opc (a client process) leaves VantrelCalvexRun
// (a server process of its own, started here with -Embedding so that its exit status and
// standard error can be seen; activation would put them on /dev/null) while polls of a slow
// line, asynchronous requests, refreshes and callbacks are under way.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/plcsim_support.h"
#include "tests/support/oracles.h"
#include "tests/tools/config_plant.h"

namespace {

using namespace config_plant;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;

// The server process from -Embedding to its end, on a thread of its own; its end is timed.
class ServerProcess {
  public:
    ServerProcess()
        : thread_([this] {
              run_ = plcsim_test::run_tool(CALVEX_SERVER_EXE, {"-Embedding"}, 180);
              ended_ = std::chrono::steady_clock::now();
          }) {}
    ~ServerProcess() { join(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits for the process's end; its output, status and when it ended.
    const ToolRun& join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return run_;
    }
    std::chrono::steady_clock::time_point ended() const { return ended_; }

  private:
    ToolRun run_;
    std::chrono::steady_clock::time_point ended_;
    std::thread thread_;  // last: it uses the members above
};

// Line1.Plc1 on the simulator with D100, D101 and Tank (D102 under a limit alarm); writes are
// tracked (TrackingWrites 3), so a write is also two events.
class OpcLocalShutdown : public ::testing::Test {
  protected:
    OpcLocalShutdown() {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-opc-local-shutdown-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        std::vector<Item> items = kItems;
        items.push_back({"Tank", 3, 102, nullptr, false, 0, 0, 1});
        std::ofstream(dir_ / "Plant.txt", std::ios::binary)
            << plant_text(sim.path(), true, items,
                          "1,0,Tank,0,0.2,0,,0,False,0,,1,False,False,0,,1,False,True,80,High,"
                          "500,True,True,90,High high,800,True\r\n");
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n"
               "\"TrackingWrites\"=dword:00000003\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]"
               "\r\n\"FileName\"=\""
            << (dir_ / "Plant.txt").string() << "\"\r\n";
        const ToolRun reg = plcsim_test::run_tool(CALVEX_SERVER_EXE, {"-RegServer"});
        EXPECT_EQ(reg.status, 0) << reg.err;
    }
    ~OpcLocalShutdown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Whether the server listens (its socket is there), within 30 s.
    bool listening() const {
        const std::filesystem::path sock =
            dir_ / "run" / "{8A1DB1E0-11CD-416F-B147-D01D337A08ED}.sock";
        for (int i = 0; i < 300; ++i) {
            if (std::filesystem::exists(sock)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Simulator sim;
    std::filesystem::path dir_;
};

// For each slowness of the line (replies 150 ms late, within the read time-out, or 300 ms, past
// it) and each way of leaving (its end of input at once, after 150 ms or after 700 ms; killed
// with SIGKILL 1 s or 2.5 s after its start): the client's active group at 100 ms with its
// callback, a synchronous write, asynchronous writes and reads, a device refresh and an event
// subscription's refresh, and then it leaves. The server process ends by itself within its 5 s
// and pause (bounded generously here: the machine is shared) with status 0 and nothing on
// standard error (a sanitizer build's leak and error reports go there), and every write the
// client saw succeed is in the PLC and in the simulator's log.
TEST_F(OpcLocalShutdown, TheLastClientLeavingWithRequestsUnderWayEndsTheServerCleanly) {
    const std::string script_path = (dir_ / "script.txt").string();
    int round = 0;
    for (const int late_ms : {150, 300}) {
        ASSERT_EQ(sim.command("fault 1 late " + std::to_string(late_ms)).rfind("ok ", 0), 0u);
        struct Leaving {
            int wait_ms;  // the end of input after the calls, or the kill after the start
            bool killed;
        };
        for (const Leaving leaving : {Leaving{0, false}, Leaving{150, false}, Leaving{700, false},
                                      Leaving{1000, true}, Leaving{2500, true}}) {
            const int wait_ms = leaving.wait_ms;
            SCOPED_TRACE("replies " + std::to_string(late_ms) + " ms late, " +
                         (leaving.killed ? "killed " : "leaving ") + "after " +
                         std::to_string(wait_ms) + " ms");
            ASSERT_EQ(sim.command("set 1 D 100 0 0").rfind("ok", 0), 0u);
            ++round;
            const int sync_value = 0x1000 + round;  // values of this round alone
            const int async_value = 0x2000 + round;
            std::ofstream(script_path, std::ios::binary)
                << "ae.CreateEventSubscription bActive=1 dwBufferTime=100 dwMaxSize=100 "
                   "hClientSubscription=3 riid=IOPCEventSubscriptionMgt as=s\n"
                   "s.FindConnectionPoint riid=IOPCEventSink as=ecp\n"
                   "ecp.Advise pUnkSink=sink as=eadv\n"
                   "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=100 riid=IOPCItemMgt "
                   "as=g\n"
                   "g.AddItems pItemArray=[\"Line1.Plc1.D100\",\"Line1.Plc1.D101\","
                   "\"Line1.Plc1.Tank\"] as=items\n"
                   "g.FindConnectionPoint riid=IOPCDataCallback as=dcp\n"
                   "dcp.Advise pUnkSink=sink\n"
                   "g.QueryInterface IOPCAsyncIO2 as=ga\n"
                   "g.Write phServer=[$items.ppAddResults[1].hServer] pItemValues=["
                << sync_value
                << "]\n"
                   "ga.IOPCAsyncIO2::Write phServer=[$items.ppAddResults[0].hServer] "
                   "pItemValues=["
                << async_value
                << "] dwTransactionID=9\n"
                   "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[2].hServer] "
                   "dwTransactionID=10\n"
                   "ga.Refresh2 dwSource=OPC_DS_DEVICE dwTransactionID=11\n"
                   "s.Refresh dwConnection=$eadv.pdwCookie\n"
                << (leaving.killed ? std::string("wait 60000\n")
                    : wait_ms > 0  ? "wait " + std::to_string(wait_ms) + "\n"
                                   : std::string());

            ServerProcess server;
            ASSERT_TRUE(listening());
            // Killed: the shell waits for the kill and ends with status 0.
            const ToolRun client =
                leaving.killed
                    ? plcsim_test::run_tool(
                          "/bin/sh",
                          {"-c",
                           "\"$0\" shell < \"$1\" & sleep \"$2\"; kill -9 $!; wait $! 2>/dev/null; "
                           "exit 0",
                           CALVEX_OPC_EXE, script_path, std::to_string(wait_ms / 1000.0)},
                          60)
                    : plcsim_test::run_tool(
                          "/bin/sh",
                          {"-c", "exec \"$0\" shell < \"$1\"", CALVEX_OPC_EXE, script_path}, 60);
            const auto left = std::chrono::steady_clock::now();
            ASSERT_NE(client.status, -1) << client.out << client.err;
            EXPECT_EQ(client.err, "");
            EXPECT_NE(client.out.find(R"({"call":"AddItems","hr":"0x00000000")"), std::string::npos)
                << client.out;

            const ToolRun& ended = server.join();
            EXPECT_EQ(ended.status, 0) << ended.err;
            EXPECT_EQ(ended.err, "");
            EXPECT_LT(server.ended() - left, std::chrono::seconds(30));

            const auto saw = [&client](const std::string& part) {
                return client.out.find(part) != std::string::npos;
            };
            const std::string ok_write =
                R"({"call":"Write","hr":"0x00000000","hrName":"S_OK","out":{"ppErrors":["0x00000000"]}})";
            const bool written = saw(ok_write);
            EXPECT_TRUE(written || late_ms > 200 || leaving.killed) << client.out;
            // Each write the client saw succeed: in the register, and its frame in the log.
            std::vector<std::string> logged;
            for (const auto& f : sim.requests()) {
                if (f.bytes.find("DW") != std::string::npos) {
                    logged.push_back(f.bytes);
                }
            }
            const auto frame = [](int address, int value) {
                char body[64];
                std::snprintf(body, sizeof body, "(A01DWD%04d,1,%04X", address, value);
                std::string f = test_support::framed(body);
                f.replace(f.size() - 1, 1, "\\r");  // the log shows CR as \r
                return f;
            };
            const auto in_log = [&logged](const std::string& f) {
                return std::find(logged.begin(), logged.end(), f) != logged.end();
            };
            if (written) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "ok %04X", sync_value);
                EXPECT_EQ(sim.command("get 1 D 101 1"), hex);
                EXPECT_TRUE(in_log(frame(101, sync_value)));
            }
            // The asynchronous write counts only where its completion reached the client.
            if (saw(R"({"callback":"OnWriteComplete","dwTransid":9,"hGroup":0,"hrMastererr":"0x00000000")")) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "ok %04X", async_value);
                EXPECT_EQ(sim.command("get 1 D 100 1"), hex) << client.out;
                EXPECT_TRUE(in_log(frame(100, async_value)));
            }
        }
    }
}

}  // namespace
