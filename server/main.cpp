// VantrelCalvexRun: the COM local server process.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/trace/trace.h"
#include "server/command_line.h"
#include "server/program.h"
#include "server/settings.h"

// Answers a lone help switch itself; otherwise joins the arguments into one command line, passes
// it to run_program with the executable's path, and turns the HRESULT that comes back into the
// exit status.
int main(int argc, char** argv) {
    // Help counts only as the sole argument: with a second one, as in "-RegServer --help", the
    // text goes to run_program like any other command line.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts(
            "usage: VantrelCalvexRun [-RegServer | -UnregServer | -Embedding]\n"
            "\n"
            "  -RegServer    write the server's class, AppID and type library entries to the\n"
            "                registry and exit\n"
            "  -UnregServer  remove them again and exit\n"
            "  (otherwise)   run: serve clients until 5 s after the last one has gone\n"
            "\n"
            "A switch starts after '-' or '/' and is matched without regard to case; the first\n"
            "RegServer or UnregServer decides. Exit status: 0 on success, 1 on failure (the\n"
            "HRESULT is printed on standard error), 255 when COM cannot be initialised.\n"
            "Environment: CALVEX_REGISTRY (the registry file), CALVEX_TRACE_DIR (the directory\n"
            "of the trace file WCECalvex.tbl).");
        return 0;
    }
    const std::string line = join_arguments(argc, argv);
    return exit_status(run_program(line, executable_path()));
}
