#include "driver/port_trace.h"

#include <new>

#include "common/allocation.h"
#include "common/strings.h"
#include "platform/trace/trace.h"

std::string port_name_for_trace(std::u16string_view device_name) {
    if (device_name.size() >= 20) {
        device_name = device_name.substr(0, 18);
    }
    return utf16_to_utf8(device_name);
}

void trace_port_message(std::u16string_view device_name, std::string_view what) {
    // A trace line is not worth failing a transaction for: a message that cannot be built for
    // lack of memory is dropped.
    (void)try_allocation([&] {
        std::string line = port_name_for_trace(device_name);
        line += ' ';
        line += what;
        save_trace_msg(line.data(), static_cast<int>(line.size()));
    });
}
