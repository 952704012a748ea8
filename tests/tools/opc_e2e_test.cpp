// The Data Access server end to end: calvex-opc's shell (and its list/read/write commands) on a
// small configuration and registry the test writes, one process a case, each case both in
// process (--inproc) and through the local server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The process runner of the simulator tests; no simulator runs here.
#define CALVEX_PLCSIM_EXE ""
#include "tests/driver/plcsim_support.h"
#include "tests/tools/opc_local_support.h"

namespace {

using plcsim_test::run_tool;
using plcsim_test::ToolRun;

// Both item tables share this header. ParentID is 1 in all their rows, but it means the device in
// #DATAITEMSROOT and the folder F in #DATAITEMS.
const char* const kItemHeader =
    "ID,ParentID,Name,NodeNumber,Unused,Simulate,SimulationSignalID,IsArray,ArrayLowerBound,"
    "ElementCount,UseStaticValue,StaticValue,UseConversion,ConversionID,Unused,Unused,Unused,"
    "Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,Unused,AreaCode,RegisterAddress,"
    "BitFieldEnabled,BitFieldStart,BitFieldWidth,DataType,StringLength,UseAlarms,ItemText,"
    "DigitalAlarmID,LimitAlarmID,AccessMode";

// One port and device (Line1.Plc1, its line absent: no item here reads it) with a simulated
// counter, a static Signed16, a converted static Float with a limit alarm, and a folder F whose
// items are named b, A, c (in that order in the file).
std::string plant_text() {
    // The tables refer to each other by ID: the items to device or folder, conversion, signal and
    // limit definition, the device to its port. Changing an ID in one table means changing it in
    // the rows that use it.
    std::string out;
    const auto section = [&out](const std::string& name, const std::string& header,
                                const std::string& rows) {
        // A table is its name, its header and then its rows, which bring their own line ends. With
        // empty rows only the first two lines are written.
        out += name + "\r\n" + header + "\r\n" + rows;
    };
    // The Eu and Raw ranges are both 0 to 100. Level is the only item that uses this conversion.
    section("#CONVERSIONS",
            "ID,Unused,Name,Unused,ConversionKind,EuLow,EuHigh,RawLow,RawHigh,ClampMode,ClampLow,"
            "ClampHigh",
            "1,0,,0,1,0,100,0,100,0,0,0\r\n");
    section("#SIMULATIONSIGNALS", "ID,Unused,Name,Unused,SignalType,Offset,Amplitude,Period",
            "1,0,,0,0,0,0,0,0,0,0\r\n");
    section("#DIGITALALARMDEFINITIONS", "ID", "");
    // Level stands at 50, between the LO limit of 10 and the HI_HI limit of 95. No limit is
    // exceeded here; the definition serves the listing test, which filters for items with an
    // alarm.
    section("#LIMITALARMDEFINITIONS",
            "ID,Unused,Name,Unused,UpdatePeriod,DefinitionFlag,DefinitionNote,Deadband,LoLoEnabled,"
            "LoLoLimit,LoLoText,LoLoSeverity,LoLoAck,LoEnabled,LoLimit,LoText,LoSeverity,LoAck,"
            "HiEnabled,HiLimit,HiText,HiSeverity,HiAck,HiHiEnabled,HiHiLimit,HiHiText,"
            "HiHiSeverity,HiHiAck",
            "1,0,Level,0,1,0,note,0.5,True,5,Low low,800,True,True,10,Low,500,False,False,80,"
            "High,500,False,True,95,High high,800,True\r\n");
    for (const char* name :
         {"#DEVICEPARAMETERS", "#TEMPLATE1FOLDERSROOT", "#TEMPLATE1FOLDERS",
          "#TEMPLATE1DATAITEMSROOT", "#TEMPLATE1DATAITEMS", "#TEMPLATE2FOLDERSROOT",
          "#TEMPLATE2FOLDERS", "#TEMPLATE2DATAITEMSROOT", "#TEMPLATE2DATAITEMS"}) {
        section(name, "ID", "");
    }
    // The file name is a device that should not exist, so nothing is read over a line. The port's
    // fields still matter, because they are listed as leaves of Line1.
    section("#PORTS", "ID,Unused,Name,NodeNumber,Simulate,FramingMode,FileName,BaudRate",
            "1,0,Line1,0,0,0,/dev/calvex-no-such-line,9600,8,0,0,0,1,0\r\n");
    section("#DEVICES", "ID,PortID,Name,NodeNumber,Simulate,StationNumber,PlcType",
            "1,1,Plc1,0,0,1,2,0,200,200,0,0,0,0,0,0,0,0,0\r\n");
    section("#FOLDERS",
            "ID,DeviceID,ParentFolderID,Name,NodeNumber,Simulate,UseTemplate1,Template1ID,"
            "UseTemplate2,Template2ID,BaseAddress",
            "1,1,0,F,0,0,0,0,0,0,0\r\n");
    // Counter has Simulate 1 with signal 1 and no static value. Fixed holds the static 7 that many
    // tests expect to read, and Level the static 50 with conversion 1, alarms on and limit
    // definition 1.
    section("#DATAITEMSROOT", kItemHeader,
            "1,1,Counter,0,0,1,1,0,0,0,0,,0,0,,,,,,,,,,,,,7,0,0,0,0,4,0,0,,0,0,0\r\n"
            "2,1,Fixed,0,0,0,0,0,0,0,1,7,0,0,,,,,,,,,,,,,7,0,0,0,0,3,0,0,,0,0,0\r\n"
            "3,1,Level,0,0,0,0,0,0,0,1,50,1,1,,,,,,,,,,,,,7,0,0,0,0,10,0,1,Tank level,0,1,0\r\n");
    // The names are neither in alphabetical order nor in one case, so a browse that kept the order
    // of the file would give b, A, c and fail the ordering tests.
    section("#DATAITEMS", kItemHeader,
            "1,1,b,0,0,0,0,0,0,0,1,1,0,0,,,,,,,,,,,,,7,0,0,0,0,3,0,0,,0,0,0\r\n"
            "2,1,A,0,0,0,0,0,0,0,1,2,0,0,,,,,,,,,,,,,7,0,0,0,0,3,0,0,,0,0,0\r\n"
            "3,1,c,0,0,0,0,0,0,0,1,3,0,0,,,,,,,,,,,,,7,0,0,0,0,3,0,0,,0,0,0\r\n");
    return out;
}

// One object per case and mode, so no test sees the registry settings another test has written.
class OpcE2e : public ::testing::TestWithParam<opc_local::Mode> {
  protected:
    OpcE2e() {
        std::filesystem::create_directories(dir_);
        ::setenv("CALVEX_TRACE_DIR", dir_.c_str(), 1);
        ::setenv("CALVEX_REGISTRY", (dir_ / "registry.reg").c_str(), 1);
        std::ofstream(dir_ / "Plant.txt", std::ios::binary) << plant_text();
        // Writes the key without any value, so a test that sets nothing runs on the server's
        // defaults.
        write_registry({});
    }
    ~OpcE2e() override {
        // Checked while the directory is still there; the removal after it ignores errors, since a
        // destructor must not throw.
        EXPECT_TRUE(runner_.servers_ended());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // DWORD settings under the server's root.
    void write_registry(const std::vector<std::pair<std::string, unsigned>>& values) {
        // Opening the file truncates it, so each call replaces all earlier settings instead of
        // adding to them. write_registry({}) thus returns to the defaults in the middle of a test.
        std::ofstream out(dir_ / "registry.reg", std::ios::binary);
        out << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\r\n";
        for (const auto& [name, value] : values) {
            // Eight hexadecimal digits and the terminating zero. A rate of 1000 becomes 000003e8,
            // the form a dword has in a registry file.
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08x", value);
            out << '"' << name << "\"=dword:" << hex << "\r\n";
        }
    }

    // calvex-opc ARGS in the test's mode.
    ToolRun opc(const std::vector<std::string>& args) { return runner_.run(args); }

    // The shell on the lines given (its standard input a file).
    ToolRun shell(const std::vector<std::string>& lines) { return runner_.shell(lines); }

    // Named after the process, so that parallel test processes do not share files; declared ahead
    // of runner_, which is built from it.
    std::filesystem::path dir_ =
        std::filesystem::temp_directory_path() / ("calvex-opc-e2e-" + std::to_string(::getpid()));
    opc_local::OpcRunner runner_{GetParam(), dir_, dir_ / "Plant.txt"};
};

INSTANTIATE_TEST_SUITE_P(Modes, OpcE2e,
                         ::testing::Values(opc_local::Mode::InProcess, opc_local::Mode::Local),
                         opc_local::mode_name);

// Every line gets a newline, the last one too, so the result can be compared with the tool's whole
// output.
std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) {
        s += l + "\n";
    }
    return s;
}

