/*
 * Turns the argument list into an Options, or into a one-line reason why it cannot. CLI11 only
 * collects: flags and free texts go straight into Options, while texts that need checking wait in
 * Given. parse_options then settles the command, the pairing of --inproc with --config, which
 * options fit the command, each option's value and last the positional arguments. It returns at
 * the first fault, so Options may be partly filled after an error. The help text is a separate
 * literal that repeats the defaults and the option rules by hand.
 */
#include "tools/opc/options.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "tools/common/cli.h"
#include "tools/opc/ae_format.h"
#include "tools/poll/options.h"

namespace opc_tool {

namespace {

// Accepts plain decimal digits only: from_chars reads no sign, blank or 0x for an unsigned type.
// The 20-character limit is the length of the largest 64-bit value, 18446744073709551615, so a
// longer run of leading zeros is refused too.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // ec covers a text without leading digits and a value beyond 64 bits; the end check covers
    // trailing text. "12ms" reads 12 and stops at the m, so it is refused rather than taken as 12.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Option texts as typed, held until they are checked, so that the defaults in Options survive when
// an option is absent. An empty member does not prove absence, because --type "" leaves one too;
// the code asks app.count instead.
struct Given {
    std::string type;
    std::string rights;
    std::string source;
    std::string rate;
    std::string deadband;
    std::string duration;
    std::string buffer;
    std::string max;
    std::string categories;
    std::string severity;
    std::string sources;
    std::string areas;
    std::string cookie;
    std::string active_time;
};

// Which commands take which option.
struct OptionUse {
    // Must be spelled exactly as the option is registered in parse_options, because CLI11's
    // count() throws for a name it does not know.
    const char* name;
    std::vector<Command> commands;
    // Ends up in the error message. It is written by hand beside the commands list, so a change to
    // one needs the same change to the other.
    const char* commands_text;
};

// The match is exact and case-sensitive: "Read" gives None, which parse_options turns into a usage
// error. A new command needs a row here, its name in kCommandList and a case in the switch over
// the positional arguments, and a place in is_event_command if it uses the event server.
Command command_of(const std::string& word) {
    static const std::pair<const char*, Command> kCommands[] = {
        {"info", Command::Info},        {"list", Command::List},
        {"read", Command::Read},        {"write", Command::Write},
        {"monitor", Command::Monitor},  {"shell", Command::Shell},
        {"ae-info", Command::AeInfo},   {"ae-subscribe", Command::AeSubscribe},
        {"ae-state", Command::AeState}, {"ae-ack", Command::AeAck},
    };
    for (const auto& [name, command] : kCommands) {
        if (word == name) {
            return command;
        }
    }
    return Command::None;
}

// Returns the error text, or an empty string on success; *out keeps its old value on failure. The
// narrowing cast loses nothing only as long as callers pass a max of at most 0xFFFFFFFF.
std::string number_option(const char* name, const std::string& text, std::uint64_t max,
                          std::uint32_t* out) {
    const auto n = parse_number(text, max);
    // This tests whether a number was read, not its value, so "0" is accepted.
    if (!n) {
        return std::string(name) + ": \"" + text + "\" is not a number from 0 to " +
               std::to_string(max);
    }
    *out = static_cast<std::uint32_t>(*n);
    return {};
}

// NAME,NAME,...: no name empty.
bool split_list(const std::string& text, std::vector<std::string>* out) {
    // Drops what the caller's vector held before. On a false return the parts found so far remain
    // in it: "A,,B" leaves "A" behind.
    out->clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // After a trailing comma start equals the text's length, which substr allows and answers
        // with an empty string; so "A," is refused like "A,,B" and an empty text. Blanks are kept:
        // "A, B" gives "A" and " B".
        const std::string part =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (part.empty()) {
            return false;
        }
        out->push_back(part);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// A DWORD in decimal or 0x hexadecimal.
std::optional<std::uint32_t> parse_dword(const std::string& text) {
    // A bare "0x" is too short for this branch and goes on to the decimal parser, which stops at
    // the x and refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint32_t value = 0;
        const char* begin = text.data() + 2;
        const char* end = text.data() + text.size();
        // Base 16 does not make from_chars skip a 0x prefix, hence the start two characters in.
        // The 32-bit type sets the limit: "0x100000000" comes back as out of range.
        const auto [at, ec] = std::from_chars(begin, end, value, 16);
        if (ec != std::errc{} || at != end) {
            return std::nullopt;
        }
        return value;
    }
    // The decimal form of the same value is equally good: "3959423232" and "0xEC000100" give the
    // same DWORD. The limit passed here makes the cast below lossless.
    const auto n = parse_number(text, 0xFFFFFFFF);
    return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

// Shown when the command is absent or unknown. It is not built from the table in command_of, so
// the two have to be kept in step.
const char kCommandList[] =
    "info, list, read, write, monitor, shell, ae-info, ae-subscribe, ae-state or ae-ack";

}  // namespace

std::string parse_options(const std::vector<std::string>& args, Options& options) {
    CLI::App app("calvex-opc");
    app.set_help_flag("-h,--help");
    // CLI11 copies these defaults into an option when it is added, so this line has to stand
    // before the add calls below. With TakeLast a repeated option is no error: "--rate 100 --rate
    // 500" gives 500.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Without disable_flag_override CLI11 would also accept a value on a flag, such as
    // --json=false; with it that is a parse error. The other flags are registered the same way.
    app.add_flag("--json", options.json)->disable_flag_override();
    app.add_flag("--inproc", options.inproc)->disable_flag_override();
    app.add_option("--config", options.config);
    app.add_flag("--flat", options.flat)->disable_flag_override();
    app.add_option("--filter", options.filter);
    // CLI11 holds references to these members and writes them during the parse, so given must
    // exist before the parse and outlive it.
    Given given;
    app.add_option("--type", given.type);
    app.add_option("--rights", given.rights);
    app.add_option("--source", given.source);
    app.add_option("--rate", given.rate);
    app.add_option("--deadband", given.deadband);
    app.add_option("--duration", given.duration);
    app.add_option("--buffer", given.buffer);
    app.add_option("--max", given.max);
    app.add_option("--categories", given.categories);
    app.add_option("--severity", given.severity);
    app.add_option("--sources", given.sources);
    app.add_option("--areas", given.areas);
    app.add_flag("--refresh", options.refresh)->disable_flag_override();
    app.add_option("--by", options.ack_by);
    app.add_option("--comment", options.ack_comment);
    app.add_option("--cookie", given.cookie);
    app.add_option("--active-time", given.active_time);
    // A name without a leading dash makes this a positional option in CLI11. The vector collects
    // the command word and its arguments together, and they are separated further down.
    std::vector<std::string> positional;
    app.add_option("COMMAND_AND_ARGS", positional);
    // Item IDs may begin with "-": everything after "--" is positional.
    if (std::string message = calvex_tools::parse_command_line(app, args, &options.help);
        !message.empty() || options.help) {
        // Leaves for a parse error and for --help alike. In the help case no command has been
        // looked for, so "calvex-opc --help" works on its own.
        return message;
    }
    if (positional.empty()) {
        return std::string("no COMMAND given (") + kCommandList + ")";
    }
    options.command = command_of(positional.front());
    if (options.command == Command::None) {
        return "\"" + positional.front() + "\" is not a command (" + kCommandList + ")";
    }
    // Stands before the --inproc check so that --config "" is told what is wrong with it, instead
    // of being treated as if --config were absent.
    if (app.count("--config") != 0 && options.config.empty()) {
        return "--config needs a file name";
    }
    if (options.inproc && options.config.empty()) {
        return "--inproc needs --config FILE";
    }
    // Past this point config is non-empty exactly when inproc is set, given that the caller passed
    // in a fresh Options.
    if (!options.inproc && app.count("--config") != 0) {
        return "--config is given only with --inproc";
    }

    using C = Command;
    // Options tied to certain commands. --json, --inproc and --config have no row and so pass with
    // every command. A new option without a row would be accepted everywhere, even by commands
    // that ignore it.
    static const OptionUse kUses[] = {
        {"--flat", {C::List}, "list"},
        {"--filter", {C::List}, "list"},
        {"--rights", {C::List}, "list"},
        {"--type", {C::List, C::Read}, "list and read"},
        {"--source", {C::Read}, "read"},
        {"--rate", {C::Monitor}, "monitor"},
        {"--deadband", {C::Monitor}, "monitor"},
        {"--duration", {C::Monitor, C::AeSubscribe}, "monitor and ae-subscribe"},
        {"--buffer", {C::AeSubscribe}, "ae-subscribe"},
        {"--max", {C::AeSubscribe}, "ae-subscribe"},
        {"--categories", {C::AeSubscribe}, "ae-subscribe"},
        {"--severity", {C::AeSubscribe}, "ae-subscribe"},
        {"--sources", {C::AeSubscribe}, "ae-subscribe"},
        {"--areas", {C::AeSubscribe}, "ae-subscribe"},
        {"--refresh", {C::AeSubscribe}, "ae-subscribe"},
        {"--by", {C::AeAck}, "ae-ack"},
        {"--comment", {C::AeAck}, "ae-ack"},
        {"--cookie", {C::AeAck}, "ae-ack"},
        {"--active-time", {C::AeAck}, "ae-ack"},
    };
    // Faults are found in the order of the table, not of the command line. For "read --rate 100 X"
    // the --rate row lists Monitor alone, fits stays false, and the message is "--rate is an
    // option of monitor only".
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
        // Zero is already the default of type, so a separate flag has to say that a type was asked
        // for.
        options.has_type = true;
        options.type = *type;
    }
    // Only the 32-bit range is checked here; the number is otherwise kept as typed.
    if (app.count("--rights") != 0) {
        if (auto m = number_option("--rights", given.rights, 0xFFFFFFFF, &options.rights);
            !m.empty()) {
            return m;
        }
    }
    if (app.count("--source") != 0) {
        // Only these two lower-case words pass, so the comparison below can treat everything that
        // is not "cache" as device.
        if (given.source != "device" && given.source != "cache") {
            return "--source: \"" + given.source + "\" is neither device nor cache";
        }
        options.cache = given.source == "cache";
    }
    if (app.count("--rate") != 0) {
        // The limit is 2147483647 ms, about 24.8 days, the largest value of a signed 32-bit
        // integer. --duration below has the same limit.
        if (auto m = number_option("--rate", given.rate, 0x7FFFFFFF, &options.rate); !m.empty()) {
            return m;
        }
    }
    if (app.count("--duration") != 0) {
        // An explicit 0 is allowed and equals the default, which means running until interrupted.
        if (auto m = number_option("--duration", given.duration, 0x7FFFFFFF, &options.duration);
            !m.empty()) {
            return m;
        }
    }
    if (app.count("--deadband") != 0) {
        float d = 0;
        const std::string& t = given.deadband;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
        // Written as !(d >= 0) and not d < 0 because from_chars also reads "nan", and a NaN makes
        // both comparisons false. Infinity falls to d > 100. "12.5" and "1e2" pass, while "12.5%"
        // stops at the percent sign and is refused.
        if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || !(d >= 0) || d > 100) {
            return "--deadband: \"" + t + "\" is not a percentage from 0 to 100";
        }
        options.deadband = d;
    }

