// The shell's grammar: one line of text to one call description, a pure function with no
// state, so that any line (fuzzed ones included) gives a call or an error, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opc_tool {

// One step of a reference's path: a field name, or an index ("[3]").
struct RefStep {
    bool is_index = false;
    std::string field;
    std::uint64_t index = 0;

    friend bool operator==(const RefStep&, const RefStep&) = default;
};

struct ShellValue {
    enum class Kind { Null, Integer, Real, String, Word, Array, Record, Ref };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;       // Integer: 0x values above INT64_MAX keep their 64 bits
    double real = 0;                // Real
    std::string text;               // String (UTF-8), Word, Ref (the bound name)
    std::vector<ShellValue> items;  // Array
    std::vector<std::pair<std::string, ShellValue>> fields;  // Record, in the line's order
    std::vector<RefStep> path;                               // Ref

    friend bool operator==(const ShellValue&, const ShellValue&) = default;
};

struct ShellArg {
    std::string name;
    ShellValue value;

    friend bool operator==(const ShellArg&, const ShellArg&) = default;
};

struct ShellCall {
    enum class Kind { Empty, Call, Wait, Release };
    Kind kind = Kind::Empty;
    std::string target;     // Call: the bound name ("" for the server); Release: the name
    std::string interface;  // Call: INTERFACE of INTERFACE::METHOD, else ""
    std::string method;
    std::vector<ShellArg> args;  // in the line's order, as= not among them
    std::string as;              // as=NAME, else ""
    std::uint32_t wait_ms = 0;   // Wait

    friend bool operator==(const ShellCall&, const ShellCall&) = default;
};

struct ShellParse {
    bool ok = false;
    std::string error;       // when !ok
    std::size_t column = 0;  // of the error, from 1
    ShellCall call;
};

// Arrays and records nest at most this deep.
inline constexpr int kShellMaxDepth = 16;

ShellParse parse_shell_line(std::string_view line);

}  // namespace opc_tool
