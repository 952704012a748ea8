/*
 * Turns the command line of calvex-poll into an Options structure, or into a message saying what
 * is wrong with it. parse_options lets CLI11 sort the arguments into strings, then checks them
 * with its own number rules and branches: with --config the rest goes to parse_config_form,
 * otherwise the numeric options are range-checked and each SPEC goes through parse_spec. An empty
 * returned string means success. Options is filled as the checks proceed, so after a message it
 * may hold part of the input and should not be used.
 */
#include "tools/poll/options.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>
#include <utility>

#include "driver/areas.h"
#include "platform/com/vartype.h"
#include "tools/common/cli.h"

namespace poll_tool {

namespace {

// The index is the area code: parse_area returns the position of the match and area_mnemonic reads
// it back, so the order must not change. A list shorter than kAreaCount would still compile,
// leaving null pointers that parse_area would compare with a string.
constexpr std::array<const char*, kAreaCount> kMnemonics = {
    "X", "Y",  "R", "TS", "CS", "T",   "C",  "D",   "XW", "YW", "RW",
    "S", "SW", "Z", "ZW", "X2", "XW2", "Y2", "YW2", "L",  "LW", "F"};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a byte above 0x7F has where char is signed.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// A decimal number (or, with hex, 0x hexadecimal) in [0, max]; nullopt otherwise.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max,
                                          bool hex = false) {
    int base = 10;
    // Needs a digit after the prefix: "0x" alone stays decimal, where parsing stops at the "x" and
    // the text is refused.
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // 20 digits are enough for the largest 64-bit value. A longer text is refused even when it is
    // mostly leading zeros.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops at the first character that is not a digit, so the end must be compared
    // too: "12a" would otherwise pass as 12. It takes no sign or blank for an unsigned type, so
    // "-1" and "+1" fail, and 20 digits that overflow come back as an error code. A leading zero
    // has no meaning here: "010" is 10.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty parts: "1,,2" gives three parts and an empty text gives one. The callers rely on
// this to refuse a missing number instead of skipping it. The parts are views into `text`, which
// must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
        if (at == std::string_view::npos) {
            return out;
        }
        start = at + 1;
    }
}

// Reads one SPEC and returns "" or the message. With `write`, "D:100=1,0x10" splits into the
// address part "D:100" and the values 1 and 16, giving area 7, address 100 and count 2. The
// original text is stored first because the messages here and in parse_options quote it.
std::string parse_spec(std::string_view text, bool write, Spec& spec) {
    spec.text = std::string(text);
    std::string_view address_part = text;
    std::string_view values_part;
    const std::size_t eq = text.find('=');
    if (write) {
        if (eq == std::string_view::npos) {
            return "\"" + spec.text + "\": a write needs SPEC=V[,V...]";
        }
        address_part = text.substr(0, eq);
        values_part = text.substr(eq + 1);
    } else if (eq != std::string_view::npos) {
        return "\"" + spec.text + "\": values are given only with --write";
    }
    const std::vector<std::string_view> parts = split(address_part, ':');
    if (parts.size() < 2 || parts.size() > 3) {
        return "\"" + spec.text + "\": expected AREA:ADDRESS or AREA:ADDRESS:COUNT";
    }
    const std::optional<std::uint32_t> area = parse_area(parts[0]);
    if (!area) {
        return "\"" + spec.text + "\": unknown area \"" + std::string(parts[0]) +
               "\" (0 to 21 or a mnemonic)";
    }
    spec.area = *area;
    const auto address = parse_number(parts[1], 0xFFFF);
    if (!address) {
        return "\"" + spec.text + "\": the address must be a decimal number 0 to 65535";
    }
    spec.address = static_cast<std::uint16_t>(*address);
    // Registers left from the address to the end of the area, 65535 included: 65536 from address
    // 0, 1 from address 65535.
    const std::uint64_t room = 0x10000 - *address;
    if (parts.size() == 3) {
        // The limit is 0x10000, one more than the highest address, so that a whole area can be
        // asked for from address 0. For other start addresses the check against `room` below is
        // the stricter one.
        const auto count = parse_number(parts[2], 0x10000);
        if (!count || *count == 0) {
            return "\"" + spec.text + "\": the count must be a decimal number from 1";
        }
        if (*count > room) {
            return "\"" + spec.text + "\": the registers would run past 65535";
        }
        spec.count = static_cast<std::uint32_t>(*count);
    }
    if (!write) {
        return {};
    }
    // The area decides the range of the values: 0 or 1 for bits, 16 bits for words. Hexadecimal is
    // accepted for values, while address and count are decimal.
    const bool bits = is_bit_area(spec.area);
    // An empty value part still yields one empty text, which parse_number refuses. So "D:5=" and
    // "D:5=1," are errors, and a write that gets past this loop has at least one value.
    for (const std::string_view v : split(values_part, ',')) {
        const auto value = parse_number(v, bits ? 1 : 0xFFFF, true);
        if (!value) {
            return "\"" + spec.text + "\": \"" + std::string(v) + "\" is not " +
                   (bits ? "0 or 1 (a bit area)" : "a 16-bit value (0 to 65535 or 0x0 to 0xFFFF)");
        }
        spec.values.push_back(static_cast<std::uint16_t>(*value));
    }
    // A count is optional in a write, but if given it must agree: "D:100:3=1,2" is refused rather
    // than cut short or filled up.
    if (parts.size() == 3 && spec.count != spec.values.size()) {
        return "\"" + spec.text + "\": the count does not match the number of values";
    }
    // The earlier check covers only a count that was written out. Here "D:65535=1,2" is caught,
    // with two values and room for one.
    if (spec.values.size() > room) {
        return "\"" + spec.text + "\": the registers would run past 65535";
    }
    spec.count = static_cast<std::uint32_t>(spec.values.size());
    return {};
}

