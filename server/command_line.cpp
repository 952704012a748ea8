/*
 * Joins the program's arguments into one line and scans it character by character for switches,
 * with one token comparison shared by both scans.
 */
#include "server/command_line.h"

#include <cctype>

namespace {
bool token_is(std::string_view line, std::size_t pos, std::string_view word) {
    std::size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') {
        ++end;
    }
    // A '-' at the line's end makes pos equal line.size(); substr accepts that and gives an empty
    // token, which matches no switch.
    const std::string_view token = line.substr(pos, end - pos);
    if (token.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < token.size(); ++i) {
        // tolower is undefined for negative values other than EOF, which a plain char may hold.
        if (std::tolower(static_cast<unsigned char>(token[i])) !=
            std::tolower(static_cast<unsigned char>(word[i]))) {
            return false;
        }
    }
    return true;
}
}  // namespace

// In "-Embedding /regserver" the token at 1 matches neither word; the one at 12 gives Register.
CommandLineAction parse_command_line(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '-' && line[i] != '/') {
            continue;
        }
        if (token_is(line, i + 1, "UnregServer")) {
            return CommandLineAction::Unregister;
        }
        if (token_is(line, i + 1, "RegServer")) {
            return CommandLineAction::Register;
        }
    }
    return CommandLineAction::Run;
}

bool started_for_activation(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == '-' || line[i] == '/') && token_is(line, i + 1, "Embedding")) {
            return true;
        }
    }
    return false;
}

std::string join_arguments(int argc, const char* const* argv) {
    std::string line;
    // With argc 0 or 1 the line stays empty, which parses as Run.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            line += ' ';
        }
        line += argv[i];
    }
    return line;
}
