#include "tools/opc/options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "tools/common/cli.h"
#include "tools/poll/options.h"

namespace opc_tool {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

struct Given {
    std::string type;
    std::string rights;
    std::string source;
    std::string rate;
    std::string deadband;
    std::string duration;
};

// Which commands take which option.
struct OptionUse {
    const char* name;
    std::vector<Command> commands;
    const char* commands_text;
};

Command command_of(const std::string& word) {
    static const std::pair<const char*, Command> kCommands[] = {
        {"info", Command::Info},   {"list", Command::List},       {"read", Command::Read},
        {"write", Command::Write}, {"monitor", Command::Monitor}, {"shell", Command::Shell},
    };
    for (const auto& [name, command] : kCommands) {
        if (word == name) {
            return command;
        }
    }
    return Command::None;
}

std::string number_option(const char* name, const std::string& text, std::uint64_t max,
                          std::uint32_t* out) {
    const auto n = parse_number(text, max);
    if (!n) {
        return std::string(name) + ": \"" + text + "\" is not a number from 0 to " +
               std::to_string(max);
    }
    *out = static_cast<std::uint32_t>(*n);
    return {};
}

}  // namespace

std::string parse_options(const std::vector<std::string>& args, Options& options) {
    CLI::App app("calvex-opc");
    app.set_help_flag("-h,--help");
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--json", options.json)->disable_flag_override();
    app.add_flag("--inproc", options.inproc)->disable_flag_override();
    app.add_option("--config", options.config);
    app.add_flag("--flat", options.flat)->disable_flag_override();
    app.add_option("--filter", options.filter);
    Given given;
    app.add_option("--type", given.type);
    app.add_option("--rights", given.rights);
    app.add_option("--source", given.source);
    app.add_option("--rate", given.rate);
    app.add_option("--deadband", given.deadband);
    app.add_option("--duration", given.duration);
    std::vector<std::string> positional;
    app.add_option("COMMAND_AND_ARGS", positional);
    // Item IDs may begin with "-": everything after "--" is positional.
    if (std::string message = calvex_tools::parse_command_line(app, args, &options.help);
        !message.empty() || options.help) {
        return message;
    }
    if (positional.empty()) {
        return "no COMMAND given (info, list, read, write, monitor or shell)";
    }
    options.command = command_of(positional.front());
    if (options.command == Command::None) {
        return "\"" + positional.front() +
               "\" is not a command (info, list, read, write, monitor or shell)";
    }
    if (app.count("--config") != 0 && options.config.empty()) {
        return "--config needs a file name";
    }
    if (options.inproc && options.config.empty()) {
        return "--inproc needs --config FILE";
    }
    if (!options.inproc && app.count("--config") != 0) {
        return "--config is given only with --inproc";
    }

    using C = Command;
    static const OptionUse kUses[] = {
        {"--flat", {C::List}, "list"},           {"--filter", {C::List}, "list"},
        {"--rights", {C::List}, "list"},         {"--type", {C::List, C::Read}, "list and read"},
        {"--source", {C::Read}, "read"},         {"--rate", {C::Monitor}, "monitor"},
        {"--deadband", {C::Monitor}, "monitor"}, {"--duration", {C::Monitor}, "monitor"},
    };
    for (const OptionUse& use : kUses) {
        if (app.count(use.name) == 0) {
            continue;
        }
        bool fits = false;
        for (const Command c : use.commands) {
            fits = fits || c == options.command;
        }
        if (!fits) {
            return std::string(use.name) + " is an option of " + use.commands_text + " only";
        }
    }
    if (app.count("--type") != 0) {
        const auto type = poll_tool::parse_vartype(given.type);
        if (!type) {
            return "--type: \"" + given.type +
                   "\" is not a VARTYPE (a number or a name such as VT_R8)";
        }
        options.has_type = true;
        options.type = *type;
    }
    if (app.count("--rights") != 0) {
        if (auto m = number_option("--rights", given.rights, 0xFFFFFFFF, &options.rights);
            !m.empty()) {
            return m;
        }
    }
    if (app.count("--source") != 0) {
        if (given.source != "device" && given.source != "cache") {
            return "--source: \"" + given.source + "\" is neither device nor cache";
        }
        options.cache = given.source == "cache";
    }
    if (app.count("--rate") != 0) {
        if (auto m = number_option("--rate", given.rate, 0x7FFFFFFF, &options.rate); !m.empty()) {
            return m;
        }
    }
    if (app.count("--duration") != 0) {
        if (auto m = number_option("--duration", given.duration, 0x7FFFFFFF, &options.duration);
            !m.empty()) {
            return m;
        }
    }
    if (app.count("--deadband") != 0) {
        float d = 0;
        const std::string& t = given.deadband;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || !(d >= 0) || d > 100) {
            return "--deadband: \"" + t + "\" is not a percentage from 0 to 100";
        }
        options.deadband = d;
    }

    const std::vector<std::string> rest(positional.begin() + 1, positional.end());
    switch (options.command) {
        case C::Info:
        case C::Shell:
            if (!rest.empty()) {
                return positional.front() + " takes no arguments";
            }
            break;
        case C::List:
            if (rest.size() > 1) {
                return "list takes at most one PATH";
            }
            options.path = rest.empty() ? std::string() : rest.front();
            break;
        case C::Read:
        case C::Monitor:
            if (rest.empty()) {
                return "no ITEMID given to " + positional.front();
            }
            options.items = rest;
            break;
        case C::Write:
            if (rest.empty()) {
                return "no ITEMID=VALUE given to write";
            }
            for (const std::string& p : rest) {
                const std::size_t eq = p.find('=');
                if (eq == std::string::npos || eq == 0) {
                    return "\"" + p + "\": a write needs ITEMID=VALUE";
                }
                options.writes.push_back(ItemWrite{p.substr(0, eq), p.substr(eq + 1)});
            }
            break;
        case C::None:
            break;
    }
    return {};
}

}  // namespace opc_tool

