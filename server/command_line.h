// The command line of VantrelCalvexRun: register, unregister, or run.
#pragma once

#include <string>
#include <string_view>

enum class CommandLineAction { Run, Register, Unregister };

// A token starts right after a '-' or '/' anywhere in the line and ends at the end of the line,
// a blank or a tab. The first token equal (ignoring case) to "UnregServer" or "RegServer"
// decides; other tokens, such as COM's embedding switch, are skipped; no match runs.
CommandLineAction parse_command_line(std::string_view line);

// Whether the line has the embedding switch ("-Embedding" or "/Embedding", any case): the
// process was started for a client's activation.
bool started_for_activation(std::string_view line);

// The line that is scanned: the arguments after the program's name, joined by one blank.
std::string join_arguments(int argc, const char* const* argv);
