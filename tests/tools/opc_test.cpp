// calvex-opc in process: its options, the shell's grammar, and its commands and shell against
// a fake Data Access server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/opc_fake_server.h"
#include "tools/opc/client.h"
#include "tools/opc/options.h"
#include "tools/opc/shell.h"
#include "tools/opc/shell_parse.h"

namespace opc_tool {
namespace {

using opc_fake::FakeServer;

// What a command prints, through a memory stream.
class Capture {
  public:
    // Opens a stdio stream that writes to memory. The stream reports its buffer and length through
    // the two addresses given here, and they are up to date only after a flush or a close, so
    // text() has to close first.
    Capture() : file_(open_memstream(&buffer_, &size_)) {}
    ~Capture() {
        close();
        // The memory stream allocates the buffer with malloc and leaves it to the caller, so it is
        // freed here, after close() has ended the stream's use of it.
        std::free(buffer_);
    }
    std::FILE* file() { return file_; }
    // Closing flushes what was printed and fixes buffer_ and size_. After this call file() gives
    // null, so nothing more can be printed into the same Capture; a second call to text() gives
    // the same string again.
    std::string text() {
        close();
        return std::string(buffer_, size_);
    }

  private:
    // Sets file_ to null so that the destructor, which runs after text() has already closed the
    // stream, does not close it twice.
    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    // Declared after buffer_ and size_ on purpose: members are initialised in declaration order,
    // so the two are null and zero before open_memstream is handed their addresses, and their
    // initialisers cannot overwrite what the stream stores.
    std::FILE* file_;
};

// What one command gave: the value run_command returned and the whole text of its two output
// streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Parses the arguments as the command line would be, then runs the command on the given server.
// The prefix satisfies the rule that --inproc and --config come together, so a test names just its
// own options and command.
Outcome run(const std::vector<std::string>& args, FakeServer* server) {
    Options o;
    const std::vector<std::string> full = [&] {
        std::vector<std::string> a = {"--inproc", "--config", "P.mdb"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }();
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and this function
    // returns an Outcome. After a parse failure the command still runs, on whatever o holds.
    EXPECT_EQ(parse_options(full, o), "");
    Capture out;
    Capture err;
    const int status = run_command(o, server, out.file(), err.file());
    return {status, out.text(), err.text()};
}

// Each case pairs an argument list with a part of the message it must give. The cases cover a
// missing or unknown command, too few or too many operands, an option given to the wrong command,
// and values that do not parse: a deadband of 101 is refused as out of range, and a rate of -1 is
// refused as not a number.
TEST(OpcOptions, UsageErrors) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no COMMAND given"},
        {{"browse"}, "\"browse\" is not a command"},
        {{"--inproc", "info"}, "--inproc needs --config FILE"},
        {{"--config", "P.mdb", "info"}, "--config is given only with --inproc"},
        {{"info", "x"}, "info takes no arguments"},
        {{"shell", "x"}, "shell takes no arguments"},
        {{"list", "A", "B"}, "list takes at most one PATH"},
        {{"read"}, "no ITEMID given to read"},
        {{"monitor"}, "no ITEMID given to monitor"},
        {{"write"}, "no ITEMID=VALUE given to write"},
        {{"write", "A"}, "\"A\": a write needs ITEMID=VALUE"},
        {{"write", "=5"}, "\"=5\": a write needs ITEMID=VALUE"},
        {{"--flat", "read", "A"}, "--flat is an option of list only"},
        {{"--rate", "100", "read", "A"}, "--rate is an option of monitor only"},
        {{"--source", "cache", "list"}, "--source is an option of read only"},
        {{"--type", "VT_R8", "write", "A=1"}, "--type is an option of list and read only"},
        {{"--type", "VT_NOPE", "read", "A"}, "--type: \"VT_NOPE\" is not a VARTYPE"},
        {{"--source", "disk", "read", "A"}, "--source: \"disk\" is neither device nor cache"},
        {{"--rate", "-1", "monitor", "A"}, "--rate: \"-1\" is not a number"},
        {{"--deadband", "101", "monitor", "A"}, "--deadband: \"101\" is not a percentage"},
        {{"--deadband", "x", "monitor", "A"}, "--deadband: \"x\" is not a percentage"},
        {{"--rights", "1x", "list"}, "--rights: \"1x\" is not a number"},
        {{"--bogus", "info"}, "--bogus"},
        {{"--filter=", "list"}, "--filter needs a value"},
    };
    for (const auto& [args, expected] : cases) {
        // A new Options for each case, so that values set before an earlier case failed cannot
        // change the result of the next.
        Options o;
        const std::string message = parse_options(args, o);
        EXPECT_NE(message.find(expected), std::string::npos)
            << "args " << args.size() << ": got \"" << message << "\", expected " << expected;
        // The message has to stay on one line, whatever argument text it quotes.
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

// An empty string from parse_options means success. These are ASSERTs because the checks after
// them read fields that a failed parse may have left unset.
TEST(OpcOptions, TheCommandsValues) {
    Options o;
    ASSERT_EQ(parse_options({"--inproc", "--config", "P.mdb", "--json", "--rate", "250",
                             "--deadband", "2.5", "--duration", "3000", "monitor", "A", "B.C"},
                            o),
              "");
    EXPECT_TRUE(o.inproc && o.json);
    EXPECT_EQ(o.config, "P.mdb");
    EXPECT_EQ(o.command, Command::Monitor);
    EXPECT_EQ(o.rate, 250u);
    EXPECT_FLOAT_EQ(o.deadband, 2.5F);
    EXPECT_EQ(o.duration, 3000u);
    EXPECT_EQ(o.items, (std::vector<std::string>{"A", "B.C"}));

    Options l;
    ASSERT_EQ(
        parse_options(
            {"--flat", "--filter", "S*", "--type", "vt_r8", "--rights", "2", "list", "Plant"}, l),
        "");
    EXPECT_TRUE(l.flat);
    EXPECT_EQ(l.filter, "S*");
    // The type name was given in lower case (vt_r8) and still gives VT_R8; has_type records that
    // the option was there at all.
    EXPECT_TRUE(l.has_type);
    EXPECT_EQ(l.type, VT_R8);
    EXPECT_EQ(l.rights, 2u);
    EXPECT_EQ(l.path, "Plant");

    Options w;
    // A write is split at its first "=", so "A=1=2" is item A with the value "1=2". "C=" is a
    // valid write of an empty text, while the usage cases above refuse "=5", which has no item.
    // The comma in "B=[x,y]" does not split it, hence three writes.
    ASSERT_EQ(parse_options({"write", "A=1=2", "B=[x,y]", "C="}, w), "");
    ASSERT_EQ(w.writes.size(), 3u);
    EXPECT_EQ(w.writes[0].item, "A");
    EXPECT_EQ(w.writes[0].value, "1=2");
    EXPECT_EQ(w.writes[2].value, "");

    Options r;
    ASSERT_EQ(parse_options({"--source", "cache", "read", "A"}, r), "");
    EXPECT_TRUE(r.cache);

    Options h;
    // --help wins over the errors of the rest of the line: the unknown option after it is not
    // reported.
    EXPECT_EQ(parse_options({"--help", "--bogus"}, h), "");
    EXPECT_TRUE(h.help);
    EXPECT_NE(usage_text().find("Shell grammar"), std::string::npos);
}

// Builds an expected integer value. The parameter is 64 bits wide, so 0xFFFFFFFF stays 4294967295
// and does not turn into -1.
ShellValue integer(std::int64_t x) {
    ShellValue v;
    v.kind = ShellValue::Kind::Integer;
    v.integer = x;
    return v;
}
// Builds an expected value of a kind that carries text: a quoted String, a bare Word, or a Ref,
// where the text is the bound name and the caller adds the path.
ShellValue text(ShellValue::Kind kind, const std::string& t) {
    ShellValue v;
    v.kind = kind;
    v.text = t;
    return v;
}

// Builds the expected ShellCall of each line by hand, then compares the parser's result with it as
// a whole, so an argument that is lost, added or put in the wrong field makes the test fail.
TEST(OpcShellParse, LinesAndTheirCalls) {
    using K = ShellValue::Kind;
    struct Case {
        std::string line;
        ShellCall call;
    };
    ShellCall add;
    add.kind = ShellCall::Kind::Call;
    add.method = "AddGroup";
    add.args = {{"szName", text(K::String, "G1")},
                {"bActive", integer(1)},
                {"dwRequestedUpdateRate", integer(0)}};
    // The name after as= is kept in its own field and does not appear among the arguments.
    add.as = "g1";

    ShellCall set;
    set.kind = ShellCall::Kind::Call;
    set.target = "g1";
    set.method = "SetState";
    // A default ShellValue is the null value, which is what the word null parses to.
    set.args = {{"pRevisedUpdateRate", ShellValue{}}};

    ShellCall qi;
    qi.kind = ShellCall::Kind::Call;
    qi.target = "g1";
    qi.method = "QueryInterface";
    // An interface name is not quoted, so it comes out as a Word and not as a String.
    qi.args = {{"riid", text(K::Word, "IOPCAsyncIO2")}};
    qi.as = "g1a";

    ShellCall read;
    read.kind = ShellCall::Kind::Call;
    read.target = "g1a";
    // The part before "::" goes to interface and the part after it to method. A call without a
    // qualifier leaves interface empty.
    read.interface = "IOPCAsyncIO2";
    read.method = "Read";
    ShellValue handles;
    handles.kind = K::Array;
    // Decimal, hexadecimal and negative numbers all give the Integer kind, and spaces on either
    // side of a comma are accepted.
    handles.items = {integer(1), integer(0xFFFFFFFF), integer(-2)};
    read.args = {{"phServer", handles}};

    ShellCall items;
    items.kind = ShellCall::Kind::Call;
    items.target = "g1";
    items.method = "AddItems";
    ShellValue def;
    def.kind = K::Record;
    def.fields = {{"szItemID", text(K::String, "A \"q\"\n\xC3\xA9")},
                  {"vtRequestedDataType", text(K::Word, "VT_ARRAY|VT_I2")}};
    ShellValue defs;
    defs.kind = K::Array;
    defs.items = {def, text(K::String, "B")};
    items.args = {{"pItemArray", defs}};

    ShellCall write;
    write.kind = ShellCall::Kind::Call;
    write.method = "Write";
    write.target = "g1";
    ShellValue ref = text(K::Ref, "items");
    // The path of $items.ppAddResults[1].hServer is three steps: the field ppAddResults, the index
    // 1, the field hServer. The first member of a RefStep tells an index (true) from a field
    // (false), and the member that does not apply is left empty or zero.
    ref.path = {RefStep{false, "ppAddResults", 0}, RefStep{true, "", 1},
                RefStep{false, "hServer", 0}};
    ShellValue refs;
    refs.kind = K::Array;
    refs.items = {ref};
    ShellValue values;
    values.kind = K::Array;
    ShellValue real;
    real.kind = K::Real;
    real.real = -2.5e3;
    // -2.5e3 is a Real of -2500, true stays a Word, and null is the default value.
    values.items = {real, text(K::Word, "true"), ShellValue{}};
    write.args = {{"phServer", refs}, {"pItemValues", values}};

    ShellCall wait;
    wait.kind = ShellCall::Kind::Wait;
    wait.wait_ms = 250;
    ShellCall release;
    release.kind = ShellCall::Kind::Release;
    release.target = "g1";

    // The two last cases, a blank line and a comment, are not errors: they parse well and give a
    // default ShellCall.
    const std::vector<Case> cases = {
        {"AddGroup szName=\"G1\" bActive=1 dwRequestedUpdateRate=0 as=g1", add},
        {"  g1.SetState pRevisedUpdateRate=null  ", set},
        {"g1.QueryInterface riid=IOPCAsyncIO2 as=g1a", qi},
        {"g1a.IOPCAsyncIO2::Read phServer=[1, 0xFFFFFFFF ,-2]", read},
        {"g1.AddItems pItemArray=[{szItemID=\"A \\\"q\\\"\\n\\u00e9\", "
         "vtRequestedDataType=VT_ARRAY|VT_I2},\"B\"]",
         items},
        {"g1.Write phServer=[$items.ppAddResults[1].hServer] pItemValues=[-2.5e3,true,null]",
         write},
        {"wait 250", wait},
        {"release g1", release},
        {"", ShellCall{}},
        {"# a comment", ShellCall{}},
    };
    for (const Case& c : cases) {
        const ShellParse p = parse_shell_line(c.line);
        EXPECT_TRUE(p.ok) << c.line << ": " << p.error;
        EXPECT_EQ(p.call, c.call) << c.line;
    }
}

// Columns count from 1, and an error at the end of the line points one past its last character:
// "AddGroup szName" has 15 characters and fails at 16. A repeated name is reported where it stands
// the second time, as in "AddGroup a=1 a=2" at 14.
TEST(OpcShellParse, BadLinesSayWhereAndWhy) {
    // Two columns follow from limits. In "wait 99999999999" the digits start at column 6 and the
    // tenth, at 15, is the first to take the number past 2147483647. In the row of 40 brackets,
    // which starts at column 8, column 24 is the seventeenth bracket.
    const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
        {"AddGroup szName", "expected \"=\"", 16},
        {"AddGroup szName=", "a value is missing", 17},
        {"AddGroup szName=\"G1", "no closing quote", 20},
        {"AddGroup szName=\"\\q\"", "unknown escape \\q", 19},
        {"AddGroup szName=\"\\u12\"", "four hexadecimal digits", 20},
        {"AddGroup a=1 a=2", "given twice", 14},
        {"AddGroup as=x as=y", "as= is given twice", 15},
        {"AddGroup as=1", "a NAME after as=", 13},
        {"g1. Read", "a method after", 4},
        {"Read phServer=[1,2", "\",\" or \"]\"", 19},
        {"Read phServer=[1 2]", "\",\" or \"]\"", 18},
        {"Read x={a=1 a=2}", "the field a is given twice", 13},
        {"Read x=$", "a bound NAME", 9},
        {"Read x=$a[", "an index", 11},
        {"Read x=12abc", "is not a number", 8},
        {"Read x=1-2", "expected a space after the value", 9},
        {"wait", "", 0},  // a method named wait: a call, not an error
        {"wait x", "wait needs a number", 6},
        {"wait 99999999999", "at most 2147483647", 15},
        {"release", "", 0},
        {"release 1", "the name to release", 9},
        {"release a b", "unexpected text", 11},
        {"=", "a method, wait or release", 1},
        {"Read\x01", "expected a space after the method", 5},
        {std::string(40, '[').insert(0, "Read x="), "nest too deep", 24},
    };
    for (const auto& [line, why, column] : cases) {
        const ShellParse p = parse_shell_line(line);
        // An empty reason marks a line that has to parse; its column is not looked at.
        if (why.empty()) {
            EXPECT_TRUE(p.ok) << line;
            continue;
        }
        EXPECT_FALSE(p.ok) << line;
        EXPECT_NE(p.error.find(why), std::string::npos) << line << ": " << p.error;
        EXPECT_EQ(p.column, column) << line << ": " << p.error;
    }
    // Every prefix of a long line is a call or an error, never a crash.
    const std::string line =
        "g1.AddItems pItemArray=[{szItemID=\"a\\u00e9\\ud83d\\ude00\" hClient=0x10 pBlob=[1,2]}] "
        "x=$a.b[3].c y=-1.5e-3 as=z";
    // Counts up to and including line.size(), so the empty line and the whole line are tried too.
    // The line packs escapes, a surrogate pair, a hexadecimal number, nested brackets and a
    // reference path, so that the cuts fall inside each of them.
    for (std::size_t n = 0; n <= line.size(); ++n) {
        (void)parse_shell_line(line.substr(0, n));
    }
    EXPECT_TRUE(parse_shell_line(line).ok);
}

// Gives each test a fake server of its own. What the server records therefore starts fresh with
// each test but carries over between the runs inside one test, so a check on record belongs before
// the next run that changes it.
class OpcCommands : public ::testing::Test {
  protected:
    void TearDown() override {
        // The fixture's own reference has to go first. What the count still shows after that is
        // held by something the test ran, such as an interface that a command or the shell did not
        // release.
        server_.reset();
        EXPECT_EQ(opc_fake::live_objects().load(), 0) << "an object of the server was kept";
    }
    FakeServer* server() { return server_.get(); }
    ComPtr<FakeServer> server_ = make_com<FakeServer>();
};

// The JSON form is compared whole, so the field names and their order are fixed, and a time that
// is not set is printed as null. The plain form adds the name of the state to its number.
TEST_F(OpcCommands, InfoPrintsTheStatusByName) {
    const Outcome json = run({"--json", "info"}, server());
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out,
              "{\"ftStartTime\":\"2022-06-18T04:26:40.000Z\",\"ftCurrentTime\":\"2022-06-18T04:"
              "26:41.000Z\",\"ftLastUpdateTime\":null,\"dwServerState\":1,\"dwGroupCount\":2,"
              "\"dwBandWidth\":0,\"wMajorVersion\":3,\"wMinorVersion\":0,\"wBuildNumber\":12,"
              "\"wReserved\":0,\"szVendorInfo\":\"Fake vendor\"}\n");
    const Outcome plain = run({"info"}, server());
    EXPECT_NE(plain.out.find("dwServerState:    1 OPC_STATUS_RUNNING\n"), std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("szVendorInfo:     Fake vendor\n"), std::string::npos);
}

// The expected output is not sorted: Plant and Aux are the branches, Zeta and Alpha the leaves,
// each pair as the server gave it.
TEST_F(OpcCommands, ListGivesBranchesThenLeavesInTheServersOrder) {
    const Outcome plain = run({"list"}, server());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "Plant\nAux\nZeta\nAlpha\n");
    const Outcome json = run({"--json", "list", "Plant"}, server());
    EXPECT_EQ(json.out,
              "{\"kind\":\"branch\",\"name\":\"Line1\",\"itemId\":\"Plant.Line1\"}\n"
              "{\"kind\":\"leaf\",\"name\":\"Speed\",\"itemId\":\"Plant.Speed\"}\n");
    // A flat list prints full item IDs where the plain list prints bare names. The last_ fields of
    // the server show that the filter, type and access rights were passed on to it.
    const Outcome flat =
        run({"--flat", "--filter", "P*", "--type", "VT_R8", "--rights", "1", "list"}, server());
    EXPECT_EQ(flat.out, "Plant.Speed\nPlant.Line1.Count\n");
    EXPECT_EQ(server()->last_filter, "P*");
    EXPECT_EQ(server()->last_vt, VT_R8);
    EXPECT_EQ(server()->last_rights, 1u);
    // A path the server does not know fails on the browse call itself. The message names that call
    // and its HRESULT, goes to the error stream, and the status is 1.
    const Outcome bad = run({"list", "Nowhere"}, server());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "calvex-opc: ChangeBrowsePosition: 0x80070057 E_INVALIDARG\n");
}

