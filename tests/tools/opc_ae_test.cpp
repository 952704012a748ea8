// calvex-opc's event-server commands in process: their options, and the lines they print for
// hand-made events, condition states and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcae/categories.h"
#include "platform/com/task_memory.h"
#include "tools/common/json.h"
#include "tools/opc/ae_format.h"
#include "tools/opc/options.h"

namespace opc_tool {
namespace {

using calvex_tools::json_line;

// FILETIME counts steps of 100 ns from 1601, ten million to the second. The expected times below
// are this value plus a small offset.
constexpr std::uint64_t kEpoch1970 = kUnixEpochSeconds * 10'000'000;  // ticks

// parse_options returns its message, which is empty on success, so each case looks for a piece of
// the expected text. The cases cover wrong argument counts, malformed values and options given to
// a command that does not take them. The IDs 0x1EC000100 and 4294967296 are well formed but do not
// fit in 32 bits.
TEST(OpcAeOptions, UsageErrors) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"ae-info", "x"}, "ae-info takes no arguments"},
        {{"ae-subscribe", "x"}, "ae-subscribe takes no arguments"},
        {{"ae-state", "S"}, "ae-state takes SOURCE CONDITION"},
        {{"ae-ack", "S", "C", "D"}, "ae-ack takes SOURCE CONDITION"},
        {{"ae-nope"}, "\"ae-nope\" is not a command"},
        {{"--buffer", "x", "ae-subscribe"}, "--buffer: \"x\" is not a number"},
        {{"--max", "-1", "ae-subscribe"}, "--max: \"-1\" is not a number"},
        {{"--categories", "0xEC000100,,1", "ae-subscribe"}, "is not a list ID,ID,..."},
        {{"--categories", "0xEC0001G0", "ae-subscribe"}, "\"0xEC0001G0\" is not a category ID"},
        {{"--categories", "0x1EC000100", "ae-subscribe"}, "\"0x1EC000100\" is not a category ID"},
        {{"--categories", "4294967296", "ae-subscribe"}, "\"4294967296\" is not a category ID"},
        {{"--severity", "500", "ae-subscribe"}, "--severity: \"500\" is not a range LOW-HIGH"},
        {{"--severity", "1-x", "ae-subscribe"}, "--severity: \"1-x\" is not a range LOW-HIGH"},
        {{"--sources", "A,", "ae-subscribe"}, "--sources: \"A,\" is not a list NAME,NAME,..."},
        {{"--areas", "", "ae-subscribe"}, "--areas"},
        {{"--refresh", "ae-info"}, "--refresh is an option of ae-subscribe only"},
        {{"--buffer", "100", "monitor", "A"}, "--buffer is an option of ae-subscribe only"},
        {{"--duration", "5", "ae-info"},
         "--duration is an option of monitor and ae-subscribe only"},
        {{"--by", "me", "ae-state", "S", "C"}, "--by is an option of ae-ack only"},
        {{"--cookie", "x", "ae-ack", "S", "C"}, "--cookie: \"x\" is not a number"},
        {{"--active-time", "2026-12-17 09:30:00Z", "ae-ack", "S", "C"},
         "--active-time: \"2026-12-17 09:30:00Z\" is not an ISO-8601 UTC time"},
    };
    for (const auto& [args, expected] : cases) {
        // A new Options for each case keeps values from an earlier, partly parsed command line out
        // of the next one.
        Options o;
        const std::string message = parse_options(args, o);
        EXPECT_NE(message.find(expected), std::string::npos)
            << args.front() << ": got \"" << message << "\", expected " << expected;
        // The tool prints its usage errors as one line, so the message must not bring a line break
        // of its own.
        EXPECT_EQ(message.find('\n'), std::string::npos);
    }
}

