// Trace messages about a serial line: "<port name> <what>", for example "COM1: recv error".
#pragma once

#include <string>
#include <string_view>

// The port's device name as it appears in trace messages: 8-bit text, and a name of 20 or more
// characters cut to its first 18.
std::string port_name_for_trace(std::u16string_view device_name);

// Writes "<port name> <what>" to the trace file; what the trace library answers is ignored.
void trace_port_message(std::u16string_view device_name, std::string_view what);
