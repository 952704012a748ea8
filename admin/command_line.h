// CalvexWinCEAdmin's command line: --set and --show without a terminal, the dialog without
// options (see kUsage in command_line.cpp, printed by --help).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace calvex_admin {

// Runs the program with `args` (without its name) and answers its exit status: 0 done, 1 the
// registry could not be read or written (or the dialog was cancelled), 2 wrong usage or no
// terminal for the dialog. Output goes to `out`, messages to `err`.
int run_command_line(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace calvex_admin