// One row per unsigned option: its range, and the Options member that receives it. The member is
// 32 bits wide, so `max` must not exceed 0xFFFFFFFF or the cast in parse_options would cut the
// value.
struct NumberOption {
    const char* name;
    std::uint64_t min;
    std::uint64_t max;
    std::uint32_t Options::*field;
};

// The values of the --config form's own options, as given.
struct ConfigValues {
    std::string subscribe;
    std::string duration;
    std::string type;
};

// Checks the --config form after CLI11 has run; --write, --cache and --config are already in
// `options` by then. app.count tells an option that was not given from one given as 0 or as an
// empty text.
std::string parse_config_form(const CLI::App& app, const ConfigValues& values,
                              const std::vector<std::string>& positional, Options& options) {
    // main chooses the form by whether options.config is empty, so an empty name let through here
    // would run as the PORT form.
    if (options.config.empty()) {
        return "--config needs a file name";
    }
    // Must come before the --duration check, which reads options.subscribe. A rate of 0 is
    // accepted, which is why a separate flag records that a subscription was asked for.
    if (app.count("--subscribe") != 0) {
        const auto rate = parse_number(values.subscribe, 0x7FFFFFFF);
        if (!rate) {
            return "--subscribe: \"" + values.subscribe + "\" is not a number from 0 to 2147483647";
        }
        options.subscribe = true;
        options.subscribe_rate = static_cast<std::uint32_t>(*rate);
    }
    if (app.count("--duration") != 0) {
        const auto duration = parse_number(values.duration, 0x7FFFFFFF);
        if (!duration) {
            return "--duration: \"" + values.duration + "\" is not a number from 0 to 2147483647";
        }
        if (!options.subscribe && !options.cache) {
            return "--duration is given only with --subscribe or --cache";
        }
        options.duration = static_cast<std::uint32_t>(*duration);
    }
    if (app.count("--type") != 0) {
        const auto type = parse_vartype(values.type);
        if (!type) {
            return "--type: \"" + values.type +
                   "\" is not a VARTYPE (a number or a name such as VT_R8)";
        }
        // The flag is needed beside the type because 0 is itself a VARTYPE (VT_EMPTY) and can be
        // given as a number.
        options.has_type = true;
        options.type = *type;
    }
    // Runs after the options above are evaluated, since it tests the flags they set. With several
    // conflicts the message names one, in the order --subscribe, --cache, --type.
    if (options.write && (options.subscribe || options.cache || options.has_type)) {
        return std::string("--write does not go with ") + (options.subscribe ? "--subscribe"
                                                           : options.cache   ? "--cache"
                                                                             : "--type");
    }
    if (options.subscribe && options.cache) {
        return "--subscribe does not go with --cache";
    }
    if (positional.empty()) {
        return options.write ? "no ITEMID=VALUE given to write" : "no ITEMID given to read";
    }
    for (const std::string& p : positional) {
        if (!options.write) {
            options.items.push_back(p);
            continue;
        }
        // Splits at the first "=", so the value may contain more of them: "A=B=C" writes "B=C" to
        // item "A". An empty item is refused, but an empty value is not: "A=" writes an empty
        // text.
        const std::size_t eq = p.find('=');
        if (eq == std::string::npos || eq == 0) {
            return "\"" + p + "\": a write needs ITEMID=VALUE";
        }
        options.writes.push_back(ItemWrite{p.substr(0, eq), p.substr(eq + 1)});
    }
    return {};
}

}  // namespace

