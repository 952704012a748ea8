// The command-line conventions the tools share, on top of CLI11: the tools keep their own --help
// text and their own value checks, and a usage error is one line.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace calvex_tools {

// Parses `args` (without the program name) with `app`, whose help flag is set. Answers "" when
// they parse, with *help set when the help flag was given (help wins over an unknown option and
// over the tool's own checks), else the usage error on one line. "--name=" with nothing after the
// "=" is refused among the first `scan` arguments (up to "--"): CLI11 would take the next
// argument as the value.
inline std::string parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      bool* help, std::size_t scan = std::string::npos) {
    for (std::size_t i = 0; i < args.size() && i < scan && args[i] != "--"; ++i) {
        const std::string& a = args[i];
        if (a.size() > 3 && a.rfind("--", 0) == 0 && a.find('=') == a.size() - 1) {
            return a.substr(0, a.size() - 1) + " needs a value";
        }
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // as CLI11 takes them
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        *help = true;
    } catch (const CLI::ParseError& e) {
        std::string text = e.what();
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    return {};
}

}  // namespace calvex_tools
