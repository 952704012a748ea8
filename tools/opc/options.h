// calvex-opc's command line: the options, the command and its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace opc_tool {

enum class Command {
    None,
    Info,
    List,
    Read,
    Write,
    Monitor,
    Shell,
    AeInfo,
    AeSubscribe,
    AeState,
    AeAck
};

// ITEMID=VALUE of a write: split at the first "=".
struct ItemWrite {
    std::string item;
    std::string value;
};

struct Options {
    bool help = false;
    bool json = false;
    bool inproc = false;
    std::string config;  // --config FILE (with --inproc)
    Command command = Command::None;

    std::string path;  // list [PATH]
    bool flat = false;
    std::string filter;
    bool has_type = false;  // --type VT: list's data-type filter, read's requested type
    std::uint16_t type = 0;
    std::uint32_t rights = 0;  // list --rights N

    std::vector<std::string> items;  // read, monitor
    std::vector<ItemWrite> writes;   // write
    bool cache = false;              // read --source cache
    std::uint32_t rate = 1000;       // monitor --rate MS
    float deadband = 0.0F;           // monitor --deadband PERCENT
    std::uint32_t duration = 0;      // monitor, ae-subscribe --duration MS; 0: until interrupted

    // The event server's commands.
    std::string source;                     // ae-state, ae-ack SOURCE
    std::string condition;                  // ae-state, ae-ack CONDITION
    std::uint32_t buffer = 1000;            // ae-subscribe --buffer MS
    std::uint32_t max_size = 10000;         // ae-subscribe --max N
    bool has_filter = false;                // any of the four filter options given
    std::vector<std::uint32_t> categories;  // --categories ID,...
    std::uint32_t low_severity = 1;         // --severity LOW-HIGH
    std::uint32_t high_severity = 1000;
    std::vector<std::string> sources;  // --sources NAME,...
    std::vector<std::string> areas;    // --areas NAME,...
    bool refresh = false;              // ae-subscribe --refresh
    std::string ack_by;                // ae-ack --by NAME
    std::string ack_comment;           // ae-ack --comment TEXT
    bool has_cookie = false;           // ae-ack --cookie N
    std::uint32_t cookie = 0;
    bool has_active_time = false;  // ae-ack --active-time T (100 ns units since 1601)
    std::uint64_t active_time = 0;
};

// The event server's commands need the AE class; the others the DA class.
inline bool is_event_command(Command c) {
    return c == Command::AeInfo || c == Command::AeSubscribe || c == Command::AeState ||
           c == Command::AeAck;
}

// Parses the arguments (without the program name). "" on success, otherwise the one-line
// reason of the usage error.
std::string parse_options(const std::vector<std::string>& args, Options& options);

std::string usage_text();

}  // namespace opc_tool