// Takes a number first, then a name in either case: "8197", "0x2005" and "vt_array|vt_r8" give the
// same code. A number is checked only for fitting 16 bits, not for being a type that exists.
std::optional<std::uint16_t> parse_vartype(std::string_view text) {
    if (const auto n = parse_number(text, 0xFFFF, true)) {
        return static_cast<std::uint16_t>(*n);
    }
    const std::string u = upper(text);
    // Searches by generating the names: the codes up to VT_UINT plain, then the same codes with
    // VT_ARRAY added. Other modifiers, such as VT_BYREF, can be given only as a number.
    for (const VARTYPE modifier : {VARTYPE{0}, VT_ARRAY}) {
        for (VARTYPE vt = 0; vt <= VT_UINT; ++vt) {
            const VARTYPE code = modifier | vt;
            const std::string name = vartype_name(code);
            // A generated name that starts with "VT_0x" is not accepted as a match; such a code
            // has to be given as a number. The comparison is with upper-cased input, so a name
            // must be wholly upper case in vartype_name to be found.
            if (name.rfind("VT_0x", 0) != 0 && name == u) {
                return code;
            }
        }
    }
    return std::nullopt;
}

// Accepts the decimal code or the mnemonic in either case, so "7", "D" and "d" all give 7. A
// number above kMaxAreaCode falls through to the names, matches none of them and ends as nullopt.
std::optional<std::uint32_t> parse_area(std::string_view text) {
    if (const auto code = parse_number(text, kMaxAreaCode)) {
        return static_cast<std::uint32_t>(*code);
    }
    const std::string u = upper(text);
    // "W" is a second name for ZW and has no place of its own in the table, where the position is
    // the code. area_mnemonic therefore gives "ZW" back for it.
    if (u == "W") {
        return kAreaZW;
    }
    for (std::uint32_t i = 0; i < kMnemonics.size(); ++i) {
        if (u == kMnemonics[i]) {
            return i;
        }
    }
    return std::nullopt;
}

// Does not fail on an unknown code: it returns "?", so the result can be printed without a check.
const char* area_mnemonic(std::uint32_t area) {
    return area < kMnemonics.size() ? kMnemonics[area] : "?";
}

