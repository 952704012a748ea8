// calvex-opc end to end: the real executable serving the Data Access and Alarms and Events
// classes in process, its driver polling calvex-plcsim on a pseudo-terminal.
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

#include <nlohmann/json.hpp>

#include "opcae/opcae.h"
#include "tests/driver/plcsim_support.h"
#include "tests/support/line_reader.h"
#include "tests/support/oracles.h"
#include "tests/tools/config_plant.h"
#include "tests/tools/opc_local_support.h"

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
        from_.reset(out[0]);
        if (pid_ < 0) {
            ADD_FAILURE() << "cannot start " << CALVEX_OPC_EXE;
        }
    }
    ~RunningTool() { (void)stop(); }
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // The next line, or "" when none comes within limit_s seconds.
    std::string line(int limit_s = 20) { return from_.line(std::chrono::seconds(limit_s)); }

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
    test_support::LineReader from_;
    int status_ = -1;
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

namespace {

// The plant with one more item, Line1.Plc1.Tank on D102 with limit definition 1 (HI 80 and
// HI_HI 90, both to be acknowledged; the low levels disabled), and write tracking mode 3.
class OpcAePlcsim : public OpcPlcsim {
  protected:
    OpcAePlcsim() {
        std::vector<Item> items = kItems;
        items.push_back({"Tank", 3, 102, nullptr, false, 0, 0, 1});
        const std::string text = plant_text(
            sim.path(), true, items,
            "1,0,Tank,0,0.2,0,,0,False,0,,1,False,False,0,,1,False,True,80,High,500,True,True,90,"
            "High high,800,True\r\n");
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << text;
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n"
               "\"TrackingWrites\"=dword:00000003\r\n";
    }

    // The next event of `source` that `tool` prints, as JSON (null when none comes).
    static nlohmann::json next_event(RunningTool& tool, const std::string& source) {
        for (std::string l = tool.line(); !l.empty(); l = tool.line()) {
            nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
            if (!j.is_discarded() && j.value("callback", "") == "OnEvent" &&
                j.value("szSource", "") == source) {
                return j;
            }
        }
        return nullptr;
    }
};

// A register that crosses HI and HI_HI and goes back: one condition event per step, with the
// sub-condition, severity, message, state and change mask of each; then a client acknowledges
// the active condition.
TEST_F(OpcAePlcsim, ARegisterCrossingItsLimitsGivesTheConditionEventsAndIsAcknowledged) {
    sim.ok("set 1 D 102 0032");  // 50
    RunningTool events(opc_args({"ae-subscribe", "--buffer", "100"}));
    struct Step {
        const char* value;
        const char* subcondition;
        int severity;
        const char* message;
        int state;
        int mask;
        bool ack_required;
    };
    // Severity 1 and the item and definition texts are the inactive condition's; the first
    // good value sets the quality and the attributes.
    const Step steps[] = {
        {nullptr, "", 1, "Tank level Tank", OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED,
         OPC_CHANGE_QUALITY | OPC_CHANGE_ATTRIBUTE, false},
        {"0055", "HI", 500, "Tank level High", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE,
         OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_ACK_STATE | OPC_CHANGE_SEVERITY |
             OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE,
         true},
        {"005F", "HI_HI", 800, "Tank level High high", OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE,
         OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE,
         true},
        {"0032", "", 1, "Tank level Tank", OPC_CONDITION_ENABLED,
         OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE,
         true},
    };
    for (const Step& s : steps) {
        if (s.value != nullptr) {
            sim.ok(std::string("set 1 D 102 ") + s.value);
        }
        const nlohmann::json e = next_event(events, "Line1.Plc1.Tank");
        ASSERT_TRUE(e.is_object()) << (s.value ? s.value : "first");
        EXPECT_EQ(e["szConditionName"], "LIMIT_EXCEEDED");
        EXPECT_EQ(e["dwEventCategory"], "0xEC000100");
        EXPECT_EQ(e["szSubconditionName"], s.subcondition) << e;
        EXPECT_EQ(e["dwSeverity"], s.severity) << e;
        EXPECT_EQ(e["szMessage"], s.message) << e;
        EXPECT_EQ(e["wNewState"], s.state) << e;
        EXPECT_EQ(e["wChangeMask"], s.mask) << e;
        EXPECT_EQ(e["wQuality"], 192);
        EXPECT_EQ(e["bAckRequired"], s.ack_required) << e;
    }
    EXPECT_EQ(events.stop(), 0);

    // Another client (a process of its own: a server of its own) finds HI_HI active and
    // unacknowledged, and acknowledges it.
    sim.ok("set 1 D 102 005F");
    const ToolRun ack = opc(
        {"ae-ack", "Line1.Plc1.Tank", "LIMIT_EXCEEDED", "--by", "operator", "--comment", "seen"});
    EXPECT_EQ(ack.status, 0) << ack.out << ack.err;
    EXPECT_NE(ack.out.find("\"hr\":\"0x00000000\""), std::string::npos) << ack.out;
}

// The shell's cases, each in process and through the local server.
class OpcAePlcsimShell : public OpcAePlcsim, public ::testing::WithParamInterface<opc_local::Mode> {
  protected:
    ~OpcAePlcsimShell() override { EXPECT_TRUE(runner_.servers_ended()); }

