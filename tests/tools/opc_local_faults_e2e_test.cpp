// The local server with several client processes and with faults: calvex-opc processes
// against VantrelCalvexRun (registered with -RegServer in the test's registry), its driver on
// calvex-plcsim's line. Two clients at once, a client killed, the server killed under a call, a
// client in the server's closing pause, and a client of another user. What the server holds is
// observed through the server itself: its object counters (CreateCounters 1) read by a client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/driver/plcsim_support.h"
#include "tests/tools/config_plant.h"
#include "tests/tools/opc_local_support.h"

namespace {

using nlohmann::json;
using opc_local::Child;
using plcsim_test::run_tool;
using plcsim_test::Simulator;
using plcsim_test::ToolRun;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point from) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

// Line1.Plc1 on the simulator's line, with reads and writes that wait up to 60 s for a reply
// (so a request the PLC never answers keeps its caller waiting), a register, a static item and
// a simulated counter.
std::string plant_text(const std::string& line) {
    std::string text = config_plant::plant_text(
        line, true, {{"D100", 3, 100}, {"Fixed", 3, 0, "7"}, {"Counter", 4, 0, nullptr, true}});
    const std::string device = "1,1,Plc1,0,0,1,2,0,200,200,";
    const auto at = text.find(device);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, device.size(), "1,1,Plc1,0,0,1,2,0,60000,60000,");
    return text;
}

// The shell's lines of a group reading the server's live object counts from its cache.
const std::vector<std::string> kCounterGroup = {
    "AddGroup szName=\"Counts\" bActive=1 dwRequestedUpdateRate=100 riid=IOPCItemMgt as=counts",
    "counts.AddItems pItemArray=[\"__Counters.CPP_object_counters.COPCServer\","
    "\"__Counters.CPP_object_counters.COPCGroup\","
    "\"__Counters.CPP_object_counters.COPCEventSubscription\"] as=countitems",
};
const char* const kCounterRead =
    "counts.Read dwSource=OPC_DS_CACHE phServer=[$countitems.ppAddResults[0].hServer,"
    "$countitems.ppAddResults[1].hServer,$countitems.ppAddResults[2].hServer]";

// The live counts of server objects (the clients' and, once the event server has started, its
// own internal one), groups and event subscriptions.
struct Counts {
    long servers = -1;
    long groups = -1;
    long subscriptions = -1;
    bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << c.servers << " servers, " << c.groups << " groups, " << c.subscriptions
               << " subscriptions";
}