    if (app.count("--buffer") != 0) {
        // Unlike --rate and --duration, this option and --max may use the whole unsigned 32-bit
        // range.
        if (auto m = number_option("--buffer", given.buffer, 0xFFFFFFFF, &options.buffer);
            !m.empty()) {
            return m;
        }
    }
    if (app.count("--max") != 0) {
        if (auto m = number_option("--max", given.max, 0xFFFFFFFF, &options.max_size); !m.empty()) {
            return m;
        }
    }
    if (app.count("--categories") != 0) {
        // The names are split into a local list first, because Options stores the converted
        // numbers and not the texts.
        std::vector<std::string> ids;
        if (!split_list(given.categories, &ids)) {
            return "--categories: \"" + given.categories + "\" is not a list ID,ID,...";
        }
        for (const std::string& id : ids) {
            const auto value = parse_dword(id);
            if (!value) {
                return "--categories: \"" + id +
                       "\" is not a category ID (0xEC000100 or a decimal number)";
            }
            // Appends without clearing, as the writes further down do, so a second parse into the
            // same Options would add to the first one's values. Order and duplicates are kept.
            options.categories.push_back(*value);
        }
    }
    if (app.count("--severity") != 0) {
        const std::string& t = given.severity;
        // The first dash divides the range: "1-1000" gives 1 and 1000. In "-5" the low part is
        // empty, and in "1-2-3" the high part is "2-3"; parse_number refuses both.
        const std::size_t dash = t.find('-');
        // The npos test matters for both halves. Without it "500" would pass as 500-500, since
        // substr(0, npos) is the whole text and npos + 1 wraps round to 0.
        const auto low =
            dash == std::string::npos ? std::nullopt : parse_number(t.substr(0, dash), 0xFFFFFFFF);
        const auto high =
            dash == std::string::npos ? std::nullopt : parse_number(t.substr(dash + 1), 0xFFFFFFFF);
        if (!low || !high) {
            return "--severity: \"" + t + "\" is not a range LOW-HIGH (such as 1-1000)";
        }
        // Both ends were limited to 0xFFFFFFFF above, so neither cast can cut anything off.
        options.low_severity = static_cast<std::uint32_t>(*low);
        options.high_severity = static_cast<std::uint32_t>(*high);
    }
    // The count is tested first because split_list refuses an empty text, which is what
    // given.sources holds when the option is absent. On success the names go straight into
    // Options; --areas works alike.
    if (app.count("--sources") != 0 && !split_list(given.sources, &options.sources)) {
        return "--sources: \"" + given.sources + "\" is not a list NAME,NAME,...";
    }
    if (app.count("--areas") != 0 && !split_list(given.areas, &options.areas)) {
        return "--areas: \"" + given.areas + "\" is not a list NAME,NAME,...";
    }
    // Rests on what was typed, not on the values: "--severity 1-1000" equals the defaults and
    // still counts as a filter.
    options.has_filter = app.count("--categories") != 0 || app.count("--severity") != 0 ||
                         app.count("--sources") != 0 || app.count("--areas") != 0;
    if (app.count("--cookie") != 0) {
        if (auto m = number_option("--cookie", given.cookie, 0xFFFFFFFF, &options.cookie);
            !m.empty()) {
            return m;
        }
        // A cookie of 0 can be given on purpose, so the value alone cannot show whether the option
        // was used. The active time below has its own flag for the same reason, and either option
        // may be given without the other.
        options.has_cookie = true;
    }
    if (app.count("--active-time") != 0) {
        const auto t = parse_ae_time(given.active_time);
        if (!t) {
            return "--active-time: \"" + given.active_time +
                   "\" is not an ISO-8601 UTC time (2026-12-17T09:30:00.123Z)";
        }
        options.has_active_time = true;
        options.active_time = t->ticks;
    }

