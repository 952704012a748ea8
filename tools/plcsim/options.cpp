/*
 * Turns the command line into an Options value and supplies the help text. CLI11 splits the
 * arguments into strings; parse_options then checks and converts them with to_unsigned,
 * parse_char_format and memory_bank, and stops at the first bad value with a one-line message. An
 * empty message means success or a request for help, so the caller has to look at options.help
 * before using the rest. After an error, options may already hold some of the values.
 */
#include "tools/plcsim/options.h"

#include "tools/common/cli.h"
#include "tools/plcsim/control.h"

namespace plcsim {
namespace {

// Accepts plain decimal digits only: no sign, space or prefix. Ten characters at most keep the sum
// below 10^10, far from overflowing 64 bits, so comparing with max once at the end is enough.
// Leading zeros count towards the ten. When it returns false, value may have been overwritten.
bool to_unsigned(const std::string& text, unsigned long long max, unsigned long long& value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    return value <= max;
}

}  // namespace

// The text is built in pieces because kControlHelp is a pointer and cannot be joined to the
// literals at compile time; the leading std::string makes + concatenate. Defaults and limits
// quoted here, such as the bank sizes, the line setting and the 1024 bytes of a request, are set
// elsewhere and have to be changed together with this text.
std::string usage_text() {
    return std::string(
               "Usage: calvex-plcsim [OPTION]...\n"
               "A simulated PLC: plays the stations of the ASCII computer-link protocol on a "
               "serial\n"
               "line, for commissioning without hardware and for end-to-end tests.\n"
               "\n"
               "The first line of standard output is the path of the line: a new pseudo-terminal,\n"
               "or the device given with --device. Then standard input is the control channel: "
               "one\n"
               "command per line, each answered with one line on standard output, \"ok ...\" or\n"
               "\"error: ...\".\n"
               "\n"
               "Options:\n"
               "  --device PATH      serve on this serial device instead of a new pseudo-terminal\n"
               "  --baud N           line speed in baud (default 9600); used for --device and for\n"
               "                     paced replies\n"
               "  --line FORMAT      data bits, parity (N O E M S) and stop bits (default 8N1)\n"
               "  --station N[:TYPE] serve station N (0-99) with PlcType TYPE (default 2);\n"
               "                     repeatable; without it station 1 with PlcType 2 is served\n"
               "  --range MEM=SIZE   number of registers (words) memory MEM answers for, on every\n"
               "                     station; repeatable. Defaults: D and F 10000, the others "
               "1000\n"
               "  --image FILE       initial register image: lines \"N MEM ADDR VALUE...\" as the\n"
               "                     set command takes them; # starts a comment\n"
               "  --log FILE         log every frame received and sent to FILE (see below)\n"
               "  --seed N           seed of the noise generator (default 1)\n"
               "  --no-control       do not read standard input; run until SIGTERM or SIGINT\n"
               "  -h, --help         show this help and exit\n"
               "\n"
               "Control commands:\n") +
           kControlHelp +
           "\n"
           "Protocol:\n"
           "  DR is answered with \"(A\" NN \"DR\" data \"&\" sum \")\" CR: four hexadecimal "
           "digits per\n"
           "  word; for T and C the values, then a 00/01 status per register. DW is answered\n"
           "  with \"(A\" NN \"ST&\" sum \")\" CR. A DW to T or C with one \",00\" per register "
           "after\n"
           "  the values writes values; without them the fields (0000/0001) write status bits.\n"
           "  Bit writes (X Y R S Z L) address word and bit as in Y0012 (word 1, bit 2); the\n"
           "  bit letters and their word designators (XW, ... ZW or W) share one memory.\n"
           "  A request to a station that is not served, or that does not start with \"(A\" and\n"
           "  two digits, gets no reply. A served station answers a bad request with an error\n"
           "  reply, \"(A\" NN CC CODE \"&\" sum \")\" CR, CC being the station's errcmd and CODE\n"
           "  the errcode of the kind: sum (wrong sum check), command (neither DR nor DW),\n"
           "  format (malformed frame or body, lowercase hexadecimal, bit fields other than\n"
           "  0000/0001), designator (letters unknown or not offered by the PlcType: SW and S\n"
           "  not on type 0; ZW only on type 0; W, LW, L and F not on types 0 and 1; Z not on\n"
           "  type 1), range (registers beyond the memory's range). A refused request changes\n"
           "  no register. Bytes before \"(\" are discarded; a \"(\" inside a request starts a\n"
           "  new one; a request without CR within 1024 bytes is discarded. Replies go out in\n"
           "  the order of their requests, a late one delaying the next.\n"
           "\n"
           "Log: one line per frame, \"SECONDS DIR NN BYTES [NOTE]\": SECONDS since start, taken\n"
           "  when the frame's last byte was received or sent; DIR rx or tx; NN the station or\n"
           "  --; BYTES as on the line, CR as \\r and any byte other than printable ASCII (space\n"
           "  and backslash included) as \\xHH; NOTE e.g. ignored=not-served, discarded=noise,\n"
           "  error=range, badsum, late=200, noise=5, split=3/20, pace. Sent noise bytes are part\n"
           "  of BYTES. Lines starting with # are comments.\n"
           "\n"
           "Exit: 0 at end of standard input, on quit, SIGTERM or SIGINT (replies not yet sent\n"
           "  are dropped); 1 when the line cannot be opened or fails; 2 on bad options or a bad\n"
           "  register image.\n";
}

std::string parse_options(const std::vector<std::string>& args, Options& options) {
    // CLI11 finds the options and their values; the values are checked here.
    CLI::App app("calvex-plcsim");
    app.set_help_flag("-h,--help");
    // Set before the options are added, since they take over these defaults when created. A
    // repeated single option then uses its last value: "--baud 9600 --baud 19200" gives 19200
    // instead of an error.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string baud;
    std::string line;
    std::string seed;
    std::vector<std::string> stations;
    std::vector<std::string> ranges;
    bool no_control = false;
    app.add_option("--device", options.device);
    app.add_option("--baud", baud);
    app.add_option("--line", line);
    // Options bound to vectors would otherwise take several words after one name. "--station 1
    // --station 2:0" yields "1" and "2:0".
    for (auto* repeated :
         {app.add_option("--station", stations), app.add_option("--range", ranges)}) {
        // One value per occurrence, every occurrence kept in order.
        repeated->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
    }
    app.add_option("--image", options.image);
    app.add_option("--log", options.log);
    app.add_option("--seed", seed);
    // Refuses a value on the flag, as in --no-control=false.
    app.add_flag("--no-control", no_control)->disable_flag_override();
    // Returns before any value is checked, so --help works even next to a bad value such as
    // "--baud x".
    if (std::string message = calvex_tools::parse_command_line(app, args, &options.help);
        !message.empty() || options.help) {
        return message;
    }
    // An empty value has to be caught here, because main reads an empty device, image or log as an
    // option not given: --log "" would silently run without a log.
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& value : option->results()) {
            if (value.empty()) {
                return "option " + option->get_name() + " needs a value";
            }
        }
    }

    unsigned long long number = 0;
    if (app.count("--baud") != 0) {
        // The upper bound makes the cast to unsigned lossless; the speed table decides the rest,
        // so 9601 passes to_unsigned and is still refused.
        if (!to_unsigned(baud, 4000000, number) || !baud_supported(static_cast<unsigned>(number))) {
            return "unsupported baud rate '" + baud + "'";
        }
        options.line.baud = static_cast<unsigned>(number);
    }
    if (app.count("--line") != 0 && !parse_char_format(line, options.line)) {
        return "bad line format '" + line +
               "' (like 8N1: data bits 5-8, parity N O E M S, stop bits 1 or 2)";
    }
    for (const std::string& value : stations) {
        const auto colon = value.find(':');
        unsigned long long type = 2;
        // Without a colon, substr(0, npos) is the whole text and type keeps its 2. "3:0" gives
        // station 3 with type 0. "3:" fails because to_unsigned rejects an empty text, and "3:1:2"
        // because the second colon is no digit.
        if (!to_unsigned(value.substr(0, colon), 99, number) ||
            (colon != std::string::npos && !to_unsigned(value.substr(colon + 1), 65535, type))) {
            return "bad station '" + value + "' (N[:TYPE], N 0-99, TYPE 0-65535)";
        }
        options.stations.emplace_back(static_cast<int>(number), static_cast<int>(type));
    }
    for (const std::string& value : ranges) {
        const auto eq = value.find('=');
        const auto bank = eq == std::string::npos ? std::nullopt : memory_bank(value.substr(0, eq));
        // The test of bank must come first: without "=", eq + 1 wraps to 0 and the whole text
        // would be taken as the size. "D=500" gives Bank::D and 500. Size 0 is allowed and makes
        // the station refuse every register of that bank.
        if (!bank || !to_unsigned(value.substr(eq + 1), kMaxBankSize, number)) {
            return "bad range '" + value + "' (MEM=SIZE, SIZE 0-65536)";
        }
        options.ranges.emplace_back(*bank, static_cast<std::size_t>(number));
    }
    if (app.count("--seed") != 0) {
        // The bound is the largest 32-bit value, so the cast below loses nothing.
        if (!to_unsigned(seed, 0xFFFFFFFFULL, number)) {
            return "bad seed '" + seed + "'";
        }
        options.seed = static_cast<std::uint32_t>(number);
    }
    options.control = !no_control;
    // Applies only when no station was named, so "--station 5" serves station 5 alone and not
    // station 1 as well.
    if (options.stations.empty()) {
        options.stations.emplace_back(1, 2);
    }
    return "";
}

}  // namespace plcsim