TEST_F(OpcCommands, ReadPrintsCalvexPollsLines) {
    const Outcome good = run({"--json", "read", "Zeta", "Alpha"}, server());
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out,
              "{\"item\":\"Zeta\",\"vt\":2,\"value\":5,\"quality\":192,\"timestamp\":\"2022-06-"
              "18T04:26:40.000Z\",\"result\":\"0x00000000\"}\n"
              "{\"item\":\"Alpha\",\"vt\":5,\"value\":2.5,\"quality\":192,\"timestamp\":\"2022-"
              "06-18T04:26:40.000Z\",\"result\":\"0x00000000\"}\n");
    // With no options the read is from the device, and VT_EMPTY as the requested type asks for the
    // item's canonical type. One removed group shows that the command takes down the group it
    // added.
    EXPECT_EQ(server()->record.source, OPC_DS_DEVICE);
    EXPECT_EQ(server()->record.requested, VT_EMPTY);
    EXPECT_EQ(server()->record.removed_groups, 1);

    // An unknown item and an uncertain one: printed, and the status is 1.
    const Outcome mixed = run({"read", "Nope", "Doubtful"}, server());
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.out.find("Nope     -"), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find("OPC_E_UNKNOWNITEMID"), std::string::npos) << mixed.out;
    EXPECT_NE(mixed.out.find("0x40 uncertain"), std::string::npos) << mixed.out;
    // rfind with position 0 can match only at the very start, so this checks that the plain output
    // begins with its heading line.
    EXPECT_EQ(mixed.out.rfind("ITEM", 0), 0u);

    const Outcome typed = run({"--type", "VT_BSTR", "read", "Zeta"}, server());
    EXPECT_EQ(server()->record.requested, VT_BSTR);
    EXPECT_EQ(typed.status, 0);
}