// {"call":CALL,"hr":...,"hrName":NAME[,"out":OUT]} as the shell prints it.
std::string result(const std::string& call, const std::string& name,
                   const std::string& out = "{}") {
    // The code is looked up by name, so each expected line checks that the shell prints a matching
    // pair of number and name. A name that is not in the table yields "?" and the comparison
    // fails; add it here when a test needs a new one.
    static const std::vector<std::pair<std::string, std::string>> codes = {
        {"S_OK", "0x00000000"},
        {"S_FALSE", "0x00000001"},
        {"E_FAIL", "0x80004005"},
        {"E_NOTIMPL", "0x80004001"},
        {"E_INVALIDARG", "0x80070057"},
        {"OPC_S_UNSUPPORTEDRATE", "0x0004000D"},
        {"OPC_S_INUSE", "0x0004000F"},
        {"OPC_E_DUPLICATENAME", "0xC004000C"},
        {"OPC_E_UNKNOWNITEMID", "0xC0040007"},
        {"CONNECT_E_NOCONNECTION", "0x80040200"},
    };
    std::string hr = "?";
    for (const auto& [n, v] : codes) {
        if (n == name) {
            hr = v;
        }
    }
    return "{\"call\":\"" + call + "\",\"hr\":\"" + hr + "\",\"hrName\":\"" + name +
           "\",\"out\":" + out + "}";
}

