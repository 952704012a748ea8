// calvex-opc: calls the OPC Data Access and Alarms and Events servers as a client does (see
// --help).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/opc/client.h"
#include "tools/opc/inproc.h"
#include "tools/opc/local.h"
#include "tools/opc/options.h"
#include "tools/opc/shell.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    // An atomic store is all the handler does, since little else is allowed in a signal handler;
    // the running command is handed the flag's address.
    g_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    opc_tool::Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string message = opc_tool::parse_options(args, options); !message.empty()) {
        std::fprintf(stderr, "calvex-opc: %s (see --help)\n", message.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(opc_tool::usage_text().c_str(), stdout);
        return 0;
    }
    // Ctrl-C ends a monitor, an ae-subscribe (and the waits of --source cache and ae-ack) cleanly,
    // and a shell before its next line.
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // The local server by default; --inproc serves the classes in this process.
    std::optional<opc_tool::InProcessServer> inproc;
    std::optional<opc_tool::LocalServerClient> local;
    std::function<HRESULT(ComPtr<IOPCServer>*)> create;
    std::function<HRESULT(ComPtr<IOPCEventServer>*)> create_event_server;
    HRESULT hr = S_OK;
    if (options.inproc) {
        hr = inproc.emplace().start(options.config);
        create = [&](ComPtr<IOPCServer>* s) { return inproc->create(s); };
        create_event_server = [&](ComPtr<IOPCEventServer>* s) {
            return inproc->create_event_server(s);
        };
    } else {
        hr = local.emplace().start();
        create = [&](ComPtr<IOPCServer>* s) { return local->create(s); };
        create_event_server = [&](ComPtr<IOPCEventServer>* s) {
            return local->create_event_server(s);
        };
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "calvex-opc: the classes cannot be served: %s\n",
                     hresult_text(hr).c_str());
        return 1;
    }
    int status = 1;
    if (opc_tool::is_event_command(options.command)) {
        ComPtr<IOPCEventServer> events;
        hr = create_event_server(&events);
        if (FAILED(hr) || !events) {
            std::fprintf(stderr, "calvex-opc: CoCreateInstance(CLSID_AlarmsEventsServer): %s\n",
                         hresult_text(FAILED(hr) ? hr : E_POINTER).c_str());
            return 1;
        }
        return opc_tool::run_event_command(options, events.get(), stdout, stderr, &g_stop);
    }
    {
        ComPtr<IOPCServer> server;
        hr = create(&server);
        if (FAILED(hr) || !server) {
            std::fprintf(stderr, "calvex-opc: CoCreateInstance(CLSID_DataAccessServer): %s\n",
                         hresult_text(FAILED(hr) ? hr : E_POINTER).c_str());
            return 1;
        }
        // The shell's "ae": the event server, where the AE class answers.
        ComPtr<IOPCEventServer> events;
        if (options.command == opc_tool::Command::Shell) {
            (void)create_event_server(&events);  // without it the shell has no "ae"
        }
        status = options.command == opc_tool::Command::Shell
                     ? opc_tool::run_shell(server.get(), stdin, stdout, events.get(), &g_stop)
                     : opc_tool::run_command(options, server.get(), stdout, stderr, &g_stop);
    }
    return status;
}
