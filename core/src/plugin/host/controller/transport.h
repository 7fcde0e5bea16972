#pragma once

// The device channel of a controller plug-in, native or Lua: the candidate's serial port, opened as
// the plug-in's match section says, or its HID interface with the companions of the same device.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "catalog/match.h"
#include "interface/identity.h"
#include "plugin/host/controller/hid_transport.h"
#include "resource/hid/hid.h"
#include "resource/serial/serial_port.h"

namespace host::controller {

using ControllerTransport = std::variant<serial::SerialPort, HidTransport>;
using HidApiSource = std::function<std::expected<std::shared_ptr<hid::Api>, std::string>()>;

// Whether the match protocol takes this kind of candidate: "serial" serial ports, "hid" HID
// devices; "usb" and "mdns" nothing.
bool protocol_takes_candidate(const plugin::catalog::MatchSpec& match, const interface::HardwareCandidate& candidate);

// A serial port at the match section's baud rate and time-out (115200 and 200 ms by default), or the
// HID device by its path with the companions of an enumeration of this moment. `hid_api` empty:
// the process's hidapi.
std::expected<ControllerTransport, std::string> open_controller_transport(const plugin::catalog::MatchSpec& match,
                                                                          const interface::HardwareCandidate& candidate,
                                                                          const HidApiSource& hid_api);

}  // namespace host::controller