// Returns "" on success and when help was asked for; the caller has to look at options.help before
// using the rest. The steps depend on their order: CLI11 fills the strings, the form is settled,
// and only then are the values of that form checked.
std::string parse_options(const std::vector<std::string>& args, Options& options) {
    // Used three times below: to register the options, to refuse them with --config, and to check
    // and store their values. A new unsigned option of the PORT form needs a row here, a member in
    // Options and a line in usage_text.
    static const NumberOption kNumbers[] = {
        {"--baud", 1, 0xFFFFFFFF, &Options::baud},
        {"--byte-size", 5, 8, &Options::byte_size},
        {"--parity", 0, 4, &Options::parity},
        {"--stop-bits", 0, 2, &Options::stop_bits},
        {"--framing-mode", 0, 1, &Options::framing_mode},
        {"--station", 0, 99, &Options::station},
        {"--plc-type", 0, 0xFFFF, &Options::plc_type},
        {"--read-timeout", 0, 0x7FFFFFFF, &Options::read_timeout},
        {"--write-timeout", 0, 0x7FFFFFFF, &Options::write_timeout},
        {"--read-word-gap", 0, 0xFFFF, &Options::read_word_gap},
        {"--read-bit-gap", 0, 0xFFFF, &Options::read_bit_gap},
        {"--offline-time", 0, 0x7FFFFFFF, &Options::offline_time},
        {"--repeat", 0, 0xFFFFFFFF, &Options::repeat},
        {"--interval", 0, 0x7FFFFFFF, &Options::interval},
    };
    // CLI11 finds the options and their values; the values are checked here, with the tool's
    // own rules (decimal only: CLI11 would also take 010 as octal and -1 as 2^64 - 1).
    CLI::App app("calvex-poll");
    app.set_help_flag("-h,--help");
    // Applies to options added after it, so it must stay ahead of them. A repeated option is then
    // no error and its last value wins: "--baud 9600 --baud 19200" gives 19200.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Without disable_flag_override CLI11 would accept "--write=false" as a way to switch the flag
    // off.
    app.add_flag("--write", options.write)->disable_flag_override();
    app.add_flag("--json", options.json)->disable_flag_override();
    // Sized before the loop because CLI11 keeps a reference to each element until it parses.
    // Growing the vector after add_option could move the strings and leave those references
    // dangling.
    std::vector<std::string> numbers(std::size(kNumbers));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        app.add_option(kNumbers[i].name, numbers[i]);
    }
    // Kept out of kNumbers because it may be negative; it is read with its own sign handling
    // further down.
    std::string failure_limit;
    app.add_option("--failure-limit", failure_limit);
    app.add_option("--trace", options.trace);
    app.add_option("--config", options.config);
    ConfigValues config_values;
    app.add_option("--subscribe", config_values.subscribe);
    app.add_option("--duration", config_values.duration);
    app.add_option("--type", config_values.type);
    app.add_flag("--cache", options.cache)->disable_flag_override();
    std::vector<std::string> positional;
    app.add_option("PORT_AND_SPECS", positional);
    // Help returns here with an empty message, before the checks for a missing PORT, SPEC or
    // ITEMID, so --help works on its own.
    if (std::string message = calvex_tools::parse_command_line(app, args, &options.help);
        !message.empty() || options.help) {
        return message;
    }
    // main treats an empty trace name as no --trace at all, so an empty one would be ignored
    // without a word.
    if (app.count("--trace") != 0 && options.trace.empty()) {
        return "--trace needs a file name";
    }

    // The options of one form are a usage error in the other.
    static const char* const kPortOnly[] = {"--failure-limit"};
    // --write, --json, --trace and --help are in neither list because both forms take them.
    static const char* const kConfigOnly[] = {"--subscribe", "--duration", "--type", "--cache"};
    // Tests whether the option was given, not whether its value is empty, so that an empty file
    // name reaches the message in parse_config_form instead of being read as the PORT form.
    if (app.count("--config") != 0) {
        for (const NumberOption& number : kNumbers) {
            if (app.count(number.name) != 0) {
                return std::string(number.name) + " is an option of the PORT form, not of --config";
            }
        }
        for (const char* name : kPortOnly) {
            if (app.count(name) != 0) {
                return std::string(name) + " is an option of the PORT form, not of --config";
            }
        }
        return parse_config_form(app, config_values, positional, options);
    }
    for (const char* name : kConfigOnly) {
        if (app.count(name) != 0) {
            return std::string(name) + " is given only with --config";
        }
    }

    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const NumberOption& number = kNumbers[i];
        // An option that was not given is skipped, so the member keeps the default it has in
        // Options. Its string is empty and would fail the number check.
        if (app.count(number.name) == 0) {
            continue;
        }
        // parse_number checks the upper limit and the next line the lower one: "--byte-size 9"
        // fails here, "--byte-size 4" there. Hexadecimal is not enabled for options.
        const auto n = parse_number(numbers[i], number.max);
        if (!n || *n < number.min) {
            return std::string(number.name) + ": \"" + numbers[i] + "\" is not a number from " +
                   std::to_string(number.min) + " to " + std::to_string(number.max);
        }
        options.*(number.field) = static_cast<std::uint32_t>(*n);
    }
    if (app.count("--failure-limit") != 0) {
        // The sign is taken off first because parse_number reads digits only. The magnitude may be
        // one larger for a negative number, as in a 32-bit signed integer: -2147483648 passes,
        // 2147483648 does not. A lone "-" leaves an empty text and is refused.
        const bool negative = !failure_limit.empty() && failure_limit[0] == '-';
        const auto n =
            parse_number(negative ? std::string_view(failure_limit).substr(1) : failure_limit,
                         negative ? 0x80000000ULL : 0x7FFFFFFFULL);
        if (!n) {
            return "--failure-limit: \"" + failure_limit + "\" is not a 32-bit number";
        }
        // Negated in 64 bits, because 2147483648 does not fit in 32 signed bits before the sign is
        // applied.
        options.failure_limit = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*n)
                                                                   : static_cast<std::int64_t>(*n));
    }

    if (positional.empty()) {
        return "no PORT given";
    }
    // The first positional argument is the port and the others are SPECs, so the loop below starts
    // at 1.
    options.port = positional.front();
    if (positional.size() < 2) {
        return options.write ? "no SPEC=V given to write" : "no SPEC given to read";
    }
    // Holds area and register pairs across the SPECs of the call. The area is the parsed code, so
    // "D:5=1" and "7:5=2" count as the same register.
    std::set<std::pair<std::uint32_t, std::uint32_t>> written;
    for (std::size_t i = 1; i < positional.size(); ++i) {
        Spec spec;
        if (std::string message = parse_spec(positional[i], options.write, spec);
            !message.empty()) {
            return message;
        }
        if (options.write) {
            // Two values for one register would leave which one the PLC gets to chance.
            for (std::uint32_t k = 0; k < spec.count; ++k) {
                // insert reports false in `second` when the pair is already there. "D:100=1,2
                // D:101=3" fails on the second SPEC, since the first one covers 100 and 101. The
                // sum stays within 65535 because parse_spec has bounded the count. Reads are not
                // checked: the same register may be read twice.
                if (!written.insert({spec.area, spec.address + k}).second) {
                    return "\"" + spec.text + "\": register " + std::to_string(spec.address + k) +
                           " of area " + std::to_string(spec.area) + " is written twice";
                }
            }
        }
        // Moved last, as the messages above still quote spec.text. The SPECs keep their
        // command-line order.
        options.specs.push_back(std::move(spec));
    }
    return {};
}