class OpcLocalFaults : public ::testing::Test {
  protected:
    OpcLocalFaults() {
        dir_ = std::filesystem::temp_directory_path() /
               ("calvex-opc-local-faults-" + std::to_string(::getpid()));
        run_ = dir_ / "run";
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        ::setenv("CALVEX_RUNTIME_DIR", run_.c_str(), 1);
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << plant_text(sim.path());
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n"
               "\"CreateCounters\"=dword:00000001\r\n";
        opc_local::register_server(dir_ / "registry.reg", dir_ / "Plant.txt");
    }
    ~OpcLocalFaults() override {
        // No server may outlive the test's directory.
        EXPECT_TRUE(opc_local::server_ended(run_));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ToolRun opc(const std::vector<std::string>& args) { return run_tool(CALVEX_OPC_EXE, args); }
    std::unique_ptr<Child> shell() {
        return std::make_unique<Child>(CALVEX_OPC_EXE, std::vector<std::string>{"shell"});
    }

    // Sends lines to a shell and takes its one result line each, which must succeed.
    static void calls(Child& shell, const std::vector<std::string>& lines) {
        for (const std::string& l : lines) {
            shell.send(l);
            const std::string out = shell.line();
            EXPECT_NE(out.find("\"hr\":\"0x0000000"), std::string::npos) << l << " -> " << out;
        }
    }

    // The live counts as the server's cache has them now.
    static Counts counts(Child& shell) {
        shell.send(kCounterRead);
        const json r = json::parse(shell.line(), nullptr, false);
        Counts c;
        if (r.is_discarded() || !r["out"]["ppItemValues"].is_array() ||
            r["out"]["ppItemValues"].size() != 3) {
            ADD_FAILURE() << "no counts: " << r;
            return c;
        }
        const json& v = r["out"]["ppItemValues"];
        const auto value = [](const json& e) {
            return e["value"].is_number() ? e["value"].get<long>() : -1L;
        };
        c.servers = value(v[0]);
        c.groups = value(v[1]);
        c.subscriptions = value(v[2]);
        return c;
    }
    // Reads the counts until they are `want` (the cache follows within a few periods).
    static Counts counts_become(Child& shell, const Counts& want, int limit_ms = 15000) {
        const auto start = Clock::now();
        Counts c = counts(shell);
        while (!(c == want) && ms_since(start) < limit_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            c = counts(shell);
        }
        return c;
    }

    // The server processes of this test's runtime directory.
    std::vector<pid_t> servers() const { return opc_local::servers_of(run_); }

    // The number of trace lines holding `part`.
    std::size_t trace_lines(const std::string& part) const {
        std::ifstream in(dir_ / "WCECalvex.tbl");
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    Simulator sim;
    std::filesystem::path dir_;
    std::filesystem::path run_;
};

// A monitor and a reader at the same time: both get their values, from one server process.
TEST_F(OpcLocalFaults, TwoClientsAtOnceAreServedByOneServerProcess) {
    sim.ok("set 1 D 100 0005");
    Child monitor(CALVEX_OPC_EXE, {"--json", "--rate", "100", "monitor", "Line1.Plc1.Counter"});
    ASSERT_NE(monitor.line_with("\"item\":\"Line1.Plc1.Counter\""), "");
    const pid_t server = opc_local::lock_holder(run_);
    ASSERT_GT(server, 0);
    EXPECT_EQ(opc_local::program_of(server), "VantrelCalvexRun");

    const ToolRun read = opc({"--json", "read", "Line1.Plc1.D100", "Line1.Plc1.Fixed"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(config_plant::stamped(read),
              (std::vector<std::string>{config_plant::read_line("D100", 2, "5", 192),
                                        config_plant::read_line("Fixed", 2, "7", 192)}));
    // The monitor kept its values coming meanwhile, from the same process; no other started.
    ASSERT_NE(monitor.line_with("\"item\":\"Line1.Plc1.Counter\""), "");
    EXPECT_EQ(servers(), std::vector<pid_t>{server});
    // The monitor and a third client are clients of that process at once.
    const auto observer = shell();
    calls(*observer, kCounterGroup);
    EXPECT_EQ(counts_become(*observer, {3, 2, 0}), (Counts{3, 2, 0})) << "monitor and observer";
    ::kill(monitor.pid(), SIGTERM);
    EXPECT_EQ(monitor.wait(), 0);
}

// A client killed with kill -9 leaves nothing at the server: its server object, group and
// event subscription go; the server ends seconds after the other client leaves.
TEST_F(OpcLocalFaults, AClientKilledLeavesNothingAndTheServerEndsAfterTheLastOne) {
    const auto observer = shell();
    calls(*observer, kCounterGroup);
    EXPECT_EQ(counts_become(*observer, {2, 1, 0}), (Counts{2, 1, 0}));
    const pid_t server = opc_local::lock_holder(run_);
    ASSERT_GT(server, 0);

    const auto victim = shell();
    calls(*victim, {
                       "AddGroup szName=\"Victim\" bActive=1 dwRequestedUpdateRate=100 "
                       "riid=IOPCItemMgt as=g",
                       "g.AddItems pItemArray=[\"Line1.Plc1.D100\",\"Line1.Plc1.Counter\"]",
                       "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
                       "cp.Advise pUnkSink=sink",
                       "ae.CreateEventSubscription bActive=1 dwBufferTime=100 dwMaxSize=100 "
                       "hClientSubscription=3 riid=IOPCEventSubscriptionMgt as=s",
                       "s.FindConnectionPoint riid=IOPCEventSink as=ecp",
                       "ecp.Advise pUnkSink=sink",
                   });
    EXPECT_EQ(counts_become(*observer, {3, 2, 1}), (Counts{3, 2, 1}));
    // It is in the middle of receiving its callbacks when it dies.
    ASSERT_NE(victim->line_with("\"callback\":\"OnDataChange\""), "");
    victim->kill9();
    EXPECT_EQ(counts_become(*observer, {2, 1, 0}), (Counts{2, 1, 0}));
    EXPECT_EQ(servers(), std::vector<pid_t>{server});

    // The observer leaves: the server waits its 5 s for a client, then ends.
    observer->close_input();
    EXPECT_EQ(observer->wait(), 0);
    const auto left = Clock::now();
    EXPECT_FALSE(opc_local::lock_free(run_)) << "the server ended at once";
    EXPECT_TRUE(opc_local::server_ended(run_, 30000));
    std::cout << "server ended " << ms_since(left) << " ms after its last client\n";
    RecordProperty("server_end_after_last_client_ms", std::to_string(ms_since(left)));
}

// A client killed while the server is inside its call (a device read the PLC answers 2 s late)
// and has an asynchronous read under way: when the call ends its reply has nobody to go to, and
// what the client held goes all the same.
TEST_F(OpcLocalFaults, AClientKilledInsideACallLeavesNothing) {
    const auto observer = shell();
    calls(*observer, kCounterGroup);
    EXPECT_EQ(counts_become(*observer, {2, 1, 0}), (Counts{2, 1, 0}));
    sim.ok("fault 1 late 2000");
    const long before = sim.stat("rx");
    const auto victim = shell();
    calls(*victim, {
                       "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=60000 "
                       "riid=IOPCItemMgt as=g",
                       "g.AddItems pItemArray=[\"Line1.Plc1.D100\"] as=items",
                       "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
                       "cp.Advise pUnkSink=sink",
                       "g.QueryInterface IOPCAsyncIO2 as=ga",
                       "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[0].hServer] "
                       "dwTransactionID=5",
                   });
    victim->send("g.Read dwSource=OPC_DS_DEVICE phServer=[$items.ppAddResults[0].hServer]");
    const auto start = Clock::now();
    while (sim.stat("rx") <= before && ms_since(start) < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(victim->line(300), "") << "the read did not wait";
    victim->kill9();
    EXPECT_EQ(counts_become(*observer, {2, 1, 0}, 30000), (Counts{2, 1, 0}));
    // The server goes on serving.
    sim.ok("fault 1 none");
    sim.ok("set 1 D 100 0009");
    const ToolRun read = opc({"--json", "read", "Line1.Plc1.D100"});
    EXPECT_EQ(config_plant::stamped(read),
              std::vector<std::string>{config_plant::read_line("D100", 2, "9", 192)})
        << read.err;
}

// The server killed with kill -9 while its client waits in a synchronous device read that the
// PLC never answers, with an asynchronous read's callback pending: the waiting call returns
// RPC_S_SERVER_UNAVAILABLE, and so does every later call; the next activation gets a new server.
TEST_F(OpcLocalFaults, AServerKilledUnderACallAnswersServerUnavailable) {
    sim.ok("fault 1 noreply on");
    const auto client = shell();
    calls(*client, {
                       "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 "
                       "riid=IOPCItemMgt as=g",
                       "g.AddItems pItemArray=[\"Line1.Plc1.D100\"] as=items",
                       "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
                       "cp.Advise pUnkSink=sink",
                       "g.QueryInterface IOPCAsyncIO2 as=ga",
                       "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[0].hServer] "
                       "dwTransactionID=5",
                   });
    const pid_t server = opc_local::lock_holder(run_);
    ASSERT_GT(server, 0);
    // A request is at the PLC, which does not answer: the server's line is busy for 60 s.
    const auto start = Clock::now();
    while (sim.stat("rx") < 1 && ms_since(start) < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(sim.stat("rx"), 1);
    client->send("g.Read dwSource=OPC_DS_DEVICE phServer=[$items.ppAddResults[0].hServer]");
    // The call waits at the server.
    EXPECT_EQ(client->line(1000), "");

    ::kill(server, SIGKILL);
    const auto killed = Clock::now();
    const std::string read = client->line(30000);
    const auto answered_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - killed).count();
    EXPECT_NE(read.find(R"({"call":"Read","hr":"0x800706BA")"), std::string::npos) << read;
    std::cout << "the waiting Read answered " << answered_us << " us after the kill\n";
    RecordProperty("kill_to_server_unavailable_us", std::to_string(answered_us));
    // Later calls on its proxies answer the same at once; the callback never comes.
    for (const char* later :
         {"g.SetClientHandles phServer=[1] phClient=[2]", "GetStatus",
          "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[0].hServer] dwTransactionID=6"}) {
        client->send(later);
        const std::string l = client->line(30000);
        EXPECT_NE(l.find(R"("hr":"0x800706BA")"), std::string::npos) << later << " -> " << l;
        EXPECT_EQ(l.find("OnReadComplete"), std::string::npos) << l;
    }
    client->close_input();
    EXPECT_NE(client->wait(), -1);

    // The socket the dead server left behind does not stop the next client: a new server.
    sim.ok("fault 1 none");
    const ToolRun after = opc({"--json", "read", "Line1.Plc1.Fixed"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(config_plant::stamped(after),
              std::vector<std::string>{config_plant::read_line("Fixed", 2, "7", 192)});
    EXPECT_NE(opc_local::lock_holder(run_), server);
}

// A client that comes after the last one left, in the server's pause before its end, gets a
// working object: within the 5 s the same server serves it; when it comes as the server has
// stopped serving (its socket gone) but not yet ended (its lock held), a new server does.
TEST_F(OpcLocalFaults, AClientInTheClosingPauseGetsAWorkingObject) {
    const std::vector<std::string> fixed = {config_plant::read_line("Fixed", 2, "7", 192)};
    ToolRun r = opc({"--json", "read", "Line1.Plc1.Fixed"});
    ASSERT_EQ(config_plant::stamped(r), fixed) << r.err;
    const pid_t first = opc_local::lock_holder(run_);
    ASSERT_GT(first, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r = opc({"--json", "read", "Line1.Plc1.Fixed"});
    EXPECT_EQ(config_plant::stamped(r), fixed) << r.err;
    EXPECT_EQ(opc_local::lock_holder(run_), first);

    // Now wait for the moment the server suspends its classes (the socket goes) and come then.
    int caught = 0;
    for (int attempt = 0; attempt < 3 && caught == 0; ++attempt) {
        const pid_t old = opc_local::lock_holder(run_);
        const auto start = Clock::now();
        while (std::filesystem::exists(opc_local::socket_path(run_)) && ms_since(start) < 30000) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const bool in_pause = !opc_local::lock_free(run_);
        r = opc({"--json", "read", "Line1.Plc1.Fixed"});
        EXPECT_EQ(config_plant::stamped(r), fixed) << r.err;
        const pid_t now = opc_local::lock_holder(run_);
        EXPECT_GT(now, 0);
        if (in_pause && now != old) {
            caught = attempt + 1;
        }
    }
    std::cout << "came while the old server was ending: "
              << (caught > 0 ? "yes, attempt " + std::to_string(caught) : std::string("no"))
              << "\n";
    RecordProperty("closing_pause_caught", caught);
}

// Clients that come together while no server runs each start one: all are served (by the one
// that took the endpoint's lock first), and every server process ends, those that got no
// client included, as each in turn takes the lock and finds nobody.
TEST_F(OpcLocalFaults, ClientsStartingServersTogetherAreServedAndEveryServerEnds) {
    std::vector<std::thread> clients;
    std::vector<ToolRun> runs(5);
    for (ToolRun& r : runs) {
        clients.emplace_back([&r] {
            r = run_tool(CALVEX_OPC_EXE, {"--json", "read", "Line1.Plc1.Fixed"});
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (const ToolRun& r : runs) {
        EXPECT_EQ(config_plant::stamped(r),
                  std::vector<std::string>{config_plant::read_line("Fixed", 2, "7", 192)})
            << r.err;
    }
    const auto left = Clock::now();
    while (!servers().empty() && ms_since(left) < 90000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(servers(), std::vector<pid_t>{});
    std::cout << "every server ended " << ms_since(left) << " ms after the clients\n";
}

// A client of another user (uid 65534, keeping CAP_DAC_OVERRIDE so it reaches the root
// server's socket) is refused by the server's own peer check, which traces the refusal; the
// server goes on serving its own user.
TEST_F(OpcLocalFaults, AClientOfAnotherUserIsRefusedByTheServer) {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    // A client of the server's user holds it up while the others come.
    const auto own = shell();
    calls(*own, kCounterGroup);
    const pid_t server = opc_local::lock_holder(run_);
    ASSERT_GT(server, 0);
    const std::vector<std::string> as_nobody = {"--reuid=65534",
                                                "--regid=65534",
                                                "--clear-groups",
                                                "--inh-caps=+dac_override",
                                                "--ambient-caps=+dac_override",
                                                CALVEX_OPC_EXE,
                                                "--json",
                                                "read",
                                                "Line1.Plc1.Fixed"};
    const std::string refused = opc_local::socket_path(run_).string() + " peer uid 65534 refused";

    // The runtime directory is root's: the client's own check of its owner refuses first,
    // before any connection.
    ToolRun r = run_tool("/usr/bin/setpriv", as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("0x80070005 E_ACCESSDENIED"), std::string::npos) << r.err;
    EXPECT_EQ(trace_lines(refused), 0u);

    // The directory given to the client's user: its check passes, it connects (the override
    // opens the root socket), and the server's peer check answers.
    ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0);
    r = run_tool("/usr/bin/setpriv", as_nobody);
    ASSERT_EQ(::chown(run_.c_str(), 0, 0), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("0x80070005 E_ACCESSDENIED"), std::string::npos) << r.err;
    EXPECT_EQ(trace_lines(refused), 1u);
    // The refusal did not start a server of that user nor disturb the running one.
    EXPECT_EQ(opc_local::lock_holder(run_), server);
    EXPECT_EQ(servers(), std::vector<pid_t>{server});
    EXPECT_EQ(counts(*own), (Counts{2, 1, 0}));
    r = opc({"--json", "read", "Line1.Plc1.Fixed"});
    EXPECT_EQ(config_plant::stamped(r),
              std::vector<std::string>{config_plant::read_line("Fixed", 2, "7", 192)});
}

}  // namespace