// Handles and generated names count separately from each other. The unnamed groups become
// $Group_0, $Group_2 and $Group_3, because $Group_1 was taken by an explicit name, while the
// handles run 1, 2, 3, 4. The refused duplicate gets handle 0, and the next group still gets 4.
TEST_P(OpcE2e, GeneratedGroupNamesSkipATakenNameAndDuplicatesAreRefused) {
    const auto r = shell({
        "AddGroup bActive=0 dwRequestedUpdateRate=1000 riid=IOPCGroupStateMgt as=g0",
        "GetGroupByName szName=\"$Group_0\" riid=IOPCGroupStateMgt as=n0",
        "AddGroup szName=\"$Group_1\" bActive=0 dwRequestedUpdateRate=1000 "
        "riid=IOPCGroupStateMgt as=g1",
        "AddGroup bActive=0 dwRequestedUpdateRate=1000 riid=IOPCGroupStateMgt as=g2",
        "GetGroupByName szName=\"$Group_2\" riid=IOPCGroupStateMgt as=n2",
        // A duplicate changes nothing: its handle is not used up and no group is there.
        "AddGroup szName=\"$Group_1\" bActive=0 dwRequestedUpdateRate=1000 "
        "riid=IOPCGroupStateMgt as=dup",
        "AddGroup bActive=0 dwRequestedUpdateRate=1000 riid=IOPCGroupStateMgt as=g3",
        "GetGroupByName szName=\"$Group_3\" riid=IOPCGroupStateMgt as=n3",
    });
    // The whole output is compared, so an extra or absent line fails as well. The GetGroupByName
    // calls are what prove the generated names, since AddGroup does not return them.
    EXPECT_EQ(r.out, join({
                         result("AddGroup", "S_OK",
                                R"({"phServerGroup":1,"pRevisedUpdateRate":1000,"ppUnk":"g0"})"),
                         result("GetGroupByName", "S_OK", R"({"ppUnk":"n0"})"),
                         result("AddGroup", "S_OK",
                                R"({"phServerGroup":2,"pRevisedUpdateRate":1000,"ppUnk":"g1"})"),
                         result("AddGroup", "S_OK",
                                R"({"phServerGroup":3,"pRevisedUpdateRate":1000,"ppUnk":"g2"})"),
                         result("GetGroupByName", "S_OK", R"({"ppUnk":"n2"})"),
                         result("AddGroup", "OPC_E_DUPLICATENAME",
                                R"({"phServerGroup":0,"pRevisedUpdateRate":0,"ppUnk":null})"),
                         result("AddGroup", "S_OK",
                                R"({"phServerGroup":4,"pRevisedUpdateRate":1000,"ppUnk":"g3"})"),
                         result("GetGroupByName", "S_OK", R"({"ppUnk":"n3"})"),
                     }))
        << r.err;
}

// A requested rate of 0 selects the default: 50 with an empty registry, 1000 when
// DefaultUpdateRate says so. Any other rate below the minimum is raised to it, such as 50 to 100
// under the limits. A changed rate is reported with OPC_S_UNSUPPORTEDRATE, which is still a
// success.
TEST_P(OpcE2e, RequestedRatesAreRevisedByTheRegistryLimits) {
    struct Case {
        std::vector<std::pair<std::string, unsigned>> registry;
        unsigned requested;
        const char* hr;
        unsigned revised;
    };
    const std::vector<std::pair<std::string, unsigned>> limits = {{"MinUpdateRate", 100},
                                                                  {"DefaultUpdateRate", 1000}};
    const std::vector<Case> cases = {
        {{}, 0, "OPC_S_UNSUPPORTEDRATE", 50},
        {{}, 1, "OPC_S_UNSUPPORTEDRATE", 2},
        {{}, 2, "S_OK", 2},
        {{}, 1000, "S_OK", 1000},
        {limits, 0, "OPC_S_UNSUPPORTEDRATE", 1000},
        {limits, 50, "OPC_S_UNSUPPORTEDRATE", 100},
        {limits, 100, "S_OK", 100},
        {limits, 250, "S_OK", 250},
    };
    for (const auto& c : cases) {
        // Must come before the shell is run, because the settings are those of the server that the
        // run talks to. The expected handle 1 in every round also requires that no group is left
        // over from the round before.
        write_registry(c.registry);
        const auto r = shell({"AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=" +
                              std::to_string(c.requested) + " riid=IOPCGroupStateMgt as=g"});
        EXPECT_EQ(r.out, join({result("AddGroup", c.hr,
                                      R"({"phServerGroup":1,"pRevisedUpdateRate":)" +
                                          std::to_string(c.revised) + R"(,"ppUnk":"g"})")}))
            << c.requested << " with " << c.registry.size() << " limits; " << r.err;
    }
}