// The text is a raw string literal: it prints exactly as laid out here, line breaks included, and
// a closing parenthesis directly followed by a double quote would end it. The ranges, area codes
// and mnemonics are written out by hand, so a change to kNumbers, kMnemonics or the rules of
// parse_config_form has to be repeated here.
std::string usage_text() {
    return R"(Usage: calvex-poll [OPTION]... PORT SPEC...
       calvex-poll [OPTION]... --write PORT SPEC=V[,V...]...
       calvex-poll --config FILE [OPTION]... ITEMID...
       calvex-poll --config FILE [OPTION]... --write ITEMID=VALUE...
Reads or writes PLC registers over a serial line the way the server does: the
registers go into address sets, are grouped into blocks with the device's block
limits and gaps, and run as request frames through the driver's serial port and
device state (failure counting and offline handling included).

PORT is a port name as in a configuration: COM1: (mapped through the registry
key HKEY_LOCAL_MACHINE\Drivers\SerialPorts, else /dev/ttyS0) or a device path
such as /dev/ttyUSB0 or a pseudo-terminal.

SPEC is AREA:ADDRESS or AREA:ADDRESS:COUNT: AREA an area code 0 to 21 or its
mnemonic, ADDRESS the first register (bit areas: bit, counted over the whole
area) in decimal, COUNT the number of registers or bits (default 1). All SPECs of
one call form one read operation, grouped into blocks as the server groups them.
  code  mnemonic  area                   code  mnemonic  area
   0    X         bits of X              11    S         bits of S
   1    Y         bits of Y              12    SW        S words
   2    R         bits of R              13    Z         bits of Z
   3    TS        T status bits          14    ZW or W   Z words (W above type 0)
   4    CS        C status bits          15    X2        bits of the second X
   5    T         T values               16    XW2       second X words
   6    C         C values               17    Y2        bits of the second Y
   7    D         D registers            18    YW2       second Y words
   8    XW        X words                19    L         bits of L
   9    YW        Y words                20    LW        L words
  10    RW        R words                21    F         F registers
PlcType 0 has no areas 11, 12 and 15 to 21; PlcType 1 none from 13 on. A SPEC in
an area the PlcType does not have is not read or written.

With --write each SPEC=V[,V...] writes one value per register or bit from
ADDRESS on: 16-bit words (decimal or 0x hexadecimal, at most 0xFFFF) in word
areas, 0 or 1 in bit areas (3 and 4: the T and C status bits). A register may be
written only once per call. T and C values and status bits go one register per
frame; other areas up to the device's write limits per frame.

Line options:
  --baud N            line speed (default 9600)
  --byte-size N       data bits, 5 to 8 (default 8)
  --parity N          ParityScheme: 0 none, 1 odd, 2 even, 3 mark, 4 space (default 0)
  --stop-bits N       StopBits code: 0 one, 1 one and a half, 2 two (default 0)
  --framing-mode N    inter-character time-out rule, 0 or 1 (default 0)
Device options:
  --station N         StationNumber, 0 to 99 (default 1)
  --plc-type N        PlcType (default 2); selects the areas and the block limits
  --read-timeout MS   ReadTimeout: how long to wait for a reply (default 1000)
  --write-timeout MS  WriteTimeout (default 1000)
  --read-word-gap N   ReadWordGap: unregistered registers a read block may bridge (0)
  --read-bit-gap N    ReadBitGap: the same for bits (0)
  --failure-limit N   FailureLimit: consecutive failures that take the device
                      offline (default 0)
  --offline-time MS   OfflineTime: how long an offline device is left alone; 0 (the
                      default) never takes the device offline
Run options:
  --repeat N          run the operation N times (default 1; 0: until interrupted)
  --interval MS       start the next run MS after the previous one started (default 0)
  --json              one JSON object per line instead of a table
  --trace FILE        the trace file for the driver's messages ("<port> recv error",
                      ...); default WCECalvex.tbl in $CALVEX_TRACE_DIR or the working
                      directory
  -h, --help          show this help and exit