    // Taking begin() + 1 is valid because an empty positional list has already been refused.
    const std::vector<std::string> rest(positional.begin() + 1, positional.end());
    switch (options.command) {
        case C::Info:
        case C::Shell:
        case C::AeInfo:
        case C::AeSubscribe:
            if (!rest.empty()) {
                return positional.front() + " takes no arguments";
            }
            break;
        case C::List:
            // A path with blanks must be quoted in the calling shell, or it arrives as several
            // arguments and is refused here.
            if (rest.size() > 1) {
                return "list takes at most one PATH";
            }
            // An omitted PATH becomes an empty string, which stands for the root as the help text
            // describes.
            options.path = rest.empty() ? std::string() : rest.front();
            break;
        case C::Read:
        case C::Monitor:
            if (rest.empty()) {
                return "no ITEMID given to " + positional.front();
            }
            // Item IDs are taken as typed, in order and with duplicates; nothing about them is
            // checked here.
            options.items = rest;
            break;
        case C::Write:
            if (rest.empty()) {
                return "no ITEMID=VALUE given to write";
            }
            for (const std::string& p : rest) {
                const std::size_t eq = p.find('=');
                // "=5" is refused because its item ID would be empty, whereas "X=" passes and
                // writes an empty text. "X=a=b" gives item "X" with value "a=b", so an item ID
                // that itself contains "=" cannot be named this way.
                if (eq == std::string::npos || eq == 0) {
                    return "\"" + p + "\": a write needs ITEMID=VALUE";
                }
                options.writes.push_back(ItemWrite{p.substr(0, eq), p.substr(eq + 1)});
            }
            break;
        case C::AeState:
        case C::AeAck:
            // Exactly two arguments, told apart by position alone: the source first, then the
            // condition. The source member filled here has nothing to do with the --source option,
            // which sets cache.
            if (rest.size() != 2) {
                return positional.front() + " takes SOURCE CONDITION";
            }
            options.source = rest[0];
            options.condition = rest[1];
            break;
        // Cannot be reached, since None was refused earlier. Naming it instead of writing a
        // default lets the compiler warn when a new Command has no case here.
        case C::None:
            break;
    }
    return {};
}

}  // namespace opc_tool