TEST_P(OpcE2e, PercentDeadbandBoundsAndSetStateWithoutTheRevisedRate) {
    struct Case {
        const char* deadband;
        const char* hr;
    };
    // Both ends of the range 0 to 100 are allowed; 100.5 and -0.1 are refused.
    for (const Case& c : {Case{"0.0", "S_OK"}, Case{"100.0", "S_OK"}, Case{"100.5", "E_INVALIDARG"},
                          Case{"-0.1", "E_INVALIDARG"}}) {
        const auto r = shell({
            std::string("AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 "
                        "pPercentDeadband=") +
                c.deadband + " riid=IOPCGroupStateMgt as=g",
        });
        // A refused AddGroup clears all of its results: handle 0, rate 0 and a null pointer.
        const std::string out = std::string(c.hr) == "S_OK"
                                    ? R"({"phServerGroup":1,"pRevisedUpdateRate":1000,"ppUnk":"g"})"
                                    : R"({"phServerGroup":0,"pRevisedUpdateRate":0,"ppUnk":null})";
        EXPECT_EQ(r.out, join({result("AddGroup", c.hr, out)})) << c.deadband << "; " << r.err;
        // The same bounds for SetState on a group.
        const auto s = shell({
            "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCGroupStateMgt "
            "as=g",
            std::string("g.SetState pPercentDeadband=") + c.deadband,
        });
        ASSERT_EQ(s.out_lines().size(), 2u) << s.out;
        const std::string out_state = std::string(c.hr) == "S_OK" ? R"({"pRevisedUpdateRate":1000})"
                                                                  : R"({"pRevisedUpdateRate":0})";
        EXPECT_EQ(s.out_lines()[1], result("SetState", c.hr, out_state)) << c.deadband;
    }
    // The revised rate is a required out-pointer of SetState. Passing null is refused whether or
    // not a new rate is requested.
    const auto r = shell({
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCGroupStateMgt as=g",
        "g.SetState pRevisedUpdateRate=null",
        "g.SetState pRevisedUpdateRate=null pRequestedUpdateRate=500",
    });
    ASSERT_EQ(r.out_lines().size(), 3u) << r.out;
    // The expected output is empty, since the only out-pointer was null and there is nothing to
    // print.
    EXPECT_EQ(r.out_lines()[1], result("SetState", "E_INVALIDARG"));
    EXPECT_EQ(r.out_lines()[2], result("SetState", "E_INVALIDARG"));
}

// g and gs still hold the group when it is removed without force, hence OPC_S_INUSE. The name is
// free at once: a second "G" can be added and gets handle 2. Calls through the old pointers then
// fail with E_FAIL, while the new group of the same name takes items.
TEST_P(OpcE2e, RemoveGroupInUseFreesTheNameAndTheGroupAnswersEFail) {
    const auto r = shell({
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
        "g.QueryInterface IOPCGroupStateMgt as=gs",
        "RemoveGroup hServerGroup=$g.phServerGroup bForce=0",
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g2",
        "g.AddItems pItemArray=[\"Line1.Plc1.Fixed\"]",
        "gs.SetName szName=\"H\"",
        "g2.AddItems pItemArray=[\"Line1.Plc1.Fixed\"] as=items",
    });
    const auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 7u) << r.out << r.err;
    EXPECT_EQ(lines[2], result("RemoveGroup", "OPC_S_INUSE"));
    EXPECT_EQ(lines[3], result("AddGroup", "S_OK",
                               R"({"phServerGroup":2,"pRevisedUpdateRate":1000,"ppUnk":"g2"})"));
    // The result arrays are null too, so a client must look at the call's result before it reads
    // any entry.
    EXPECT_EQ(lines[4], result("AddItems", "E_FAIL", R"({"ppAddResults":null,"ppErrors":null})"));
    EXPECT_EQ(lines[5], result("SetName", "E_FAIL"));
    EXPECT_NE(lines[6].find(R"("hrName":"S_OK")"), std::string::npos) << lines[6];
}

// The calls cover the server, group, browse and asynchronous interfaces.
TEST_P(OpcE2e, UnimplementedMethodsAnswerENotImpl) {
    const auto r = shell({
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
        "g.ValidateItems pItemArray=[\"Line1.Plc1.Fixed\"] bBlobUpdate=0",
        "GetErrorString dwError=0x80004005 dwLocale=0",
        "CreateGroupEnumerator dwScope=OPC_ENUM_ALL riid=IEnumUnknown",
        "QueryInterface IOPCBrowseServerAddressSpace as=b",
        "b.BrowseAccessPaths szItemID=\"Line1.Plc1.Fixed\"",
        "g.QueryInterface IOPCAsyncIO2 as=ga",
        "ga.Cancel2 dwCancelID=1",
    });
    const auto lines = r.out_lines();
    ASSERT_EQ(lines.size(), 8u) << r.out << r.err;
    for (std::size_t i : {1u, 2u, 3u, 5u, 7u}) {
        EXPECT_NE(lines[i].find(R"("hr":"0x80004001","hrName":"E_NOTIMPL")"), std::string::npos)
            << lines[i];
    }
}

