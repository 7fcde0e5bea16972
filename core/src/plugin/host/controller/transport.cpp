/*
 * Decides whether a controller plug-in's match section applies to a hardware candidate, and opens
 * that candidate's device channel. protocol_takes_candidate looks only at the candidate's kind.
 * open_controller_transport then opens either the serial port with the match's settings, or the
 * HID primary plus its companions. The error text of the first open that fails becomes the result.
 */
#include "plugin/host/controller/transport.h"

#include <algorithm>
#include <chrono>

namespace host::controller {

bool protocol_takes_candidate(const plugin::catalog::MatchSpec& match, const interface::HardwareCandidate& candidate) {
  using plugin::catalog::MatchProtocol;
  const bool serial_candidate = std::holds_alternative<interface::SerialPortCandidate>(candidate.kind);
  // Every candidate that is not a serial port is taken by "hid".
  switch (match.protocol) {
    case MatchProtocol::Serial:
      return serial_candidate;
    case MatchProtocol::Hid:
      return !serial_candidate;
    case MatchProtocol::Usb:
    case MatchProtocol::Mdns:
      return false;
  }
  return false;
}

std::expected<ControllerTransport, std::string> open_controller_transport(const plugin::catalog::MatchSpec& match,
                                                                          const interface::HardwareCandidate& candidate,
                                                                          const HidApiSource& hid_api) {
  if (const auto* port = std::get_if<interface::SerialPortCandidate>(&candidate.kind)) {
    const std::uint32_t baud = match.baud_rate.value_or(plugin::catalog::DEFAULT_SERIAL_BAUD_RATE);
    const std::uint64_t timeout =
        std::min<std::uint64_t>(match.timeout_ms.value_or(plugin::catalog::DEFAULT_SERIAL_TIMEOUT_MS), 2147483647u);
    auto opened = serial::SerialPort::open(port->port_name, baud, std::chrono::milliseconds(timeout));
    if (!opened) return std::unexpected(std::move(opened).error());
    return ControllerTransport(std::in_place_type<serial::SerialPort>, std::move(*opened));
  }
  // Any candidate that is not a serial port is read as a HID device; std::get throws if it holds
  // another alternative.
  const auto& device = std::get<interface::HidDeviceCandidate>(candidate.kind);
  // An injected source is used when set; an empty one falls back to the system API.
  auto api = hid_api ? hid_api() : hid::system_api();
  if (!api) return std::unexpected(std::move(api).error());
  // Only the primary must open; its error is the whole result, whereas companion failures are only
  // left out.
  auto primary = (*api)->open_path(device.path);
  if (!primary) return std::unexpected(std::move(primary).error());
  // The enumeration of this moment; without one the transport has no companions.
  const auto devices = (*api)->enumerate(device.vendor_id, device.product_id);
  return ControllerTransport(std::in_place_type<HidTransport>,
                             open_hid_companion_interfaces(**api, devices.value_or(std::vector<hid::DeviceInfo>{}),
                                                           device.vendor_id, device.product_id, device.id,
                                                           device.serial_number, device.interface_number,
                                                           std::move(*primary)));
}

}  // namespace host::controller
