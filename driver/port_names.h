// Where a configured serial port name leads on this machine.
//
// A configuration names its lines the way the PLC world does, "COM1:", "COM2:" and so on. The
// device path behind such a name is looked up, in this order:
//  1. a name that begins with "/" is already a device path and is used as it is (a ":" that the
//     configuration loader appended is dropped), so a pseudo-terminal such as /dev/pts/3 can be
//     named directly;
//  2. the registry value of that name under HKEY_LOCAL_MACHINE\Drivers\SerialPorts, for example
//     "COM1:"="/dev/ttyUSB0" (a value named without the ":" is found as well);
//  3. by default COMn: is /dev/ttyS(n-1), n from 1 to 256.
#pragma once

#include <string>
#include <string_view>

#include "common/hresult.h"

// The registry key that maps port names to device paths.
inline constexpr std::u16string_view kSerialPortsKey = u"Drivers\\SerialPorts";

// The device path of `port_name` into *path (UTF-8). HRESULT_FILE_NOT_FOUND when the name maps
// to nothing (neither a path, nor a registry value, nor COMn:); the registry's failure when the
// registry cannot be read (a malformed file); E_POINTER for a null `path`. *path is left
// untouched on failure.
CALVEX_NODISCARD HRESULT serial_device_path(std::u16string_view port_name, std::string* path);

// The default device of COMn: (any case, the ":" optional): /dev/ttyS(n-1); empty for any other
// name.
std::string default_serial_device_path(std::u16string_view port_name);