// The number of lines of `out` that hold `part`.
std::size_t count_lines(const ToolRun& r, const std::string& part) {
    // A line counts once, however often it holds the text. The callers use counts instead of line
    // numbers because callbacks can appear between the results of the calls.
    std::size_t n = 0;
    for (const auto& l : r.out_lines()) {
        n += l.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST_P(OpcE2e, AsyncRequestsNeedACallbackAnActiveGroupAndCountCancelIds) {
    // The same Read is made before and after the sink is advised. The wait gives the callbacks
    // time to arrive before the group is made inactive for the last Refresh2.
    const auto r = shell({
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
        "g.AddItems pItemArray=[\"Line1.Plc1.Fixed\"] as=items",
        "g.QueryInterface IOPCAsyncIO2 as=ga",
        "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[0].hServer] dwTransactionID=5",
        "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
        "cp.Advise pUnkSink=sink",
        "ga.IOPCAsyncIO2::Read phServer=[$items.ppAddResults[0].hServer] dwTransactionID=6",
        "ga.Refresh2 dwSource=OPC_DS_CACHE dwTransactionID=7",
        "wait 3000",
        "g.SetState pRevisedUpdateRate=null",
        "g.QueryInterface IOPCGroupStateMgt as=gs",
        "gs.SetState pActive=0",
        "ga.Refresh2 dwSource=OPC_DS_CACHE dwTransactionID=8",
    });
    // Without a sink the Read is refused with cancel ID 0. The refusal does not use up an ID, as
    // the next accepted request gets 1.
    EXPECT_EQ(count_lines(r, result("Read", "CONNECT_E_NOCONNECTION",
                                    R"({"pdwCancelID":0,"ppErrors":null})")),
              1u)
        << r.out << r.err;
    // The cancel IDs of the process: 1, then 2.
    EXPECT_EQ(
        count_lines(r, result("Read", "S_OK", R"({"pdwCancelID":1,"ppErrors":["0x00000000"]})")),
        1u)
        << r.out;
    EXPECT_EQ(count_lines(r, result("Refresh2", "S_OK", R"({"pdwCancelID":2})")), 1u) << r.out;
    // The callback carries the transaction ID of the accepted Read, 6; the refused one had 5.
    EXPECT_EQ(count_lines(r, R"({"callback":"OnReadComplete","dwTransid":6,)"), 1u) << r.out;
    // Only the Refresh2 with transaction ID 8 fails this way, since by then the group is inactive.
    EXPECT_EQ(count_lines(r, R"("call":"Refresh2","hr":"0x80004005","hrName":"E_FAIL")"), 1u)
        << r.out;
}

// A bad entry in an array fails alone: the call returns S_FALSE and the other entries take effect.
// A null array, in contrast, refuses the whole call with E_INVALIDARG and leaves no error list.
TEST_P(OpcE2e, ClientHandlesAndRequestedTypesChangePerItem) {
    const auto r = shell({
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
        "g.AddItems pItemArray=[\"Line1.Plc1.Fixed\"] as=items",
        "g.SetClientHandles phServer=[$items.ppAddResults[0].hServer,12345] phClient=[77,78]",
        "g.SetDatatypes phServer=[$items.ppAddResults[0].hServer] pRequestedDatatypes=[VT_BSTR]",
        "g.SetDatatypes phServer=[$items.ppAddResults[0].hServer] pRequestedDatatypes=[999]",
        "g.SetClientHandles phServer=[$items.ppAddResults[0].hServer] phClient=null",
        "g.SetDatatypes phServer=[$items.ppAddResults[0].hServer] pRequestedDatatypes=null",
        "g.QueryInterface IOPCSyncIO as=io",
        "io.Read dwSource=OPC_DS_DEVICE phServer=[$items.ppAddResults[0].hServer]",
    });
    const std::vector<std::string> lines = r.out_lines();
    ASSERT_EQ(lines.size(), 9u) << r.out << r.err;
    // 12345 is not a handle this group gave out, so its entry is 0xC0040001 (OPC_E_INVALIDHANDLE),
    // while the first item does get client handle 77.
    EXPECT_EQ(lines[2],
              result("SetClientHandles", "S_FALSE", R"({"ppErrors":["0x00000000","0xC0040001"]})"));
    EXPECT_EQ(lines[3], result("SetDatatypes", "S_OK", R"({"ppErrors":["0x00000000"]})"));
    // 0xC0040004 is OPC_E_BADTYPE, for the type 999.
    EXPECT_EQ(lines[4], result("SetDatatypes", "S_FALSE", R"({"ppErrors":["0xC0040004"]})"));
    EXPECT_EQ(lines[5], result("SetClientHandles", "E_INVALIDARG", R"({"ppErrors":null})"));
    EXPECT_EQ(lines[6], result("SetDatatypes", "E_INVALIDARG", R"({"ppErrors":null})"));
    // The refused type left VT_BSTR in place; the read carries the new client handle.
    EXPECT_NE(lines[8].find(R"({"hClient":77,"vt":8,"value":"7",)"), std::string::npos) << lines[8];
}

TEST_P(OpcE2e, AGroupWithoutItemsFiresNothingAndOneWithItemsDelivers) {
    const std::vector<std::string> group = {
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=100 riid=IOPCItemMgt as=g",
        "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
        "cp.Advise pUnkSink=sink",
    };
    // Both runs start from the same lines, so the added item is the only difference that can bring
    // callbacks.
    auto empty = group;
    empty.push_back("wait 1500");
    const auto r = shell(empty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_lines(r, "\"callback\""), 0u) << r.out;
    // The item is added after the sink is advised, so its first value arrives as a data change.
    // The counts are minimums, because how the updates are spread over callbacks is not part of
    // this test.
    auto with_items = group;
    with_items.push_back("g.AddItems pItemArray=[\"Line1.Plc1.Fixed\"]");
    with_items.push_back("wait 3000");
    const auto d = shell(with_items);
    // Transaction ID 0 marks a change the server sent by itself, not one asked for with Refresh2.
    EXPECT_GE(count_lines(d, R"({"callback":"OnDataChange","dwTransid":0,)"), 1u) << d.out;
    EXPECT_GE(count_lines(d, R"("vt":2,"value":7,"quality":192,)"), 1u) << d.out;
}

// Fixed never changes, so repeated callbacks can come only from the setting. The same script runs
// with it off and on.
TEST_P(OpcE2e, AlwaysForceUpdateDeliversAnUnchangedValueAgain) {
    const std::vector<std::string> script = {
        "AddGroup szName=\"G\" bActive=1 dwRequestedUpdateRate=100 riid=IOPCItemMgt as=g",
        "g.FindConnectionPoint riid=IOPCDataCallback as=cp",
        "cp.Advise pUnkSink=sink",
        "g.AddItems pItemArray=[\"Line1.Plc1.Fixed\"]",
        "wait 3000",
    };
    write_registry({{"AlwaysForceUpdate", 0}});
    const auto once = shell(script);
    // Exactly one: the first value is a change from nothing, and after that 7 stays 7 for the rest
    // of the 3 seconds.
    EXPECT_EQ(count_lines(once, R"({"callback":"OnDataChange")"), 1u) << once.out << once.err;
    write_registry({{"AlwaysForceUpdate", 1}});
    const auto every = shell(script);
    // At 100 ms for 3 s: many updates, though a loaded machine may miss some.
    EXPECT_GE(count_lines(every, R"({"callback":"OnDataChange")"), 3u) << every.out << every.err;
}

TEST_P(OpcE2e, AFolderBrowsesInNameOrder) {
    const auto r = shell({
        "QueryInterface IOPCBrowseServerAddressSpace as=b",
        "b.ChangeBrowsePosition dwBrowseDirection=OPC_BROWSE_TO szString=\"Line1.Plc1.F\"",
        "b.BrowseOPCItemIDs dwBrowseFilterType=OPC_LEAF as=e",
        "e.Next celt=10",
    });
    // The first three lines are the results of QueryInterface, ChangeBrowsePosition and the
    // enumerator; the names are in the fourth.
    ASSERT_EQ(r.out_lines().size(), 4u) << r.out << r.err;
    // Ten names were asked for and three exist, so Next returns S_FALSE together with the three it
    // has.
    EXPECT_EQ(r.out_lines()[3],
              result("Next", "S_FALSE", R"({"rgelt":["A","b","c"],"pceltFetched":3})"));
}

// The exact spelling resolves under both settings. The spelling with changed case resolves only
// while NamesCaseSensitive is 0.
TEST_P(OpcE2e, ItemIdsResolveWithoutCaseUnlessNamesAreCaseSensitive) {
    struct Case {
        unsigned sensitive;
        const char* id;
        const char* hr;
    };
    for (const Case& c : {Case{0, "Line1.Plc1.Fixed", "S_OK"}, Case{0, "LINE1.plc1.fIXED", "S_OK"},
                          Case{1, "Line1.Plc1.Fixed", "S_OK"},
                          Case{1, "LINE1.plc1.fIXED", "OPC_E_UNKNOWNITEMID"}}) {
        write_registry({{"NamesCaseSensitive", c.sensitive}});
        const auto r = shell({
            "AddGroup szName=\"G\" bActive=0 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
            std::string("g.AddItems pItemArray=[\"") + c.id + "\"]",
        });
        ASSERT_EQ(r.out_lines().size(), 2u) << r.out << r.err;
        // The code of the item is checked, not the result of the call, because AddItems reports an
        // unknown ID in its error list.
        const std::string code = std::string(c.hr) == "S_OK" ? "0x00000000" : "0xC0040007";
        EXPECT_NE(r.out_lines()[1].find(R"("ppErrors":[")" + code + "\"]"), std::string::npos)
            << c.sensitive << " " << c.id << ": " << r.out_lines()[1];
    }
}

// The "value" of the first item of a line, as its text (by hand: GCC's sanitizer build warns
// inside std::regex).
std::string first_value(const std::string& line) {
    const std::string key = "\"value\":";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return "<none>";
    }
    const std::size_t from = at + key.size();
    return line.substr(from, line.find_first_of(",}", from) - from);
}

