/*
 * Builds and queries the HID transport of a controller. open_hid_companion_interfaces starts from
 * an already opened primary device and walks one enumeration. It opens every other entry with the
 * same vendor and product id that shares the primary's group: the same serial, or else the same
 * normalized path key. Each companion is stored under its interface number, or under its path when
 * it has none. HidSelector::from_json turns a plug-in's JSON argument into a selector, which
 * get_device_mut resolves against the primary and both companion maps; list_interfaces reports the
 * same set. The transport owns every device through unique_ptr.
 */
#include "plugin/host/controller/hid_transport.h"

#include <cmath>
#include <limits>
#include <utility>

#include "catalog/text.h"
#include "interface/identity.h"
#include "util/utf8.h"

namespace host::controller {
namespace {

// The group key of the primary: the serial when there is one, else the path's group key.
std::string primary_group_key(const std::string& path, const std::optional<std::string>& serial) {
  // A serial "ABC" gives "serial:ABC"; an empty serial counts as none, so the key falls back to
  // the path's group key.
  if (serial && !serial->empty()) return "serial:" + *serial;
  return "path:" + normalize_hid_group_key(path);
}

// A JSON number that is a whole number from -2^63 to 2^63-1.
std::optional<std::int64_t> json_integer(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Unsigned values above the int64 maximum, such as 2^63, are refused here rather than
      // wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  return std::nullopt;  // floating-point values are not integers, 1.0 included
}

HidSelector::InterfaceNumber low_bits(std::int64_t value) {
  // Going through unsigned types keeps only the low 32 bits with defined results: -1 stays
  // interface -1, and 2^32 + 3 becomes 3.
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)))};
}

}  // namespace

std::string normalize_hid_group_key(std::string_view path) {
  // Any other path is trimmed and ASCII-lower-cased, so " /Dev/X " and "/dev/x" fall in one group.
  if (const auto identity = interface::parse_hid_path_identity(path)) return identity->device_key();
  return plugin::catalog::ascii_lower(interface::trim_white_space(path));
}

HidSelector HidSelector::from_json(const nlohmann::json* value) {
  if (value == nullptr) return {Primary{}};
  // A fraction such as 1.5, or even 1.0, and an unsigned value beyond the int64 range select the
  // primary instead of an interface.
  if (value->is_number()) {
    if (const auto integer = json_integer(*value)) return {low_bits(*integer)};
    return {Primary{}};
  }
  if (value->is_string()) return {Path{value->get<std::string>()}};
  if (value->is_object()) {
    // "interface_number" is tried first, so an object holding both keys with a usable number picks
    // by number; an unusable number falls through to "port_key".
    if (const auto it = value->find("interface_number"); it != value->end()) {
      if (const auto integer = json_integer(*it)) return {low_bits(*integer)};
    }
    if (const auto it = value->find("port_key"); it != value->end()) {
      if (it->is_string()) return {Path{it->get<std::string>()}};
      // A "port_key" that is present but not a string selects the primary; nothing further is
      // read.
      return {Primary{}};
    }
  }
  return {Primary{}};  // null, booleans, arrays, objects without a usable key
}

hid::Device* HidTransport::get_device_mut(const HidSelector& selector) {
  if (std::holds_alternative<HidSelector::Primary>(selector.value)) return primary.get();
  if (const auto* number = std::get_if<HidSelector::InterfaceNumber>(&selector.value)) {
    // The primary wins over a companion stored under the same number.
    if (primary_interface && *primary_interface == number->number) return primary.get();
    const auto it = interfaces_by_number.find(number->number);
    return it == interfaces_by_number.end() ? nullptr : it->second.device.get();
  }
  // Paths are compared exactly, without normalization: first the primary's path, then the
  // companions stored by path, then a linear scan of the numbered companions' paths.
  const std::string& wanted = std::get<HidSelector::Path>(selector.value).path;
  if (wanted == path) return primary.get();
  if (const auto it = interfaces_by_path.find(wanted); it != interfaces_by_path.end()) return it->second.get();
  for (auto& [number, handle] : interfaces_by_number) {
    if (handle.path == wanted) return handle.device.get();
  }
  return nullptr;
}

std::vector<HidInterfaceInfo> HidTransport::list_interfaces() const {
  std::vector<HidInterfaceInfo> rows;
  // The primary row is added even when primary is null; numbered companions carry their number,
  // path-keyed ones carry none.
  rows.push_back({path, primary_interface, true});
  for (const auto& [number, handle] : interfaces_by_number) rows.push_back({handle.path, number, false});
  for (const auto& [companion, device] : interfaces_by_path) rows.push_back({companion, std::nullopt, false});
  return rows;
}

HidTransport open_hid_companion_interfaces(hid::Api& api, const std::vector<hid::DeviceInfo>& devices,
                                           std::uint16_t vendor_id, std::uint16_t product_id, const std::string& path,
                                           const std::optional<std::string>& serial,
                                           std::optional<std::int32_t> primary_interface,
                                           std::unique_ptr<hid::Device> primary) {
  HidTransport transport;
  transport.path = path;
  transport.primary_interface = primary_interface;
  transport.primary = std::move(primary);
  const std::string group = primary_group_key(path, serial);
  const bool by_serial = serial && !serial->empty();

  for (const hid::DeviceInfo& entry : devices) {
    // Only entries with the same vendor and product id are candidates, and the primary's own path
    // is skipped so it is not opened a second time.
    if (entry.vendor_id != vendor_id || entry.product_id != product_id) continue;
    const std::string entry_path = util::utf8_lossy(entry.path);
    if (entry_path == path) continue;
    // In serial mode an entry without a serial never belongs; in path mode the entry's key gets
    // the same "path:" prefix so it can be compared with group.
    const bool belongs = by_serial ? entry.serial_number && *entry.serial_number == *serial
                                   : "path:" + normalize_hid_group_key(entry_path) == group;
    if (!belongs) continue;
    auto device = api.open_path(entry.path);
    // Both a failed open and a result holding an empty device are skipped.
    if (!device || !*device) continue;
    // An entry with a negative interface number is stored by its path instead.
    if (entry.interface_number >= 0) {
      // A later entry with the same key replaces the earlier one, whose device closes here.
      transport.interfaces_by_number[entry.interface_number] = HidInterfaceHandle{entry_path, std::move(*device)};
    } else {
      transport.interfaces_by_path[entry_path] = std::move(*device);
    }
  }
  return transport;
}

}  // namespace host::controller