// Each block parses into its own Options, because values and flags set by one command line would
// otherwise hide a wrong default in the next.
TEST(OpcAeOptions, TheCommandsValues) {
    Options s;
    ASSERT_EQ(parse_options({"--inproc",     "--config",
                             "P.txt",        "--json",
                             "--buffer",     "250",
                             "--max",        "20",
                             "--categories", "0xEC000100,3959423233",
                             "--severity",   "100-900",
                             "--sources",    "Line1.Plc1.Level,X",
                             "--areas",      "F",
                             "--refresh",    "--duration",
                             "3000",         "ae-subscribe"},
                            s),
              "");
    EXPECT_EQ(s.command, Command::AeSubscribe);
    EXPECT_TRUE(is_event_command(s.command) && s.json && s.refresh && s.has_filter);
    EXPECT_EQ(s.buffer, 250u);
    EXPECT_EQ(s.max_size, 20u);
    // IDs may be mixed hexadecimal and decimal in one list: 3959423233 is 0xEC000101.
    EXPECT_EQ(s.categories, (std::vector<std::uint32_t>{0xEC000100, 0xEC000101}));
    EXPECT_EQ(s.low_severity, 100u);
    EXPECT_EQ(s.high_severity, 900u);
    EXPECT_EQ(s.sources, (std::vector<std::string>{"Line1.Plc1.Level", "X"}));
    EXPECT_EQ(s.areas, (std::vector<std::string>{"F"}));
    EXPECT_EQ(s.duration, 3000u);

    // The defaults: no filter, limits the server keeps.
    Options d;
    ASSERT_EQ(parse_options({"ae-subscribe"}, d), "");
    // With no filter option given, has_filter stays false, so the command can tell this apart from
    // a filter that happens to hold the default values.
    EXPECT_FALSE(d.has_filter || d.refresh);
    EXPECT_EQ(d.buffer, 1000u);
    EXPECT_EQ(d.max_size, 10000u);
    Options f;
    // The range 1-1000 covers every severity and still counts as a filter: giving the option sets
    // the flag, whatever its value.
    ASSERT_EQ(parse_options({"--severity", "1-1000", "ae-subscribe"}, f), "");
    EXPECT_TRUE(f.has_filter);

    Options a;
    // The comma in the comment stays part of the text. Only list options such as --sources split
    // on it.
    ASSERT_EQ(parse_options(
                  {"--by", "op1", "--comment", "seen, thanks", "--cookie", "7", "--active-time",
                   "1970-01-01T00:00:01.5001234Z", "ae-ack", "Line1.Plc1.Level", "LIMIT_EXCEEDED"},
                  a),
              "");
    EXPECT_EQ(a.command, Command::AeAck);
    EXPECT_EQ(a.source, "Line1.Plc1.Level");
    EXPECT_EQ(a.condition, "LIMIT_EXCEEDED");
    EXPECT_EQ(a.ack_by, "op1");
    EXPECT_EQ(a.ack_comment, "seen, thanks");
    EXPECT_TRUE(a.has_cookie && a.has_active_time);
    EXPECT_EQ(a.cookie, 7u);
    // 1.5001234 seconds are 15,001,234 ticks, so the last digit of the fraction survives the
    // parsing.
    EXPECT_EQ(a.active_time, kEpoch1970 + 15'001'234);

    Options n;
    ASSERT_EQ(parse_options({"ae-ack", "S", "C"}, n), "");
    // A cookie of 0 is a possible value, so these flags, and not the values, say whether the user
    // gave one.
    EXPECT_FALSE(n.has_cookie || n.has_active_time);
    EXPECT_FALSE(is_event_command(Command::Shell));
    EXPECT_NE(usage_text().find("ae-subscribe"), std::string::npos);
}