// The value of a good Read line of one VT_I4 item out of service with its timestamp; false
// when the line is not one.
bool out_of_service_read(const std::string& line, unsigned long* value) {
    // The line is matched in pieces: a fixed head, digits, a fixed middle, the timestamp and a
    // fixed tail. Quality 28 is 0x1C, out of service. *value is written only after every piece has
    // matched.
    const std::string head =
        R"({"call":"Read","hr":"0x00000000","hrName":"S_OK","out":{"ppItemValues":[{"hClient":0,"vt":3,"value":)";
    const std::string middle = R"(,"quality":28,"timestamp":")";
    const std::string tail = R"("}],"ppErrors":["0x00000000"]}})";
    // The length check keeps head and tail from overlapping in a short line, and it makes the
    // subtraction in the comparison after it valid.
    if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::size_t digits_end = line.find(middle, head.size());
    if (digits_end == std::string::npos || digits_end == head.size()) {
        return false;
    }
    // Only plain digits are let through, because std::stoul would also accept a sign or leading
    // blanks and stop quietly at other characters.
    const std::string digits = line.substr(head.size(), digits_end - head.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::string stamp = line.substr(digits_end + middle.size(),
                                          line.size() - tail.size() - digits_end - middle.size());
    // A quote inside the timestamp would mean that more fields lie between the middle and the
    // tail, so the line has another shape than expected.
    if (stamp.empty() || stamp.find('"') != std::string::npos) {
        return false;
    }
    *value = std::stoul(digits);
    return true;
}