Options may also be written --name=VALUE.

Output of a read, one line per register or bit in SPEC order:
  {"area":7,"address":100,"value":4660,"quality":192,"state":0}
value: the 16-bit word, or 0 or 1 for a bit; null when the block failed.
quality: 192 (0xC0 good) or 24 (0x18 bad, communication failure); 0 (bad) when a
reply came but does not decode. state: 0 success, 1 device offline (nothing sent),
2 system error of the port, 3 no valid reply (silence, time-out, sum check error,
PLC error reply). A SPEC whose area is not admitted for the PlcType shows
"value":null,"quality":null,"state":null.
Output of a write, one line per block in the order the blocks were sent:
  {"area":7,"first":100,"count":2,"state":0}
then a line with "state":null for each SPEC whose area is not admitted.
Without --json the same as a table (with --repeat, each run under "# run N").

Exit status: 0 every block of every run succeeded; 1 a block failed, a reply did
not decode, a SPEC was not admitted, or the port does not open or a run cannot
execute at all (one error line); 2 wrong usage (an unknown option, a bad SPEC, a
value above 0xFFFF).

The --config form reads and writes the items of a configuration file through
the server's own path: the configuration loader, the scanner and its tags, read
and write operations, conversions, simulation and static values, and the
driver's transactions. FILE is named as the server names its configuration
(Plant.mdb is read from Plant.txt); the settings (thread counts, MaxTags,
WriteAutoUpdateCache, NamesCaseSensitive, ...) come from the registry file as for
the server (CALVEX_REGISTRY). The line and device options and --repeat and
--interval belong to the PORT form: with --config they are a usage error.
  calvex-poll --config FILE ITEMID...
                      reads each item once from the device (or its simulation or
                      static value)
  --write ITEMID=VALUE...
                      writes VALUE as text (VT_BSTR), changed to the item's
                      canonical type in the write with locale 0x0409 ("." decimal
                      point); [A,B,C] is an array of texts with lower bound 0. A
                      value that does not convert is that item's failure (exit 1).
                      ITEMID ends at the first "=".
  --cache             polls each item once (a request at 100 ms), then reads the
                      value from the tag's cache instead of from the device
  --subscribe MS      requests the items at MS milliseconds, without an initial
                      update, and prints every update of their caches until
                      --duration ends (or Ctrl-C)
  --duration MS       how long --subscribe runs, counted from the last request,
                      and how long --cache waits for its poll (default 10000)
  --type VT           the requested data type of the values read: a number or a
                      name such as VT_R8, VT_BSTR or VT_ARRAY|VT_I4 (locale 0x0409)
  --json, --trace     as above

Output with --json, one line per item read or update (in the order of the
ITEMIDs; updates as they come):
  {"item":"Line1.Plc1.Level","vt":5,"value":12.5,"quality":192,
   "timestamp":"2026-12-16T10:00:00.123Z","result":"0x00000000"}
vt: the VARTYPE as a number. value: null exactly when the value is VT_EMPTY;
numbers as numbers (floating point in the shortest text that reads back, NaN and
infinities as "NaN", "Infinity", "-Infinity"), VT_BOOL true or false, VT_BSTR a
string, VT_DATE "YYYY-MM-DDTHH:MM:SS.fff" (no zone), arrays as
{"lowerBound":0,"elements":[...]}. timestamp: UTC, truncated to the
millisecond; null for none. result: the HRESULT of the item.
One line per item written: {"item":"...","result":"0x00000000"}. An ITEMID
that names no item prints {"item":"...","result":"0xC0040007"}.
A configuration that does not load prints "error: 0x........ NAME" and the
loader's diagnostic, and exits 1. Without --json the same as a table, results by
name. Exit status: 0 every result succeeded and every quality read is good (with
--subscribe: every item had at least one update, and all were good); 1
otherwise; 2 wrong usage.
)";
}

}  // namespace poll_tool
