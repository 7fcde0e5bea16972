#pragma once

// A test hook: serial ports that no device database lists, such as the pseudo-terminal of a
// simulated LED device. CORVANE_EXTRA_SERIAL_PORTS holds a ";"-separated list of `path` or
// `path=vvvv:pppp` (hexadecimal USB vendor and product ids); each entry that names a character
// device is listed after the system's ports, as a USB port with those ids (without ids, as a port
// of unknown kind). Malformed entries are skipped.

#include <optional>
#include <string_view>
#include <vector>

#include "manager/inventory/hardware_candidates.h"

namespace inventory {

inline constexpr std::string_view EXTRA_SERIAL_PORTS_ENV = "CORVANE_EXTRA_SERIAL_PORTS";

// The entries of the list, in order, whether or not their paths exist.
std::vector<SerialPortInfo> parse_extra_serial_ports(std::string_view list);

// The entries of CORVANE_EXTRA_SERIAL_PORTS that are character devices now.
std::vector<SerialPortInfo> extra_serial_ports_from_env();

}  // namespace inventory