TEST_F(OpcCommands, ReadFromTheCacheWaitsForTheFirstUpdate) {
    const Outcome r = run({"--json", "--source", "cache", "read", "Alpha"}, server());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(server()->record.source, OPC_DS_CACHE);
    EXPECT_NE(r.out.find("\"value\":2.5"), std::string::npos);
    // Advised before the items came, so the update was seen: no 5 s wait (the fake sends it
    // inside AddItems; the call order shows the read came after).
    EXPECT_EQ(server()->record.calls,
              (std::vector<std::string>{"AddGroup", "AddItems", "Read", "RemoveGroup"}));
}

// One line is printed for each argument, in the order given. The unknown item fails with
// 0xC0040007 and makes the status 1, but the two good items are written all the same.
TEST_F(OpcCommands, WriteSendsTheTextsAndPrintsTheResults) {
    const Outcome w = run({"--json", "write", "Zeta=12", "Alpha=[1,2]", "Nope=3"}, server());
    EXPECT_EQ(w.status, 1);
    EXPECT_EQ(w.out,
              "{\"item\":\"Zeta\",\"result\":\"0x00000000\"}\n"
              "{\"item\":\"Alpha\",\"result\":\"0x00000000\"}\n"
              "{\"item\":\"Nope\",\"result\":\"0xC0040007\"}\n");
    // Two values for three arguments: nothing is written for the refused item. The values go out
    // as the texts typed, a BSTR for 12 and an array of BSTR for [1,2], so the tool does not
    // choose a numeric type itself.
    ASSERT_EQ(server()->record.written.size(), 2u);
    EXPECT_EQ(server()->record.written[0].get().vt, VT_BSTR);
    EXPECT_EQ(server()->record.written[1].get().vt, VT_ARRAY | VT_BSTR);
    const Outcome ok = run({"write", "Zeta=1"}, server());
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.out.find("Zeta 0x00000000 S_OK"), std::string::npos) << ok.out;
}

