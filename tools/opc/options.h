// calvex-opc's command line: the options, the command and its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace opc_tool {

enum class Command { None, Info, List, Read, Write, Monitor, Shell };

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
    std::uint32_t duration = 0;      // monitor --duration MS; 0: until interrupted
};

// Parses the arguments (without the program name). "" on success, otherwise the one-line
// reason of the usage error.
std::string parse_options(const std::vector<std::string>& args, Options& options);

std::string usage_text();

}  // namespace opc_tool
