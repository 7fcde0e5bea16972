/*
 * Parses the extra-ports list from the environment into serial-port records and keeps those whose
 * paths are character devices. parse_extra_serial_ports splits on ";", parse_entry separates the
 * path from an optional vendor:product pair, and hex_id reads each id; extra_serial_ports_from_env
 * then filters the parsed entries with stat.
 */
#include "manager/inventory/extra_serial_ports.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace inventory {

namespace {

std::optional<std::uint16_t> hex_id(std::string_view text) {
  std::uint16_t value = 0;
  // Takes one to four hex digits and requires all of them to be consumed: "00ff" gives 255, while
  // "0x1f", "12345" or an empty id is rejected.
  if (text.empty() || text.size() > 4) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<SerialPortInfo> parse_entry(std::string_view entry) {
  SerialPortInfo port;
  const auto equals = entry.find('=');
  port.port_name = std::string(entry.substr(0, equals));
  // An entry with no path, such as an empty segment from ";;" or "=0001:0002", is dropped.
  if (port.port_name.empty()) return std::nullopt;
  if (equals == std::string_view::npos) return port;
  const auto ids = entry.substr(equals + 1);
  const auto colon = ids.find(':');
  // Once "=" appears both ids are required, so "path=" or "path=0001" is dropped rather than read
  // as a bare path.
  if (colon == std::string_view::npos) return std::nullopt;
  const auto vendor = hex_id(ids.substr(0, colon));
  const auto product = hex_id(ids.substr(colon + 1));
  if (!vendor || !product) return std::nullopt;
  port.kind = SerialPortInfo::Kind::Usb;
  port.vendor_id = *vendor;
  port.product_id = *product;
  return port;
}

}  // namespace

std::vector<SerialPortInfo> parse_extra_serial_ports(std::string_view list) {
  std::vector<SerialPortInfo> ports;
  while (!list.empty()) {
    const auto end = list.find(';');
    if (auto port = parse_entry(list.substr(0, end))) ports.push_back(std::move(*port));
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return ports;
}

std::vector<SerialPortInfo> extra_serial_ports_from_env() {
  // The name is copied into a std::string because getenv needs a terminated string and a
  // string_view need not be one.
  const char* list = std::getenv(std::string(EXTRA_SERIAL_PORTS_ENV).c_str());
  if (list == nullptr) return {};
  std::vector<SerialPortInfo> ports;
  for (auto& port : parse_extra_serial_ports(list)) {
    struct stat info {};
    // stat follows symbolic links, so a link to a pseudo-terminal is kept; missing paths and
    // regular files are dropped silently.
    if (::stat(port.port_name.c_str(), &info) == 0 && S_ISCHR(info.st_mode)) ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace inventory