// The output is compared whole, so it has to be a single update with its two items, in the order
// they were given. The rate and the deadband are checked on the server's side, where the group
// received them.
TEST_F(OpcCommands, MonitorPrintsEveryItemOfEveryUpdate) {
    const Outcome m = run({"--json", "--rate", "20", "--deadband", "1.5", "--duration", "50",
                           "monitor", "Zeta", "Plant.Speed"},
                          server());
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(server()->record.rate, 20u);
    EXPECT_FLOAT_EQ(server()->record.deadband, 1.5F);
    EXPECT_EQ(m.out,
              "{\"item\":\"Zeta\",\"vt\":2,\"value\":5,\"quality\":192,\"timestamp\":\"2022-06-"
              "18T04:26:40.000Z\",\"result\":\"0x00000000\"}\n"
              "{\"item\":\"Plant.Speed\",\"vt\":8,\"value\":\"fast\",\"quality\":192,"
              "\"timestamp\":\"2022-06-18T04:26:40.000Z\",\"result\":\"0x00000000\"}\n");
    // An unknown item leaves the monitor with nothing to watch, and the status is 1.
    const Outcome bad = run({"--duration", "20", "monitor", "Nope"}, server());
    EXPECT_EQ(bad.status, 1);
}

// The flag is already set when the command starts, so the test needs no second thread. With no
// --duration the flag is what ends the monitor: if it were ignored, the test would hang.
TEST_F(OpcCommands, StopEndsAMonitorWithoutDuration) {
    Options o;
    ASSERT_EQ(parse_options({"monitor", "Zeta"}, o), "");
    std::atomic<bool> stop{true};
    Capture out;
    Capture err;
    EXPECT_EQ(run_command(o, server(), out.file(), err.file(), &stop), 0);
}

