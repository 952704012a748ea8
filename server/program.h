// The entry point's work, apart from main() so that tests can run it.
#pragma once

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

// The services the program's server cores get their components from, and the class objects
// it serves: calvex-opc --inproc serves the same classes inside its own process.
ServerCoreServices server_core_services();
std::vector<ComModule::ClassObject> served_class_objects();