// The `out` lines of the calls named `call`.
std::vector<std::string> call_lines(const ToolRun& r, const std::string& call) {
    // The prefix includes the quote after the name, so "Read" does not pick up a longer name that
    // begins with it. Callback lines start with another key and are left out.
    std::vector<std::string> lines;
    for (const auto& l : r.out_lines()) {
        if (l.rfind("{\"call\":\"" + call + "\"", 0) == 0) {
            lines.push_back(l);
        }
    }
    return lines;
}

TEST_P(OpcE2e, AddGroupCounterRisesByOneAndClearsToZero) {
    const std::string id = "__Counters.OPC_DA_calls.OPCServer_IOPCServer_AddGroup";
    // Counters are read from the cache of an active group (a device read of one is refused).
    const std::string read =
        "g.Read dwSource=OPC_DS_CACHE phServer=[$items.ppAddResults[0].hServer]";
    // Between the first two reads the script adds one group, D, so the AddGroup counter must rise
    // by exactly 1. Writing 0 to the second item then clears the counters. The waits let the
    // group, which updates every 100 ms, bring the new counts into its cache.
    const std::vector<std::string> script = {
        "AddGroup szName=\"C\" bActive=1 dwRequestedUpdateRate=100 riid=IOPCItemMgt as=g",
        "g.AddItems pItemArray=[\"" + id + "\",\"__Counters._ClearCounters\"] as=items",
        "wait 1500",
        read,
        "AddGroup szName=\"D\" bActive=0 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=d",
        "wait 1500",
        read,
        "g.Write phServer=[$items.ppAddResults[1].hServer] pItemValues=[0]",
        "wait 1500",
        read,
    };
    write_registry({{"CreateCounters", 1}});
    const auto r = shell(script);
    const auto reads = call_lines(r, "Read");
    ASSERT_EQ(reads.size(), 3u) << r.out << r.err;
    // The counter is readable only (access right 1) and _ClearCounters writable only (2); both are
    // VT_I4 (3).
    EXPECT_EQ(
        call_lines(r, "AddItems"),
        std::vector<std::string>{result(
            "AddItems", "S_OK",
            R"({"ppAddResults":[{"hServer":1,"vtCanonicalDataType":3,"dwAccessRights":1,"dwBlobSize":0},)"
            R"({"hServer":2,"vtCanonicalDataType":3,"dwAccessRights":2,"dwBlobSize":0}],)"
            R"("ppErrors":["0x00000000","0x00000000"]})")});
    EXPECT_EQ(call_lines(r, "Write"),
              std::vector<std::string>{result("Write", "S_OK", R"({"ppErrors":["0x00000000"]})")});
    const std::string before = first_value(reads[0]);
    ASSERT_NE(before, "<none>") << reads[0];
    EXPECT_EQ(first_value(reads[1]), std::to_string(std::stoul(before) + 1)) << reads[1];
    EXPECT_EQ(first_value(reads[2]), "0") << reads[2];

    // Without CreateCounters the items do not exist, and both IDs are answered with 0xC0040007,
    // unknown item. Only the first two script lines are run, as the others need handles that were
    // never given out.
    write_registry({});
    const auto without = shell({script[0], script[1]});
    EXPECT_EQ(
        call_lines(without, "AddItems"),
        std::vector<std::string>{result(
            "AddItems", "S_FALSE",
            R"({"ppAddResults":[{"hServer":0,"vtCanonicalDataType":0,"dwAccessRights":0,"dwBlobSize":0},)"
            R"({"hServer":0,"vtCanonicalDataType":0,"dwAccessRights":0,"dwBlobSize":0}],)"
            R"("ppErrors":["0xC0040007","0xC0040007"]})")})
        << without.err;
}