// Runs one script through a single Shell and compares each line it prints. Later lines use what
// earlier ones bound: g1 is both the group's interface and the out values of AddGroup, so
// $g1.pRevisedUpdateRate is 50, and $items.ppAddResults[0].hServer is 100.
TEST_F(OpcCommands, ShellCallsEveryMethodByItsNames) {
    std::vector<std::string> lines;
    {
        // The callback appends to lines by reference, so lines is declared outside this block and
        // outlives the shell. The block ends the shell, and with it the names still bound, before
        // the results are compared.
        Shell shell(server(), [&](const std::string& l) { lines.push_back(l); });
        // Besides good calls, the script passes null for out pointers and a dwCount that differs
        // from the array given. Null and a count for a null array reach the server, which answers
        // with its own HRESULT; a count of 2 for an array of 1 is refused by the shell and no call
        // is made.
        const std::vector<std::string> script = {
            "AddGroup szName=\"G1\" bActive=1 dwRequestedUpdateRate=0 riid=IOPCItemMgt as=g1",
            "g1.FindConnectionPoint riid=IOPCDataCallback as=cp",
            "cp.Advise pUnkSink=sink",
            "g1.AddItems pItemArray=[\"Zeta\",{szItemID=\"Nope\" hClient=9}] as=items",
            "g1.Read dwSource=OPC_DS_CACHE phServer=[$items.ppAddResults[0].hServer,77]",
            "g1.SetState pRevisedUpdateRate=null pRequestedUpdateRate=$g1.pRevisedUpdateRate",
            "g1.GetState ppName=null pTimeBias=null",
            "g1.QueryInterface riid=IOPCAsyncIO2",
            "g1.Write phServer=[100] pItemValues=[{vt=VT_I2 value=\"7\"}] dwCount=2",
            "g1.RemoveItems phServer=null dwCount=1",
            "cp.Unadvise dwCookie=$cp.nothing",
            "GetStatus ppServerStatus=null",
            "g1.Frobnicate",
            "cp.GetStatus",
            "nobody.GetStatus",
            "release cp",
            "release g1",
            "wait 1",
            "RemoveGroup hServerGroup=1",
        };
        for (const std::string& l : script) {
            (void)shell.execute(l);  // results are the lines
        }
    }
    // Nineteen script lines give twenty output lines. The extra one is the OnDataChange callback,
    // which comes before the AddItems line because the fake sends the update while AddItems is
    // still running. A failed call prints a "call" line with its HRESULT, while a line the shell
    // cannot carry out prints an "error" line.
    const std::vector<std::string> expected = {
        "{\"call\":\"AddGroup\",\"hr\":\"0x0004000D\",\"hrName\":\"OPC_S_UNSUPPORTEDRATE\","
        "\"out\":{\"phServerGroup\":1,\"pRevisedUpdateRate\":50,\"ppUnk\":\"g1\"}}",
        "{\"call\":\"FindConnectionPoint\",\"hr\":\"0x00000000\",\"hrName\":\"S_OK\",\"out\":{"
        "\"ppCP\":\"cp\"}}",
        "{\"call\":\"Advise\",\"hr\":\"0x00000000\",\"hrName\":\"S_OK\",\"out\":{\"pdwCookie\":7}"
        "}",
        "{\"callback\":\"OnDataChange\",\"dwTransid\":0,\"hGroup\":1,\"hrMasterquality\":"
        "\"0x00000000\",\"hrMastererror\":\"0x00000000\",\"dwCount\":1,\"items\":[{\"hClient\":"
        "0,\"vt\":2,\"value\":5,\"quality\":192,\"timestamp\":\"2022-06-18T04:26:40.000Z\","
        "\"result\":\"0x00000000\"}]}",
        "{\"call\":\"AddItems\",\"hr\":\"0x00000001\",\"hrName\":\"S_FALSE\",\"out\":{"
        "\"ppAddResults\":[{\"hServer\":100,\"vtCanonicalDataType\":2,\"dwAccessRights\":3,"
        "\"dwBlobSize\":0},{\"hServer\":0,\"vtCanonicalDataType\":0,\"dwAccessRights\":0,"
        "\"dwBlobSize\":0}],\"ppErrors\":[\"0x00000000\",\"0xC0040007\"]}}",
        "{\"call\":\"Read\",\"hr\":\"0x00000001\",\"hrName\":\"S_FALSE\",\"out\":{"
        "\"ppItemValues\":[{\"hClient\":0,\"vt\":2,\"value\":5,\"quality\":192,\"timestamp\":"
        "\"2022-06-18T04:26:40.000Z\"},{\"hClient\":0,\"vt\":0,\"value\":null,\"quality\":0,"
        "\"timestamp\":null}],\"ppErrors\":[\"0x00000000\",\"0xC0040001\"]}}",
        "{\"call\":\"SetState\",\"hr\":\"0x00000000\",\"hrName\":\"S_OK\",\"out\":{}}",
        "{\"call\":\"GetState\",\"hr\":\"0x80070057\",\"hrName\":\"E_INVALIDARG\",\"out\":{"
        "\"pUpdateRate\":0,\"pActive\":0,\"pPercentDeadband\":0,\"pLCID\":0,\"phClientGroup\":0,"
        "\"phServerGroup\":0}}",
        "{\"call\":\"QueryInterface\",\"hr\":\"0x80004002\",\"hrName\":\"E_NOINTERFACE\","
        "\"out\":{\"ppvObject\":null}}",
        "{\"error\":\"Write: dwCount 2 is more than an array given holds\"}",
        "{\"call\":\"RemoveItems\",\"hr\":\"0x80070057\",\"hrName\":\"E_INVALIDARG\",\"out\":{"
        "\"ppErrors\":null}}",
        "{\"error\":\"Unadvise: $cp: no field nothing\"}",
        "{\"call\":\"GetStatus\",\"hr\":\"0x80004003\",\"hrName\":\"E_POINTER\",\"out\":{}}",
        "{\"error\":\"Frobnicate is not a method the shell knows\"}",
        "{\"error\":\"cp does not answer the interface of GetStatus\"}",
        "{\"error\":\"nobody is not a bound interface\"}",
        "{\"release\":\"cp\"}",
        "{\"release\":\"g1\"}",
        "{\"wait\":1}",
        "{\"call\":\"RemoveGroup\",\"hr\":\"0x00000000\",\"hrName\":\"S_OK\",\"out\":{}}",
    };
    EXPECT_EQ(lines.size(), expected.size());
    // Stops at the shorter of the two lists, so when the counts differ the lines that do exist are
    // still compared, and the first difference shows where the output went wrong.
    for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
}

