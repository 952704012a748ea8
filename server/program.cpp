#include "server/program.h"

#include <cstdio>
#include <cstring>

#include "driver/link_scanner.h"
#include "opcae/opcae_remote.h"
#include "opcda/opcda_remote.h"
#include "platform/com/apartment.h"
#include "platform/registry/registry.h"
#include "platform/rpc/local_server.h"
#include "platform/trace/trace.h"
#include "server/ae_part.h"
#include "server/command_line.h"
#include "server/configuration_component.h"
#include "server/da_part.h"
#include "server/module.h"
#include "server/registration.h"
#include "server/retired_schedulers.h"
#include "server/scanner_component.h"
#include "server/server_manager.h"
#include "server/server_registry.h"
#include "server/server_remote.h"

namespace {

void trace_start_once() {
    static bool traced = false;
    if (traced) {
        return;
    }
    traced = true;
    set_trace_file_name_new("WCECalvex.tbl");
    char buf[80] = {};
    std::memcpy(buf, "OPC Start", 9);
    save_trace_msg(buf, 9);
}

// The class objects served while the process runs, in the class table's order.
std::vector<ComModule::ClassObject> class_objects() {
    std::vector<ComModule::ClassObject> classes;
    static ComPtr<DataAccessFactory> data_access = make_com<DataAccessFactory>();
    if (data_access) {
        classes.push_back({CLSID_DataAccessServer, ComPtr<IUnknown>(data_access)});
    }
    static ComPtr<AlarmsEventsFactory> alarms_events = make_com<AlarmsEventsFactory>();
    if (alarms_events) {
        classes.push_back({CLSID_AlarmsEventsServer, ComPtr<IUnknown>(alarms_events)});
    }
    static ComPtr<ServerManagerFactory> manager = make_com<ServerManagerFactory>();
    if (manager) {
        classes.push_back({CLSID_ServerManager, ComPtr<IUnknown>(manager)});
    }
    return classes;
}

}  // namespace

HRESULT run_program(const std::string& command_line, const std::string& executable) {
    trace_start_once();
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(init)) {
        return kProgramInitFailed;
    }
    ServerRegistry::instance().set_services(server_core_services());
    switch (parse_command_line(command_line)) {
        case CommandLineAction::Unregister:
            return unregister_server();
        case CommandLineAction::Register:
            return register_server(executable);
        case CommandLineAction::Run:
            break;
    }
    // Clients in other processes reach the class objects while the module serves them.
    register_opcda_interfaces();
    register_opcae_interfaces();
    register_server_interfaces();
    rpc::serve_local_server(kAppId);
    ComModule::instance().set_count_down_from_start(started_for_activation(command_line));
    const HRESULT hr = ComModule::instance().run(class_objects());
    // The loop ends seconds after the last object went (only a release still finishing on a
    // worker is left), or at a stop signal, when connected clients are not waited for: their
    // connections end here, which releases what they held.
    rpc::end_local_server(5000);
    (void)wait_for_server_end(std::chrono::milliseconds(0));
    return hr;
}

bool wait_for_server_end(std::chrono::milliseconds bound) {
    const bool released = ComModule::instance().wait_until_unlocked(bound);
    // A last release made on a scheduler worker leaves a thread joining that core's schedulers.
    // False only on a worker: not a thread that ends the process.
    return RetiredSchedulers::wait_for_shutdowns() && released;
}

int exit_status(HRESULT hr) {
    if (hr == kProgramInitFailed) {
        std::fprintf(stderr, "VantrelCalvexRun: COM could not be initialised\n");
        return 255;
    }
    if (FAILED(hr)) {
        // The registry's own words say which file and line, when it was the registry.
        const bool registry_fault =
            hr == HRESULT_BADDB || hr == HRESULT_REGISTRY_IO_FAILED || hr == E_ACCESSDENIED;
        const std::string detail = registry_fault ? registry_last_error() : std::string();
        std::fprintf(stderr, "VantrelCalvexRun: %s%s%s\n", hresult_text(hr).c_str(),
                     detail.empty() ? "" : ": ", detail.c_str());
        return 1;
    }
    return 0;
}

ServerCoreServices server_core_services() {
    // The configuration, and the driver's scanner over it: the PLCs of the configuration.
    ServerCoreServices services;
    services.make_configuration = make_configuration_component;
    services.make_scanner = [] {
        return ComPtr<IScannerComponent>(make_com<ScannerComponent>(make_link_scanner));
    };
    services.make_part = make_server_part;
    return services;
}

std::vector<ComModule::ClassObject> served_class_objects() {
    return class_objects();
}
