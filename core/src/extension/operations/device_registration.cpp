/*
 * Turns the values an extension gives when registering a proxy device into a ProxyDeviceInfo.
 * text_slot maps each text key to the optional field it fills, device_type_by_name and
 * output_type_by_name map type names, and the normalize helpers trim texts and process names.
 * build_proxy_device_info then fills the defaults of every field that was not given and bounds
 * each output's LED count. KeyRule and Binding select the small differences between the bindings.
 */
#include "extension/operations/device_registration.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "interface/identity.h"

namespace extension_ops {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; other bytes, including UTF-8 sequences, stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string take(std::optional<std::string>& value, std::string fallback) {
  return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

std::expected<void, std::string> check_leds_count(std::uint64_t count) {
  // Counts up to and including the maximum pass; one more gives "leds_count N exceeds maximum M".
  if (count > MAX_EXTENSION_LEDS) {
    return std::unexpected(fmt::format("leds_count {} exceeds maximum {}", count, MAX_EXTENSION_LEDS));
  }
  return {};
}

std::optional<std::string>* text_slot(RegistrationValues& values, DeviceKey key) {
  switch (key) {
    case DeviceKey::DevicePath: return &values.device_path;
    case DeviceKey::Nickname: return &values.nickname;
    case DeviceKey::Manufacturer: return &values.manufacturer;
    case DeviceKey::Vendor: return &values.vendor;
    case DeviceKey::Model: return &values.model;
    case DeviceKey::SerialId: return &values.serial_id;
    case DeviceKey::Description: return &values.description;
    case DeviceKey::ControllerId: return &values.controller_id;
    case DeviceKey::ImageUrl: return &values.image_url;
    case DeviceKey::TroubleshootingUrl: return &values.troubleshooting_url;
    // Keys without a text field give nullptr, so a caller can tell that the key is not a text key.
    default: return nullptr;
  }
}

std::optional<std::string>* text_slot(OutputValues& values, OutputKey key) {
  switch (key) {
    case OutputKey::Id: return &values.id;
    case OutputKey::Name: return &values.name;
    case OutputKey::DefaultEffect: return &values.default_effect;
    default: return nullptr;
  }
}

std::optional<interface::DeviceType> device_type_by_name(std::string_view name, KeyRule rule) {
  std::string folded = ascii_lower(name);
  // The loose rule turns "Light-Strip" into "light_strip"; the exact rule rejects any name that
  // has a hyphen.
  if (rule == KeyRule::DeviceTypeLoose) {
    std::replace(folded.begin(), folded.end(), '-', '_');
  } else if (folded.find('-') != std::string::npos) {
    return std::nullopt;  // the exact table has no hyphenated names
  }
  // "unknown" is matched here, before the table lookup.
  if (folded == "unknown") return interface::DeviceType::Unknown;
  return interface::device_type_from_str_loose(folded);
}

interface::SegmentType output_type_by_name(std::string_view name, KeyRule rule) {
  const std::string folded = ascii_lower(name);
  if (folded == "single") return interface::SegmentType::Single;
  if (folded == "matrix") return interface::SegmentType::Matrix;
  // "preset" is accepted only under OutputTypeNative; it and every other unrecognised name become
  // Linear.
  if (folded == "preset" && rule == KeyRule::OutputTypeNative) return interface::SegmentType::Preset;
  return interface::SegmentType::Linear;
}

std::optional<std::string> normalize_optional_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // Text that is only white space counts as not given.
  const auto trimmed = interface::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> normalize_process_names(std::vector<std::string> names, KeyRule rule) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& name : names) {
    const auto trimmed = interface::trim_white_space(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // Only the sorted rule sorts and removes duplicates; otherwise the names keep their order and
  // repeats.
  if (rule == KeyRule::ProcessesSorted) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

std::expected<plugin::extension::ProxyDeviceInfo, std::string> build_proxy_device_info(RegistrationValues values,
                                                                                       std::string_view plugin_id,
                                                                                       Binding binding) {
  plugin::extension::ProxyDeviceInfo info;
  info.controller_port = values.controller_port;
  // The device path defaults to the controller port, the manufacturer to the vendor and then to
  // empty, and the description to the model chosen on the line above.
  info.device_path = take(values.device_path, values.controller_port);
  info.manufacturer = take(values.manufacturer, take(values.vendor, {}));
  info.model = take(values.model, {});
  info.serial_id = take(values.serial_id, {});
  info.description = take(values.description, info.model);
  // A missing controller id becomes "extension.<plugin id>".
  info.controller_id = take(values.controller_id, fmt::format("extension.{}", plugin_id));
  info.device_type = values.device_type.value_or(interface::DeviceType::Light);
  info.image_url = std::move(values.image_url);
  info.conflicting_processes = std::move(values.conflicting_processes).value_or(std::vector<std::string>{});
  info.troubleshooting_url = std::move(values.troubleshooting_url);
  info.plugin_id = std::string(plugin_id);
  // The value meaning "no maximum" depends on the binding.
  const std::uint64_t no_maximum = binding == Binding::Lua ? LUA_NO_MAXIMUM : NATIVE_NO_MAXIMUM;
  for (auto& output : values.outputs) {
    plugin::extension::ProxyOutputInfo built;
    // An unnamed output takes its id as its name, and an output without an id is called "default".
    built.id = take(output.id, "default");
    built.name = take(output.name, built.id);
    built.leds_count = output.leds_count.value_or(0);
    // A single output over the limit fails the whole registration, and no info is returned.
    if (auto bounded = check_leds_count(built.leds_count); !bounded) return std::unexpected(std::move(bounded).error());
    built.output_type = output.output_type.value_or(interface::SegmentType::Linear);
    built.editable = output.editable.value_or(false);
    built.min_total_leds = output.min_total_leds.value_or(0);
    built.max_total_leds = output.max_total_leds.value_or(no_maximum);
    // An empty allowed list is treated as if it were not given.
    if (output.allowed_total_leds && !output.allowed_total_leds->empty()) {
      built.allowed_total_leds = std::move(output.allowed_total_leds);
    }
    built.matrix = std::move(output.matrix);
    built.default_effect = std::move(output.default_effect);
    info.outputs.push_back(std::move(built));
  }
  return info;
}

}  // namespace extension_ops
