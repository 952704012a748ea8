// CalvexWinCEAdmin: chooses the configuration file that the server loads (see --help).
#include <cstdio>
#include <string>
#include <vector>

#include "admin/command_line.h"

int main(int argc, char** argv) {
    return calvex_admin::run_command_line({argv + 1, argv + argc}, stdout, stderr);
}