TEST(OpcAeFormat, TimesPrintAndReadBackToTheTick) {
    struct Case {
        std::uint64_t ticks;
        const char* text;
    };
    // A time on a whole millisecond prints three digits and any other prints all seven, so nothing
    // is lost: 15,000,000 ticks give 01.500 and 15,001,234 give 01.5001234. The first case is one
    // tick after the start of the count, the last one is one tick before midnight.
    const Case cases[] = {
        {1, "1601-01-01T00:00:00.0000001Z"},
        {kEpoch1970, "1970-01-01T00:00:00.000Z"},
        {kEpoch1970 + 15'000'000, "1970-01-01T00:00:01.500Z"},
        {kEpoch1970 + 15'001'234, "1970-01-01T00:00:01.5001234Z"},
        {kEpoch1970 + 86'399'9999'999, "1970-01-01T23:59:59.9999999Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ae_time_text(FILETIME{c.ticks}), c.text);
        const auto back = parse_ae_time(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(back->ticks, c.ticks) << c.text;
    }
    // A zero FILETIME stands for no time at all. It prints as null or a dash and not as a date in
    // 1601.
    EXPECT_TRUE(ae_time_json(FILETIME{}).is_null());
    EXPECT_EQ(ae_time_text(FILETIME{}), "-");
    // Fewer digits are the leading ones of the fraction; none at all is a whole second.
    EXPECT_EQ(parse_ae_time("1970-01-01T00:00:01.5Z")->ticks, kEpoch1970 + 15'000'000);
    // One day is 86,400 seconds, that is 864,000,000,000 ticks.
    EXPECT_EQ(parse_ae_time("1970-01-02T00:00:00Z")->ticks, kEpoch1970 + 864'000'000'000);
    // These fail for different reasons: a missing Z, a point without digits, more than seven
    // digits, a day or hour that does not exist, an offset instead of Z, a time before 1601, a
    // space for the T, and text after the Z.
    for (const char* bad :
         {"", "1970-01-01T00:00:00", "1970-01-01T00:00:00.Z", "1970-01-01T00:00:00.12345678Z",
          "1970-02-30T00:00:00Z", "1970-01-01T24:00:00Z", "1970-01-01T00:00:00+01:00",
          "1600-12-31T23:59:59Z", "1970-01-01 00:00:00Z", "1970-01-01T00:00:00Zx"}) {
        EXPECT_FALSE(parse_ae_time(bad).has_value()) << bad;
    }
}

TEST(OpcAeFormat, StateAndChangeBitsByName) {
    // Bits without a name are not dropped but gathered as one hexadecimal rest: 0x0011 is ENABLED
    // (1) plus 0x0010. No bits at all give a dash.
    const std::pair<WORD, const char*> states[] = {
        {0, "-"},
        {OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE, "ENABLED|ACTIVE"},
        {OPC_CONDITION_ENABLED | OPC_CONDITION_ACKED, "ENABLED|ACKED"},
        {0x0011, "ENABLED|0x0010"},
    };
    for (const auto& [bits, text] : states) {
        EXPECT_EQ(condition_state_text(bits), text);
    }
    EXPECT_EQ(change_mask_text(0), "-");
    EXPECT_EQ(
        change_mask_text(0xFF),
        "ACTIVE_STATE|ACK_STATE|ENABLE_STATE|QUALITY|SEVERITY|SUBCONDITION|MESSAGE|ATTRIBUTE");
    // The rest comes after the named bits here too, and 0x0100 is the first bit above the eight
    // named changes.
    EXPECT_EQ(change_mask_text(OPC_CHANGE_QUALITY | 0x0100), "QUALITY|0x0100");
}

// The IDs are compared in order with the tables, since the printing code pairs them with values by
// position. An unknown condition or category gives an empty list, not an error.
TEST(OpcAeFormat, ConditionAttributesFollowTheCategory) {
    const auto limit = condition_attributes(u"LIMIT_EXCEEDED");
    EXPECT_EQ(std::vector<DWORD>(limit.begin(), limit.end()),
              std::vector<DWORD>(kLimitAttributes.begin(), kLimitAttributes.end()));
    const auto digital = condition_attributes(u"DIGITAL_EXCEPTION");
    EXPECT_EQ(std::vector<DWORD>(digital.begin(), digital.end()),
              std::vector<DWORD>(kDigitalAttributes.begin(), kDigitalAttributes.end()));
    EXPECT_EQ(condition_attributes(u"ALARM_ACTIVE").size(), 1u);
    EXPECT_TRUE(condition_attributes(u"NO_SUCH").empty());
    EXPECT_TRUE(category_attributes(0x12345678).empty());
}

// A limit event as the server sends it: CV, LIMIT VALUE EXCEEDED, NEXT LIM (empty), PREV LIM,
// DEADBAND, LOOP DESC (empty), ACK COMMENT.
struct LimitEvent {
    // Fills e with pointers into the object's own strings and vectors, so a LimitEvent must stay
    // where it was built: a copy's e would still point into the original. The strings are ready by
    // then, because members are initialized before the constructor's body runs.
    LimitEvent() {
        values.emplace_back(97.0);
        values.emplace_back(95.0);
        values.emplace_back();
        values.emplace_back(80.0);
        values.emplace_back(0.5);
        values.emplace_back();
        values.emplace_back(u"ok");
        // Started only when values is complete. The copies in raw share the string of "ok" with
        // its Variant, so they must not be cleared and must not be used after values is gone.
        for (const Variant& v : values) {
            raw.push_back(v.get());  // shallow: the Variants own the values
        }
        e = ONEVENTSTRUCT{};
        // The bits add up to 1 + 16 + 32 + 64 + 128 = 241, the number expected in the JSON.
        e.wChangeMask = OPC_CHANGE_ACTIVE_STATE | OPC_CHANGE_SEVERITY | OPC_CHANGE_SUBCONDITION |
                        OPC_CHANGE_MESSAGE | OPC_CHANGE_ATTRIBUTE;
        e.wNewState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
        e.szSource = source.data();
        e.ftTime = FILETIME{kEpoch1970 + 15'000'000};
        e.szMessage = message.data();
        e.dwEventType = OPC_CONDITION_EVENT;
        e.dwEventCategory = kCategoryLimit;
        e.dwSeverity = 800;
        e.szConditionName = condition.data();
        e.szSubconditionName = sub.data();
        e.wQuality = 0xC0;
        e.bAckRequired = 1;
        // Differs from ftTime by 1,234 ticks, so that printing one time in place of the other
        // would be noticed.
        e.ftActiveTime = FILETIME{kEpoch1970 + 15'001'234};
        e.dwCookie = 3;
        // Count and pointer are taken after the last push_back, since a growing vector moves its
        // storage.
        e.dwNumEventAttrs = static_cast<DWORD>(raw.size());
        e.pEventAttributes = raw.data();
    }
    std::u16string source = u"Line1.Plc1.Level";
    std::u16string message = u"Tank level High high";
    std::u16string condition = u"LIMIT_EXCEEDED";
    std::u16string sub = u"HI_HI";
    std::vector<Variant> values;
    std::vector<VARIANT> raw;
    ONEVENTSTRUCT e;
};

TEST(OpcAeFormat, EventsAsJsonAndAsText) {
    LimitEvent limit;
    // The arguments before the event are the client handle, the refresh flag and the last-refresh
    // flag. The attribute IDs are not part of the event: they are added by position from its
    // category, so an empty attribute must keep its place as null.
    EXPECT_EQ(
        json_line(event_json(1, 1, 0, limit.e)),
        R"({"callback":"OnEvent","hClientSubscription":1,"bRefresh":true,"bLastRefresh":false,)"
        R"("wChangeMask":241,"wNewState":3,"szSource":"Line1.Plc1.Level",)"
        R"("ftTime":"1970-01-01T00:00:01.500Z","szMessage":"Tank level High high",)"
        R"("dwEventType":4,"dwEventCategory":"0xEC000100","dwSeverity":800,)"
        R"("szConditionName":"LIMIT_EXCEEDED","szSubconditionName":"HI_HI","wQuality":192,)"
        R"("bAckRequired":true,"ftActiveTime":"1970-01-01T00:00:01.5001234Z","dwCookie":3,)"
        R"("szActorID":null,"dwNumEventAttrs":7,"pEventAttributes":[)"
        R"({"id":"0xEA000002","vt":5,"value":97},{"id":"0xEA000003","vt":5,"value":95},)"
        R"({"id":"0xEA000004","vt":0,"value":null},{"id":"0xEA000005","vt":5,"value":80},)"
        R"({"id":"0xEA000006","vt":5,"value":0.5},{"id":"0xEA000007","vt":0,"value":null},)"
        R"({"id":"0xEA000000","vt":8,"value":"ok"}]})");
    // The text form names the attributes instead of giving their IDs, and adds the refresh note
    // only when a flag is set; the second event below, with both flags 0, has none.
    EXPECT_EQ(event_text(1, 1, limit.e),
              "1970-01-01T00:00:01.500Z Line1.Plc1.Level LIMIT_EXCEEDED/HI_HI category "
              "0xEC000100 severity 800 quality 0xC0 state ENABLED|ACTIVE changed "
              "ACTIVE_STATE|SEVERITY|SUBCONDITION|MESSAGE|ATTRIBUTE cookie 3 active "
              "1970-01-01T00:00:01.5001234Z ack required message \"Tank level High high\" "
              "attributes CV=97, LIMIT VALUE EXCEEDED=95, NEXT LIM=null, PREV LIM=80, "
              "DEADBAND=0.5, LOOP DESC=null, ACK COMMENT=\"ok\" (refresh, last)");

    // A tracking event of a category the tool does not know: attributes without IDs, an
    // actor, no condition.
    std::u16string source = u"Line1.Plc1.Fixed";
    std::u16string message = u"Write ok";
    // Empty but not null: the JSON must keep "" here, while the limit event's unset actor gives
    // null.
    std::u16string actor = u"";
    // Detached, so nothing clears it later. That costs nothing here, as an integer VARIANT owns no
    // memory.
    VARIANT five = Variant(std::int32_t{5}).detach();
    // Zeroed first, so the condition names are null. The text form then leaves out the condition,
    // state and cookie parts altogether.
    ONEVENTSTRUCT t{};
    t.szSource = source.data();
    t.ftTime = FILETIME{kEpoch1970};
    t.szMessage = message.data();
    t.dwEventType = OPC_TRACKING_EVENT;
    t.dwEventCategory = 0x12345678;
    t.dwSeverity = 100;
    t.szActorID = actor.data();
    t.dwNumEventAttrs = 1;
    t.pEventAttributes = &five;
    const auto j = event_json(2, 0, 0, t);
    // With no table for this category the "id" member is missing, and the text form below falls
    // back to the position, #0.
    EXPECT_EQ(json_line(j["pEventAttributes"]), R"([{"vt":3,"value":5}])");
    EXPECT_EQ(j["szActorID"], "");
    EXPECT_EQ(j["szConditionName"], nullptr);
    EXPECT_EQ(event_text(0, 0, t),
              "1970-01-01T00:00:00.000Z Line1.Plc1.Fixed category 0x12345678 severity 100 "
              "quality 0x00 message \"Write ok\" attributes #0=5");
}

// Copies the items into one block of task memory, which the caller then owns. The block is raw
// memory filled by plain assignment, so this suits only simple types such as the pointers, numbers
// and VARIANTs used here.
template <class T>
T* task_array(std::initializer_list<T> items) {
    T* p = static_cast<T*>(CoTaskMemAlloc(items.size() * sizeof(T)));
    std::size_t i = 0;
    for (const T& x : items) {
        p[i++] = x;
    }
    return p;
}

TEST(OpcAeFormat, ConditionStateByMemberAndFreedWhole) {
    // Everything in task memory, as GetConditionState hands it out; the ASan build sees a
    // leak or a double free in free_condition_state.
    auto* s = static_cast<OPCCONDITIONSTATE*>(CoTaskMemAlloc(sizeof(OPCCONDITIONSTATE)));
    *s = OPCCONDITIONSTATE{};
    // Strings and arrays are set one by one on a zeroed structure, so members left out, such as
    // szAcknowledgerID and ftLastAckTime, are null or zero and must print as null.
    s->wState = OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE;
    s->szActiveSubCondition = co_task_string(u"HI_HI");
    s->szASCDefinition = co_task_string(u"Default Definition Text");
    s->dwASCSeverity = 800;
    s->szASCDescription = co_task_string(u"Tank level High high");
    s->wQuality = 0xC0;
    s->ftSubCondLastActive = FILETIME{kEpoch1970 + 15'001'234};
    s->ftCondLastActive = FILETIME{kEpoch1970 + 15'000'000};
    s->szComment = co_task_string(u"");
    s->dwNumSCs = 2;
    // The array and each string in it are separate allocations, so freeing the state has to
    // release the strings before the array that holds them.
    s->pszSCNames = task_array<LPWSTR>({co_task_string(u"LO"), co_task_string(u"HI")});
    s->pszSCDefinitions = task_array<LPWSTR>({co_task_string(u"D1"), co_task_string(u"D2")});
    s->pdwSCSeverities = task_array<DWORD>({500, 600});
    // One description is null to show that a gap in the list prints as null and does not stop the
    // freeing.
    s->pszSCDescriptions = task_array<LPWSTR>({co_task_string(u"Low"), nullptr});
    s->dwNumEventAttrs = 2;
    // detach hands the contents over to the array. Without it the temporary Variants would release
    // the string at the end of the statement and leave a dangling pointer.
    s->pEventAttributes =
        task_array<VARIANT>({Variant(97.0).detach(), Variant(u"loop text").detach()});
    // The codes stand next to the attributes by position. An attribute whose code is a failure
    // still prints its value.
    s->pErrors = task_array<HRESULT>({S_OK, E_NOTIMPL});
    // The state holds no attribute IDs, so the caller passes the ones it asked for, in the same
    // order as the values.
    const DWORD ids[] = {kAttrCv, kAttrLoopDesc};
    EXPECT_EQ(json_line(condition_state_json(*s, ids)),
              R"({"wState":3,"szActiveSubCondition":"HI_HI",)"
              R"("szASCDefinition":"Default Definition Text","dwASCSeverity":800,)"
              R"("szASCDescription":"Tank level High high","wQuality":192,"ftLastAckTime":null,)"
              R"("ftSubCondLastActive":"1970-01-01T00:00:01.5001234Z",)"
              R"("ftCondLastActive":"1970-01-01T00:00:01.500Z","ftCondLastInactive":null,)"
              R"("szAcknowledgerID":null,"szComment":"","dwNumSCs":2,"pszSCNames":["LO","HI"],)"
              R"("pszSCDefinitions":["D1","D2"],"pdwSCSeverities":[500,600],)"
              R"("pszSCDescriptions":["Low",null],"dwNumEventAttrs":2,"pEventAttributes":[)"
              R"({"id":"0xEA000002","vt":5,"value":97},{"id":"0xEA000007","vt":8,)"
              R"("value":"loop text"}],"pErrors":["0x00000000","0x80004001"]})");
    // The JSON text above is a copy by now, so nothing points into the state any more. The
    // structure itself came from CoTaskMemAlloc and goes with its contents.
    free_condition_state(s);
    // A null state is accepted and does nothing, so a caller may free without checking first.
    free_condition_state(nullptr);
}

TEST(OpcAeFormat, StatusByMember) {
    // This string owns the text and the status only points to it. It must outlive the call, and
    // here nothing has to be freed as task memory.
    std::u16string vendor = u"Vantrel";
    // Zeroed, so ftLastUpdateTime, which is not set below, prints as null while wReserved still
    // prints as 0.
    OPCEVENTSERVERSTATUS s{};
    s.ftStartTime = FILETIME{kEpoch1970};
    s.ftCurrentTime = FILETIME{kEpoch1970 + 15'000'000};
    s.dwServerState = OPCAE_STATUS_RUNNING;
    s.wMajorVersion = 3;
    s.wMinorVersion = 50;
    s.wBuildNumber = 1;
    s.szVendorInfo = vendor.data();
    EXPECT_EQ(json_line(event_status_json(s)),
              R"({"ftStartTime":"1970-01-01T00:00:00.000Z",)"
              R"("ftCurrentTime":"1970-01-01T00:00:01.500Z","ftLastUpdateTime":null,)"
              R"("dwServerState":1,"wMajorVersion":3,"wMinorVersion":50,"wBuildNumber":1,)"
              R"("wReserved":0,"szVendorInfo":"Vantrel"})");
    EXPECT_STREQ(event_server_state_name(OPCAE_STATUS_COMM_FAULT), "OPCAE_STATUS_COMM_FAULT");
}

}  // namespace
}  // namespace opc_tool