// A bad line in the middle does not end the shell: the line after it still runs, and the error
// shows in the final status. The last line has no line feed and has to run as well.
TEST_F(OpcCommands, ShellRunsToTheEndOfItsInput) {
    // Capture serves here as a way to build the input text; text() closes it and gives the script
    // back.
    Capture in;
    std::fputs("GetStatus\nbad line =\nQueryOrganization", in.file());
    const std::string script = in.text();
    // fmemopen takes a pointer to non-const memory, hence the cast; mode "r" does not write to it.
    // The stream reads straight from script, so script has to live until the fclose.
    std::FILE* input = fmemopen(const_cast<char*>(script.data()), script.size(), "r");
    Capture out;
    const int status = run_shell(server(), input, out.file());
    std::fclose(input);
    EXPECT_EQ(status, 1);  // the bad line
    const std::string text = out.text();
    EXPECT_NE(text.find("{\"call\":\"GetStatus\",\"hr\":\"0x00000000\""), std::string::npos);
    EXPECT_NE(text.find("{\"error\":"), std::string::npos);
    EXPECT_NE(text.find("{\"call\":\"QueryOrganization\",\"hr\":\"0x00000000\",\"hrName\":"
                        "\"S_OK\",\"out\":{\"pNameSpaceType\":1}}"),
              std::string::npos)
        << text;
}