namespace opc_tool {

std::string usage_text() {
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text must not contain that pair. Backslashes and line breaks appear as written, and main
    // prints it with fputs, so a percent sign needs no doubling. The defaults named in it, such as
    // 1000 for --rate and 10000 for --max, are copies of the initial values in Options and have to
    // be changed with them.
    return R"(Usage: calvex-opc [--inproc --config FILE] [OPTION]... COMMAND [ARG]...
Calls the OPC Data Access server the way a client does: its IOPCServer, groups,
items and callbacks; the ae- commands call the Alarms and Events server (its
IOPCEventServer, subscriptions and IOPCEventSink) the same way. By default it is
a client of the local server VantrelCalvexRun: the class registrations of the
registry file CALVEX_REGISTRY names (VantrelCalvexRun -RegServer writes them)
give its program, which is started when none runs and loads the configuration
its settings name; the connection goes through CALVEX_RUNTIME_DIR (else
$XDG_RUNTIME_DIR/calvex, else /tmp/calvex-UID). --inproc serves the classes
inside this process instead, on the configuration FILE, with the settings of the
same registry file.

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
  ae-info              IOPCEventServer::GetStatus: start, current and last update
                       time, server state, version major.minor.build, vendor
  ae-subscribe         CreateEventSubscription (active), SetFilter when a filter
                       option is given (all event types), SelectReturnedAttributes
                       for every category with all its attributes, an IOPCEventSink
                       advised on the subscription's connection point, Refresh with
                       --refresh; every event of every OnEvent until --duration or
                       Ctrl-C (SIGINT, SIGTERM)
  ae-state SOURCE CONDITION
                       GetConditionState with every attribute of the condition's
                       category (LIMIT_EXCEEDED: Limit's, DIGITAL_EXCEPTION:
                       Digital's): every member of the OPCCONDITIONSTATE
  ae-ack SOURCE CONDITION
                       AckCondition of one condition, with the cookie and active
                       time of its first unacknowledged event (a subscription's
                       Refresh, or live), waiting up to 5000 ms (an acknowledged
                       event serves when no other comes; none: exit 1); --cookie
                       and --active-time give them instead

Options:
  --inproc             serve the classes in this process (needs --config), not
                       through the local server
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
  --duration MS        monitor, ae-subscribe: how long to run (default 0: until
                       interrupted)
  --buffer MS          ae-subscribe: the requested buffer time (default 1000)
  --max N              ae-subscribe: the requested maximum size (default 10000)
  --categories ID,...  ae-subscribe: the category filter (0xEC000100 or decimal)
  --severity LOW-HIGH  ae-subscribe: the severity filter (default 1-1000)
  --sources NAME,...   ae-subscribe: the source filter
  --areas NAME,...     ae-subscribe: the area filter
  --refresh            ae-subscribe: Refresh once advised
  --by NAME            ae-ack: the acknowledger ID (default empty)
  --comment TEXT       ae-ack: the comment (default empty)
  --cookie N           ae-ack: the condition's cookie
  --active-time T      ae-ack: the condition's active time, ISO-8601 UTC as printed
                       (2026-12-17T09:30:00.123Z, up to 7 fraction digits)
  -h, --help           this text

VALUE is written as calvex-poll --config writes it: the text as VT_BSTR, which
the server converts to the item's type, or [A,B,C] as an array of texts.

Output: with --json, list prints {"kind":"branch"|"leaf","name":...,"itemId":...}
(the item ID from GetItemID); read, write and monitor print the lines of
calvex-poll --config ({"item","vt","value","quality","timestamp","result"}, a
write {"item","result"}); info the members of OPCSERVERSTATUS by name, times as
ISO-8601 UTC. Without --json: a table, results by name.

The ae- commands with --json: ae-info the members of OPCEVENTSERVERSTATUS by
name; ae-subscribe one line per event:
  {"callback":"OnEvent","hClientSubscription":1,"bRefresh":false,
   "bLastRefresh":false,"wChangeMask":...,"wNewState":...,"szSource":...,
   "ftTime":...,"szMessage":...,"dwEventType":4,"dwEventCategory":"0xEC000100",
   "dwSeverity":...,"szConditionName":...,"szSubconditionName":...,
   "wQuality":192,"bAckRequired":true,"ftActiveTime":...,"dwCookie":...,
   "szActorID":...,"dwNumEventAttrs":7,
   "pEventAttributes":[{"id":"0xEA000002","vt":5,"value":61.5},...]}
ae-state the members of OPCCONDITIONSTATE by name (pEventAttributes as above,
pErrors as "0x..." strings); ae-ack {"call":"AckCondition","hr":...,"hrName":...,
"szSource":...,"szConditionName":...,"dwCookie":...,"ftActiveTime":...,
"error":...,"errorName":...}. Times are ISO-8601 UTC to the millisecond, with
seven fraction digits when the time is not a whole millisecond; attribute values
as in read's lines. Without --json: readable lines.

Exit status: 0 when every call succeeded (OPC_S_ codes are successes) and every
item's result succeeded with good quality, 1 otherwise, 2 for a usage error.

Shell grammar (one call a line; "#" starts a comment line):
  LINE    := [TARGET "."] METHOD ARG... | "wait" MS | "release" NAME
  TARGET  := NAME   an object bound by an earlier as=; omitted: "server", the
             IOPCServer. "ae" is the IOPCEventServer (where the Alarms and
             Events class answers). "sink" is the shell's own IOPCDataCallback
             and IOPCEventSink.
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
             Next, Skip, Reset, Clone. IOPCEventServer: GetStatus,
             CreateEventSubscription, QueryAvailableFilters,
             QueryEventCategories, QueryConditionNames, QuerySubConditionNames,
             QuerySourceConditions, GetConditionState, EnableConditionByArea,
             EnableConditionBySource, DisableConditionByArea,
             DisableConditionBySource, AckCondition, CreateAreaBrowser;
             IOPCEventSubscriptionMgt: SetFilter, SelectReturnedAttributes,
             GetReturnedAttributes, Refresh, CancelRefresh, GetState, SetState.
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
  - arrays of strings (pszSource, pszConditionName, pszAreaList,
    pszSourceList, pszAreas, pszSources): ["Line1.Plc1.Level", null]; their
    counts (dwNumAreas, dwNumSources, dwNumCategories, dwNumEventAttrs) as
    dwCount
  - pftActiveTime: ["2026-12-17T09:30:00.1234567Z"] (ISO-8601 UTC as the
    shell prints times) or counts of 100 ns since 1601
Results, one JSON line each:
  {"call":"AddGroup","hr":"0x0004000D","hrName":"OPC_S_UNSUPPORTEDRATE",
   "out":{"phServerGroup":1,"pRevisedUpdateRate":50,"ppUnk":"g1"}}
  an interface out is the NAME it was bound to (as=, else "objN"), or null;
  HRESULT arrays as "0x..." strings; values as in --json's read lines.
  {"callback":"OnDataChange","dwTransid":0,"hGroup":1,"hrMasterquality":"0x...",
   "hrMastererror":"0x...","items":[{"hClient":0,"vt":5,"value":1.5,
   "quality":192,"timestamp":"...","result":"0x00000000"}]}  when it arrives
  {"callback":"OnEvent","hClientSubscription":7,"bRefresh":true,
   "bLastRefresh":true,"dwCount":1,"pEvents":[{"wChangeMask":...,...,
   "pEventAttributes":[{"vt":5,"value":97}],...}]}  each ONEVENTSTRUCT member
   by name, as ae-subscribe --json prints them (attributes without IDs: the
   shell does not know which ones a subscription selected)
  {"wait":MS} after the time has passed; {"release":NAME} after the release
  {"error":"why","column":N} for a line that is not a call; the shell goes on
)";
}

}  // namespace opc_tool
