// calvex-poll's command line: options, the port, and the read or write SPECs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace poll_tool {

// AREA:ADDRESS[:COUNT] of a read, or AREA:ADDRESS[:COUNT]=V[,V...] of a write (the count, when
// given, must match the values).
struct Spec {
    std::string text;  // as given, for messages
    std::uint32_t area = 0;
    std::uint16_t address = 0;
    std::uint32_t count = 1;            // registers or bits, 1 to 65536 - address
    std::vector<std::uint16_t> values;  // writes: one per register or bit
};

// ITEMID=VALUE of a write in the --config form: split at the first "=".
struct ItemWrite {
    std::string item;
    std::string value;
};

struct Options {
    bool help = false;
    bool write = false;
    bool json = false;
    std::string port;
    std::vector<Spec> specs;

    // The --config form: the items of a configuration, through the server's own path.
    std::string config;              // FILE; empty: the PORT form
    std::vector<std::string> items;  // reads
    std::vector<ItemWrite> writes;   // with --write
    bool subscribe = false;          // --subscribe MS
    std::uint32_t subscribe_rate = 0;
    std::uint32_t duration = 10000;  // --duration MS
    bool cache = false;              // --cache
    bool has_type = false;           // --type VT
    std::uint16_t type = 0;

    std::uint32_t baud = 9600;
    std::uint32_t byte_size = 8;
    std::uint32_t parity = 0;     // ParityScheme code
    std::uint32_t stop_bits = 0;  // StopBits code
    std::uint32_t framing_mode = 0;
    std::uint32_t station = 1;
    std::uint32_t plc_type = 2;
    std::uint32_t read_timeout = 1000;
    std::uint32_t write_timeout = 1000;
    std::uint32_t read_word_gap = 0;
    std::uint32_t read_bit_gap = 0;
    std::int32_t failure_limit = 0;
    std::uint32_t offline_time = 0;
    std::uint32_t repeat = 1;  // 0: until interrupted
    std::uint32_t interval = 0;
    std::string trace;
};

// Parses the arguments (without the program name). Returns "" on success, otherwise the one-line
// reason of the usage error.
std::string parse_options(const std::vector<std::string>& args, Options& options);

// A VARTYPE: a number (decimal or 0x hexadecimal, up to 0xFFFF) or a name as vartype_name
// writes it (VT_R8, VT_ARRAY|VT_I2; any case).
std::optional<std::uint16_t> parse_vartype(std::string_view text);

// The area of a code 0 to 21 or a mnemonic (X, Y, R, TS, CS, T, C, D, XW, YW, RW, S, SW, Z, ZW,
// W, X2, XW2, Y2, YW2, L, LW, F; any case).
std::optional<std::uint32_t> parse_area(std::string_view text);
// The mnemonic of an area code ("D" for 7).
const char* area_mnemonic(std::uint32_t area);

std::string usage_text();

}  // namespace poll_tool