    opc_local::OpcRunner runner_{GetParam(), dir_, dir_ / "Plant.mdb"};
};

INSTANTIATE_TEST_SUITE_P(Modes, OpcAePlcsimShell,
                         ::testing::Values(opc_local::Mode::InProcess, opc_local::Mode::Local),
                         opc_local::mode_name);

// With TrackingWrites 3 a client's write is a tracking event and then a simple event, each
// with the write's result text.
TEST_P(OpcAePlcsimShell, AWriteIsATrackingEventAndThenASimpleEvent) {
    const ToolRun r = runner_.shell_text(
        "ae.CreateEventSubscription bActive=1 dwBufferTime=100 dwMaxSize=100 "
        "hClientSubscription=3 riid=IOPCEventSubscriptionMgt as=s\n"
        "s.FindConnectionPoint riid=IOPCEventSink as=cp\n"
        "cp.Advise pUnkSink=sink\n"
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g\n"
        "g.AddItems pItemArray=[\"Line1.Plc1.D101\"] as=items\n"
        "g.Write phServer=[$items.ppAddResults[0].hServer] pItemValues=[4660]\n"
        "wait 2000\n");
    EXPECT_EQ(sim.command("get 1 D 101 1"), "ok 1234");
    std::vector<nlohmann::json> written;
    for (const std::string& l : r.out_lines()) {
        const nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
        if (j.is_discarded() || j.value("callback", "") != "OnEvent") {
            continue;
        }
        for (const nlohmann::json& e : j["pEvents"]) {
            if (e.value("szSource", "") == "Line1.Plc1.D101") {
                written.push_back(e);
            }
        }
    }
    ASSERT_EQ(written.size(), 2u) << r.out << r.err;
    EXPECT_EQ(written[0]["dwEventType"], OPC_TRACKING_EVENT);
    EXPECT_EQ(written[0]["dwEventCategory"], "0xEC00000A");
    EXPECT_EQ(written[0]["szActorID"], "");
    EXPECT_EQ(written[1]["dwEventType"], OPC_SIMPLE_EVENT);
    EXPECT_EQ(written[1]["dwEventCategory"], "0xEC000007");
    for (const nlohmann::json& e : written) {
        EXPECT_EQ(e["dwSeverity"], 100);
        EXPECT_FALSE(e["szMessage"].get<std::string>().empty());
        EXPECT_EQ(e["szMessage"], written[0]["szMessage"]);
    }
}

// The client leaves while its requests are under way: a slow line (replies 150 ms late, within
// the read time-out, or 300 ms, past it), an active group at 100 ms with its callback, a
// synchronous write, asynchronous writes and reads, a device refresh and an event
// subscription's refresh, then the end of input at once or a little later. The process ends by
// itself and cleanly (no signal, nothing on standard error, a sanitizer build's reports
// included), and every write the client saw succeed is on the PLC.
TEST_P(OpcAePlcsimShell, TheLastClientLeavingWithRequestsUnderWayEndsCleanly) {
    for (const int late_ms : {150, 300}) {
        ASSERT_EQ(sim.command("fault 1 late " + std::to_string(late_ms)).rfind("ok ", 0), 0u);
        for (const int wait_ms : {0, 150, 700}) {
            SCOPED_TRACE("replies " + std::to_string(late_ms) + " ms late, leaving after " +
                         std::to_string(wait_ms) + " ms");
            ASSERT_EQ(sim.command("set 1 D 100 0 0").rfind("ok", 0), 0u);
            const std::string script =
                "ae.CreateEventSubscription bActive=1 dwBufferTime=100 dwMaxSize=100 "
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
                "g.Write phServer=[$items.ppAddResults[1].hServer] pItemValues=[4660]\n"
                "ga.IOPCAsyncIO2::Write phServer=[$items.ppAddResults[0].hServer] "
                "pItemValues=[17] dwTransactionID=9\n"
                "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[2].hServer] "
                "dwTransactionID=10\n"
                "ga.Refresh2 dwSource=OPC_DS_DEVICE dwTransactionID=11\n"
                "s.Refresh dwConnection=$eadv.pdwCookie\n" +
                (wait_ms > 0 ? "wait " + std::to_string(wait_ms) + "\n" : std::string());
            const ToolRun r = runner_.shell_text(script, 60);
            // One server at a time on the line: the next case's waits for this one's end.
            EXPECT_TRUE(runner_.servers_ended());
            ASSERT_NE(r.status, -1) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            const auto saw = [&r](const std::string& part) {
                return r.out.find(part) != std::string::npos;
            };
            const bool written = saw(
                R"({"call":"Write","hr":"0x00000000","hrName":"S_OK","out":{"ppErrors":["0x00000000"]}})");
            EXPECT_TRUE(written || late_ms > 200) << r.out;
            if (written) {
                EXPECT_EQ(sim.command("get 1 D 101 1"), "ok 1234");
            }
            // The asynchronous write counts only where its completion reached the client.
            if (saw(R"({"callback":"OnWriteComplete","dwTransid":9,"hGroup":0,"hrMastererr":"0x00000000")")) {
                EXPECT_EQ(sim.command("get 1 D 100 1"), "ok 0011") << r.out;
            }
        }
    }
}

}  // namespace
