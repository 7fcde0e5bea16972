// The JSON calls of native controllers: device settings, setting actions, the HID interfaces of the
// device and the system report.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "plugin/runtime/native_c/controller_state.h"
#include "plugin/runtime/native_c/json_bytes.h"

namespace native_c {
namespace {

using host::controller::HidSelector;
using host::controller::HidTransport;
using nlohmann::json;
using json_bytes::Bytes;

// Returns null both for non-object arguments and for a missing key, so callers treat the two cases
// alike.
const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// "A", else "B": B only when A is absent.
const json* member_or(const json& args, std::string_view first, std::string_view second) {
  if (const json* value = member(args, first)) return value;
  return member(args, second);
}

// A value that is not a string counts as absent.
std::optional<std::string> text_member(const json& args, std::string_view key) {
  const json* value = member(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only unsigned JSON integers count, so negative or fractional numbers are treated as absent.
std::optional<std::uint64_t> unsigned_value(const json* value) {
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<double> number_value(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// "len", else "length", the second also when the first is not an unsigned integer; capped so a
// plug-in's number cannot exhaust memory.
std::expected<std::size_t, std::string> transfer_length(const json& args) {
  // For {"len": -1, "length": 10} the result is 10; for {"len": 100000} it is 65536, capped by
  // MAX_HID_TRANSFER.
  auto length = unsigned_value(member(args, "len"));
  if (!length) length = unsigned_value(member(args, "length"));
  if (!length) return std::unexpected(std::string("missing numeric field 'length'"));
  return static_cast<std::size_t>(std::min<std::uint64_t>(*length, MAX_HID_TRANSFER));
}

HidSelector selector_of(const json& args) { return HidSelector::from_json(member(args, "selector")); }

// Runs `io` on the selected HID device under the state lock.
template <class F>
std::expected<json, std::string> with_hid_device(NativeControllerHost& host, std::string_view method,
                                                 const HidSelector& selector, F&& io) {
  // The lock is held through io, so these JSON transfers are serialised with the C read and write
  // callbacks. A serial transport, or a selector that matches no interface, fails before io runs.
  return host.state->with_lock([&](NativeControllerState& state) -> std::expected<json, std::string> {
    auto* transport = std::get_if<HidTransport>(&state.transport);
    if (transport == nullptr) return std::unexpected(fmt::format("{} is only supported for HID devices", method));
    hid::Device* device = transport->get_device_mut(selector);
    if (device == nullptr) return std::unexpected(std::string("HID interface not found"));
    return io(*device);
  });
}

std::expected<interface::ControllerConfigSelectOptions, std::string> select_options(const json* options) {
  // Absent options give an empty list; an array needs a value in every element; an object must
  // name a software action set; anything else is an error.
  if (options == nullptr) return std::vector<interface::ControllerConfigSelectOption>{};
  if (options->is_array()) {
    std::vector<interface::ControllerConfigSelectOption> list;
    for (const json& element : *options) {
      const json* value = member(element, "value");
      if (value == nullptr) return std::unexpected(std::string("select option is missing value"));
      // An element without a text label gets "Option"; the value is kept as any JSON.
      list.push_back({text_member(element, "label").value_or("Option"), *value});
    }
    return list;
  }
  if (options->is_object()) {
    const json* kind = member_or(*options, "kind", "type");
    if (kind != nullptr && kind->is_string() && interface::is_software_action_set_word(kind->get_ref<const std::string&>())) {
      const json* set = member_or(*options, "actionSet", "action_set");
      // Without a text action set, the device power set is used.
      return interface::SoftwareActionSet{set != nullptr && set->is_string() ? set->get<std::string>()
                                                                             : std::string(interface::device_power_action_set)};
    }
  }
  return std::unexpected(std::string("select options must be an array or software action object"));
}

std::expected<interface::ControllerDeviceConfigParam, std::string> read_setting(const json& args) {
  auto key = text_member(args, "key");
  if (!key) return std::unexpected(std::string("missing setting key"));
  std::string label = text_member(args, "label").value_or(*key);
  std::optional<std::string> group = text_member(args, "group");
  const json* kind_value = member_or(args, "kind", "type");
  // A setting without a text kind, or with one under "type", is read as a select.
  const std::string kind_word = kind_value != nullptr && kind_value->is_string() ? kind_value->get<std::string>() : "select";
  const json* fallback = member(args, "default");

  interface::ControllerDeviceConfigParamKind kind;
  switch (interface::config_param_kind_from_word(kind_word)) {
    case interface::ConfigParamKindName::Color:
      // A default of the wrong JSON type is dropped rather than rejected, here and for the toggle
      // below; the slider takes it only when it is a number.
      kind = interface::ColorParamKind::from_declared(
          fallback != nullptr && fallback->is_string() ? std::optional(fallback->get<std::string>()) : std::nullopt);
      break;
    case interface::ConfigParamKindName::Slider:
      kind = interface::SliderParamKind::from_declared(number_value(member(args, "min")), number_value(member(args, "max")),
                                                       number_value(member(args, "step")), number_value(fallback));
      break;
    case interface::ConfigParamKindName::Toggle:
      kind = interface::ToggleParamKind::from_declared(
          fallback != nullptr && fallback->is_boolean() ? std::optional(fallback->get<bool>()) : std::nullopt);
      break;
    case interface::ConfigParamKindName::Select: {
      auto options = select_options(member(args, "options"));
      if (!options) return std::unexpected(std::move(options).error());
      kind = interface::SelectParamKind::from_declared(std::move(*options),
                                                       fallback == nullptr ? std::nullopt : std::optional(*fallback));
      break;
    }
  }
  return interface::ControllerDeviceConfigParam::declare(std::move(*key), std::move(label), std::move(group),
                                                         std::move(kind));
}

// Registering a key already present replaces that setting in place, so a plug-in can re-declare a
// setting without duplicating it.
std::expected<json, std::string> register_setting(NativeControllerHost& host, const json& args) {
  auto setting = read_setting(args);
  if (!setting) return std::unexpected(std::move(setting).error());
  return host.state->with_lock([&](NativeControllerState& state) {
    const auto it = std::find_if(state.settings.begin(), state.settings.end(),
                                 [&](const auto& known) { return known.key == setting->key; });
    if (it != state.settings.end()) {
      *it = std::move(*setting);
    } else {
      state.settings.push_back(std::move(*setting));
    }
    return json{{"ok", true}};
  });
}

std::expected<json, std::string> hid_read(NativeControllerHost& host, const json& args) {
  auto length = transfer_length(args);
  if (!length) return std::unexpected(std::move(length).error());
  // The timeout may be spelled either way; a missing or non-unsigned value means 0, and larger
  // values are clamped to the signed 32-bit range the device read takes.
  const auto timeout = unsigned_value(member_or(args, "timeout_ms", "timeoutMs")).value_or(0);
  const auto wait = static_cast<std::int32_t>(std::min<std::uint64_t>(timeout, 2147483647));
  return with_hid_device(host, "hid_read", selector_of(args), [&](hid::Device& device) -> std::expected<json, std::string> {
    Bytes buffer(*length, 0);
    auto got = device.read(buffer, wait);
    if (!got) return std::unexpected(std::move(got).error());
    // The answer is trimmed to the bytes read and never goes past the buffer, even if the device
    // reports more.
    return json_bytes::bytes_response(std::span(buffer).first(std::min(*got, buffer.size())));
  });
}

std::expected<json, std::string> hid_write(NativeControllerHost& host, const json& args) {
  auto bytes = json_bytes::bytes_from_json(member_or(args, "data", "bytes"));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return with_hid_device(host, "hid_write", selector_of(args), [&](hid::Device& device) -> std::expected<json, std::string> {
    auto written = device.write(*bytes);
    if (!written) return std::unexpected(std::move(written).error());
    return json{{"written", *written}};
  });
}

std::expected<json, std::string> hid_get_feature_report(NativeControllerHost& host, const json& args) {
  auto length = transfer_length(args);
  if (!length) return std::unexpected(std::move(length).error());
  // A report id above 255 is clamped, so 300 becomes 255; a missing id means 0.
  const auto report_id =
      static_cast<std::uint8_t>(std::min<std::uint64_t>(unsigned_value(member_or(args, "report_id", "reportId")).value_or(0), 255));
  return with_hid_device(host, "hid_get_feature_report", selector_of(args),
                         [&](hid::Device& device) -> std::expected<json, std::string> {
                           Bytes buffer(*length, 0);
                           // The requested id goes in the first byte, as the HID feature-report
                           // convention expects.
                           if (!buffer.empty()) buffer[0] = report_id;
                           auto got = device.get_feature_report(buffer);
                           if (!got) return std::unexpected(std::move(got).error());
                           return json_bytes::bytes_response(std::span(buffer).first(std::min(*got, buffer.size())));
                         });
}

std::expected<json, std::string> hid_send_feature_report(NativeControllerHost& host, const json& args) {
  auto bytes = json_bytes::bytes_from_json(member_or(args, "data", "bytes"));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return with_hid_device(host, "hid_send_feature_report", selector_of(args),
                         [&](hid::Device& device) -> std::expected<json, std::string> {
                           auto sent = device.send_feature_report(*bytes);
                           if (!sent) return std::unexpected(std::move(sent).error());
                           // The reply reports the size of the data sent, not the device's count.
                           return json{{"written", bytes->size()}};
                         });
}

// A serial transport yields an empty array rather than an error.
std::expected<json, std::string> hid_interfaces(NativeControllerHost& host) {
  return host.state->with_lock([](const NativeControllerState& state) {
    json rows = json::array();
    if (const auto* transport = std::get_if<HidTransport>(&state.transport)) {
      for (const auto& row : transport->list_interfaces()) {
        rows.push_back(json{{"interface_number", row.interface_number ? json(*row.interface_number) : json(nullptr)},
                            {"port_key", row.port_key},
                            {"primary", row.primary}});
      }
    }
    return rows;
  });
}

}  // namespace

// Each method is accepted both with its prefixed name and its bare name.
std::expected<json, std::string> controller_call_json_inner(NativeControllerHost& host, std::string_view method,
                                                            const json& args) {
  if (method == "controller.register_setting" || method == "controller.register_config_param" ||
      method == "register_setting") {
    return register_setting(host, args);
  }
  if (method == "controller.get_settings" || method == "get_settings") {
    // Returns the values last given by update_device_config; before any update this is an empty
    // object.
    return host.state->with_lock([](const NativeControllerState& state) { return state.settings_values; });
  }
  if (method == "controller.trigger_setting_action" || method == "trigger_setting_action") {
    auto key = text_member(args, "key");
    if (!key) return std::unexpected(std::string("missing setting key"));
    return host.state->with_lock([&](NativeControllerState& state) {
      // The action becomes a pending input event that the controller hands out once through
      // drain_device_input_events.
      state.pending_inputs.push_back({std::move(*key)});
      return json{{"ok", true}};
    });
  }
  if (method == "controller.hid_interfaces" || method == "hid_interfaces") return hid_interfaces(host);
  if (method == "controller.hid_read" || method == "hid_read") return hid_read(host, args);
  if (method == "controller.hid_write" || method == "hid_write") return hid_write(host, args);
  if (method == "controller.hid_get_feature_report" || method == "hid_get_feature_report") {
    return hid_get_feature_report(host, args);
  }
  if (method == "controller.hid_send_feature_report" || method == "hid_send_feature_report") {
    return hid_send_feature_report(host, args);
  }
  if (method == "system.info" || method == "system") {
    // The system report is given only when the plug-in's declared permissions include
    // "system:info".
    if (std::find(host.permissions.begin(), host.permissions.end(), "system:info") == host.permissions.end()) {
      return std::unexpected(std::string("missing system:info permission"));
    }
    return host.system_info();
  }
  return std::unexpected(fmt::format("unknown native controller host method '{}'", method));
}

std::int32_t controller_call_json(void* ctx, const char* method, std::size_t method_len, const char* args_json,
                                  std::size_t args_len, std::uint8_t* out, std::size_t out_capacity,
                                  std::size_t* out_len) noexcept {
  if (ctx == nullptr) return CORVANE_CALL_NO_CONTEXT;
  // The same cast through NativeHostHeader used by the other callbacks; library::run_json_call
  // does the C-side work with the host's json_memo and calls the dispatcher above for each call.
  auto& host = *static_cast<NativeControllerHost*>(static_cast<NativeHostHeader*>(ctx));
  return library::run_json_call(&host.json_memo, method, method_len, args_json, args_len, out, out_capacity, out_len,
                                [&](std::string_view name, const json& args) {
                                  return controller_call_json_inner(host, name, args);
                                });
}

}  // namespace native_c