namespace opc_tool {

std::string usage_text() {
    return R"(Usage: calvex-opc --inproc --config FILE [OPTION]... COMMAND [ARG]...
Calls the OPC Data Access server the way a client does: its IOPCServer, groups,
items and callbacks. Until the server runs as a local server, --inproc serves its
classes inside this process, on the configuration FILE, with the settings of the
registry file CALVEX_REGISTRY names.

Commands:
  info                 GetStatus: the server's status
  list [PATH]          ChangeBrowsePosition(OPC_BROWSE_TO, PATH) (the root when PATH
                       is omitted), then BrowseOPCItemIDs: the branches (OPC_BRANCH),
                       then the leaves (OPC_LEAF), one name a line, each in the order
                       the server gives them
  read ITEMID...       an active group, AddItems, IOPCSyncIO::Read
  write ITEMID=VALUE...  an active group, AddItems, IOPCSyncIO::Write
  monitor ITEMID...    a group with an IOPCDataCallback: every item of every
                       OnDataChange, until --duration or Ctrl-C (SIGINT, SIGTERM)
  shell                one call a line from standard input, one JSON line a result
                       (the grammar is below)

Options:
  --inproc             serve the classes in this process (needs --config)
  --config FILE        the configuration file the in-process server loads
  --json               JSON lines instead of a table
  --flat               list: every item ID below PATH (OPC_FLAT)
  --filter PATTERN     list: the server's filter criteria
  --type VT            list: the data-type filter; read: the requested data type
                       (a number or a name: VT_R8, VT_ARRAY|VT_I2; any case)
  --rights N           list: the access-rights filter (1 readable, 2 writable)
  --source SOURCE      read: device (default) or cache; cache waits up to 5000 ms
                       for the group's first OnDataChange, then reads OPC_DS_CACHE
  --rate MS            monitor: the requested update rate (default 1000)
  --deadband PERCENT   monitor: the percent deadband, 0 to 100 (default 0)
  --duration MS        monitor: how long to run (default 0: until interrupted)
  -h, --help           this text

VALUE is written as calvex-poll --config writes it: the text as VT_BSTR, which
the server converts to the item's type, or [A,B,C] as an array of texts.

Output: with --json, list prints {"kind":"branch"|"leaf","name":...,"itemId":...}
(the item ID from GetItemID); read, write and monitor print the lines of
calvex-poll --config ({"item","vt","value","quality","timestamp","result"}, a
write {"item","result"}); info the members of OPCSERVERSTATUS by name, times as
ISO-8601 UTC. Without --json: a table, results by name.

Exit status: 0 when every call succeeded and every item's result succeeded with
good quality, 1 otherwise, 2 for a usage error.

Shell grammar (one call a line; "#" starts a comment line):
  LINE    := [TARGET "."] METHOD ARG... | "wait" MS | "release" NAME
  TARGET  := NAME   an object bound by an earlier as=; omitted: "server", the
             IOPCServer. "sink" is the shell's own IOPCDataCallback.
  METHOD  := NAME | INTERFACE "::" NAME
             a method of any interface the object answers (the shell asks the
             object for it); INTERFACE::NAME where two share the name
             (IOPCSyncIO::Read, IOPCAsyncIO2::Read; Read and Write alone mean
             IOPCSyncIO's). Methods: QueryInterface; IOPCServer: AddGroup,
             GetErrorString, GetGroupByName, GetStatus, RemoveGroup,
             CreateGroupEnumerator; IOPCBrowseServerAddressSpace:
             QueryOrganization, ChangeBrowsePosition, BrowseOPCItemIDs, GetItemID,
             BrowseAccessPaths; IOPCGroupStateMgt: GetState, SetState, SetName,
             CloneGroup; IOPCItemMgt: AddItems, ValidateItems, RemoveItems,
             SetActiveState, SetClientHandles, SetDatatypes, CreateEnumerator;
             IOPCSyncIO: Read, Write; IOPCAsyncIO2: Read, Write, Refresh2,
             Cancel2, SetEnable, GetEnable; IConnectionPointContainer:
             FindConnectionPoint, EnumConnectionPoints; IConnectionPoint:
             GetConnectionInterface, GetConnectionPointContainer, Advise,
             Unadvise, EnumConnections; IEnumString, IEnumUnknown,
             IEnumOPCItemAttributes, IEnumConnectionPoints, IEnumConnections:
             Next, Skip, Reset, Clone.
  ARG     := NAME "=" VALUE   the method's own argument name (szName, bActive,
             phServer, ...); "as=NAME" binds the call's out values, and the
             interface it hands out, to NAME. QueryInterface takes its interface
             also alone: g1.QueryInterface IOPCAsyncIO2 as=g1a
  VALUE   := null | INTEGER | REAL | STRING | WORD | ARRAY | RECORD | REF
  INTEGER := [-]DIGITS | 0xHEX                  REAL := 2.5, -1e3, .5
  STRING  := "text" with \" \\ \n \t \r \uXXXX escapes
  WORD    := a letter or _, then letters, digits, _ and |: true, false, an enum
             value (OPC_DS_CACHE, OPC_BRANCH, OPC_BROWSE_TO, OPC_ENUM_ALL, ...),
             a VT name (VT_R8, VT_ARRAY|VT_I2), an interface name (riid)
  ARRAY   := "[" [VALUE ("," VALUE)...] "]"
  RECORD  := "{" (NAME "=" VALUE)... "}"     fields apart by spaces or ","
  REF     := "$" NAME ("." NAME | "[" DIGITS "]")...
             a value from the out of the call bound to NAME:
             $g1.phServerGroup, $items.ppAddResults[0].hServer
Arguments:
  - a value (DWORD, BOOL, OPCHANDLE, an enum, VARTYPE): omitted 0; dwCount
    omitted: the length of the method's array argument
  - a string (szName, szItemID, ...): omitted or null: a NULL pointer
  - a pointer to an in-value (pTimeBias, pPercentDeadband, pRequestedUpdateRate,
    pActive, pLCID, phClientGroup of SetState, ...): omitted or null: NULL
  - an out-pointer: omitted: passed, and its value printed in "out"; null: NULL
  - riid: an interface name or a GUID string "{...}"; omitted IID_IUnknown
  - an interface (the sink of Advise): a bound NAME, or sink; omitted: NULL
  - arrays (phServer=[1,2], phClient, pRequestedDatatypes=[VT_R8], pBlob):
    omitted or null: NULL
  - pItemArray: [{szAccessPath= szItemID= bActive= hClient= dwBlobSize=
    pBlob=[bytes] vtRequestedDataType=}...]; a STRING element is
    {szItemID=STRING bActive=1 hClient=its position from 0}
  - pItemValues: [null, 5, 2.5, "text", true, {vt=VT_I2 value=5}]: VT_EMPTY,
    VT_I4 (VT_I8 beyond 32 bits), VT_R8, VT_BSTR, VT_BOOL, or the value
    converted to vt
Results, one JSON line each:
  {"call":"AddGroup","hr":"0x0004000D","hrName":"OPC_S_UNSUPPORTEDRATE",
   "out":{"phServerGroup":1,"pRevisedUpdateRate":50,"ppUnk":"g1"}}
  an interface out is the NAME it was bound to (as=, else "objN"), or null;
  HRESULT arrays as "0x..." strings; values as in --json's read lines.
  {"callback":"OnDataChange","dwTransid":0,"hGroup":1,"hrMasterquality":"0x...",
   "hrMastererror":"0x...","items":[{"hClient":0,"vt":5,"value":1.5,
   "quality":192,"timestamp":"...","result":"0x00000000"}]}  when it arrives
  {"wait":MS} after the time has passed; {"release":NAME} after the release
  {"error":"why","column":N} for a line that is not a call; the shell goes on
)";
}

}  // namespace opc_tool