TEST_P(OpcE2e, BackgroundPollingFillsTheCacheOfItemsNoClientAsksFor) {
    // The client's group and item are inactive: nothing but background polling updates the
    // simulated counter's cache.
    const std::string read =
        "g.Read dwSource=OPC_DS_CACHE phServer=[$items.ppAddResults[0].hServer]";
    // Both waits are long against the poll's delay of 200 and rate of 100, so the cache should be
    // filled before the first read and filled again before the second.
    const std::vector<std::string> script = {
        "AddGroup szName=\"S\" bActive=0 dwRequestedUpdateRate=1000 riid=IOPCItemMgt as=g",
        "g.AddItems pItemArray=[{szItemID=\"Line1.Plc1.Counter\" bActive=0 hClient=0}] as=items",
        "wait 2000",
        read,
        "wait 2000",
        read,
    };
    write_registry(
        {{"BackgroundPoll", 1}, {"BackgroundPollDelay", 200}, {"BackgroundPollRate", 100}});
    const auto r = shell(script);
    auto reads = call_lines(r, "Read");
    ASSERT_EQ(reads.size(), 2u) << r.out << r.err;
    // Out of service (an inactive item), but a value the poll put there, and a newer one later.
    unsigned long first = 0;
    unsigned long second = 0;
    // The test must stop if the line does not match, since the values compared below would still
    // be 0.
    ASSERT_TRUE(out_of_service_read(reads[0], &first)) << reads[0];
    ASSERT_TRUE(out_of_service_read(reads[1], &second)) << reads[1];
    // The counter rises with time, so a greater second value shows that polling went on and did
    // not fill the cache just once.
    EXPECT_GT(second, first);

    // The same script with polling off shows that the values above came from the poll. The cache
    // stays empty: no type, quality 0, no timestamp and E_FAIL for the item, hence S_FALSE for the
    // call.
    write_registry({{"BackgroundPoll", 0}});
    const auto off = shell(script);
    reads = call_lines(off, "Read");
    ASSERT_EQ(reads.size(), 2u) << off.out << off.err;
    for (const auto& l : reads) {
        EXPECT_EQ(
            l,
            result(
                "Read", "S_FALSE",
                R"({"ppItemValues":[{"hClient":0,"vt":0,"value":null,"quality":0,"timestamp":null}],"ppErrors":["0x80004005"]})"));
    }
}

TEST_P(OpcE2e, ListingsFlatFilteredAndInNameOrder) {
    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    // In the flat listing the order is by node: Counter, Fixed and Level stand before F.A, though
    // F would sort between Counter and Level. A filter that matches nothing gives empty output and
    // still exit status 0.
    const std::vector<Case> cases = {
        {{"list", "Line1.Plc1.F"}, "A\nb\nc\n"},
        // The port's parameters are leaves too; a node's leaves come before its branches'.
        {{"list", "--flat"},
         "Line1.BaudRate\nLine1.ByteSize\nLine1.FileName\nLine1.OutxCtsFlow\n"
         "Line1.ParityChecking\nLine1.ParityScheme\nLine1.RtsControl\nLine1.StopBits\n"
         "Line1.Plc1.Counter\nLine1.Plc1.Fixed\nLine1.Plc1.Level\nLine1.Plc1.F.A\n"
         "Line1.Plc1.F.b\nLine1.Plc1.F.c\n"},
        // Only the leaf with an alarm definition; branches are not filtered.
        {{"list", "--filter", "$$ALARM:", "Line1.Plc1"}, "F\nLevel\n"},
        {{"list", "--flat", "--filter", "$$ALARM:"}, "Line1.Plc1.Level\n"},
        {{"list", "--flat", "--filter", "$$ALARM:X*"}, ""},
    };
    // The whole output is compared, so an extra name or a changed order fails. The last argument
    // serves as the label of the case in the message.
    for (const auto& c : cases) {
        const auto r = opc(c.args);
        EXPECT_EQ(r.out, c.out) << c.args.back() << "; " << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace
