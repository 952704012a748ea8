// The entry point's work, apart from main() so that tests can run it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/hresult.h"
#include "server/module.h"
#include "server/server_components.h"

// The entry point's result for a special case: COM could not be initialised.
inline constexpr HRESULT kProgramInitFailed = -1;

// Traces the start (first call only), then registers, unregisters or runs the server as the
// command line says, and returns the result.
CALVEX_NODISCARD HRESULT run_program(const std::string& command_line,
                                     const std::string& executable);

// A process exit status has 8 bits, so the low byte of an HRESULT could read as success: 0 for
// success, 1 for failure, 255 for kProgramInitFailed. Prints a failure on standard error.
int exit_status(HRESULT hr);

// The process's end, after the last client has let go: waits until every object of the
// server is gone (a task running on a worker may still hold the last one and release it
// there) and the core's schedulers are joined, so that no server thread outlives main. At
// most `bound` for the objects, which only a leaked reference makes it reach; false then.
CALVEX_NODISCARD bool wait_for_server_end(
    std::chrono::milliseconds bound = std::chrono::seconds(30));

// The services the program's server cores get their components from, and the class objects
// it serves: calvex-opc --inproc serves the same classes inside its own process.
ServerCoreServices server_core_services();
std::vector<ComModule::ClassObject> served_class_objects();
