// The Alarms and Events server end to end: calvex-opc's ae- commands and its shell's "ae", both
// in process (--inproc) and through the local server, on a small configuration the test writes: one
// limit alarm whose item stands above its HI_HI limit, so that its condition is active and
// unacknowledged once evaluated.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"
#include "tests/tools/config_plant.h"
#include "tests/tools/opc_local_support.h"

namespace {

using nlohmann::json;
using plcsim_test::run_tool;
using plcsim_test::ToolRun;

// Line1.Plc1 (its line absent: the items are static) with Level, a static Float of 97 under
// limit definition 1 (LO_LO 5, LO 10, HI 80 disabled, HI_HI 95 with acknowledgement).
std::string plant_text() {
    // The stored value 97 is above the HI_HI limit of 95. It is above 80 too, but HI is disabled
    // in the definition, so HI_HI is the subcondition the tests look for. The severities (800,
    // 500, 500, 800) and the text "High high" come back in the expected values below, so a change
    // here must be carried there.
    return config_plant::plant_text(
        "/dev/calvex-no-such-line", true, {{"Level", 10, 0, "97", false, 0, 0, 1}},
        "1,0,Level,0,0.2,0,note,0.5,True,5,Low low,800,True,True,10,Low,500,False,False,80,"
        "High,500,False,True,95,High high,800,True\r\n");
}

// Every case gets its own fixture object, and with it a freshly written directory, configuration
// and registry. The test parameter is the mode, which the fixture only passes on to the runner.
class OpcAeE2e : public ::testing::TestWithParam<opc_local::Mode> {
  protected:
    // The members are built before this body runs, so runner_ receives its paths before the files
    // exist. The files and both environment variables must be in place before a test first calls
    // opc() or shell(), since a started process inherits the environment of that moment.
    OpcAeE2e() {
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        // The stream is a temporary, so it is flushed and closed at the end of the statement.
        // Binary mode keeps the CRLF line ends as written.
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << plant_text();
        // The file ends right after the key's header line. A test can therefore append a value
        // line, and that value belongs to this key.
        std::ofstream(dir_ / "registry.reg", std::ios::binary)
            << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n";
    }
    // The check that the servers have ended comes before the directory with their configuration is
    // removed. The error_code overload is used so that a failed removal does not throw out of a
    // destructor.
    ~OpcAeE2e() override {
        EXPECT_TRUE(runner_.servers_ended());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // calvex-opc ARGS in the test's mode.
    ToolRun opc(const std::vector<std::string>& args) { return runner_.run(args); }

    // Each line is one shell command, and names given with as= can be used by later lines of the
    // same call.
    ToolRun shell(const std::vector<std::string>& lines) { return runner_.shell(lines); }

    // The process ID keeps test processes that run side by side out of each other's directory.
    // dir_ has to be declared before runner_, whose initialiser reads it.
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("calvex-opc-ae-e2e-" + std::to_string(::getpid()));
    opc_local::OpcRunner runner_{GetParam(), dir_, dir_ / "Plant.txt"};
};

INSTANTIATE_TEST_SUITE_P(Modes, OpcAeE2e,
                         ::testing::Values(opc_local::Mode::InProcess, opc_local::Mode::Local),
                         opc_local::mode_name);

// Every output line as JSON (a line that is not JSON fails the test).
std::vector<json> json_lines(const ToolRun& r) {
    // With exceptions turned off, parse returns a discarded value for bad text. That value is
    // still appended, so the result has one element per output line and the callers' size checks
    // stay meaningful.
    std::vector<json> out;
    for (const std::string& l : r.out_lines()) {
        out.push_back(json::parse(l, nullptr, false));
        EXPECT_FALSE(out.back().is_discarded()) << l;
    }
    return out;
}

// The attribute IDs of "Limit", in declaration order.
const json kLimitIds = {"0xEA000002", "0xEA000003", "0xEA000004", "0xEA000005",
                        "0xEA000006", "0xEA000007", "0xEA000000"};

// An attribute without an "id" contributes an empty string, so it shows up as a difference in the
// comparison with kLimitIds. The order is kept, because JSON arrays are equal only when their
// elements are in the same order.
json ids_of(const json& attributes) {
    json ids = json::array();
    for (const json& a : attributes) {
        ids.push_back(a.value("id", ""));
    }
    return ids;
}

// The same status is asked for twice, as JSON and as text. Version 3, 50 and build 1 must appear
// as "3.50.1" in the text form.
TEST_P(OpcAeE2e, InfoPrintsTheEventServerStatus) {
    const ToolRun r = opc({"--json", "ae-info"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const json& s = lines[0];
    EXPECT_EQ(s["dwServerState"], 1);
    EXPECT_EQ(s["wMajorVersion"], 3);
    EXPECT_EQ(s["wMinorVersion"], 50);
    EXPECT_EQ(s["wBuildNumber"], 1);
    EXPECT_TRUE(s["ftStartTime"].is_string() && s["ftCurrentTime"].is_string());
    EXPECT_TRUE(s["szVendorInfo"].is_string());

    const ToolRun text = opc({"ae-info"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The newline in the searched text pins the end of the line, so a longer state name would not
    // match.
    EXPECT_NE(text.out.find("dwServerState:    1 OPCAE_STATUS_RUNNING\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("version:          3.50.1\n"), std::string::npos) << text.out;
}

// The condition may already be active when the client subscribes, and the refresh makes the server
// send active conditions again. Other events may arrive as well, so the test searches for the
// HI_HI event and demands only that it was found.
TEST_P(OpcAeE2e, SubscribePrintsTheActiveLimitConditionWithEveryAttribute) {
    const ToolRun r =
        opc({"--json", "--refresh", "--buffer", "100", "--duration", "4000", "ae-subscribe"});
    ASSERT_EQ(r.status, 0) << r.err;
    bool found = false;
    for (const json& e : json_lines(r)) {
        // These two checks hold for every printed line, including the events that are skipped just
        // below.
        EXPECT_EQ(e["callback"], "OnEvent");
        EXPECT_EQ(e["hClientSubscription"], 1);
        if (e["szSource"] != "Line1.Plc1.Level" || e["szSubconditionName"] != "HI_HI") {
            continue;
        }
        found = true;
        EXPECT_EQ(e["szConditionName"], "LIMIT_EXCEEDED");
        // In the OPC event types 1 is a simple event, 2 a tracking event and 4 a condition event.
        EXPECT_EQ(e["dwEventType"], 4);
        EXPECT_EQ(e["dwEventCategory"], "0xEC000100");
        EXPECT_EQ(e["dwSeverity"], 800);
        EXPECT_EQ(e["szMessage"], "Tank level High high");
        // 192 is 0xC0, good quality; the text form further down prints the same value in
        // hexadecimal.
        EXPECT_EQ(e["wQuality"], 192);
        EXPECT_EQ(e["bAckRequired"], true);
        EXPECT_EQ(e["wNewState"], 3);  // enabled, active, not acknowledged
        EXPECT_TRUE(e["ftActiveTime"].is_string());
        EXPECT_EQ(ids_of(e["pEventAttributes"]), kLimitIds);
        // The attribute is delivered as a double (vt 5, VT_R8). The JSON library compares integers
        // and floating-point numbers by value, so 97 also equals 97.0.
        EXPECT_EQ(e["pEventAttributes"][0], json({{"id", "0xEA000002"}, {"vt", 5}, {"value", 97}}));
        EXPECT_EQ(e["pEventAttributes"][1]["value"], 95);  // LIMIT VALUE EXCEEDED
    }
    EXPECT_TRUE(found) << r.out << r.err;

    // Without --json: a readable line of the same condition. A buffer time of 0 is revised
    // with OPC_S_INVALIDBUFFERTIME, a success.
    const ToolRun text = opc({"--refresh", "--buffer", "0", "--duration", "4000", "ae-subscribe"});
    ASSERT_EQ(text.status, 0) << text.err;
    // This is the state 3 from above spelled out: 1 for enabled plus 2 for active. The blank after
    // ACTIVE matters, since a further flag joined with "|" would make the search fail.
    EXPECT_NE(text.out.find(" Line1.Plc1.Level LIMIT_EXCEEDED/HI_HI category 0xEC000100 "
                            "severity 800 quality 0xC0 state ENABLED|ACTIVE "),
              std::string::npos)
        << text.out;
}

// All four subconditions are reported, even HI, which is disabled in the definition. Their names
// and severities run in the same order as the limits in plant_text().
TEST_P(OpcAeE2e, StatePrintsEveryMemberOfTheLimitCondition) {
    const ToolRun r = opc({"--json", "ae-state", "Line1.Plc1.Level", "LIMIT_EXCEEDED"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = json_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const json& s = lines[0];
    EXPECT_EQ(s["dwNumSCs"], 4);
    EXPECT_EQ(s["pszSCNames"], json({"LO_LO", "LO", "HI", "HI_HI"}));
    EXPECT_EQ(s["pdwSCSeverities"], json({800, 500, 500, 800}));
    EXPECT_EQ(s["dwNumEventAttrs"], 7);
    EXPECT_EQ(ids_of(s["pEventAttributes"]), kLimitIds);
    ASSERT_TRUE(s["pErrors"].is_array());
    // One error code for each of the seven attributes in kLimitIds.
    EXPECT_EQ(s["pErrors"].size(), 7u);
    // Only the presence of these members is checked; the times among them differ from run to run.
    for (const char* member :
         {"wState", "szActiveSubCondition", "szASCDefinition", "dwASCSeverity", "szASCDescription",
          "wQuality", "ftLastAckTime", "ftSubCondLastActive", "ftCondLastActive",
          "ftCondLastInactive", "szAcknowledgerID", "szComment", "pszSCDefinitions",
          "pszSCDescriptions"}) {
        EXPECT_TRUE(s.contains(member)) << member;
    }

    // An unknown source leaves standard output empty and gives exit status 1. rfind with position
    // 0 tests that the message starts with the text, not merely that it holds it.
    const ToolRun none = opc({"ae-state", "Line1.Plc1.Nope", "LIMIT_EXCEEDED"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("calvex-opc: GetConditionState: ", 0), 0u) << none.err;
}

// The first command line names only the source and the condition, so the tool has to find the
// cookie and the active time itself. A wrong pair would be refused, as the second call shows for
// the time.
TEST_P(OpcAeE2e, AckTakesTheCookieAndActiveTimeFromTheConditionsEvent) {
    const ToolRun r = opc({"--json", "--by", "op1", "--comment", "seen", "ae-ack",
                           "Line1.Plc1.Level", "LIMIT_EXCEEDED"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = json_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["call"], "AckCondition");
    // hrName is the result of the whole call and errorName that of the single entry. Both are
    // needed, because a call can return while its entry is refused.
    EXPECT_EQ(lines[0]["hrName"], "S_OK");
    EXPECT_EQ(lines[0]["errorName"], "S_OK");
    EXPECT_TRUE(lines[0]["ftActiveTime"].is_string());

    // A wrong active time given: the server refuses the entry.
    const ToolRun wrong = opc(
        {"--active-time", "2001-01-01T00:00:00Z", "ae-ack", "Line1.Plc1.Level", "LIMIT_EXCEEDED"});
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    // 0xC0040204 is OPC_E_INVALIDTIME. It is reported for the entry on standard output, and the
    // exit status is 1 all the same.
    EXPECT_NE(wrong.out.find("entry: 0xC0040204"), std::string::npos) << wrong.out;
}

// The exit status tells the two kinds of error apart: 2 for a command line the tool itself
// rejects, 1 for a call the server refuses.
TEST_P(OpcAeE2e, UsageAndServerErrorsAreOneLine) {
    const ToolRun usage = opc({"--severity", "5", "ae-subscribe"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err,
              "calvex-opc: --severity: \"5\" is not a range LOW-HIGH (such as 1-1000) (see "
              "--help)\n");
    // A low severity of 0 is the server's to refuse.
    const ToolRun refused = opc({"--severity", "0-1000", "--duration", "1", "ae-subscribe"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    // 0x80070057 is E_INVALIDARG. The text after the code is left open, but the count below
    // demands that the whole message ends in exactly one newline.
    EXPECT_EQ(refused.err.rfind("calvex-opc: SetFilter: 0x80070057", 0), 0u) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
}

TEST_P(OpcAeE2e, TheShellCallsTheEventServerAsAe) {
    // The order matters: attributes and filter are set before the sink is advised, and Refresh
    // needs the cookie that Advise returned. The first wait leaves time for the alarm to be
    // evaluated, the second for the refresh events to arrive before the script goes on.
    const ToolRun r = shell({
        "ae.GetStatus",
        "ae.CreateEventSubscription bActive=1 dwBufferTime=0 dwMaxSize=100 hClientSubscription=7 "
        "riid=IOPCEventSubscriptionMgt as=s",
        "s.SelectReturnedAttributes dwEventCategory=0xEC000100 dwAttributeIDs=[0xEA000002]",
        "s.SetFilter dwEventType=OPC_ALL_EVENTS dwLowSeverity=1 dwHighSeverity=1000 "
        "pszSourceList=[\"Line1.Plc1.Level\"]",
        "s.FindConnectionPoint riid=IOPCEventSink as=cp",
        "cp.Advise pUnkSink=sink as=adv",
        "wait 1500",
        "s.Refresh dwConnection=$adv.pdwCookie",
        "wait 1000",
        "s.SetState pdwBufferTime=1000 hClientSubscription=7",
        "ae.GetConditionState szSource=\"Line1.Plc1.Level\" szConditionName=\"LIMIT_EXCEEDED\" "
        "pdwAttributeIDs=[0xEA000002]",
        "ae.AckCondition szAcknowledgerID=\"op1\" szComment=\"\" pszSource=[\"Line1.Plc1.Level\"] "
        "pszConditionName=[\"LIMIT_EXCEEDED\"] pftActiveTime=[\"2001-01-01T00:00:00Z\"] "
        "pdwCookie=[0]",
        "ae.QueryEventCategories dwEventType=OPC_ALL_EVENTS",
    });
    bool refreshed = false;
    std::vector<json> calls;
    // Callbacks are printed between the results of the calls, at places that depend on timing. The
    // lines are therefore split: results go to calls in script order, callbacks are examined at
    // once.
    for (const json& j : json_lines(r)) {
        if (j.contains("call")) {
            calls.push_back(j);
            continue;
        }
        // An event sent because the condition has just become active does not count; only one
        // marked as a refresh proves that s.Refresh worked.
        if (j.value("callback", "") == "OnEvent" && j["bRefresh"] == true) {
            for (const json& e : j["pEvents"]) {
                if (e["szSource"] == "Line1.Plc1.Level" && e["szSubconditionName"] == "HI_HI") {
                    refreshed = true;
                    EXPECT_EQ(j["hClientSubscription"], 7);
                    // Just the one selected attribute arrives, without its ID, since the shell
                    // prints the callback's raw values. The ae-subscribe command above prints the
                    // ID with each value.
                    EXPECT_EQ(e["pEventAttributes"], json::parse(R"([{"vt":5,"value":97}])"));
                }
            }
        }
    }
    EXPECT_TRUE(refreshed) << r.out;
    // The script has 13 lines, and the two waits print no result, which leaves 11. The indexes
    // below rely on this count.
    ASSERT_EQ(calls.size(), 11u) << r.out;
    EXPECT_EQ(calls[0]["call"], "GetStatus");
    EXPECT_EQ(calls[0]["out"]["ppEventServerStatus"]["wMinorVersion"], 50);
    // The requested buffer time 0 is raised to 50, which makes the result a success code other
    // than S_OK. The size 100 is kept.
    EXPECT_EQ(calls[1]["hrName"], "OPC_S_INVALIDBUFFERTIME");
    EXPECT_EQ(calls[1]["out"], json::parse(R"({"ppUnk":"s","pdwRevisedBufferTime":50,)"
                                           R"("pdwRevisedMaxSize":100})"));
    // SelectReturnedAttributes, SetFilter, FindConnectionPoint, Advise and Refresh, in that order.
    for (int i : {2, 3, 4, 5, 6}) {
        EXPECT_EQ(calls[i]["hrName"], "S_OK") << calls[i];
    }
    EXPECT_EQ(calls[7]["hrName"], "S_OK");
    EXPECT_EQ(calls[7]["out"]["pdwRevisedBufferTime"], 1000);
    EXPECT_EQ(calls[8]["out"]["ppConditionState"]["szActiveSubCondition"], "HI_HI");
    EXPECT_EQ(calls[8]["out"]["ppConditionState"]["pEventAttributes"],
              json::parse(R"([{"id":"0xEA000002","vt":5,"value":97}])"));
    EXPECT_EQ(calls[9]["out"]["ppErrors"].size(), 1u);
    // The active time of 2001 and the cookie 0 do not belong to the condition. The test asks only
    // that the entry fails, not with which code.
    EXPECT_NE(calls[9]["out"]["ppErrors"][0], "0x00000000");
    EXPECT_EQ(calls[10]["hrName"], "E_NOTIMPL");
}

// The subscription limits, the refusals of SetFilter and of a missing out-pointer, and the
// operations this server does not offer, as a client meets them; each refused operation is
// still counted.
TEST_P(OpcAeE2e, LimitsRefusalsAndRefusedOperationsAsAClientMeetsThem) {
    // Appended below the key's header line from the constructor, before the shell starts. It turns
    // on the counters that are read at the end.
    std::ofstream(dir_ / "registry.reg", std::ios::binary | std::ios::app)
        << "\"CreateCounters\"=dword:00000001\r\n";
    // The severities in this prefix are valid, so a refusal of a line built from it must come from
    // the event type or the category that follows.
    const std::string filter = "s.SetFilter dwLowSeverity=1 dwHighSeverity=1000 ";
    // Each entry is a shell line and the result name it must give. The first one creates the
    // subscription s that later lines use, so it has to stay first. The bounds are tried just
    // outside the range: severities 0 and 1001, and event type 8, one above all three types
    // together (1 + 2 + 4 = 7).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ae.CreateEventSubscription bActive=1 dwBufferTime=0 dwMaxSize=0 hClientSubscription=1 "
         "riid=IOPCEventSubscriptionMgt as=s",
         "OPC_S_INVALIDMAXSIZE"},
        {"ae.CreateEventSubscription bActive=1 dwBufferTime=1000 dwMaxSize=100 "
         "hClientSubscription=2 riid=IOPCEventSubscriptionMgt as=t",
         "S_OK"},
        {"ae.CreateEventSubscription bActive=1 dwBufferTime=1000 dwMaxSize=100 "
         "hClientSubscription=3 riid=IOPCEventSubscriptionMgt pdwRevisedMaxSize=null",
         "E_INVALIDARG"},
        {filter + "dwEventType=0", "E_INVALIDARG"},
        {filter + "dwEventType=8", "E_INVALIDARG"},
        {"s.SetFilter dwEventType=OPC_ALL_EVENTS dwLowSeverity=0 dwHighSeverity=1000",
         "E_INVALIDARG"},
        {"s.SetFilter dwEventType=OPC_ALL_EVENTS dwLowSeverity=1 dwHighSeverity=1001",
         "E_INVALIDARG"},
        {"s.SetFilter dwEventType=OPC_ALL_EVENTS dwLowSeverity=600 dwHighSeverity=500",
         "E_INVALIDARG"},
        {filter + "dwEventType=OPC_ALL_EVENTS pdwEventCategories=[0xEC000001]", "E_INVALIDARG"},
        {filter + "dwEventType=OPC_ALL_EVENTS pdwEventCategories=[0xEC000100]", "S_OK"},
        {"s.GetState", "E_NOTIMPL"},
        {"ae.QueryEventCategories dwEventType=OPC_ALL_EVENTS", "E_NOTIMPL"},
        {"ae.EnableConditionBySource pszSources=[\"Line1.Plc1.Level\"]", "E_NOTIMPL"},
        {"ae.CreateAreaBrowser riid=IUnknown", "E_NOTIMPL"},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        lines.push_back(c.first);
    }
    lines.push_back(
        "AddGroup szName=\"C\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g");
    // These counters belong to three of the operations answered with E_NOTIMPL above. The script
    // calls each of them once, so each counter has to read 1.
    lines.push_back(
        "g.AddItems pItemArray=[\"__Counters.OPC_AE_calls."
        "OPCEventServer_IOPCEventServer_QueryEventCategories\",\"__Counters.OPC_AE_calls."
        "OPCEventServer_IOPCEventServer_CreateAreaBrowser\",\"__Counters.OPC_AE_calls."
        "OPCEventSubscription_IOPCEventSubscriptionMgt_GetState\"] as=items");
    lines.push_back(
        "g.Read dwSource=OPC_DS_CACHE phServer=[$items.ppAddResults[0].hServer,"
        "$items.ppAddResults[1].hServer,$items.ppAddResults[2].hServer]");
    const ToolRun r = shell(lines);
    std::vector<json> calls;
    for (const json& j : json_lines(r)) {
        if (j.contains("call")) {
            calls.push_back(j);
        }
    }
    // The three extra results are AddGroup, AddItems and Read. The check must stop the test on
    // failure, because the loop below indexes calls by the position in cases.
    ASSERT_EQ(calls.size(), cases.size() + 3) << r.out << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(calls[i]["hrName"], cases[i].second) << cases[i].first << "\n" << calls[i];
    }
    // Both values were requested as 0 and come back as 50 and 10000; the second subscription's
    // 1000 and 100 are within bounds and stay as they are.
    EXPECT_EQ(calls[0]["out"]["pdwRevisedBufferTime"], 50);
    EXPECT_EQ(calls[0]["out"]["pdwRevisedMaxSize"], 10000);
    EXPECT_EQ(calls[1]["out"]["pdwRevisedBufferTime"], 1000);
    EXPECT_EQ(calls[1]["out"]["pdwRevisedMaxSize"], 100);
    const json& read = calls.back();
    ASSERT_EQ(read["out"]["ppItemValues"].size(), 3u) << read;
    for (const json& v : read["out"]["ppItemValues"]) {
        EXPECT_EQ(v["value"], 1) << read;
    }
}

}  // namespace