// A stop (Ctrl-C) that comes while a line runs ends the shell before the next one, though more
// input is there.
TEST_F(OpcCommands, ShellEndsBeforeItsNextLineOnAStop) {
    // The stop comes about 200 ms in, while the wait of 1500 ms is running. The third line is the
    // one that must not run; how soon the wait itself ends is not checked.
    const std::string script = "GetStatus\nwait 1500\nQueryOrganization\n";
    std::FILE* input = fmemopen(const_cast<char*>(script.data()), script.size(), "r");
    Capture out;
    std::atomic<bool> stop{false};
    std::thread ctrl_c([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    (void)run_shell(server(), input, out.file(), nullptr, &stop);
    // Joined before the function goes on, as the thread holds a reference to stop, which is reset
    // further down for the second run.
    ctrl_c.join();
    std::fclose(input);
    const std::string text = out.text();
    // A call that runs prints its method's name in its result line, so the missing name shows that
    // the third line was not run.
    EXPECT_EQ(text.find("QueryOrganization"), std::string::npos) << text;
    // Without a stop the same input runs to its end.
    input = fmemopen(const_cast<char*>(script.data()), script.size(), "r");
    // A second Capture, because text() has closed the first. This run is the control: it shows
    // that the third line does run on this input, so its absence above is due to the stop.
    Capture all;
    stop = false;
    (void)run_shell(server(), input, all.file(), nullptr, &stop);
    std::fclose(input);
    EXPECT_NE(all.text().find("QueryOrganization"), std::string::npos) << all.text();
}

}  // namespace
}  // namespace opc_tool
