// calvex-poll: reads or writes PLC registers, or the items of a configuration, through the
// driver, for commissioning (see --help).
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/trace/trace.h"
#include "tools/poll/config_mode.h"
#include "tools/poll/options.h"
#include "tools/poll/poll.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    poll_tool::Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string message = poll_tool::parse_options(args, options); !message.empty()) {
        std::fprintf(stderr, "calvex-poll: %s (see --help)\n", message.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(poll_tool::usage_text().c_str(), stdout);
        return 0;
    }
    if (!options.trace.empty()) {
        ::unsetenv("CALVEX_TRACE_DIR");
        set_trace_file_name_new(options.trace.c_str());
    }
    // Ctrl-C ends a polling loop after the run in progress, and a subscription, with the exit
    // status so far.
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    if (!options.config.empty()) {
        return poll_tool::run_config(options, stdout, &g_stop);
    }
    return poll_tool::run(options, stdout, stderr, &g_stop);
}
