/*
 * Turns one enumeration of the serial and HID buses into hardware candidates, then offers each
 * candidate to the registered drivers and after them to the controller plug-ins, keeping at most
 * one controller per candidate. The driver list is process-wide state behind a mutex.
 * ScopedControllerDrivers appends to it and removes its own entries when destroyed.
 * controller_drivers copies the list out, so driver code runs without the mutex held.
 */
#include "manager/inventory/hardware_candidates.h"

#include <algorithm>
#include <mutex>

#include "logging/logging.h"
#include "plugin/runtime/dispatch.h"
#include "telemetry/unknown_candidate.h"
#include "util/utf8.h"

namespace inventory {

namespace {

constexpr std::string_view LOG_TARGET = "corvane::manager::inventory";

// A text of the HID layer, which puts U+FFFD where hidapi's text was not decodable; such a text and
// an empty one are none.
std::optional<std::string> decoded(std::string_view text) {
  // The check is a byte search over the encoded text, so one undecodable character anywhere makes
  // the whole text absent; an empty manufacturer, product or serial becomes absent too, not an
  // empty string.
  if (text.empty() || text.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

struct DriverList {
  std::mutex mutex;
  std::vector<ControllerMetadata> drivers;  // compiled-in ones first (there are none), then tests'
};

DriverList& driver_list() {
  // A function-local static is built on first use, and its construction is thread-safe, so every
  // caller shares this one list.
  static DriverList list;
  return list;
}

}  // namespace

interface::HardwareCandidate serial_candidate(const SerialPortInfo& port) {
  interface::SerialPortCandidate candidate;
  candidate.port_name = port.port_name;
  if (port.kind == SerialPortInfo::Kind::Usb) {
    candidate.vendor_id = port.vendor_id;
    candidate.product_id = port.product_id;
    candidate.interface_number = port.interface_number;
    candidate.manufacturer = port.manufacturer;
    candidate.product = port.product;
  }
  return {candidate};
}

interface::HardwareCandidate hid_candidate(const hid::DeviceInfo& device) {
  // A negative interface number, for example -1, becomes absent; a present serial number goes
  // through the same decoding check as the other texts.
  interface::HidDeviceCandidate candidate{
      .id = util::utf8_lossy(device.path),
      .path = device.path,
      .vendor_id = device.vendor_id,
      .product_id = device.product_id,
      .interface_number = device.interface_number >= 0 ? std::optional<std::int32_t>(device.interface_number)
                                                       : std::nullopt,
      .serial_number = device.serial_number ? decoded(*device.serial_number) : std::nullopt,
      .manufacturer = decoded(device.manufacturer),
      .product = decoded(device.product),
  };
  return {candidate};
}

InventoryEnumeration enumerate_inventory_candidates(HardwareEnumerator& enumerator) {
  InventoryEnumeration found;
  // Each bus is read on its own: a serial failure only clears serial_ok, and the HID enumeration
  // below still runs.
  if (auto ports = enumerator.serial_ports()) {
    for (const auto& port : *ports) found.candidates.push_back(serial_candidate(port));
  } else {
    found.serial_ok = false;
    logging::warn(LOG_TARGET, "failed to enumerate serial ports", {{"err", ports.error()}});
  }
  if (auto devices = enumerator.hid_devices()) {
    for (const auto& device : *devices) found.candidates.push_back(hid_candidate(device));
  } else {
    found.hid_ok = false;
    logging::warn(LOG_TARGET, "failed to initialize hidapi", {{"err", devices.error()}});
  }
  return found;
}

PresenceSet candidates_to_presence_set(std::span<const interface::HardwareCandidate> candidates) {
  PresenceSet set;
  for (const auto& candidate : candidates) set.insert(candidate.presence_key());
  return set;
}

std::vector<ControllerMetadata> controller_drivers() {
  auto& list = driver_list();
  std::lock_guard lock(list.mutex);
  return list.drivers;
}

ScopedControllerDrivers::~ScopedControllerDrivers() {
  auto& list = driver_list();
  std::lock_guard lock(list.mutex);
  // Removes one list entry per recorded id, the first match in list order, so two drivers added
  // under one id need two recorded ids before both go.
  for (const auto& id : added_) {
    const auto found = std::find_if(list.drivers.begin(), list.drivers.end(),
                                    [&](const ControllerMetadata& driver) { return driver.id == id; });
    if (found != list.drivers.end()) list.drivers.erase(found);
  }
}

ScopedControllerDrivers& ScopedControllerDrivers::add(ControllerMetadata driver) {
  auto& list = driver_list();
  std::lock_guard lock(list.mutex);
  // The id is recorded before the driver is moved into the list; reading driver.id after the move
  // would see a moved-from string.
  added_.push_back(driver.id);
  list.drivers.push_back(std::move(driver));
  return *this;
}

std::vector<std::unique_ptr<interface::Controller>> try_create_inventory_controllers(
    std::span<const interface::HardwareCandidate> candidates, const PresenceSet& skip) {
  std::vector<std::unique_ptr<interface::Controller>> created;
  const auto drivers = controller_drivers();
  for (const auto& candidate : candidates) {
    if (!skip.empty() && skip.contains(candidate.presence_key())) continue;

    std::unique_ptr<interface::Controller> controller;
    for (const auto& driver : drivers) {
      auto made = driver.create(candidate);
      // An error from one driver is only logged; the candidate is still offered to the later
      // drivers and, if none takes it, to the plug-ins.
      if (!made) {
        logging::debug(LOG_TARGET, "driver failed to create controller",
                       {{"driver", driver.id}, {"port", candidate.id()}, {"err", made.error()}});
        continue;
      }
      // A null controller means the driver declined, so the loop moves on; the first non-null
      // result wins and ends the search.
      if (*made) {
        controller = std::move(*made);
        break;
      }
    }
    if (!controller) {
      // Plug-ins are asked only when no compiled-in driver produced a controller; an error and a
      // decline there both report the candidate, each with its own reason.
      auto from_plugins = plugin::controller::try_create_controller_from_plugins(candidate);
      if (!from_plugins) {
        logging::debug(LOG_TARGET, "failed to create controller from plugins",
                       {{"port", candidate.id()}, {"err", from_plugins.error()}});
        telemetry::report_unknown_candidate(candidate, "controller_create_failed");
      } else if (!*from_plugins) {
        telemetry::report_unknown_candidate(candidate, "no_matching_controller");
      } else {
        controller = std::move(*from_plugins);
      }
    }
    if (controller) created.push_back(std::move(controller));
  }
  return created;
}

bool is_probable_serial_port(std::string_view path) {
  const std::string_view text = interface::trim_white_space(path);
  if (text.empty()) return false;
  for (std::string_view prefix : {"/dev/cu.", "/dev/tty.", "/dev/ttyUSB", "/dev/ttyACM", "/dev/serial/"}) {
    if (text.starts_with(prefix)) return true;
  }
  // Cases after the prefix checks: "COM3" and "com12" pass, "COM" fails on length, and "COMX" and
  // "COM1a" fail the digit check.
  if (text.size() <= 3) return false;
  const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  if (upper(text[0]) != 'C' || upper(text[1]) != 'O' || upper(text[2]) != 'M') return false;
  return std::all_of(text.begin() + 3, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace inventory
